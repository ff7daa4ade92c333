#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/milestone_overrides.hpp"

namespace keldrin::db::milestone_override_repository {
namespace {

constexpr char kList[] =
    "SELECT node_id, role, document_id FROM document_milestone_override WHERE patient_id = ? ORDER "
    "BY node_id, role";
constexpr char kPatient[] = "SELECT id FROM patients WHERE id = ?";
constexpr char kNode[] = "SELECT parent_id, scope FROM taxonomy_nodes WHERE id = ?";
constexpr char kDocumentOwner[] = "SELECT patient_id FROM documents WHERE id = ?";
constexpr char kUpsert[] =
    "INSERT INTO document_milestone_override (patient_id, node_id, role, document_id) VALUES (?, "
    "?, ?, ?) "
    "ON CONFLICT(patient_id, node_id, role) DO UPDATE SET document_id = excluded.document_id";
constexpr char kClear[] =
    "DELETE FROM document_milestone_override WHERE patient_id = ? AND node_id = ? AND role = ?";
constexpr char kOverride[] =
    "SELECT document_id FROM document_milestone_override WHERE patient_id = ? AND node_id = ? AND "
    "role = ?";
// The order is one of two fixed texts chosen by the checked role.
constexpr char kAutomaticPick[] =
    "SELECT d.id FROM documents d JOIN document_taxonomy dt ON dt.document_id = d.id WHERE "
    "d.patient_id = ? AND "
    "dt.node_id = ? AND d.id NOT IN (SELECT document_id FROM document_derivations WHERE origin = "
    "'drawing') "
    "ORDER BY {} LIMIT 1";
constexpr char kInitialOrder[] = "d.document_date ASC, d.created_at ASC";
constexpr char kLastOrder[] = "d.document_date DESC, d.created_at DESC";

// True for "initial", false for "last".
bool check_role(std::string_view role) {
  if (role == kInitialRole) return true;
  if (role == kLastRole) return false;
  throw AppError::validation(
      fmt::format("milestone role must be 'initial' or 'last', got '{}'", role));
}

}  // namespace

std::vector<records::MilestoneOverride> list(Pool& pool, std::string_view patient_id) {
  return with_database_site("milestone_override_repository::list", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kList);
    statement.bind(1, patient_id);
    std::vector<records::MilestoneOverride> overrides;
    while (statement.step()) {
      overrides.push_back(records::MilestoneOverride{
          statement.column<std::string>(0), statement.column<std::string>(1),
          statement.column<std::optional<std::string>>(2)});
    }
    return overrides;
  });
}

void set(Pool& pool, std::string_view patient_id, std::string_view node_id, std::string_view role,
         const std::optional<std::string>& document_id) {
  with_database_site("milestone_override_repository::set", [&] {
    check_role(role);
    Connection connection = pool.acquire();
    if (!connection.query_optional<std::string>(kPatient, patient_id)) {
      throw AppError::not_found(fmt::format("patient {}", patient_id));
    }
    {
      Statement node = connection.prepare(kNode);
      node.bind(1, node_id);
      if (!node.step()) throw AppError::not_found(fmt::format("taxonomy node {}", node_id));
      // The root test comes first, so a root of document scope gets the root message.
      if (node.is_null(0)) throw AppError::conflict(kRootNodeMessage);
      if (node.column<std::string>(1) != "document")
        throw AppError::conflict(kNotDocumentScopeMessage);
    }
    if (document_id) {
      Statement owner = connection.prepare(kDocumentOwner);
      owner.bind(1, *document_id);
      if (!owner.step()) throw AppError::not_found(fmt::format("document {}", *document_id));
      if (owner.column<std::string>(0) != patient_id)
        throw AppError::validation(kForeignDocumentMessage);
    }
    connection.execute(kUpsert, patient_id, node_id, role, document_id);
  });
}

void clear(Pool& pool, std::string_view patient_id, std::string_view node_id,
           std::string_view role) {
  with_database_site("milestone_override_repository::clear", [&] {
    check_role(role);
    Connection connection = pool.acquire();
    connection.execute(kClear, patient_id, node_id, role);
  });
}

std::optional<std::string> resolve(Pool& pool, std::string_view patient_id,
                                   std::string_view node_id, std::string_view role) {
  return with_database_site("milestone_override_repository::resolve", [&] {
    const bool initial = check_role(role);
    Connection connection = pool.acquire();
    {
      Statement pinned = connection.prepare(kOverride);
      pinned.bind_all(patient_id, node_id, role);
      if (pinned.step()) return pinned.column<std::optional<std::string>>(0);
    }
    return connection.query_optional<std::string>(
        fmt::format(kAutomaticPick, initial ? kInitialOrder : kLastOrder), patient_id, node_id);
  });
}

}  // namespace keldrin::db::milestone_override_repository
