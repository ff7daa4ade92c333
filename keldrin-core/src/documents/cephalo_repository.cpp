#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/cephalo_links.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr char kLinkSelect[] =
    "SELECT patient_id, cephalo_patient_id, created_at, updated_at FROM cephalo_links WHERE "
    "patient_id = ?";
constexpr char kExportSelect[] =
    "SELECT id, patient_id, file_name, sha256, document_id, imported_at FROM "
    "cephalo_imported_exports "
    "WHERE patient_id = ? AND sha256 = ?";

std::optional<records::CephaloLink> read_link(Connection& connection, std::string_view patient_id) {
  Statement statement = connection.prepare(kLinkSelect);
  statement.bind(1, patient_id);
  std::vector<ResultRow> rows = read_result_rows(statement);
  if (rows.empty()) return std::nullopt;
  const ResultRow& row = rows.front();
  return records::CephaloLink{row.text("patient_id"), row.integer("cephalo_patient_id"),
                              row.text("created_at"), row.text("updated_at")};
}

std::optional<records::CephaloImportedExport> read_export(Connection& connection,
                                                          std::string_view patient_id,
                                                          std::string_view sha256) {
  Statement statement = connection.prepare(kExportSelect);
  statement.bind_all(patient_id, sha256);
  std::vector<ResultRow> rows = read_result_rows(statement);
  if (rows.empty()) return std::nullopt;
  return decode_cephalo_imported_export(rows.front());
}

// A write must be able to read its own row back before it commits.
template <class T>
T expect_row(std::optional<T> row) {
  if (!row) throw AppError::database(std::string(kNoRowsText));
  return std::move(*row);
}

}  // namespace

records::CephaloImportedExport decode_cephalo_imported_export(const ResultRow& row) {
  return {row.text("id"),     row.text("patient_id"),           row.text("file_name"),
          row.text("sha256"), row.optional_text("document_id"), row.text("imported_at")};
}

std::string cephalo_tag_label(std::span<const CephaloNodeRef> nodes) {
  std::unordered_set<std::string_view> parents;
  for (const CephaloNodeRef& node : nodes) {
    if (node.parent_id) parents.insert(*node.parent_id);
  }
  std::vector<const CephaloNodeRef*> leaves;
  for (const CephaloNodeRef& node : nodes) {
    if (!parents.contains(node.node_id)) leaves.push_back(&node);
  }
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  std::sort(leaves.begin(), leaves.end(), [](const CephaloNodeRef* a, const CephaloNodeRef* b) {
    if (a->name != b->name) return a->name < b->name;
    return a->node_id < b->node_id;
  });
  std::string label;
  const std::string* previous = nullptr;
  for (const CephaloNodeRef* leaf : leaves) {
    if (previous != nullptr && *previous == leaf->name) continue;
    if (previous != nullptr) label += " / ";
    label += leaf->name;
    previous = &leaf->name;
  }
  return label;
}

namespace cephalo_repository {

std::optional<records::CephaloLink> get_link(Pool& pool, std::string_view patient_id) {
  return with_database_site("cephalo_repository::get_link", [&] {
    Connection connection = pool.acquire();
    return read_link(connection, patient_id);
  });
}

records::CephaloLink link_patient(Pool& pool, std::string_view patient_id,
                                  std::int64_t cephalo_patient_id) {
  return with_database_site("cephalo_repository::link_patient", [&] {
    const std::string now = util::format_utc_millis(system_clock()());
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    // Whoever else holds the external id gives it up, with its pushes, before the upsert would
    // break the uniqueness of cephalo_patient_id.
    connection.execute(
        "DELETE FROM cephalo_pushed_images WHERE patient_id IN ( SELECT patient_id FROM "
        "cephalo_links "
        "WHERE cephalo_patient_id = ? AND patient_id <> ?)",
        cephalo_patient_id, patient_id);
    connection.execute("DELETE FROM cephalo_links WHERE cephalo_patient_id = ? AND patient_id <> ?",
                       cephalo_patient_id, patient_id);
    connection.execute(
        "INSERT INTO cephalo_links (patient_id, cephalo_patient_id, created_at, updated_at) VALUES "
        "(?, ?, ?, ?) "
        "ON CONFLICT(patient_id) DO UPDATE SET cephalo_patient_id = excluded.cephalo_patient_id, "
        "updated_at = excluded.updated_at",
        patient_id, cephalo_patient_id, now, now);
    // Earlier pushes went to an external record that is being replaced, even when its id is
    // the same.
    connection.execute("DELETE FROM cephalo_pushed_images WHERE patient_id = ?", patient_id);
    records::CephaloLink link = expect_row(read_link(connection, patient_id));
    transaction.commit();
    return link;
  });
}

void unlink_patient(Pool& pool, std::string_view patient_id) {
  with_database_site("cephalo_repository::unlink_patient", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    connection.execute("DELETE FROM cephalo_pushed_images WHERE patient_id = ?", patient_id);
    connection.execute("DELETE FROM cephalo_links WHERE patient_id = ?", patient_id);
    transaction.commit();
  });
}

std::vector<records::CephaloPushedImage> list_pushed_images(Pool& pool,
                                                            std::string_view patient_id) {
  return with_database_site("cephalo_repository::list_pushed_images", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(
        "SELECT document_id, patient_id, cephalo_image_id, pushed_at FROM cephalo_pushed_images "
        "WHERE patient_id = ? ORDER BY pushed_at DESC");
    statement.bind(1, patient_id);
    std::vector<records::CephaloPushedImage> images;
    for (const ResultRow& row : read_result_rows(statement)) {
      images.push_back({row.text("document_id"), row.text("patient_id"),
                        row.integer("cephalo_image_id"), row.text("pushed_at")});
    }
    return images;
  });
}

void record_pushed_image(Pool& pool, std::string_view document_id, std::string_view patient_id,
                         std::int64_t cephalo_image_id) {
  with_database_site("cephalo_repository::record_pushed_image", [&] {
    Connection connection = pool.acquire();
    connection.execute(
        "INSERT INTO cephalo_pushed_images (document_id, patient_id, cephalo_image_id, pushed_at) "
        "VALUES (?, ?, ?, ?) "
        "ON CONFLICT(document_id) DO UPDATE SET patient_id = excluded.patient_id, "
        "cephalo_image_id = excluded.cephalo_image_id, pushed_at = excluded.pushed_at",
        document_id, patient_id, cephalo_image_id, util::format_utc_millis(system_clock()()));
  });
}

std::optional<records::CephaloImportedExport> find_imported_export(Pool& pool,
                                                                   std::string_view patient_id,
                                                                   std::string_view sha256) {
  return with_database_site("cephalo_repository::find_imported_export", [&] {
    Connection connection = pool.acquire();
    return read_export(connection, patient_id, sha256);
  });
}

records::CephaloImportedExport record_imported_export(
    Pool& pool, std::string_view patient_id, std::string_view file_name, std::string_view sha256,
    const std::optional<std::string>& document_id) {
  return with_database_site("cephalo_repository::record_imported_export", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection);
    connection.execute(
        "INSERT INTO cephalo_imported_exports (id, patient_id, file_name, sha256, document_id, "
        "imported_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(patient_id, sha256) DO UPDATE SET file_name = "
        "excluded.file_name, "
        "document_id = excluded.document_id, imported_at = excluded.imported_at",
        util::new_uuid_v4(), patient_id, file_name, sha256, document_id,
        util::format_utc_millis(system_clock()()));
    records::CephaloImportedExport stored = expect_row(read_export(connection, patient_id, sha256));
    transaction.commit();
    return stored;
  });
}

std::vector<records::CephaloPushableImage> list_pushable_images(
    Pool& pool, std::string_view patient_id, std::span<const std::string> node_ids) {
  if (node_ids.empty()) return {};
  return with_database_site("cephalo_repository::list_pushable_images", [&] {
    const std::string placeholders = sql_placeholders(node_ids.size());
    // A document qualifies through a chosen node none of whose direct children is chosen:
    // choosing a parent and its child makes the parent a mere container.
    const std::string sql =
        "SELECT d.id AS document_id, d.stored_filename AS stored_filename, d.file_type AS "
        "file_type, "
        "d.file_size AS file_size, n.id AS node_id, n.parent_id AS parent_id, n.name AS name "
        "FROM documents d "
        "INNER JOIN document_taxonomy dt ON dt.document_id = d.id "
        "INNER JOIN taxonomy_nodes n ON n.id = dt.node_id "
        "WHERE d.patient_id = ? AND d.id IN (SELECT dt2.document_id FROM document_taxonomy dt2 "
        "WHERE dt2.node_id IN (" +
        placeholders +
        ") AND NOT EXISTS (SELECT 1 FROM taxonomy_nodes c WHERE c.parent_id = dt2.node_id AND c.id "
        "IN (" +
        placeholders + "))) ORDER BY d.document_date ASC, d.created_at ASC, d.id";

    Connection connection = pool.acquire();
    Statement statement = connection.prepare(sql);
    int index = 0;
    statement.bind(++index, patient_id);
    for (const std::string& id : node_ids) statement.bind(++index, id);
    for (const std::string& id : node_ids) statement.bind(++index, id);

    std::vector<records::CephaloPushableImage> candidates;
    std::vector<std::vector<CephaloNodeRef>> nodes;
    std::unordered_map<std::string, std::size_t> position;
    for (const ResultRow& row : read_result_rows(statement)) {
      const std::string document_id = row.text("document_id");
      auto [found, inserted] = position.try_emplace(document_id, candidates.size());
      if (inserted) {
        candidates.push_back({document_id, row.text("stored_filename"), row.text("file_type"),
                              row.integer("file_size"), std::string()});
        nodes.emplace_back();
      }
      nodes[found->second].push_back(
          {row.text("node_id"), row.optional_text("parent_id"), row.text("name")});
    }
    for (std::size_t i = 0; i < candidates.size(); ++i)
      candidates[i].tag_label = cephalo_tag_label(nodes[i]);
    return candidates;
  });
}

}  // namespace cephalo_repository
}  // namespace keldrin::db
