#include <string>
#include <utility>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/update_token.hpp"
#include "keldrin/core/patients/relation_type_label.hpp"
#include "keldrin/core/patients/relation_types.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db::patient_relation_repository {
namespace {

// Rows are read by column name from "SELECT *", so the column names are the contract.
constexpr char kListTypes[] =
    "SELECT * FROM relation_types ORDER BY display_order ASC, created_at ASC";
constexpr char kGetType[] = "SELECT * FROM relation_types WHERE id = ?";
constexpr char kNextOrder[] = "SELECT COALESCE(MAX(display_order), -1) + 1 FROM relation_types";
constexpr char kInsertType[] =
    "INSERT INTO relation_types (id, builtin_key, forward_label, reverse_label, is_symmetric, "
    "is_active, "
    "display_order, source_entity_type, target_entity_type, version, created_at, updated_at) "
    "VALUES (?, NULL, ?, ?, ?, 1, ?, 'patient', 'patient', 1, ?, ?)";
constexpr char kCountUses[] = "SELECT COUNT(*) FROM patient_relations WHERE relation_type_id = ?";
constexpr char kUpdateType[] =
    "UPDATE relation_types SET forward_label = ?, reverse_label = ?, is_symmetric = ?, is_active = "
    "?, "
    "display_order = ?, version = version + 1, updated_at = ? WHERE id = ? AND version = ?";
constexpr char kTypeExists[] = "SELECT EXISTS(SELECT 1 FROM relation_types WHERE id = ?)";
constexpr char kDeleteType[] = "DELETE FROM relation_types WHERE id = ?";

records::RelationType decode_type(const ResultRow& row) {
  records::RelationType type;
  type.id = row.text("id");
  type.builtin_key = row.optional_text("builtin_key");
  type.forward_label = row.optional_text("forward_label");
  type.reverse_label = row.optional_text("reverse_label");
  type.is_symmetric = row.integer("is_symmetric") != 0;
  type.is_active = row.integer("is_active") != 0;
  type.display_order = row.integer("display_order");
  type.source_entity_type = row.text("source_entity_type");
  type.target_entity_type = row.text("target_entity_type");
  type.version = row.integer("version");
  type.created_at = row.text("created_at");
  type.updated_at = row.text("updated_at");
  return type;
}

[[noreturn]] void throw_type_not_found(std::string_view id) {
  throw AppError::not_found(kRelationTypeNotFoundPrefix + std::string(id));
}

}  // namespace

std::vector<records::RelationType> list_types(Pool& pool) {
  return with_database_site("patient_relation_repository::list_types", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kListTypes);
    std::vector<records::RelationType> types;
    for (const ResultRow& row : read_result_rows(statement)) types.push_back(decode_type(row));
    return types;
  });
}

records::RelationType get_type(Pool& pool, std::string_view id) {
  return with_database_site("patient_relation_repository::get_type", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kGetType);
    statement.bind(1, id);
    std::vector<ResultRow> rows = read_result_rows(statement);
    if (rows.empty()) throw_type_not_found(id);
    return decode_type(rows.front());
  });
}

records::RelationType create_type(Pool& pool, const records::CreateRelationTypeRequest& request) {
  return with_database_site("patient_relation_repository::create_type", [&] {
    const std::string forward = require_label(request.forward_label, "forward");
    const std::string reverse =
        request.is_symmetric ? forward : require_label(request.reverse_label, "reverse");
    const std::string id = util::new_uuid_v4();
    {
      Connection connection = pool.acquire();
      const auto order = connection.query_one<std::int64_t>(kNextOrder);
      const std::string now = detail::now_stamp();
      connection.execute(kInsertType, id, forward, reverse, request.is_symmetric, order, now, now);
    }
    return get_type(pool, id);
  });
}

records::RelationType update_type(Pool& pool, const records::UpdateRelationTypeRequest& request) {
  return with_database_site("patient_relation_repository::update_type", [&] {
    const records::RelationType stored = get_type(pool, request.id);

    std::optional<std::string> forward = stored.forward_label;
    if (request.forward_label) forward = require_label(*request.forward_label, "forward");
    const bool symmetric = request.is_symmetric.value_or(stored.is_symmetric);
    std::optional<std::string> reverse;
    if (symmetric) {
      reverse = forward;
    } else if (request.reverse_label) {
      reverse = require_label(*request.reverse_label, "reverse");
    } else {
      reverse = stored.reverse_label;
    }
    const bool active = request.is_active.value_or(stored.is_active);
    const std::int64_t order = request.display_order.value_or(stored.display_order);
    const bool symmetry_changes = symmetric != stored.is_symmetric;
    const std::string now = detail::now_stamp();

    {
      Connection connection = pool.acquire();
      Transaction transaction(connection, TransactionBehavior::Immediate);
      // Counted under the write lock, so no relation can be added between the count and the
      // update.
      if (symmetry_changes && connection.query_one<std::int64_t>(kCountUses, request.id) > 0) {
        throw AppError::conflict(kSymmetryInUseMessage);
      }
      const std::int64_t changed =
          connection.execute(kUpdateType, forward, reverse, symmetric, active, order, now,
                             request.id, request.expected_version);
      if (changed == 0) {
        if (connection.query_one<bool>(kTypeExists, request.id)) {
          throw AppError::conflict(kRelationTypeModifiedMessage);
        }
        throw_type_not_found(request.id);
      }
      transaction.commit();
    }
    return get_type(pool, request.id);
  });
}

void delete_type(Pool& pool, std::string_view id) {
  with_database_site("patient_relation_repository::delete_type", [&] {
    const records::RelationType stored = get_type(pool, id);
    if (stored.builtin_key) throw AppError::conflict(kBuiltinTypeDeleteMessage);

    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    const auto uses = connection.query_one<std::int64_t>(kCountUses, id);
    if (uses > 0) {
      throw AppError::conflict(fmt::format(
          "This relation type is used by {} relation(s); deactivate it instead of deleting it.",
          uses));
    }
    if (connection.execute(kDeleteType, id) == 0) throw_type_not_found(id);
    transaction.commit();
  });
}

}  // namespace keldrin::db::patient_relation_repository
