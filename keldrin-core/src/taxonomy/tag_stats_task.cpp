// The background task that keeps the stored tag counts usable: one look per interval, each
// doing one thing (settle an unsettled tree, fill, run a due self-check, or report why none
// of that can happen). Every failure is logged and retried at a later look.

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"

namespace keldrin::db::tag_stats_fill {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::taxonomy::tag_stats_fill");
}

constexpr char kLastFullCheckKey[] = "tag_stats.last_full_check_at";
constexpr char kReadConfigSql[] = "SELECT value FROM app_config WHERE key = ?";
constexpr char kWriteConfigSql[] =
    "INSERT INTO app_config (key, value, updated_at) VALUES (?1, ?2, "
    "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";
// The nightly self-check looks at this many nodes and patients: its cost does not grow with
// the vault.
constexpr std::uint64_t kNightlyNodes = 20;
constexpr std::uint64_t kNightlyPatients = 200;

std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void store_last_full_check(Pool& pool, std::int64_t now) {
  with_database_site("tag_stats_fill::last_full_check", [&] {
    Connection connection = pool.acquire();
    connection.execute(kWriteConfigSql, std::string(kLastFullCheckKey), std::to_string(now));
  });
}

struct TaskState {
  std::optional<FillBlock> reported_block;
  std::optional<Clock::time_point> last_fill_completed_at;
  Duration refill_backoff{};
  Clock::time_point next_sampled_check_at;
  Clock::time_point next_full_check_at;
  bool full_check_done_in_process = false;
  bool last_full_check_warned = false;
  bool state_read_warned = false;
};

void warn_last_full_check_unavailable(const AppError& error, TaskState& task) {
  if (task.last_full_check_warned) return;
  task.last_full_check_warned = true;
  logger()->warn(
      "tag search totals: the time of the last full self-check could not be read or stored; the "
      "weekly full check "
      "counts from the start of this process instead class={}",
      app_error_kind(error));
}

enum class LookEnd { Wait, Again, Stop };

// The check schedule at a healthy look.
LookEnd check_schedule(const TagStatsTaskConfig& config, Pool& pool,
                       const util::ShutdownSignal& shutdown, TaskState& task) {
  const Clock::time_point now = Clock::now();
  bool full_due = false;
  try {
    full_due = last_full_check(pool, wall_clock_now(config), config.full_check_interval) &&
               (!task.full_check_done_in_process || now >= task.next_full_check_at);
  } catch (const AppError& error) {
    if (pool.is_closed()) return LookEnd::Stop;
    warn_last_full_check_unavailable(error, task);
    full_due = now >= task.next_full_check_at;
  }
  VerifyMode mode;
  std::string_view origin;
  if (full_due) {
    task.full_check_done_in_process = true;
    task.next_full_check_at = now + config.full_check_interval;
    task.next_sampled_check_at = now + config.sampled_check_interval;
    mode = VerifyMode::Full();
    origin = "weekly";
  } else if (now >= task.next_sampled_check_at) {
    task.next_sampled_check_at = now + config.sampled_check_interval;
    mode = VerifyMode::Sampled(kNightlyNodes, kNightlyPatients);
    origin = "nightly";
  } else {
    return LookEnd::Wait;
  }

  SwitchOffResult result;
  try {
    result = check_and_switch_off(pool, origin, config, mode, &shutdown);
  } catch (const AppError& error) {
    if (pool.is_closed()) return LookEnd::Stop;
    logger()->warn("tag search totals: the self-check could not run class={} full={}",
                   app_error_kind(error), mode.full);
    return LookEnd::Wait;
  }
  if (mode.full && (result.kind == SwitchOffResult::Kind::Clean ||
                    result.kind == SwitchOffResult::Kind::SwitchedOff)) {
    try {
      store_last_full_check(pool, wall_clock_now(config));
    } catch (const AppError& error) {
      warn_last_full_check_unavailable(error, task);
    }
  }
  switch (result.kind) {
    case SwitchOffResult::Kind::Skipped:
      return LookEnd::Wait;
    case SwitchOffResult::Kind::Stopped:
      return LookEnd::Stop;
    case SwitchOffResult::Kind::SwitchedOff:
      return LookEnd::Again;
    case SwitchOffResult::Kind::Clean:
      logger()->info("tag search totals: {} self-check clean nodes_checked={} patients_checked={}",
                     mode.full ? "full" : "sampled", result.verdict->nodes_checked,
                     result.verdict->patients_checked);
      return LookEnd::Wait;
  }
  return LookEnd::Wait;
}

LookEnd fill(const TagStatsTaskConfig& config, Pool& pool, const util::ShutdownSignal& shutdown,
             TaskState& task) {
  try {
    const FillRunOutcome outcome = fill_run(config, pool, shutdown);
    switch (outcome.kind) {
      case FillRunOutcome::Kind::Completed:
        task.last_fill_completed_at = Clock::now();
        task.reported_block.reset();
        return LookEnd::Wait;
      case FillRunOutcome::Kind::Paused:
        note_fill_block(task.reported_block, outcome.block);
        return LookEnd::Wait;
      case FillRunOutcome::Kind::Stopped:
        return LookEnd::Stop;
      default:
        return LookEnd::Wait;
    }
  } catch (const AppError& error) {
    if (pool.is_closed()) return LookEnd::Stop;
    logger()->warn(
        "tag search totals: a fill chunk failed; the fill resumes from its last chunk at the next "
        "look class={}",
        app_error_kind(error));
    return LookEnd::Wait;
  }
}

LookEnd decide(const TagStatsTaskConfig& config, Pool& pool, const util::ShutdownSignal& shutdown,
               TaskState& task, const TagStatsState& state, std::int64_t valid) {
  if (state.row_present && valid >= 2) return fill(config, pool, shutdown, task);
  if (state.row_present && valid <= 0) {
    const Clock::time_point now = Clock::now();
    if (task.last_fill_completed_at &&
        now - *task.last_fill_completed_at < config.soon_after_fill) {
      task.refill_backoff = task.refill_backoff == Duration::zero()
                                ? config.first_refill_backoff
                                : std::min(task.refill_backoff * 2, config.refill_backoff_cap);
      logger()->warn(
          "tag search totals: switched off again soon after a fill; the next fill waits wait_s={}",
          std::chrono::duration_cast<std::chrono::seconds>(task.refill_backoff).count());
      if (wait_or_shutdown(task.refill_backoff, shutdown)) return LookEnd::Stop;
    } else {
      task.refill_backoff = Duration::zero();
    }
    return fill(config, pool, shutdown, task);
  }
  const bool schema_complete =
      state.tables_present == kTotalsTables && state.triggers_present == kTotalsTriggers;
  if (state.row_present && valid == 1 && schema_complete && state.valid && !state.tree_dirty) {
    task.reported_block.reset();
    return check_schedule(config, pool, shutdown, task);
  }
  if (!state.row_present) {
    note_fill_block(task.reported_block, {FillBlock::Kind::StateMissing});
  } else if (valid == 1 && !schema_complete) {
    const unsigned tables =
        state.tables_present >= kTotalsTables ? 0 : kTotalsTables - state.tables_present;
    const unsigned triggers =
        state.triggers_present >= kTotalsTriggers ? 0 : kTotalsTriggers - state.triggers_present;
    note_fill_block(task.reported_block, {FillBlock::Kind::SchemaIncomplete, tables, triggers});
  } else if (valid == 1 && state.valid && state.tree_dirty) {
    note_fill_block(task.reported_block, {FillBlock::Kind::TreeDirty});
  }
  return LookEnd::Wait;
}

LookEnd look(const TagStatsTaskConfig& config, Pool& pool, const util::ShutdownSignal& shutdown,
             TaskState& task) {
  if (pool.is_closed()) return LookEnd::Stop;
  TagStatsState state;
  std::int64_t valid = 0;
  try {
    Connection connection = pool.acquire();
    state = read_tag_stats_state(connection);
    if (state.row_present) valid = read_valid(connection);
    task.state_read_warned = false;
  } catch (const AppError& error) {
    if (pool.is_closed()) return LookEnd::Stop;
    if (!task.state_read_warned) {
      task.state_read_warned = true;
      logger()->warn("tag search totals: the state could not be read; retrying class={}",
                     app_error_kind(error));
    }
    return LookEnd::Wait;
  }
  if (state.row_present && state.tree_dirty) {
    try {
      const std::optional<SettleOutcome> settled = tag_stats::settle_tree(pool);
      if (settled) {
        if (settled->switched_off) {
          logger()->info(
              "tag search totals: an unsettled tag tree was settled; the change was too large to "
              "recount at once, "
              "so the totals are recounted in the background (tag searches count exactly "
              "meanwhile) changed={}",
              settled->changed_nodes.size());
        } else {
          logger()->info(
              "tag search totals: an unsettled tag tree was settled and its changed categories "
              "recounted changed={} "
              "recounted={}",
              settled->changed_nodes.size(), settled->recounted_nodes.size());
        }
        return LookEnd::Again;
      }
    } catch (const AppError& error) {
      if (is_tree_depth_refusal(error)) {
        note_fill_block(task.reported_block, {FillBlock::Kind::TreeTooDeep});
        return LookEnd::Wait;
      }
      if (pool.is_closed()) return LookEnd::Stop;
      logger()->warn(
          "tag search totals: the unsettled tag tree could not be settled; retrying at the next "
          "look class={}",
          app_error_kind(error));
    }
  }
  return decide(config, pool, shutdown, task, state, valid);
}

}  // namespace

bool last_full_check(Pool& pool, std::int64_t now, Duration interval) {
  const std::optional<std::string> stored =
      with_database_site("tag_stats_fill::last_full_check", [&] {
        Connection connection = pool.acquire();
        return connection.query_optional<std::string>(kReadConfigSql,
                                                      std::string(kLastFullCheckKey));
      });
  if (stored) {
    if (const std::optional<std::int64_t> then = parse_i64(*stored); then && *then <= now) {
      const std::int64_t seconds =
          std::chrono::duration_cast<std::chrono::seconds>(interval).count();
      // now >= then, so the difference fits unless it spans nearly the whole range.
      const std::uint64_t elapsed =
          static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(*then);
      return elapsed >= static_cast<std::uint64_t>(std::max<std::int64_t>(0, seconds));
    }
  }
  store_last_full_check(pool, now);
  return false;
}

void run(TagStatsTaskConfig config, std::shared_ptr<Pool> pool,
         const util::ShutdownSignal& shutdown) {
  if (wait_or_shutdown(config.start_delay, shutdown)) return;
  TaskState task;
  try {
    Connection connection = pool->acquire();
    const TagStatsState state = read_tag_stats_state(connection);
    const unsigned tables =
        state.tables_present >= kTotalsTables ? 0 : kTotalsTables - state.tables_present;
    const unsigned triggers =
        state.triggers_present >= kTotalsTriggers ? 0 : kTotalsTriggers - state.triggers_present;
    if (tables > 0 || triggers > 0) {
      note_fill_block(task.reported_block, {FillBlock::Kind::SchemaIncomplete, tables, triggers});
      if (connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type = "
                                             "'table' AND name = 'tag_stats_state'") >= 1) {
        tag_stats::invalidate(connection);
      }
    }
  } catch (const AppError& error) {
    logger()->warn("tag search totals: the start-up schema check could not run class={}",
                   app_error_kind(error));
  }
  const Clock::time_point now = Clock::now();
  task.next_sampled_check_at = now + config.first_sampled_check;
  task.next_full_check_at = now + config.first_full_check;
  try {
    last_full_check(*pool, wall_clock_now(config), config.full_check_interval);
  } catch (const AppError& error) {
    if (pool->is_closed()) return;
    warn_last_full_check_unavailable(error, task);
  }
  while (true) {
    LookEnd end = LookEnd::Stop;
    try {
      end = look(config, *pool, shutdown, task);
    } catch (const AppError& error) {
      // A failure no step above expected; the next look tries again.
      logger()->warn("tag search totals: a look failed; retrying class={}", app_error_kind(error));
      end = LookEnd::Wait;
    }
    if (end == LookEnd::Stop) return;
    if (end == LookEnd::Again) {
      if (shutdown.stop_requested()) return;
      continue;
    }
    if (wait_or_shutdown(config.look_interval, shutdown)) return;
  }
}

std::thread spawn(TagStatsTaskConfig config, std::shared_ptr<Pool> pool,
                  const util::ShutdownSignal& shutdown) {
  config.start_delay = std::max<Duration>(config.start_delay, std::chrono::seconds(1));
  return std::thread([config = std::move(config), pool = std::move(pool), &shutdown]() mutable {
    run(std::move(config), std::move(pool), shutdown);
  });
}

}  // namespace keldrin::db::tag_stats_fill
