#pragma once
// What the upkeep of the stored tag counts tells the restore verification: how far the
// counts' schema is present, which readiness state the state row describes, and the recount
// that compares the stored counts with the records.
//
// The recount is reached through TotalsRecount, implemented by the verification of the
// stored counts; the restore verification only adds its findings up and reports them.
// schema_gaps and totals_status hold no state; any thread may call them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace keldrin::db {

class Connection;
class Pool;
struct TagStatsState;

namespace tag_stats_fill {

// The counts' schema: four tables and ten triggers (tag_stats_schema.hpp lists them).
inline constexpr unsigned kTotalsTables = 4;
inline constexpr unsigned kTotalsTriggers = 10;

// Why the stored counts may or may not be served, the first that applies in this order.
// The numbers are how a skipped recount reports the state; they must not change.
enum class TotalsStatus : std::uint8_t {
  Ready = 0,            // state row, 4 tables, 10 triggers, valid exactly 1, tree settled
  Absent = 1,           // no state row
  TablesMissing = 2,    // tables found other than 4
  TriggersMissing = 3,  // triggers found other than 10
  Filling = 4,          // valid is not 1: switched off, waiting for or in a recount
  TreeDirty = 5,        // a change of the tag tree is not settled yet
};

TotalsStatus totals_status(const TagStatsState& state) noexcept;
// "ready", "absent", "tables_missing", "triggers_missing", "filling", "tree_dirty".
std::string_view totals_status_label(TotalsStatus status) noexcept;

struct SchemaGaps {
  unsigned missing_tables = 0;    // 0 to 4
  unsigned missing_triggers = 0;  // 0 to 10
};
// Reads the schema counts with read_tag_stats_state. Throws the read's DatabaseError.
SchemaGaps schema_gaps(Connection& connection);

// The differences a recount found between the stored counts and the records.
struct TotalsFindings {
  std::uint64_t closure = 0;       // wrong ancestor pairs
  std::uint64_t patient_rows = 0;  // wrong per-patient rows
  std::uint64_t node_totals = 0;   // wrong per-node totals
  bool patients_total = false;     // the stored patient count was wrong
  // closure + patient_rows + node_totals + 1 when patients_total, saturating.
  std::uint64_t total() const noexcept;
};

struct TotalsComparison {
  TotalsFindings findings;
  std::uint64_t nodes_checked = 0;
  std::uint64_t patients_checked = 0;
};

// What a recount with switch-off answers: either the counts were not servable (read again
// by the recount on a connection of its own) and nothing was compared, or the comparison.
struct SwitchOffOutcome {
  std::optional<TotalsStatus> not_ready;
  TotalsComparison comparison;  // meaningful when not_ready is empty
};

// The recount of the stored counts with their default tuning. Both operations take their
// own connections from the pool and hold none of the caller's; failures are thrown as
// AppError (the pool's acquire time-out as DatabaseError kPoolTimeoutText).
class TotalsRecount {
 public:
  virtual ~TotalsRecount() = default;
  // Compares a sample and writes nothing. No result when the counts stopped being servable
  // while it ran.
  virtual std::optional<TotalsComparison> sample_check(Pool& pool) = 0;
  // Re-reads the state; when servable compares a sample, and on findings switches the
  // counts off (valid = 0) and logs the warning with `reason`.
  virtual SwitchOffOutcome check_and_switch_off(Pool& pool, std::string_view reason) = 0;
};

}  // namespace tag_stats_fill
}  // namespace keldrin::db
