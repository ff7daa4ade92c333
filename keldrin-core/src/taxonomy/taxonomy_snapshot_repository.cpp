#include "keldrin/core/taxonomy/taxonomy_snapshots.hpp"

#include <exception>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr char kReadNodesSql[] =
    "SELECT id, name, parent_id, root, scope, is_system, fdi_enabled, display_order "
    "FROM taxonomy_nodes ORDER BY id";
constexpr char kLatestPayloadSql[] =
    "SELECT payload FROM taxonomy_snapshots ORDER BY created_at DESC, id DESC LIMIT 1";
constexpr char kInsertSql[] =
    "INSERT INTO taxonomy_snapshots (id, label, created_by, node_count, payload) VALUES (?, ?, ?, "
    "?, ?)";
constexpr char kListSql[] =
    "SELECT id, created_at, label, created_by, node_count FROM taxonomy_snapshots "
    "ORDER BY created_at DESC, id DESC";

}  // namespace

std::string taxonomy_snapshot_payload(const std::vector<records::SnapshotNode>& nodes) {
  try {
    return json::to_json_text(nodes, /*pretty=*/false);
  } catch (const AppError& error) {
    // A refusal of the record writer; running out of memory stays what it is.
    throw AppError::database(std::string("serialize snapshot: ") + error.what());
  }
}

namespace taxonomy_snapshot_repository {

void create(Pool& pool, const std::optional<std::string>& label,
            const std::optional<std::string>& created_by) {
  with_database_site("taxonomy_snapshot_repository::create", [&] {
    Connection connection = pool.acquire();
    std::vector<records::SnapshotNode> nodes;
    {
      Statement statement = connection.prepare(kReadNodesSql);
      while (statement.step()) {
        nodes.push_back(records::SnapshotNode{
            statement.column<std::string>(0), statement.column<std::string>(1),
            statement.column<std::optional<std::string>>(2), statement.column<std::string>(3),
            statement.column<std::string>(4), statement.column<std::int64_t>(5) != 0,
            statement.column<std::int64_t>(6) != 0, statement.column<std::int64_t>(7)});
      }
    }
    const std::string payload = taxonomy_snapshot_payload(nodes);
    const std::optional<std::string> latest =
        connection.query_optional<std::string>(kLatestPayloadSql);
    if (latest && *latest == payload) return;
    connection.execute(kInsertSql, util::new_uuid_v4(), label, created_by,
                       static_cast<std::int64_t>(nodes.size()), payload);
  });
}

std::vector<records::SnapshotSummary> list(Pool& pool) {
  return with_database_site("taxonomy_snapshot_repository::list", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kListSql);
    std::vector<records::SnapshotSummary> snapshots;
    while (statement.step()) {
      snapshots.push_back(records::SnapshotSummary{
          statement.column<std::string>(0), statement.column<std::string>(1),
          statement.column<std::optional<std::string>>(2),
          statement.column<std::optional<std::string>>(3), statement.column<std::int64_t>(4)});
    }
    return snapshots;
  });
}

}  // namespace taxonomy_snapshot_repository
}  // namespace keldrin::db
