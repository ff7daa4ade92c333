#pragma once
// Import scenarios (`import_scenarios`, `scenario_positions`, `scenario_position_tags`): a
// named sequence of positions, each turning and flipping the picture that lands on it and
// tagging it with document-scope taxonomy nodes. Node names are joined in at every read,
// so a renamed node shows its new name.
//
// Every check of a write runs before its transaction and changes nothing when it refuses.
// `updated_at` is the version token; each update moves it strictly forward. The module holds
// no lock of its own; safe to call from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/scenarios.hpp"

namespace keldrin::db {

class Pool;

// Node ids per lookup statement: well below SQLite's variable limit.
inline constexpr std::size_t kScenarioNodeChunk = 900;

inline constexpr std::string_view kScenarioNameEmptyText = "Scenario name cannot be empty";
inline constexpr std::string_view kScenarioNameTakenText =
    "A scenario with this name already exists";
inline constexpr std::string_view kScenarioModifiedText =
    "Scenario was modified by another session. Please reload and try again.";

namespace scenario_repository {

// Every scenario by name (byte order), with positions and nodes; three statements in all.
std::vector<records::ImportScenario> list(Pool& pool);

// NotFound "Scenario not found: <id>".
records::ImportScenario get(Pool& pool, std::string_view id);

// Checks, in this order: the name (trimmed, not empty), the rotations (0, 90, 180, 270),
// repeated nodes within a position, each node (exists, is no root, has document scope),
// the name being free (ASCII case ignored). Then writes the scenario with positions
// numbered from 1 and answers it as read back.
records::ImportScenario create(Pool& pool, std::string_view name,
                               const std::vector<records::CreatePositionRequest>& positions);

// The same checks, then that the scenario exists and that the name is free of other
// scenarios; replaces name and every position (new position ids) while `updated_at`
// equals `expected_updated_at`. Conflict kScenarioModifiedText when it does not; the
// scenario then stays as it was.
records::ImportScenario update(Pool& pool, std::string_view id, std::string_view name,
                               const std::vector<records::CreatePositionRequest>& positions,
                               std::string_view expected_updated_at);

// Deletes the scenario with its positions. With an expected value only while `updated_at`
// equals it (Conflict otherwise); NotFound when there is no such scenario.
void remove(Pool& pool, std::string_view id, const std::optional<std::string>& expected_updated_at);

}  // namespace scenario_repository
}  // namespace keldrin::db
