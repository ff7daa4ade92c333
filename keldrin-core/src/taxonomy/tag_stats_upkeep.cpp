// The recount of the stored tag counts in short write transactions, the pieces it shares with
// the verification (chunk walkers, sizing, pauses, the hold ceiling), and the background task.

#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/deadline_guard.hpp"
#include "keldrin/core/db/fill_progress.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"

namespace keldrin::db::tag_stats_fill {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::taxonomy::tag_stats_fill");
}

Duration since(Clock::time_point start) { return duration_cast<Duration>(Clock::now() - start); }
std::int64_t ms(Duration d) { return duration_cast<milliseconds>(d).count(); }

// Fill run steps between two progress lines.
constexpr std::uint64_t kProgressEvery = 50;

std::optional<FillBlock> schema_block(const TagStatsState& state) {
  if (state.tables_present < kTotalsTables || state.triggers_present < kTotalsTriggers) {
    const unsigned tables =
        state.tables_present >= kTotalsTables ? 0 : kTotalsTables - state.tables_present;
    const unsigned triggers =
        state.triggers_present >= kTotalsTriggers ? 0 : kTotalsTriggers - state.triggers_present;
    return FillBlock{FillBlock::Kind::SchemaIncomplete, tables, triggers};
  }
  if (!state.row_present) return FillBlock{FillBlock::Kind::StateMissing};
  return std::nullopt;
}

std::vector<std::string> bound_values(const std::optional<std::string>& lower,
                                      const std::optional<std::string>& upper) {
  std::vector<std::string> values;
  if (lower) values.push_back(*lower);
  if (upper) values.push_back(*upper);
  return values;
}

std::int64_t execute_with(Connection& connection, const std::string& sql,
                          const std::vector<std::string>& values) {
  Statement statement = connection.prepare(sql);
  int index = 1;
  for (const std::string& value : values) statement.bind(index++, value);
  return statement.execute();
}

FillReport patients_step(Connection& connection, const FillRequest& request) {
  FillReport report;
  const TagStatsState state = read_tag_stats_state(connection);
  if (auto block = schema_block(state)) {
    report.kind = FillReport::Kind::Blocked;
    report.block = *block;
    return report;
  }
  const std::int64_t valid = read_valid(connection);
  if (valid == 1) {
    report.kind = FillReport::Kind::AlreadyValid;
    return report;
  }
  if (state.tree_dirty) {
    report.kind = FillReport::Kind::Blocked;
    report.block = {FillBlock::Kind::TreeDirty};
    return report;
  }
  report.restarted = valid < 2;
  std::optional<std::string> resume;
  if (report.restarted) {
    try {
      tag_stats::rebuild_closure(connection);
    } catch (const AppError& error) {
      if (!is_tree_depth_refusal(error)) throw;
      report.kind = FillReport::Kind::Blocked;
      report.block = {FillBlock::Kind::TreeTooDeep};
      return report;
    }
    connection.execute("UPDATE tag_stats_state SET fill_after = NULL, tree_dirty = 0 WHERE id = 1");
    report.token = new_fill_token(valid);
    connection.execute("UPDATE tag_stats_state SET valid = ?1, fill_after = NULL WHERE id = 1",
                       report.token);
  } else {
    report.token = valid;
    resume = state.fill_after;
  }
  const std::int64_t limit = std::max<std::int64_t>(1, request.limit);
  std::vector<std::string> ids;
  if (request.prefetch && request.prefetch->token == report.token &&
      request.prefetch->after == resume &&
      static_cast<std::int64_t>(request.prefetch->ids.size()) <= limit) {
    ids = request.prefetch->ids;
  } else {
    ids = next_patients(connection, resume, limit);
  }
  const bool last = static_cast<std::int64_t>(ids.size()) < limit;
  std::optional<std::string> upper;
  if (!last) upper = ids.back();
  const std::vector<std::string> values = bound_values(resume, upper);
  execute_with(connection,
               "DELETE FROM tag_patient_documents WHERE " +
                   tag_stats_batch_condition("patient_id", resume.has_value(), upper.has_value()),
               values);
  report.rows =
      execute_with(connection,
                   "INSERT INTO tag_patient_documents (node_id, patient_id, document_count) " +
                       tag_stats_batch_filter(resume.has_value(), upper.has_value()),
                   values);
  report.patients = static_cast<std::int64_t>(ids.size());
  if (last) {
    report.kind = FillReport::Kind::PatientsDone;
  } else {
    connection.execute("UPDATE tag_stats_state SET fill_after = ?1 WHERE id = 1", *upper);
    report.kind = FillReport::Kind::PatientChunk;
  }
  return report;
}

FillReport totals_step(Connection& connection, const FillRequest& request) {
  FillReport report;
  report.token = request.token;
  const TagStatsState state = read_tag_stats_state(connection);
  if (auto block = schema_block(state)) {
    report.kind = FillReport::Kind::TotalsBlocked;
    report.block = *block;
    return report;
  }
  if (request.token <= 1 || read_valid(connection) != request.token) {
    report.kind = FillReport::Kind::TotalsStateChanged;
    return report;
  }
  if (state.tree_dirty) {
    report.kind = FillReport::Kind::TotalsBlocked;
    report.block = {FillBlock::Kind::TreeDirty};
    return report;
  }
  const std::string condition =
      tag_stats_batch_condition("node_id", request.lower.has_value(), request.upper.has_value());
  const std::vector<std::string> values = bound_values(request.lower, request.upper);
  execute_with(connection, "DELETE FROM tag_node_totals WHERE " + condition, values);
  report.rows =
      execute_with(connection,
                   "INSERT INTO tag_node_totals (node_id, document_count, patient_count) "
                   "SELECT node_id, SUM(document_count), COUNT(*) FROM tag_patient_documents "
                   "WHERE " +
                       condition + " GROUP BY node_id",
                   values);
  if (request.upper) {
    report.kind = FillReport::Kind::TotalsChunkDone;
    return report;
  }
  const std::int64_t changed = connection.execute(
      "UPDATE tag_stats_state SET valid = 1, fill_after = NULL, "
      "patients_total = (SELECT COUNT(*) FROM patients) WHERE id = 1 AND valid = ?1",
      request.token);
  if (changed != 1)
    throw AppError::database("tag stats fill: the state changed inside the final transaction");
  report.kind = FillReport::Kind::TotalsComplete;
  return report;
}

void rollback_quietly(Connection& connection) {
  try {
    connection.execute_batch("ROLLBACK");
  } catch (const AppError&) {
    // The pool closes a connection that comes back inside a transaction.
  }
}

}  // namespace

// ---- Settings and blocks ----

TagStatsTaskConfig task_config(Duration start_delay) {
  TagStatsTaskConfig config;
  config.start_delay = std::max<Duration>(start_delay, std::chrono::seconds(1));
  return config;
}

std::int64_t now_unix_seconds() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return std::max<std::int64_t>(0, seconds);
}

std::int64_t wall_clock_now(const TagStatsTaskConfig& config) {
  if (config.wall_clock) return std::max<std::int64_t>(0, config.wall_clock());
  return now_unix_seconds();
}

// SQLITE_BUSY, any extended form (BUSY_SNAPSHOT 517 included). A locked table (6) is not a
// reason to wait for the write lock.
bool is_busy_error(const AppError& error) {
  if (error.kind() != ErrorKind::DatabaseError) return false;
  const std::optional<int> code = database_error_code(error);
  return code && (*code & 0xff) == 5;
}

std::string fill_block_text(const FillBlock& block) {
  switch (block.kind) {
    case FillBlock::Kind::TreeDirty:
      return "TreeDirty";
    case FillBlock::Kind::SchemaIncomplete:
      return fmt::format("SchemaIncomplete {{ tables: {}, triggers: {} }}", block.tables,
                         block.triggers);
    case FillBlock::Kind::StateMissing:
      return "StateMissing";
    case FillBlock::Kind::TreeTooDeep:
      return "TreeTooDeep";
  }
  return "TreeDirty";
}

void note_fill_block(std::optional<FillBlock>& reported, const FillBlock& block) {
  if (reported == block) return;
  reported = block;
  switch (block.kind) {
    case FillBlock::Kind::TreeDirty:
      logger()->info("tag search totals: waiting for the tag tree to be settled before filling");
      break;
    case FillBlock::Kind::SchemaIncomplete:
      logger()->error(
          "tag search totals: part of their database schema is missing; the counts stay switched "
          "off (searches "
          "count exactly). A rebuild cannot recreate it: a migration that re-creates the tables "
          "and triggers is "
          "needed tables_missing={} triggers_missing={}",
          block.tables, block.triggers);
      break;
    case FillBlock::Kind::StateMissing:
      logger()->warn("tag search totals: the state row is missing; the counts stay switched off");
      break;
    case FillBlock::Kind::TreeTooDeep:
      logger()->warn(
          "tag search totals: a branch of the tag tree is deeper than the limit ({} levels); the "
          "counts stay "
          "switched off (searches count exactly) until it is shortened: untag the categories below "
          "level {} of "
          "that branch, then delete them (moving a category up works only when that one move "
          "leaves every branch "
          "at {} levels or less)",
          MAX_TREE_DEPTH, MAX_TREE_DEPTH, MAX_TREE_DEPTH);
      break;
  }
}

// ---- Chunks, sizing and pauses ----

std::vector<std::string> next_patients(Connection& connection,
                                       const std::optional<std::string>& after,
                                       std::int64_t limit) {
  return with_database_site("tag_stats_fill::next_patients", [&] {
    Statement statement =
        after ? connection.prepare("SELECT id FROM patients WHERE id > ?1 ORDER BY id LIMIT ?2")
              : connection.prepare("SELECT id FROM patients ORDER BY id LIMIT ?1");
    if (after) {
      statement.bind_all(*after, limit);
    } else {
      statement.bind_all(limit);
    }
    std::vector<std::string> ids;
    while (statement.step()) ids.push_back(statement.column<std::string>(0));
    return ids;
  });
}

std::optional<std::string> next_nodes(Pool& pool, const std::optional<std::string>& after,
                                      std::int64_t limit) {
  return with_database_site("tag_stats_fill::next_nodes", [&]() -> std::optional<std::string> {
    Connection connection = pool.acquire();
    Statement statement =
        after
            ? connection.prepare("SELECT id FROM taxonomy_nodes WHERE id > ?1 ORDER BY id LIMIT ?2")
            : connection.prepare("SELECT id FROM taxonomy_nodes ORDER BY id LIMIT ?1");
    if (after) {
      statement.bind_all(*after, limit);
    } else {
      statement.bind_all(limit);
    }
    std::optional<std::string> last;
    std::int64_t read = 0;
    while (statement.step()) {
      last = statement.column<std::string>(0);
      ++read;
    }
    if (read < limit || read == 0) return std::nullopt;
    return last;
  });
}

std::string tag_stats_batch_condition(std::string_view column, bool has_lower, bool has_upper) {
  const std::string c(column);
  if (has_lower && has_upper) return c + " > ?1 AND " + c + " <= ?2";
  if (has_lower) return c + " > ?1";
  if (has_upper) return c + " <= ?1";
  return "1";
}

std::string tag_stats_batch_filter(bool has_lower, bool has_upper) {
  // CROSS JOIN keeps this join order: the range's documents, their patient row (a document
  // without one is not counted), their tags, the closure rows above each tag.
  return "SELECT c.ancestor_id, d.patient_id, COUNT(DISTINCT d.id)\n"
         "FROM documents d\n"
         "CROSS JOIN patients p\n"
         "CROSS JOIN document_taxonomy dt\n"
         "CROSS JOIN taxonomy_closure c\n"
         "WHERE " +
         tag_stats_batch_condition("d.patient_id", has_lower, has_upper) +
         "\n"
         "AND p.id = d.patient_id\n"
         "AND dt.document_id = d.id\n"
         "AND c.descendant_id = dt.node_id\n"
         "GROUP BY c.ancestor_id, d.patient_id";
}

std::int64_t adapt_batch_size(std::int64_t size, std::int64_t floor, std::int64_t largest,
                              Duration elapsed, std::optional<Duration> target) {
  if (!target) return size;
  const std::int64_t cap = largest < 2 ? 1 : largest;
  if (elapsed > *target) {
    const double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.000001);
    const double x =
        std::chrono::duration<double>(*target).count() * static_cast<double>(size) / seconds;
    std::int64_t v = 0;
    if (std::isnan(x)) {
      v = 0;
    } else if (x >= 9.2233720368547758e18) {
      v = std::numeric_limits<std::int64_t>::max();
    } else {
      v = static_cast<std::int64_t>(x);
    }
    v = std::max(v, std::min(size, floor));
    return v <= 0 ? 1 : std::min(v, cap);
  }
  if (elapsed * 2 < *target) {
    const std::int64_t v = size + std::max<std::int64_t>(size / 4, 1);
    return v <= 0 ? 1 : std::min(v, cap);
  }
  return size <= 0 ? 1 : std::min(size, cap);
}

bool pause_between(Duration wanted, const TagStatsTaskConfig& config,
                   const util::ShutdownSignal* shutdown) {
  const Duration shortest = config.busy_backoff_base;
  const Duration longest = std::max(config.busy_backoff_cap, shortest);
  const Duration d = std::clamp(wanted, shortest, longest);
  if (shutdown) return wait_or_shutdown(d, *shutdown);
  if (d > Duration::zero()) std::this_thread::sleep_for(d);
  return false;
}

bool wait_or_shutdown(Duration duration, const util::ShutdownSignal& shutdown) {
  return shutdown.wait_for(duration);
}

// ---- Hold ceiling ----

HoldCeiling::HoldCeiling(Connection& connection)
    : connection_(connection), cells_(std::make_unique<FillProgressCells>()) {
  install_fill_progress_check(connection_, *cells_);
}

HoldCeiling::~HoldCeiling() { remove_fill_progress_check(connection_); }

void HoldCeiling::set_deadline_after(Duration duration) {
  // The deadline is published before the flag, so an armed check never reads a stale one.
  cells_->deadline_ns.store(deadline_after(fill_clock_elapsed_ns(), duration),
                            std::memory_order_release);
  cells_->armed.store(true, std::memory_order_release);
}

void HoldCeiling::disarm() { cells_->armed.store(false, std::memory_order_release); }

bool HoldCeiling::has_tripped() const { return cells_->timed_out.load(std::memory_order_acquire); }

// ---- Fill ----

std::int64_t read_valid(Connection& connection) {
  return with_database_site("tag_stats_fill::read_valid", [&] {
    return connection.query_optional<std::int64_t>("SELECT valid FROM tag_stats_state WHERE id = 1")
        .value_or(0);
  });
}

TagStatsState read_state(Pool& pool) {
  return with_database_site("tag_stats_fill::read_state", [&] {
    Connection connection = pool.acquire();
    return read_tag_stats_state(connection);
  });
}

std::int64_t new_fill_token(std::int64_t held) {
  thread_local std::mt19937_64 generator(std::random_device{}());
  while (true) {
    const std::int64_t token = static_cast<std::int64_t>(generator() / 4 + 2);
    if (token != held) return token;
  }
}

bool FillReport::committed() const noexcept {
  return kind == Kind::PatientChunk || kind == Kind::PatientsDone ||
         kind == Kind::TotalsChunkDone || kind == Kind::TotalsComplete;
}

FillReport fill_chunk(Pool& pool, const FillRequest& request) {
  constexpr std::string_view kSite = "tag_stats_fill::fill_chunk";
  Connection connection = [&] {
    return with_database_site(kSite, [&] { return pool.acquire(); });
  }();
  std::optional<HoldCeiling> ceiling;
  if (request.hold_ceiling) ceiling.emplace(connection);
  try {
    connection.execute_batch("BEGIN IMMEDIATE");
  } catch (const AppError& error) {
    const AppError mapped = map_database_error(error, kSite);
    if (is_busy_error(error)) return FillReport{};  // Busy, nothing held
    throw mapped;
  }
  if (!connection.in_transaction())
    throw AppError::database("tag stats fill: the transaction did not begin");
  const Clock::time_point start = Clock::now();
  if (ceiling) ceiling->set_deadline_after(*request.hold_ceiling);

  FillReport report;
  std::optional<AppError> failure;
  try {
    DatabaseSiteScope scope;  // the step's failures are converted once, below
    report = request.totals ? totals_step(connection, request) : patients_step(connection, request);
  } catch (const AppError& error) {
    failure = error;
  }
  if (ceiling) ceiling->disarm();
  const Duration before_commit = since(start);
  if (failure) {
    rollback_quietly(connection);
    if (ceiling && ceiling->has_tripped()) {
      FillReport interrupted;
      interrupted.kind = FillReport::Kind::Interrupted;
      interrupted.held = since(start);
      interrupted.held_before_commit = before_commit;
      return interrupted;
    }
    throw map_database_error(*failure, kSite);
  }
  const Clock::time_point commit_start = Clock::now();
  try {
    connection.execute_batch(report.committed() ? "COMMIT" : "ROLLBACK");
  } catch (const AppError& error) {
    const AppError mapped = map_database_error(error, kSite);
    rollback_quietly(connection);
    if (is_busy_error(error)) {
      FillReport busy;
      busy.held = since(start);
      busy.held_before_commit = before_commit;
      return busy;
    }
    throw mapped;
  }
  const Duration commit_time = since(commit_start);
  report.held = since(start);
  report.held_before_commit = before_commit;
  if (report.committed() && commit_time >= std::chrono::seconds(1)) {
    logger()->warn(
        "tag search totals: a fill commit was slow (the disk may be overloaded); the fill pauses "
        "as long before its "
        "next transaction commit_ms={}",
        ms(commit_time));
  }
  return report;
}

std::string fill_run_outcome_text(const FillRunOutcome& outcome) {
  switch (outcome.kind) {
    case FillRunOutcome::Kind::Completed:
      return "Completed";
    case FillRunOutcome::Kind::AlreadyValid:
      return "AlreadyValid";
    case FillRunOutcome::Kind::Paused:
      return "Paused(" + fill_block_text(outcome.block) + ")";
    case FillRunOutcome::Kind::Stopped:
      return "Stopped";
    case FillRunOutcome::Kind::StepLimit:
      return "StepLimit";
    case FillRunOutcome::Kind::Yielded:
      return "Yielded";
  }
  return "Completed";
}

FillRunOutcome fill_run(const TagStatsTaskConfig& config, Pool& pool,
                        const util::ShutdownSignal& shutdown, FillRunStats* stats_out) {
  const Clock::time_point started = Clock::now();
  const std::int64_t patients_total = read_state(pool).patients_total;

  const std::int64_t largest_patients = std::max<std::int64_t>(1, config.largest_patients);
  const std::int64_t smallest_patients =
      std::clamp<std::int64_t>(config.smallest_patients, 1, largest_patients);
  std::int64_t chunk_patients =
      std::clamp(config.initial_patients, smallest_patients, largest_patients);
  const std::int64_t largest_nodes = std::max<std::int64_t>(1, config.largest_nodes);
  const std::int64_t smallest_nodes =
      std::clamp<std::int64_t>(config.smallest_nodes, 1, largest_nodes);
  std::int64_t chunk_nodes = std::clamp(config.initial_nodes, smallest_nodes, largest_nodes);
  const std::uint32_t yield_after = std::max<std::uint32_t>(1, config.busy_yield);

  bool totals_phase = false;
  std::int64_t totals_token = 0;
  std::optional<std::string> totals_lower;
  std::optional<std::int64_t> known_token;
  bool started_logged = false;
  bool single_item = false;
  std::uint32_t busy_streak = 0;
  FillRunStats stats;

  auto finish = [&](FillRunOutcome outcome) {
    if (outcome.kind != FillRunOutcome::Kind::Completed &&
        (stats.chunks > 0 || stats.totals_chunks > 0)) {
      logger()->info(
          "tag search totals: fill interrupted, it resumes from its last chunk chunks={} "
          "totals_chunks={} "
          "patients={} duration_ms={} outcome={}",
          stats.chunks, stats.totals_chunks, stats.patients, ms(since(started)),
          fill_run_outcome_text(outcome));
    }
    if (stats_out) *stats_out = stats;
    return outcome;
  };

  while (true) {
    if (config.step_limit && stats.steps >= *config.step_limit)
      return finish({FillRunOutcome::Kind::StepLimit, {}});
    std::optional<Duration> ceiling = config.hold_ceiling;
    const bool without_ceiling = single_item;
    if (single_item) ceiling.reset();
    single_item = false;

    FillRequest request;
    request.hold_ceiling = ceiling;
    std::optional<std::string> used_upper;
    if (!totals_phase) {
      request.limit = chunk_patients;
      {
        Connection connection =
            with_database_site("tag_stats_fill::fill_run", [&] { return pool.acquire(); });
        std::optional<std::int64_t> valid;
        std::optional<std::string> after;
        {
          Statement statement =
              connection.prepare("SELECT valid, fill_after FROM tag_stats_state WHERE id = 1");
          if (statement.step()) {
            valid = statement.column<std::int64_t>(0);
            after = statement.column<std::optional<std::string>>(1);
          }
        }
        // Ids are read ahead, outside the write lock, only for a fill under way; the
        // transaction uses them only while they still belong to its token and resume point.
        if (valid && *valid >= 2) {
          request.prefetch =
              PrefetchedChunk{next_patients(connection, after, chunk_patients), after, *valid};
        }
      }
    } else {
      used_upper = next_nodes(pool, totals_lower, chunk_nodes);
      request.totals = true;
      request.token = totals_token;
      request.lower = totals_lower;
      request.upper = used_upper;
    }
    const FillReport report = fill_chunk(pool, request);

    ++stats.steps;
    stats.longest_held = std::max(stats.longest_held, report.held);
    if (report.committed()) {
      stats.longest_committed_before_commit =
          std::max(stats.longest_committed_before_commit, report.held_before_commit);
    }
    busy_streak = report.kind == FillReport::Kind::Busy ? busy_streak + 1 : 0;
    if (without_ceiling) {
      logger()->warn(
          "tag search totals: one patient (or one tag) needed more than the hold ceiling; it was "
          "counted in one "
          "longer transaction held_ms={}",
          ms(report.held));
    }

    switch (report.kind) {
      case FillReport::Kind::PatientChunk:
      case FillReport::Kind::PatientsDone: {
        const bool same_fill = !report.restarted && (!known_token || *known_token == report.token);
        if (!same_fill && known_token) {
          if (stats.chunks > 0) {
            logger()->warn(
                "tag search totals: the counts were switched off during the fill; it restarts from "
                "the first "
                "patient chunks_discarded={}",
                stats.chunks);
          }
          stats.patients = 0;
          stats.rows = 0;
          started_logged = false;
        }
        if (!started_logged) {
          logger()->info("tag search totals: fill started resumed={} patients_total={}",
                         !report.restarted, patients_total);
          started_logged = true;
        }
        known_token = report.token;
        ++stats.chunks;
        stats.patients += static_cast<std::uint64_t>(report.patients);
        stats.rows += static_cast<std::uint64_t>(report.rows);
        chunk_patients = adapt_batch_size(chunk_patients, smallest_patients, largest_patients,
                                          report.held_before_commit, config.target_hold);
        if (report.kind == FillReport::Kind::PatientsDone) {
          totals_phase = true;
          totals_token = report.token;
          totals_lower.reset();
        }
        break;
      }
      case FillReport::Kind::AlreadyValid:
        return finish({FillRunOutcome::Kind::AlreadyValid, {}});
      case FillReport::Kind::Blocked:
      case FillReport::Kind::TotalsBlocked:
        return finish({FillRunOutcome::Kind::Paused, report.block});
      case FillReport::Kind::TotalsChunkDone:
        ++stats.totals_chunks;
        totals_lower = used_upper;
        chunk_nodes = adapt_batch_size(chunk_nodes, smallest_nodes, largest_nodes,
                                       report.held_before_commit, config.target_hold);
        break;
      case FillReport::Kind::TotalsComplete:
        ++stats.totals_chunks;
        logger()->info(
            "tag search totals: fill complete, the stored counts are valid chunks={} "
            "totals_chunks={} interrupted={} "
            "patients={} rows={} nodes={} duration_ms={} longest_tx_ms={}",
            stats.chunks, stats.totals_chunks, stats.interrupted, stats.patients, stats.rows,
            report.rows, ms(since(started)), ms(stats.longest_held));
        return finish({FillRunOutcome::Kind::Completed, {}});
      case FillReport::Kind::TotalsStateChanged:
        logger()->warn(
            "tag search totals: the counts changed state during the totals phase (switched off, or "
            "another fill "
            "restarted or completed them); the fill goes back to the patients");
        totals_phase = false;
        totals_lower.reset();
        break;
      case FillReport::Kind::Interrupted: {
        ++stats.interrupted;
        std::int64_t& size = totals_phase ? chunk_nodes : chunk_patients;
        if (size <= 1) {
          single_item = true;
        } else {
          size = std::max<std::int64_t>(1, size / 4);
        }
        break;
      }
      case FillReport::Kind::Busy:
        ++stats.busy;
        if (busy_streak >= yield_after) {
          logger()->warn(
              "tag search totals: the database stayed busy; the fill yields and resumes from its "
              "last chunk at the "
              "next look busy={} chunks={} totals_chunks={} patients={}",
              busy_streak, stats.chunks, stats.totals_chunks, stats.patients);
          return finish({FillRunOutcome::Kind::Yielded, {}});
        }
        break;
    }

    if (stats.steps % kProgressEvery == 0) {
      logger()->info(
          "tag search totals: fill progress chunks={} totals_chunks={} patients={} "
          "patients_total={} "
          "chunk_patients={} elapsed_ms={}",
          stats.chunks, stats.totals_chunks, stats.patients, patients_total, chunk_patients,
          ms(since(started)));
    }
    Duration pause;
    if (report.kind == FillReport::Kind::Busy) {
      const int shift = static_cast<int>(std::min<std::uint32_t>(busy_streak - 1, 16));
      pause =
          std::min(config.busy_backoff_base * (std::int64_t{1} << shift), config.busy_backoff_cap);
    } else {
      pause = std::clamp(report.held, config.busy_backoff_base,
                         std::max(config.busy_backoff_cap, config.busy_backoff_base));
    }
    if (wait_or_shutdown(pause, shutdown)) return finish({FillRunOutcome::Kind::Stopped, {}});
  }
}

}  // namespace keldrin::db::tag_stats_fill
