#include <unordered_map>
#include <unordered_set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/scenarios.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr char kScenarioSelect[] =
    "SELECT id, name, position_count, created_by, created_at, updated_at FROM import_scenarios";

using PositionsByScenario = std::unordered_map<std::string, std::vector<records::ScenarioPosition>>;

[[noreturn]] void throw_not_found(std::string_view id) {
  throw AppError::not_found("Scenario not found: " + std::string(id));
}

// The name as stored: without surrounding White_Space. Refuses an empty name and the first
// rotation that is not a quarter turn.
std::string validate_input(std::string_view name,
                           const std::vector<records::CreatePositionRequest>& positions) {
  std::string stored(util::trim_white_space(name));
  if (stored.empty()) throw AppError::validation(std::string(kScenarioNameEmptyText));
  for (const records::CreatePositionRequest& position : positions) {
    const std::int32_t r = position.rotation;
    if (r != 0 && r != 90 && r != 180 && r != 270) {
      throw AppError::validation("Invalid rotation value: " + std::to_string(r) +
                                 ". Must be 0, 90, 180, or 270.");
    }
  }
  return stored;
}

struct NodeFacts {
  std::string scope;
  bool is_root = false;
};

void check_position_tags(Connection& connection,
                         const std::vector<records::CreatePositionRequest>& positions) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string_view> seen_anywhere;
  for (const records::CreatePositionRequest& position : positions) {
    std::unordered_set<std::string_view> seen_here;
    for (const std::string& id : position.node_ids) {
      if (!seen_here.insert(id).second) {
        throw AppError::validation("Tag " + id + " is selected more than once in a position");
      }
      if (seen_anywhere.insert(id).second) distinct.push_back(id);
    }
  }
  if (distinct.empty()) return;

  std::unordered_map<std::string, NodeFacts> nodes;
  for_each_id_chunk(
      std::span<const std::string>(distinct),
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement = connection.prepare(
            "SELECT id, scope, (parent_id IS NULL) AS is_root FROM taxonomy_nodes WHERE id IN (" +
            std::string(placeholders) + ")");
        int index = 0;
        for (const std::string& id : chunk) statement.bind(++index, id);
        while (statement.step()) {
          nodes[statement.column<std::string>(0)] = {statement.column<std::string>(1),
                                                     statement.column<bool>(2)};
        }
      },
      kScenarioNodeChunk);

  // In the order the caller first named them, so the answer names the first bad node.
  for (const std::string& id : distinct) {
    const auto found = nodes.find(id);
    if (found == nodes.end()) throw AppError::validation("Tag " + id + " does not exist");
    if (found->second.is_root) {
      throw AppError::validation("Tag " + id + " is a root category; pick a specific document tag");
    }
    if (found->second.scope != "document") {
      throw AppError::validation("Tag " + id +
                                 " is not a document tag and cannot be applied on import");
    }
  }
}

// LOWER folds ASCII letters only, so names differing in other letters' case are distinct.
void check_name_free(Connection& connection, const std::string& name,
                     const std::optional<std::string>& except) {
  const std::int64_t count =
      except ? connection.query_one<std::int64_t>(
                   "SELECT COUNT(*) FROM import_scenarios WHERE LOWER(name) = LOWER(?) AND id != ?",
                   name, *except)
             : connection.query_one<std::int64_t>(
                   "SELECT COUNT(*) FROM import_scenarios WHERE LOWER(name) = LOWER(?)", name);
  if (count > 0) throw AppError::validation(std::string(kScenarioNameTakenText));
}

// The write of the scenario row. Two writers that both passed check_name_free with the same
// name meet the UNIQUE constraint; the loser gets the same answer as the check. Names that
// differ only in ASCII case pass the constraint, so the writers check the name again right
// after this write.
template <class Write>
std::int64_t write_scenario_row(Write&& write) {
  try {
    return write();
  } catch (const AppError& error) {
    if (is_unique_violation(error)) throw AppError::validation(std::string(kScenarioNameTakenText));
    throw;
  }
}

void insert_positions(Connection& connection, const std::string& scenario_id,
                      const std::vector<records::CreatePositionRequest>& positions) {
  Statement insert_position = connection.prepare(
      "INSERT INTO scenario_positions (id, scenario_id, position_order, rotation, flip_horizontal, "
      "flip_vertical) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  Statement insert_tag =
      connection.prepare("INSERT INTO scenario_position_tags (position_id, node_id) VALUES (?, ?)");
  std::int64_t order = 0;
  for (const records::CreatePositionRequest& position : positions) {
    const std::string position_id = util::new_uuid_v4();
    insert_position.reset();
    insert_position.bind_all(position_id, scenario_id, ++order, position.rotation,
                             position.flip_horizontal, position.flip_vertical);
    insert_position.execute();
    for (const std::string& node_id : position.node_ids) {
      insert_tag.reset();
      insert_tag.bind_all(position_id, node_id);
      insert_tag.execute();
    }
  }
}

records::ImportScenario scenario_from_row(const Statement& row) {
  records::ImportScenario scenario;
  scenario.id = row.column<std::string>(0);
  scenario.name = row.column<std::string>(1);
  scenario.position_count = static_cast<std::int32_t>(row.column<std::int64_t>(2));
  scenario.created_by = row.column<std::optional<std::string>>(3);
  scenario.created_at = row.column<std::string>(4);
  scenario.updated_at = row.column<std::string>(5);
  return scenario;
}

std::optional<records::ImportScenario> read_scenario(Connection& connection, std::string_view id) {
  Statement statement = connection.prepare(std::string(kScenarioSelect) + " WHERE id = ?");
  statement.bind(1, id);
  if (!statement.step()) return std::nullopt;
  return scenario_from_row(statement);
}

// Two statements for one scenario or for all of them.
PositionsByScenario load_positions(Connection& connection,
                                   std::optional<std::string_view> scenario_id) {
  std::unordered_map<std::string, std::vector<records::ScenarioPositionTag>> tags;
  {
    Statement statement = connection.prepare(
        std::string("SELECT spt.position_id, spt.node_id, n.name AS node_name FROM "
                    "scenario_position_tags spt "
                    "INNER JOIN taxonomy_nodes n ON n.id = spt.node_id "
                    "INNER JOIN scenario_positions sp ON sp.id = spt.position_id") +
        (scenario_id ? " WHERE sp.scenario_id = ?" : "") + " ORDER BY spt.position_id, n.name");
    if (scenario_id) statement.bind(1, *scenario_id);
    while (statement.step()) {
      tags[statement.column<std::string>(0)].push_back(
          {statement.column<std::string>(1), statement.column<std::string>(2)});
    }
  }
  PositionsByScenario positions;
  Statement statement = connection.prepare(
      std::string(
          "SELECT id, scenario_id, position_order, rotation, flip_horizontal, flip_vertical "
          "FROM scenario_positions") +
      (scenario_id ? " WHERE scenario_id = ?" : "") + " ORDER BY scenario_id, position_order");
  if (scenario_id) statement.bind(1, *scenario_id);
  while (statement.step()) {
    records::ScenarioPosition position;
    position.id = statement.column<std::string>(0);
    position.scenario_id = statement.column<std::string>(1);
    position.position_order = static_cast<std::int32_t>(statement.column<std::int64_t>(2));
    position.rotation = static_cast<std::int32_t>(statement.column<std::int64_t>(3));
    position.flip_horizontal = statement.column<std::int64_t>(4) != 0;
    position.flip_vertical = statement.column<std::int64_t>(5) != 0;
    if (auto found = tags.find(position.id); found != tags.end())
      position.tags = std::move(found->second);
    positions[position.scenario_id].push_back(std::move(position));
  }
  return positions;
}

records::ImportScenario get_on(Connection& connection, std::string_view id) {
  std::optional<records::ImportScenario> scenario = read_scenario(connection, id);
  if (!scenario) throw_not_found(id);
  PositionsByScenario positions = load_positions(connection, id);
  if (auto found = positions.find(scenario->id); found != positions.end()) {
    scenario->positions = std::move(found->second);
  }
  return std::move(*scenario);
}

}  // namespace

namespace scenario_repository {

std::vector<records::ImportScenario> list(Pool& pool) {
  return with_database_site("scenario_repository::list", [&] {
    Connection connection = pool.acquire();
    std::vector<records::ImportScenario> scenarios;
    {
      Statement statement = connection.prepare(std::string(kScenarioSelect) + " ORDER BY name");
      while (statement.step()) scenarios.push_back(scenario_from_row(statement));
    }
    PositionsByScenario positions = load_positions(connection, std::nullopt);
    for (records::ImportScenario& scenario : scenarios) {
      if (auto found = positions.find(scenario.id); found != positions.end()) {
        scenario.positions = std::move(found->second);
      }
    }
    return scenarios;
  });
}

records::ImportScenario get(Pool& pool, std::string_view id) {
  return with_database_site("scenario_repository::get", [&] {
    Connection connection = pool.acquire();
    return get_on(connection, id);
  });
}

records::ImportScenario create(Pool& pool, std::string_view name,
                               const std::vector<records::CreatePositionRequest>& positions) {
  return with_database_site("scenario_repository::create", [&] {
    const std::string stored_name = validate_input(name, positions);
    Connection connection = pool.acquire();
    check_position_tags(connection, positions);
    check_name_free(connection, stored_name, std::nullopt);

    const std::string id = util::new_uuid_v4();
    {
      // Deferred: the insert below is the first statement and takes the write lock.
      Transaction transaction(connection);
      write_scenario_row([&] {
        return connection.execute(
            "INSERT INTO import_scenarios (id, name, position_count) VALUES (?, ?, ?)", id,
            stored_name, static_cast<std::int64_t>(positions.size()));
      });
      // After the first write the transaction holds the write lock and reads the latest
      // commit: a name a concurrent writer took meanwhile, in another letter case, shows up
      // here and the whole write is rolled back.
      check_name_free(connection, stored_name, id);
      insert_positions(connection, id, positions);
      transaction.commit();
    }
    return get_on(connection, id);
  });
}

records::ImportScenario update(Pool& pool, std::string_view id, std::string_view name,
                               const std::vector<records::CreatePositionRequest>& positions,
                               std::string_view expected_updated_at) {
  return with_database_site("scenario_repository::update", [&] {
    const std::string stored_name = validate_input(name, positions);
    Connection connection = pool.acquire();
    check_position_tags(connection, positions);
    if (!read_scenario(connection, id)) throw_not_found(id);
    check_name_free(connection, stored_name, std::string(id));

    // The write lands only while the stored token equals the expected one; the new token is
    // later than it even within the same millisecond or after the clock stepped back.
    const std::string token = next_row_token(system_clock(), expected_updated_at).text;
    {
      Transaction transaction(connection);
      const std::int64_t changed = write_scenario_row([&] {
        return connection.execute(
            "UPDATE import_scenarios SET name = ?, position_count = ?, updated_at = ? WHERE id = ? "
            "AND updated_at = ?",
            stored_name, static_cast<std::int64_t>(positions.size()), token, id,
            expected_updated_at);
      });
      if (changed == 0) {
        if (connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM import_scenarios WHERE id = ?)",
                                       id)) {
          throw AppError::conflict(std::string(kScenarioModifiedText));
        }
        throw_not_found(id);
      }
      check_name_free(connection, stored_name, std::string(id));  // again under the write lock
      // The cascade takes the old positions' node rows along.
      connection.execute("DELETE FROM scenario_positions WHERE scenario_id = ?", id);
      insert_positions(connection, std::string(id), positions);
      transaction.commit();
    }
    return get_on(connection, id);
  });
}

void remove(Pool& pool, std::string_view id,
            const std::optional<std::string>& expected_updated_at) {
  with_database_site("scenario_repository::remove", [&] {
    Connection connection = pool.acquire();
    const std::int64_t deleted =
        expected_updated_at
            ? connection.execute("DELETE FROM import_scenarios WHERE id = ? AND updated_at = ?", id,
                                 *expected_updated_at)
            : connection.execute("DELETE FROM import_scenarios WHERE id = ?", id);
    if (deleted > 0) return;
    if (expected_updated_at &&
        connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM import_scenarios WHERE id = ?)",
                                   id)) {
      throw AppError::conflict(std::string(kScenarioModifiedText));
    }
    throw_not_found(id);
  });
}

}  // namespace scenario_repository
}  // namespace keldrin::db
