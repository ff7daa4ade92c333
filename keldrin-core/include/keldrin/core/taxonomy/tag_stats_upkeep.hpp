#pragma once
// Upkeep of the stored tag counts: the recount ("fill") in short paced write transactions,
// the verification that compares the stored counts with the records, the check that switches
// the counts off when they are wrong, and the background task that runs them.
//
// Every write transaction here holds the write lock briefly: chunks are sized toward a target
// hold, a hold ceiling interrupts a statement that runs past it, and the loops pause between
// transactions at least as long as the last one held the lock. Nothing here keeps state in
// memory that the database does not also hold: a fill resumes from the state row.
//
// Thread safety: the functions hold no shared state; each call uses its own pooled
// connections. The task runs on its own thread and ends on the shutdown signal.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"

namespace keldrin::util {
class ShutdownSignal;
}

namespace keldrin::db {

class Connection;
class Pool;
struct FillProgressCells;

namespace tag_stats_fill {

using Duration = std::chrono::nanoseconds;

// The settings of the upkeep. The first eight groups also tune every verification.
struct TagStatsTaskConfig {
  std::optional<std::uint64_t> step_limit;  // transactions per fill run; none: no limit
  Duration busy_backoff_base = std::chrono::milliseconds(50);  // also the shortest pause
  Duration busy_backoff_cap = std::chrono::seconds(30);        // also the longest pause
  Duration target_hold = std::chrono::milliseconds(75);
  Duration hold_ceiling = std::chrono::milliseconds(250);
  std::int64_t initial_patients = 100, largest_patients = 500, smallest_patients = 100;
  std::int64_t initial_nodes = 32, largest_nodes = 4096, smallest_nodes = 32;
  std::uint32_t busy_yield = 4;  // consecutive busy transactions before a fill yields

  Duration start_delay = std::chrono::seconds(15);
  Duration look_interval = std::chrono::seconds(60);
  Duration first_sampled_check = std::chrono::seconds(3600);
  Duration sampled_check_interval = std::chrono::seconds(86400);
  Duration first_full_check = std::chrono::seconds(604800);  // when no usable time is stored
  Duration full_check_interval = std::chrono::seconds(604800);
  Duration soon_after_fill = std::chrono::seconds(3600);
  Duration first_refill_backoff = std::chrono::seconds(600);
  Duration refill_backoff_cap = std::chrono::seconds(21600);
  // Unix seconds; empty: the system clock.
  std::function<std::int64_t()> wall_clock;
};

// The settings the local service starts the task with; a start delay below 1 s becomes 1 s.
TagStatsTaskConfig task_config(Duration start_delay);
// Whole seconds since the Unix epoch by the system clock; 0 for a clock set before 1970.
std::int64_t now_unix_seconds();
// The config's wall clock, or now_unix_seconds: 0 before 1970, never negative.
std::int64_t wall_clock_now(const TagStatsTaskConfig& config);
// A database error whose engine code is SQLITE_BUSY or one of its extended forms (261, 517,
// 773, ...): the write lock was taken, and waiting may help. SQLITE_LOCKED (6) is not busy:
// it is a conflict inside this connection. Anything else, or an error without a code: false.
bool is_busy_error(const AppError& error);

// Why a fill cannot go on.
struct FillBlock {
  enum class Kind { TreeDirty, SchemaIncomplete, StateMissing, TreeTooDeep };
  Kind kind = Kind::TreeDirty;
  unsigned tables = 0;    // missing, for SchemaIncomplete
  unsigned triggers = 0;  // missing, for SchemaIncomplete
  bool operator==(const FillBlock&) const = default;
};
// "TreeDirty", "SchemaIncomplete { tables: 1, triggers: 2 }", "StateMissing", "TreeTooDeep".
std::string fill_block_text(const FillBlock& block);
// Logs a block once: nothing when it equals `reported`, otherwise stores it there and logs.
void note_fill_block(std::optional<FillBlock>& reported, const FillBlock& block);

// ---- Chunks, sizing and pauses ----

// The next at most `limit` patient ids after `after` (none: from the first), ascending in
// SQLite's text order, on the caller's connection.
std::vector<std::string> next_patients(Connection& connection,
                                       const std::optional<std::string>& after, std::int64_t limit);
// The last of the next `limit` node ids after `after` on a connection of its own; none when
// fewer than `limit` remain (the range after `after` is then the last one).
std::optional<std::string> next_nodes(Pool& pool, const std::optional<std::string>& after,
                                      std::int64_t limit);
// The range condition (lower, upper] over `column`; parameters ?1 (lower, when present), then
// the upper bound. "1" without bounds. `column` is a fixed name from the code.
std::string tag_stats_batch_condition(std::string_view column, bool has_lower, bool has_upper);
// The expected per-(ancestor, patient) document counts of a patient range.
std::string tag_stats_batch_filter(bool has_lower, bool has_upper);
// The next chunk size: proportionally down when the last chunk took longer than the target,
// up by a quarter when it took less than half, otherwise unchanged; 1 to `largest`.
std::int64_t adapt_batch_size(std::int64_t size, std::int64_t floor, std::int64_t largest,
                              Duration elapsed, std::optional<Duration> target);
// Sleeps `wanted` clamped to the config's shortest and longest pause; true when the shutdown
// signal (if any) ended it.
bool pause_between(Duration wanted, const TagStatsTaskConfig& config,
                   const util::ShutdownSignal* shutdown);
// True at once when stop was requested; otherwise waits and answers whether it was.
bool wait_or_shutdown(Duration duration, const util::ShutdownSignal& shutdown);

// ---- Hold ceiling ----

// A deadline for the statements of one transaction, installed as the connection's progress
// check (the one deadline rule of fill_progress.hpp). Removed from the connection when it
// goes away; the connection must outlive it.
class HoldCeiling {
 public:
  explicit HoldCeiling(Connection& connection);
  ~HoldCeiling();
  HoldCeiling(const HoldCeiling&) = delete;
  HoldCeiling& operator=(const HoldCeiling&) = delete;

  // Arms for now + `duration`, saturating at never. Does not clear the tripped flag.
  void set_deadline_after(Duration duration);
  void disarm();
  bool has_tripped() const;

 private:
  Connection& connection_;
  std::unique_ptr<FillProgressCells> cells_;
};

// ---- Verification ----

struct TagStatsVerdict {
  std::vector<std::string> sample_node_ids;  // at most 20, in the order first found
  std::uint64_t nodes_checked = 0;
  std::uint64_t patients_checked = 0;
  std::uint64_t closure = 0;
  std::uint64_t patient_rows = 0;
  std::uint64_t node_totals = 0;
  bool full = false;
  bool patients_total = false;
  std::uint64_t findings() const noexcept;
};

struct CheckScope {
  enum class Kind { Whole, PatientRange, NodeRange, Node };
  Kind kind = Kind::Whole;
  std::optional<std::string> after;
  std::optional<std::string> upto;
  std::string id;  // Node
};

struct CheckOutcome {
  enum class Kind { Checked, Interrupted, NotServable };
  Kind kind = Kind::Checked;
  Duration held{};
  Duration query_time{};
};

// Compares one slice inside one read snapshot and adds its findings to the verdict. Writes
// nothing. Throws DatabaseError.
CheckOutcome check_tag_stats_sample(const CheckScope& scope, std::optional<Duration> ceiling,
                                    Pool& pool, TagStatsVerdict& verdict);

struct VerifyMode {
  bool full = true;
  std::uint64_t nodes = 0;     // Sampled
  std::uint64_t patients = 0;  // Sampled
  static VerifyMode Full() { return {}; }
  static VerifyMode Sampled(std::uint64_t nodes, std::uint64_t patients) {
    return {false, nodes, patients};
  }
};

struct VerifyOutcome {
  std::optional<TagStatsVerdict> verdict;  // none: ended early
  bool shutdown = false;                   // ended early by the shutdown signal
};

// The whole plan of the mode, paced; no verdict when the counts stopped being servable or the
// shutdown signal ended a pause. Throws DatabaseError.
VerifyOutcome verify_tag_stats(Pool& pool, const TagStatsTaskConfig& config, VerifyMode mode,
                               const util::ShutdownSignal* shutdown);

struct SwitchOffResult {
  enum class Kind { Skipped, Stopped, Clean, SwitchedOff };
  Kind kind = Kind::Skipped;
  TotalsStatus status = TotalsStatus::Ready;  // Skipped
  std::optional<TagStatsVerdict> verdict;     // Clean, SwitchedOff
};

// Verifies servable counts and, when they disagree with the records and are still servable,
// switches them off (valid = 0) and logs one error naming `origin`. Throws AppError.
SwitchOffResult check_and_switch_off(Pool& pool, std::string_view origin,
                                     const TagStatsTaskConfig& config, VerifyMode mode,
                                     const util::ShutdownSignal* shutdown);

// The recount the restore verification runs: full verifications with the default tuning.
class StoredTotalsRecount final : public TotalsRecount {
 public:
  explicit StoredTotalsRecount(TagStatsTaskConfig config = {});
  std::optional<TotalsComparison> sample_check(Pool& pool) override;
  SwitchOffOutcome check_and_switch_off(Pool& pool, std::string_view reason) override;

 private:
  TagStatsTaskConfig config_;
};

// ---- Fill ----

std::int64_t read_valid(Connection& connection);
TagStatsState read_state(Pool& pool);
// A random token in 2 .. 2^62 + 1, never `held`.
std::int64_t new_fill_token(std::int64_t held);

struct PrefetchedChunk {
  std::vector<std::string> ids;
  std::optional<std::string> after;
  std::int64_t token = 0;
};

struct FillRequest {
  std::optional<Duration> hold_ceiling;
  bool totals = false;  // false: patients step
  std::int64_t limit = 100;
  std::optional<PrefetchedChunk> prefetch;
  std::int64_t token = 0;
  std::optional<std::string> lower;
  std::optional<std::string> upper;
};

struct FillReport {
  enum class Kind {
    PatientChunk,
    PatientsDone,
    AlreadyValid,
    Blocked,
    TotalsBlocked,
    TotalsChunkDone,
    TotalsComplete,
    TotalsStateChanged,
    Interrupted,
    Busy,
  };
  Kind kind = Kind::Busy;
  Duration held{};
  Duration held_before_commit{};
  bool restarted = false;
  std::int64_t token = 0;
  std::int64_t patients = 0;
  std::int64_t rows = 0;
  FillBlock block;
  bool committed() const noexcept;
};

// One BEGIN IMMEDIATE transaction of the recount. Throws DatabaseError.
FillReport fill_chunk(Pool& pool, const FillRequest& request);

struct FillRunOutcome {
  enum class Kind { Completed, AlreadyValid, Paused, Stopped, StepLimit, Yielded };
  Kind kind = Kind::Completed;
  FillBlock block;  // Paused
};
std::string fill_run_outcome_text(const FillRunOutcome& outcome);

// What a run did, for the task's log and for tests.
struct FillRunStats {
  std::uint64_t steps = 0, chunks = 0, totals_chunks = 0, interrupted = 0, busy = 0;
  std::uint64_t patients = 0, rows = 0;
  Duration longest_held{};
  Duration longest_committed_before_commit{};  // the longest hold of a committed transaction's work
};

// Transactions until the counts are valid, a block, the step limit, a busy database, or the
// shutdown signal. Throws AppError on a failed transaction (committed chunks stay).
FillRunOutcome fill_run(const TagStatsTaskConfig& config, Pool& pool,
                        const util::ShutdownSignal& shutdown, FillRunStats* stats = nullptr);

// ---- The background task ----

// Whether a weekly full self-check is due by the time stored in app_config
// ("tag_stats.last_full_check_at", Unix seconds). A missing, unreadable or future time is
// replaced by `now` and answers not due, so the week counts from then. Throws DatabaseError.
bool last_full_check(Pool& pool, std::int64_t now, Duration interval);

// Looks at the counts every look interval until shutdown (or the pool closes): settles an
// unsettled tree, fills switched-off counts, and runs the nightly sampled and weekly full
// self-checks while they are on. Never throws.
void run(TagStatsTaskConfig config, std::shared_ptr<Pool> pool,
         const util::ShutdownSignal& shutdown);
// run on a thread of its own; the start delay is raised to at least 1 s. Join it after the
// shutdown signal was set.
std::thread spawn(TagStatsTaskConfig config, std::shared_ptr<Pool> pool,
                  const util::ShutdownSignal& shutdown);

}  // namespace tag_stats_fill
}  // namespace keldrin::db
