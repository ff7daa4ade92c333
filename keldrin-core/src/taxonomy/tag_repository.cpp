#include "keldrin/core/taxonomy/tags.hpp"

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/versioning.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db::tag_repository {
namespace {

constexpr char kListByTypeSql[] =
    "SELECT id, name, tag_type, created_at FROM tags WHERE tag_type = ? ORDER BY name";
constexpr char kListPatientTagsSql[] =
    "SELECT t.id, t.name, t.tag_type, t.created_at FROM tags AS t "
    "JOIN patient_tags AS pt ON pt.tag_id = t.id WHERE pt.patient_id = ? ORDER BY t.name";
constexpr char kListDocumentTagsSql[] =
    "SELECT t.id, t.name, t.tag_type, t.created_at FROM tags AS t "
    "JOIN document_tags AS dt ON dt.tag_id = t.id WHERE dt.document_id = ? ORDER BY t.name";
constexpr char kInsertPatientTagSql[] =
    "INSERT INTO patient_tags (patient_id, tag_id) VALUES (?, ?)";
constexpr char kInsertDocumentTagSql[] =
    "INSERT INTO document_tags (document_id, tag_id) VALUES (?, ?)";
constexpr char kAddDocumentTagSql[] =
    "INSERT OR IGNORE INTO document_tags (document_id, tag_id) VALUES (?, ?)";

constexpr char kSameNameCountSql[] = "SELECT COUNT(*) FROM tags WHERE LOWER(name) = LOWER(?)";
constexpr char kInsertTagSql[] =
    "INSERT INTO tags (id, name, tag_type) VALUES (?, ?, ?) RETURNING id, name, tag_type, "
    "created_at";

std::vector<records::Tag> read_tags(Statement& statement) {
  std::vector<records::Tag> tags;
  while (statement.step()) {
    tags.push_back(records::Tag{statement.column<std::string>(0), statement.column<std::string>(1),
                                statement.column<std::string>(2),
                                statement.column<std::string>(3)});
  }
  return tags;
}

records::Versioned<records::Tag> list_owner_tags(Pool& pool, std::string_view table,
                                                 std::string_view owner_id, const char* list_sql) {
  Connection connection = pool.acquire();
  records::Versioned<records::Tag> result;
  // The stamp is read first: a write landing in between makes the list newer than the
  // stamp, never older, so a save based on this stamp is refused rather than lost.
  result.version = read_version(connection, table, "tagging_version", owner_id);
  Statement statement = connection.prepare(list_sql);
  statement.bind(1, owner_id);
  result.items = read_tags(statement);
  return result;
}

// How many of the given ids name documents of the patient; each matching document counts
// once, however often its id is listed. The unary + keeps the planner on the primary key:
// through the patient index every chunk would walk all of the patient's documents.
template <class Id>
std::int64_t count_patient_documents_among(Connection& connection, std::string_view patient_id,
                                           std::span<const Id> ids, std::string_view placeholders) {
  Statement statement = connection.prepare(
      "SELECT COUNT(DISTINCT id) FROM documents WHERE +patient_id = ? AND id IN (" +
      std::string(placeholders) + ")");
  statement.bind(1, patient_id);
  int index = 1;
  for (const Id& id : ids) statement.bind(++index, std::string_view(id));
  statement.step();
  return statement.column<std::int64_t>(0);
}

}  // namespace

std::vector<records::Tag> list_by_type(Pool& pool, std::string_view tag_type) {
  return with_database_site("tag_repository::list_by_type", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kListByTypeSql);
    statement.bind(1, tag_type);
    return read_tags(statement);
  });
}

records::Versioned<records::Tag> list_patient_tags(Pool& pool, std::string_view patient_id) {
  return with_database_site("tag_repository::list_patient_tags", [&] {
    return list_owner_tags(pool, "patients", patient_id, kListPatientTagsSql);
  });
}

records::Versioned<records::Tag> list_document_tags(Pool& pool, std::string_view document_id) {
  return with_database_site("tag_repository::list_document_tags", [&] {
    return list_owner_tags(pool, "documents", document_id, kListDocumentTagsSql);
  });
}

void assign_patient_tags(Pool& pool, std::string_view patient_id,
                         std::span<const std::string> tag_ids, std::int64_t expected_version) {
  with_database_site("tag_repository::assign_patient_tags", [&] {
    Connection connection = pool.acquire();
    // Checked before the transaction so that the refusal does not depend on the patient or
    // the version; duplicates are bound as often as they occur. One associated tag in any
    // chunk refuses the whole list.
    bool associated = false;
    for_each_id_chunk(
        tag_ids, [&](std::span<const std::string> chunk, std::string_view placeholders) {
          if (associated) return;
          Statement count =
              connection.prepare("SELECT COUNT(*) FROM tags WHERE role = 'associated' AND id IN (" +
                                 std::string(placeholders) + ")");
          int index = 0;
          for (const std::string& id : chunk) count.bind(++index, id);
          count.step();
          associated = count.column<std::int64_t>(0) > 0;
        });
    if (associated) throw AppError::validation(std::string(kAssociatedTagStandaloneText));

    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "patients", "tagging_version", patient_id,
                            kPatientTagsLabel, expected_version);
    connection.execute("DELETE FROM patient_tags WHERE patient_id = ?", patient_id);
    std::unordered_set<std::string_view> inserted;
    Statement insert = connection.prepare(kInsertPatientTagSql);
    for (const std::string& id : tag_ids) {
      if (!inserted.insert(id).second) continue;
      insert.reset();
      insert.bind(1, patient_id).bind(2, id);
      insert.execute();
    }
    transaction.commit();
  });
}

void assign_document_tags(Pool& pool, std::string_view document_id,
                          std::span<const std::string> tag_ids, std::int64_t expected_version) {
  with_database_site("tag_repository::assign_document_tags", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "documents", "tagging_version", document_id,
                            kDocumentTagsLabel, expected_version);
    connection.execute(
        "DELETE FROM document_tags WHERE document_id = ? "
        "AND tag_id NOT IN (SELECT id FROM tags WHERE tag_type = 'smart')",
        document_id);

    std::unordered_set<std::string> smart;
    {
      Statement statement = connection.prepare("SELECT id FROM tags WHERE tag_type = 'smart'");
      while (statement.step()) smart.insert(statement.column<std::string>(0));
    }
    // Smart tags are derived state: a list naming one neither adds nor removes it.
    std::unordered_set<std::string_view> inserted;
    Statement insert = connection.prepare(kInsertDocumentTagSql);
    for (const std::string& id : tag_ids) {
      if (smart.contains(id) || !inserted.insert(id).second) continue;
      insert.reset();
      insert.bind(1, document_id).bind(2, id);
      insert.execute();
    }
    transaction.commit();
  });
}

void recompute_smart_tags(Connection& transaction, std::string_view patient_id,
                          std::span<const std::string> document_ids) {
  with_database_site("tag_repository::recompute_smart_tags", [&] {
    // A first import when the patient has no document outside the list: all of the patient's
    // documents, less those listed. The listed ones are counted chunk by chunk, each id once,
    // so that a list of any length needs no statement beyond the variable limit.
    std::vector<std::string_view> distinct;
    distinct.reserve(document_ids.size());
    {
      std::unordered_set<std::string_view> seen;
      for (const std::string& id : document_ids) {
        if (seen.insert(id).second) distinct.push_back(id);
      }
    }
    const auto all = transaction.query_one<std::int64_t>(
        "SELECT COUNT(*) FROM documents WHERE patient_id = ?", patient_id);
    std::int64_t listed = 0;
    for_each_id_chunk(std::span<const std::string_view>(distinct),
                      [&](std::span<const std::string_view> chunk, std::string_view placeholders) {
                        listed += count_patient_documents_among(transaction, patient_id, chunk,
                                                                placeholders);
                      });
    const bool first_import = all == listed;

    Statement add = transaction.prepare(kAddDocumentTagSql);
    auto tag_all = [&](std::string_view tag_id) {
      for (const std::string& id : document_ids) {
        add.reset();
        add.bind(1, id).bind(2, tag_id);
        add.execute();
      }
    };
    if (first_import) tag_all(kInitialDocumentationTagId);
    transaction.execute(
        "DELETE FROM document_tags WHERE tag_id = ? "
        "AND document_id IN (SELECT id FROM documents WHERE patient_id = ?)",
        kLastAppointmentTagId, patient_id);
    tag_all(kLastAppointmentTagId);
  });
}

void refresh_smart_tags(Pool& pool, std::string_view patient_id,
                        std::span<const std::string> document_ids) {
  with_database_site("tag_repository::refresh_smart_tags", [&] {
    if (document_ids.empty()) return;
    Connection connection = pool.acquire();
    // A failed rule leaves the transaction to roll back on scope exit; a connection whose
    // COMMIT or ROLLBACK failed comes back inside a transaction and the pool discards it.
    Transaction transaction(connection, TransactionBehavior::Immediate);
    recompute_smart_tags(connection, patient_id, document_ids);
    transaction.commit();
  });
}

void refresh_smart_tags_validated(Pool& pool, std::string_view patient_id,
                                  std::span<const std::string> document_ids) {
  with_database_site("tag_repository::refresh_smart_tags_validated", [&] {
    if (document_ids.empty()) return;
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : document_ids) {
      if (!seen.insert(id).second) throw AppError::validation(std::string(kDuplicateImportIdsText));
    }
    // The ids are distinct by now, so the chunks' counts add up to the whole list's.
    std::int64_t owned = 0;
    for_each_id_chunk(
        document_ids, [&](std::span<const std::string> chunk, std::string_view placeholders) {
          owned += count_patient_documents_among(connection, patient_id, chunk, placeholders);
        });
    if (owned != static_cast<std::int64_t>(document_ids.size())) {
      throw AppError::validation(std::string(kForeignImportDocumentsText));
    }
    recompute_smart_tags(connection, patient_id, document_ids);
    transaction.commit();
  });
}

void refresh_smart_tags_if_latest(Pool& pool, std::string_view patient_id,
                                  std::string_view document_id) {
  with_database_site("tag_repository::refresh_smart_tags_if_latest", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    const bool settled =
        connection
            .query_optional<std::int64_t>(
                "SELECT 1 FROM document_tags WHERE document_id = ?1 AND tag_id IN (?2, ?3) "
                "UNION ALL "
                "SELECT 1 FROM documents d, documents me "
                "WHERE me.id = ?1 AND d.patient_id = ?4 AND d.created_at > me.created_at "
                "LIMIT 1",
                document_id, kInitialDocumentationTagId, kLastAppointmentTagId, patient_id)
            .has_value();
    if (!settled) {
      const std::string id(document_id);
      recompute_smart_tags(connection, patient_id, std::span<const std::string>(&id, 1));
    }
    transaction.commit();
  });
}

records::Tag create(Pool& pool, std::string_view name, std::string_view tag_type) {
  return with_database_site("tag_repository::create", [&] {
    const std::string_view trimmed = util::trim_white_space(name);
    if (trimmed.empty()) throw AppError::validation("Catalog names must not be empty");
    if (tag_type == "smart") throw AppError::validation(std::string(kSmartTagManualText));
    if (tag_type != "patient" && tag_type != "document_type") {
      throw AppError::validation(std::string(kInvalidTagTypePrefix) + std::string(tag_type));
    }
    // One write transaction for the check and the insert: the unique index compares names
    // exactly, so only the lock keeps "X" and "x" from both being created at once.
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    if (connection.query_one<std::int64_t>(kSameNameCountSql, trimmed) >= 1) {
      throw AppError::validation(std::string(kTagExistsText));
    }
    std::vector<records::Tag> created;
    try {
      Statement statement = connection.prepare(kInsertTagSql);
      statement.bind_all(util::new_uuid_v4(), trimmed, tag_type);
      created = read_tags(statement);
    } catch (const AppError& error) {
      if (is_unique_violation(error)) throw AppError::validation(std::string(kTagExistsText));
      throw;
    }
    if (created.size() != 1) throw AppError::database(std::string(kNoRowsText));
    transaction.commit();
    return std::move(created.front());
  });
}

}  // namespace keldrin::db::tag_repository
