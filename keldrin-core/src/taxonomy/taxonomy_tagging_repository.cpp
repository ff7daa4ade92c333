#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"

#include <string>
#include <unordered_set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/versioning.hpp"
#include "keldrin/core/taxonomy/tags.hpp"

namespace keldrin::db {
namespace {

constexpr char kPatientNodesSql[] =
    "SELECT node_id FROM patient_taxonomy WHERE patient_id = ? ORDER BY node_id";
constexpr char kPatientTeethSql[] =
    "SELECT t.node_id, t.fdi FROM patient_taxonomy_teeth AS t "
    "JOIN taxonomy_nodes AS n ON n.id = t.node_id "
    "WHERE t.patient_id = ? AND n.fdi_enabled = 1 ORDER BY t.node_id, t.fdi";
constexpr char kDocumentNodesSql[] =
    "SELECT node_id FROM document_taxonomy WHERE document_id = ? ORDER BY node_id";
constexpr char kLibraryNodesSql[] =
    "SELECT node_id FROM library_document_taxonomy WHERE library_document_id = ? ORDER BY node_id";

[[noreturn]] void throw_selected_twice(std::string_view node_id) {
  throw AppError::validation("node " + std::string(node_id) + " selected more than once");
}

template <class Ids>
void refuse_repeated(const Ids& ids) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) throw_selected_twice(id);
  }
}

// Root first, then scope: a root of another scope is refused as a root.
void check_owner_node(const TagNodeInfo& info, std::string_view scope, std::string_view root_text,
                      std::string_view scope_text) {
  if (info.is_root) throw AppError::conflict(std::string(root_text));
  if (info.scope != scope) throw AppError::conflict(std::string(scope_text));
}

std::vector<std::string> read_ids(Connection& connection, const char* sql,
                                  std::string_view owner_id) {
  Statement statement = connection.prepare(sql);
  statement.bind(1, owner_id);
  std::vector<std::string> ids;
  while (statement.step()) ids.push_back(statement.column<std::string>(0));
  return ids;
}

records::Versioned<std::string> read_owner_nodes(Pool& pool, std::string_view table,
                                                 const char* sql, std::string_view owner_id) {
  Connection connection = pool.acquire();
  records::Versioned<std::string> result;
  result.version = read_version(connection, table, "tagging_version", owner_id);
  result.items = read_ids(connection, sql, owner_id);
  return result;
}

}  // namespace

bool is_valid_fdi_tooth(std::int64_t number) noexcept {
  const std::int64_t unit = number % 10;
  if (number >= 10 && number <= 49) return unit >= 1 && unit <= 8;
  if (number >= 50 && number <= 89) return unit >= 1 && unit <= 5;
  return false;
}

namespace taxonomy_tagging_repository {

std::unordered_map<std::string, TagNodeInfo> check_nodes(Pool& pool,
                                                         std::span<const std::string> node_ids) {
  return with_database_site("taxonomy_tagging_repository::check_nodes", [&] {
    std::unordered_map<std::string, TagNodeInfo> found;
    if (node_ids.empty()) return found;
    {
      // Looked up chunk by chunk on one connection, so a list of any length stays within the
      // statement's variable limit; the missing ids are named only once all chunks are read.
      Connection connection = pool.acquire();
      for_each_id_chunk(
          node_ids, [&](std::span<const std::string> chunk, std::string_view placeholders) {
            Statement statement = connection.prepare(
                "SELECT id, (parent_id IS NULL) AS is_root, fdi_enabled, scope FROM taxonomy_nodes "
                "WHERE id IN (" +
                std::string(placeholders) + ")");
            int index = 0;
            for (const std::string& id : chunk) statement.bind(++index, id);
            while (statement.step()) {
              found.insert_or_assign(statement.column<std::string>(0),
                                     TagNodeInfo{statement.column<std::string>(3),
                                                 statement.column<std::int64_t>(1) != 0,
                                                 statement.column<std::int64_t>(2) != 0});
            }
          });
    }
    for (const std::string& id : node_ids) {
      if (!found.contains(id)) throw AppError::not_found("taxonomy node " + id);
    }
    return found;
  });
}

records::Versioned<records::NodeSelection> get_patient_nodes(Pool& pool,
                                                             std::string_view patient_id) {
  return with_database_site("taxonomy_tagging_repository::get_patient_nodes", [&] {
    Connection connection = pool.acquire();
    records::Versioned<records::NodeSelection> result;
    result.version = read_version(connection, "patients", "tagging_version", patient_id);
    const std::vector<std::string> nodes = read_ids(connection, kPatientNodesSql, patient_id);

    std::unordered_map<std::string, std::vector<std::int64_t>> teeth;
    Statement statement = connection.prepare(kPatientTeethSql);
    statement.bind(1, patient_id);
    while (statement.step()) {
      teeth[statement.column<std::string>(0)].push_back(statement.column<std::int64_t>(1));
    }

    result.items.reserve(nodes.size());
    for (const std::string& node : nodes) {
      records::NodeSelection selection{node, {}};
      if (auto found = teeth.find(node); found != teeth.end())
        selection.teeth = std::move(found->second);
      result.items.push_back(std::move(selection));
    }
    return result;
  });
}

void set_patient_nodes(Pool& pool, std::string_view patient_id,
                       std::span<const records::NodeSelection> selections,
                       std::int64_t expected_version) {
  with_database_site("taxonomy_tagging_repository::set_patient_nodes", [&] {
    std::vector<std::string> node_ids;
    node_ids.reserve(selections.size());
    for (const records::NodeSelection& selection : selections)
      node_ids.push_back(selection.node_id);
    refuse_repeated(node_ids);

    const auto infos = check_nodes(pool, node_ids);
    for (const records::NodeSelection& selection : selections) {
      const TagNodeInfo& info = infos.at(selection.node_id);
      check_owner_node(info, "patient", kPatientRootNodeText, kPatientScopeText);
      if (selection.teeth.empty()) continue;
      if (!info.fdi_enabled) {
        throw AppError::validation("node " + selection.node_id +
                                   " does not record tooth numbers (enable FDI on it first)");
      }
      for (std::int64_t tooth : selection.teeth) {
        if (!is_valid_fdi_tooth(tooth)) {
          throw AppError::validation(std::to_string(tooth) + " is not a valid FDI tooth number");
        }
      }
    }

    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "patients", "tagging_version", patient_id,
                            kPatientTagsLabel, expected_version);
    connection.execute("DELETE FROM patient_taxonomy WHERE patient_id = ?", patient_id);
    // Every tooth row of the patient goes, also those of nodes whose numbering is off by now.
    connection.execute("DELETE FROM patient_taxonomy_teeth WHERE patient_id = ?", patient_id);
    Statement insert_node =
        connection.prepare("INSERT INTO patient_taxonomy (patient_id, node_id) VALUES (?, ?)");
    Statement insert_tooth = connection.prepare(
        "INSERT INTO patient_taxonomy_teeth (patient_id, node_id, fdi) VALUES (?, ?, ?)");
    for (const records::NodeSelection& selection : selections) {
      insert_node.reset();
      insert_node.bind(1, patient_id).bind(2, selection.node_id);
      insert_node.execute();
      std::unordered_set<std::int64_t> inserted;
      for (std::int64_t tooth : selection.teeth) {
        if (!inserted.insert(tooth).second) continue;
        insert_tooth.reset();
        insert_tooth.bind(1, patient_id).bind(2, selection.node_id).bind(3, tooth);
        insert_tooth.execute();
      }
    }
    transaction.commit();
  });
}

records::Versioned<std::string> get_document_nodes(Pool& pool, std::string_view document_id) {
  return with_database_site("taxonomy_tagging_repository::get_document_nodes", [&] {
    return read_owner_nodes(pool, "documents", kDocumentNodesSql, document_id);
  });
}

void set_document_nodes(Pool& pool, std::string_view document_id,
                        std::span<const std::string> node_ids, std::int64_t expected_version) {
  with_database_site("taxonomy_tagging_repository::set_document_nodes", [&] {
    refuse_repeated(node_ids);
    const auto infos = check_nodes(pool, node_ids);
    for (const std::string& id : node_ids) {
      check_owner_node(infos.at(id), "document", kDocumentRootNodeText, kDocumentScopeText);
    }

    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "documents", "tagging_version", document_id,
                            kDocumentTagsLabel, expected_version);
    const std::vector<std::string> current = read_ids(
        connection, "SELECT node_id FROM document_taxonomy WHERE document_id = ?", document_id);
    const std::unordered_set<std::string_view> requested(node_ids.begin(), node_ids.end());
    const std::unordered_set<std::string_view> present(current.begin(), current.end());
    // All deletes before all inserts; unchanged rows are never touched, so the counting
    // triggers see only real changes.
    Statement remove =
        connection.prepare("DELETE FROM document_taxonomy WHERE document_id = ? AND node_id = ?");
    for (const std::string& id : current) {
      if (requested.contains(id)) continue;
      remove.reset();
      remove.bind(1, document_id).bind(2, id);
      remove.execute();
    }
    Statement insert =
        connection.prepare("INSERT INTO document_taxonomy (document_id, node_id) VALUES (?, ?)");
    for (const std::string& id : node_ids) {
      if (present.contains(id)) continue;
      insert.reset();
      insert.bind(1, document_id).bind(2, id);
      insert.execute();
    }
    transaction.commit();
  });
}

records::Versioned<std::string> get_library_nodes(Pool& pool,
                                                  std::string_view library_document_id) {
  return with_database_site("taxonomy_tagging_repository::get_library_nodes", [&] {
    return read_owner_nodes(pool, "library_documents", kLibraryNodesSql, library_document_id);
  });
}

void set_library_nodes(Pool& pool, std::string_view library_document_id,
                       std::span<const std::string> node_ids, std::int64_t expected_version) {
  with_database_site("taxonomy_tagging_repository::set_library_nodes", [&] {
    refuse_repeated(node_ids);
    const auto infos = check_nodes(pool, node_ids);
    for (const std::string& id : node_ids) {
      check_owner_node(infos.at(id), "library", kLibraryRootNodeText, kLibraryScopeText);
    }

    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "library_documents", "tagging_version", library_document_id,
                            kLibraryDocumentTagsLabel, expected_version);
    connection.execute("DELETE FROM library_document_taxonomy WHERE library_document_id = ?",
                       library_document_id);
    Statement insert = connection.prepare(
        "INSERT INTO library_document_taxonomy (library_document_id, node_id) VALUES (?, ?)");
    for (const std::string& id : node_ids) {
      insert.reset();
      insert.bind(1, library_document_id).bind(2, id);
      insert.execute();
    }
    transaction.commit();
  });
}

}  // namespace taxonomy_tagging_repository
}  // namespace keldrin::db
