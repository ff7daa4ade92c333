// The verification of the stored tag counts: slices compared inside read snapshots, the
// paced walks over patients and nodes, and the check that switches wrong counts off.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/deadline_guard.hpp"
#include "keldrin/core/db/fill_progress.hpp"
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

// At most this many node ids are kept as examples of a verdict.
constexpr std::size_t kSampleIdLimit = 20;
// Heavy nodes (each more than a hundredth of all documents) always checked by a sampled run,
// and the most nodes a sampled run checks in all.
constexpr std::int64_t kHeavyNodeLimit = 42;
constexpr std::uint64_t kSampledNodeCap = 64;

constexpr char kMismatchTail[] =
    " SELECT (SELECT COUNT(*) FROM bad),"
    " (SELECT json_group_array(node_id) FROM (SELECT DISTINCT node_id FROM bad LIMIT 20))";

constexpr char kClosureMismatchSql[] =
    "WITH RECURSIVE sub(anc, id) AS ("
    " SELECT id, id FROM taxonomy_nodes"
    " UNION"
    " SELECT sub.anc, n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = sub.id),"
    " bad(node_id) AS ("
    " SELECT anc FROM (SELECT anc, id FROM sub"
    " EXCEPT SELECT ancestor_id, descendant_id FROM taxonomy_closure)"
    " UNION ALL"
    " SELECT ancestor_id FROM (SELECT ancestor_id, descendant_id FROM taxonomy_closure"
    " EXCEPT SELECT anc, id FROM sub))";

Duration since(Clock::time_point start) {
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

std::string patient_rows_sql(bool lower, bool upper) {
  const std::string condition = tag_stats_batch_condition("patient_id", lower, upper);
  return "WITH exp(node_id, patient_id, n) AS (" + tag_stats_batch_filter(lower, upper) +
         "), sto(node_id, patient_id, n) AS ("
         " SELECT node_id, patient_id, document_count FROM tag_patient_documents"
         " WHERE " +
         condition +
         "),"
         " bad(node_id, patient_id) AS ("
         " SELECT node_id, patient_id FROM (SELECT * FROM exp EXCEPT SELECT * FROM sto)"
         " UNION"
         " SELECT node_id, patient_id FROM (SELECT * FROM sto EXCEPT SELECT * FROM exp))" +
         kMismatchTail;
}

std::string node_totals_sql(const std::string& condition) {
  return "WITH summed(node_id, dc, pc) AS ("
         " SELECT node_id, SUM(document_count), COUNT(*) FROM tag_patient_documents"
         " WHERE " +
         condition +
         " GROUP BY node_id),"
         " stored(node_id, dc, pc) AS ("
         " SELECT node_id, document_count, patient_count FROM tag_node_totals"
         " WHERE (document_count <> 0 OR patient_count <> 0) AND " +
         condition +
         "),"
         " bad(node_id) AS ("
         " SELECT node_id FROM (SELECT * FROM summed EXCEPT SELECT * FROM stored)"
         " UNION"
         " SELECT node_id FROM (SELECT * FROM stored EXCEPT SELECT * FROM summed))" +
         kMismatchTail;
}

void merge_mismatch_ids(TagStatsVerdict& verdict, const std::optional<std::string>& json_text) {
  if (!json_text) return;
  const nlohmann::json ids = nlohmann::json::parse(*json_text, nullptr, false);
  if (!ids.is_array()) return;
  for (const nlohmann::json& id : ids) {
    if (verdict.sample_node_ids.size() >= kSampleIdLimit) return;
    if (!id.is_string()) continue;
    const std::string& text = id.get_ref<const std::string&>();
    if (std::find(verdict.sample_node_ids.begin(), verdict.sample_node_ids.end(), text) ==
        verdict.sample_node_ids.end()) {
      verdict.sample_node_ids.push_back(text);
    }
  }
}

// (count of mismatches, JSON ids) of one mismatch query.
std::uint64_t run_mismatch_query(Connection& connection, const std::string& sql,
                                 const std::vector<std::string>& binds, TagStatsVerdict& verdict) {
  Statement statement = connection.prepare(sql);
  int index = 1;
  for (const std::string& value : binds) statement.bind(index++, value);
  if (!statement.step()) throw AppError::database(std::string(kNoRowsText));
  const std::int64_t count = statement.column<std::int64_t>(0);
  merge_mismatch_ids(verdict, statement.column<std::optional<std::string>>(1));
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::vector<std::string> bounds(const std::optional<std::string>& after,
                                const std::optional<std::string>& upto) {
  std::vector<std::string> values;
  if (after) values.push_back(*after);
  if (upto) values.push_back(*upto);
  return values;
}

bool servable(const TagStatsState& state) { return totals_status(state) == TotalsStatus::Ready; }

std::uint64_t count_rows(Pool& pool, const char* sql) {
  Connection connection = pool.acquire();
  const std::int64_t n = connection.query_one<std::int64_t>(sql);
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Ends of a walk over patient ranges.
enum class WalkEnd { Complete, BudgetUsed, Shutdown, NotServable };

WalkEnd verify_patient_ranges(std::optional<std::uint64_t> budget, std::optional<std::string> after,
                              Pool& pool, const TagStatsTaskConfig& config,
                              TagStatsVerdict& verdict, const util::ShutdownSignal* shutdown) {
  const std::int64_t largest = std::max<std::int64_t>(1, config.largest_patients);
  const std::int64_t smallest = std::clamp<std::int64_t>(config.smallest_patients, 1, largest);
  std::int64_t size = std::clamp<std::int64_t>(config.initial_patients * 4, smallest, largest);
  bool no_ceiling_once = false;
  while (true) {
    std::int64_t asked = size;
    if (budget) {
      if (*budget == 0) return WalkEnd::BudgetUsed;
      asked = static_cast<std::int64_t>(
          std::min<std::uint64_t>(*budget, static_cast<std::uint64_t>(size)));
    }
    std::vector<std::string> ids;
    {
      Connection connection = pool.acquire();
      ids = next_patients(connection, after, asked);
    }
    std::optional<std::string> upto;
    if (static_cast<std::int64_t>(ids.size()) == asked && !ids.empty()) upto = ids.back();
    std::optional<Duration> ceiling = config.hold_ceiling;
    if (no_ceiling_once) ceiling.reset();
    no_ceiling_once = false;
    const CheckOutcome outcome = check_tag_stats_sample(
        {CheckScope::Kind::PatientRange, after, upto, {}}, ceiling, pool, verdict);
    if (outcome.kind == CheckOutcome::Kind::NotServable) return WalkEnd::NotServable;
    if (outcome.kind == CheckOutcome::Kind::Interrupted) {
      if (asked <= 1) {
        no_ceiling_once = true;
      } else {
        size = std::max<std::int64_t>(1, asked / 4);
      }
      if (pause_between(outcome.held, config, shutdown)) return WalkEnd::Shutdown;
      continue;
    }
    verdict.patients_checked += ids.size();
    if (budget) *budget -= std::min<std::uint64_t>(*budget, ids.size());
    size = adapt_batch_size(size, smallest, largest, outcome.query_time, config.target_hold);
    if (pause_between(outcome.held, config, shutdown)) return WalkEnd::Shutdown;
    if (!upto) return WalkEnd::Complete;
    after = upto;
  }
}

// The node pass of a full verification; false when it ended early (`shutdown` says why).
bool verify_node_ranges(Pool& pool, const TagStatsTaskConfig& config, TagStatsVerdict& verdict,
                        const util::ShutdownSignal* shutdown, bool& ended_by_shutdown) {
  const std::int64_t largest = std::max<std::int64_t>(1, config.largest_nodes);
  const std::int64_t smallest = std::clamp<std::int64_t>(config.smallest_nodes, 1, largest);
  std::int64_t size = std::clamp<std::int64_t>(config.initial_nodes, 1, largest);
  std::optional<std::string> after;
  bool no_ceiling_once = false;
  while (true) {
    const std::optional<std::string> upto = next_nodes(pool, after, size);
    std::optional<Duration> ceiling = config.hold_ceiling;
    if (no_ceiling_once) ceiling.reset();
    no_ceiling_once = false;
    const CheckOutcome outcome = check_tag_stats_sample(
        {CheckScope::Kind::NodeRange, after, upto, {}}, ceiling, pool, verdict);
    if (outcome.kind == CheckOutcome::Kind::NotServable) return false;
    if (outcome.kind == CheckOutcome::Kind::Interrupted) {
      if (size <= 1) {
        no_ceiling_once = true;
      } else {
        size = std::max<std::int64_t>(1, size / 4);
      }
      if (pause_between(outcome.held, config, shutdown)) return !(ended_by_shutdown = true);
      continue;
    }
    size = adapt_batch_size(size, smallest, largest, outcome.query_time, config.target_hold);
    if (pause_between(outcome.held, config, shutdown)) return !(ended_by_shutdown = true);
    if (!upto) return true;
    after = upto;
  }
}

std::vector<std::string> node_sample(Pool& pool, std::uint64_t wanted) {
  Connection connection = pool.acquire();
  const std::int64_t documents =
      connection.query_one<std::int64_t>("SELECT COUNT(*) FROM documents");
  std::vector<std::string> heavy;
  {
    Statement statement = connection.prepare(
        "SELECT node_id FROM tag_node_totals WHERE document_count * 100 > ?1 "
        "ORDER BY document_count DESC, node_id LIMIT ?2");
    statement.bind_all(documents, kHeavyNodeLimit);
    while (statement.step()) heavy.push_back(statement.column<std::string>(0));
  }
  const std::unordered_set<std::string> heavy_set(heavy.begin(), heavy.end());
  std::vector<std::string> candidates;
  {
    Statement statement =
        connection.prepare("SELECT id FROM taxonomy_nodes WHERE scope = 'document' ORDER BY id");
    while (statement.step()) {
      std::string id = statement.column<std::string>(0);
      if (!heavy_set.count(id)) candidates.push_back(std::move(id));
    }
  }
  const std::uint64_t h = heavy.size();
  std::uint64_t draw = std::max<std::uint64_t>(wanted > h ? wanted - h : 0, h - h / 2);
  draw = std::min<std::uint64_t>(draw, kSampledNodeCap > h ? kSampledNodeCap - h : 0);
  draw = std::min<std::uint64_t>(draw, candidates.size());
  std::mt19937_64 generator(std::random_device{}());
  // A partial Fisher-Yates shuffle: `draw` distinct candidates, uniformly, in the order drawn.
  for (std::uint64_t i = 0; i < draw; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, candidates.size() - 1);
    std::swap(candidates[i], candidates[pick(generator)]);
  }
  candidates.resize(draw);
  heavy.insert(heavy.end(), candidates.begin(), candidates.end());
  return heavy;
}

}  // namespace

std::uint64_t TagStatsVerdict::findings() const noexcept {
  TotalsFindings totals{closure, patient_rows, node_totals, patients_total};
  return totals.total();
}

CheckOutcome check_tag_stats_sample(const CheckScope& scope, std::optional<Duration> ceiling,
                                    Pool& pool, TagStatsVerdict& verdict) {
  return with_database_site("tag_stats_fill::check_tag_stats_sample", [&] {
    Connection connection = pool.acquire();
    std::optional<HoldCeiling> guard;
    if (ceiling) guard.emplace(connection);
    const Clock::time_point held_start = Clock::now();
    connection.execute_batch("BEGIN");
    if (!connection.in_transaction())
      throw AppError::database("tag stats check: the snapshot did not begin");
    CheckOutcome outcome;
    std::optional<AppError> failure;
    Duration query_time{};
    try {
      const TagStatsState state = read_tag_stats_state(connection);
      if (!servable(state)) {
        outcome.kind = CheckOutcome::Kind::NotServable;
      } else {
        if (guard) guard->set_deadline_after(*ceiling);
        const Clock::time_point query_start = Clock::now();
        try {
          switch (scope.kind) {
            case CheckScope::Kind::Whole: {
              const std::int64_t patients =
                  connection.query_one<std::int64_t>("SELECT COUNT(*) FROM patients");
              verdict.patients_total = patients != state.patients_total;
              verdict.closure += run_mismatch_query(
                  connection, std::string(kClosureMismatchSql) + kMismatchTail, {}, verdict);
              break;
            }
            case CheckScope::Kind::PatientRange:
              verdict.patient_rows += run_mismatch_query(
                  connection, patient_rows_sql(scope.after.has_value(), scope.upto.has_value()),
                  bounds(scope.after, scope.upto), verdict);
              break;
            case CheckScope::Kind::NodeRange:
              verdict.node_totals += run_mismatch_query(
                  connection,
                  node_totals_sql(tag_stats_batch_condition("node_id", scope.after.has_value(),
                                                            scope.upto.has_value())),
                  bounds(scope.after, scope.upto), verdict);
              break;
            case CheckScope::Kind::Node:
              verdict.node_totals += run_mismatch_query(connection, node_totals_sql("node_id = ?1"),
                                                        {scope.id}, verdict);
              break;
          }
        } catch (const AppError& error) {
          failure = error;
        }
        if (guard) guard->disarm();
        query_time = since(query_start);
      }
    } catch (const AppError& error) {
      failure = error;
    }
    const bool tripped = failure && guard && guard->has_tripped();
    try {
      connection.execute_batch("ROLLBACK");
    } catch (const AppError&) {
      // The pool closes a connection that comes back inside a transaction.
    }
    if (tripped) {
      outcome.kind = CheckOutcome::Kind::Interrupted;
      outcome.held = since(held_start);
      return outcome;
    }
    if (failure) throw *failure;
    outcome.held = since(held_start);
    outcome.query_time = query_time;
    return outcome;
  });
}

VerifyOutcome verify_tag_stats(Pool& pool, const TagStatsTaskConfig& config, VerifyMode mode,
                               const util::ShutdownSignal* shutdown) {
  return with_database_site("tag_stats_fill::verify_tag_stats", [&]() -> VerifyOutcome {
    TagStatsVerdict verdict;
    verdict.full = mode.full;
    if (check_tag_stats_sample({}, std::nullopt, pool, verdict).kind !=
        CheckOutcome::Kind::Checked) {
      return {};
    }
    auto ended = [](WalkEnd end) -> std::optional<VerifyOutcome> {
      if (end == WalkEnd::Shutdown) return VerifyOutcome{std::nullopt, true};
      if (end == WalkEnd::NotServable) return VerifyOutcome{};
      return std::nullopt;
    };
    if (mode.full) {
      if (auto early = ended(
              verify_patient_ranges(std::nullopt, std::nullopt, pool, config, verdict, shutdown))) {
        return *early;
      }
      bool by_shutdown = false;
      if (!verify_node_ranges(pool, config, verdict, shutdown, by_shutdown))
        return {std::nullopt, by_shutdown};
      verdict.nodes_checked = count_rows(pool, "SELECT COUNT(*) FROM taxonomy_nodes");
      return {std::move(verdict), false};
    }

    const std::vector<std::string> sample = node_sample(pool, mode.nodes);
    for (const std::string& node : sample) {
      CheckOutcome outcome = check_tag_stats_sample({CheckScope::Kind::Node, {}, {}, node},
                                                    config.hold_ceiling, pool, verdict);
      if (outcome.kind == CheckOutcome::Kind::NotServable) return {};
      if (outcome.kind == CheckOutcome::Kind::Interrupted) {
        if (pause_between(outcome.held, config, shutdown)) return {std::nullopt, true};
        outcome = check_tag_stats_sample({CheckScope::Kind::Node, {}, {}, node}, std::nullopt, pool,
                                         verdict);
        if (outcome.kind == CheckOutcome::Kind::NotServable) return {};
      }
      if (pause_between(outcome.held, config, shutdown)) return {std::nullopt, true};
    }
    verdict.nodes_checked = sample.size();
    const std::uint64_t patients = count_rows(pool, "SELECT COUNT(*) FROM patients");
    if (patients <= mode.patients) {
      if (auto early = ended(
              verify_patient_ranges(std::nullopt, std::nullopt, pool, config, verdict, shutdown))) {
        return *early;
      }
      return {std::move(verdict), false};
    }
    std::optional<std::string> start;
    {
      Connection connection = pool.acquire();
      start = connection.query_optional<std::string>(
          "SELECT id FROM patients ORDER BY random() LIMIT 1");
    }
    const std::uint64_t before = verdict.patients_checked;
    const WalkEnd first =
        verify_patient_ranges(mode.patients, start, pool, config, verdict, shutdown);
    if (auto early = ended(first)) return *early;
    const std::uint64_t covered = verdict.patients_checked - before;
    if (first == WalkEnd::Complete && covered < mode.patients) {
      if (auto early = ended(verify_patient_ranges(mode.patients - covered, std::nullopt, pool,
                                                   config, verdict, shutdown))) {
        return *early;
      }
    }
    return {std::move(verdict), false};
  });
}

SwitchOffResult check_and_switch_off(Pool& pool, std::string_view origin,
                                     const TagStatsTaskConfig& config, VerifyMode mode,
                                     const util::ShutdownSignal* shutdown) {
  SwitchOffResult result;
  TotalsStatus status = totals_status(read_state(pool));
  if (status != TotalsStatus::Ready) {
    result.status = status;
    return result;
  }
  VerifyOutcome verified = verify_tag_stats(pool, config, mode, shutdown);
  if (!verified.verdict) {
    if (verified.shutdown) {
      result.kind = SwitchOffResult::Kind::Stopped;
      return result;
    }
    result.status = totals_status(read_state(pool));
    return result;
  }
  TagStatsVerdict& verdict = *verified.verdict;
  if (verdict.findings() == 0) {
    result.kind = SwitchOffResult::Kind::Clean;
    result.verdict = std::move(verdict);
    return result;
  }
  status = totals_status(read_state(pool));
  if (status != TotalsStatus::Ready) {
    // Someone else switched them off (or reshaped the tree) meanwhile: nothing to add.
    result.status = status;
    return result;
  }
  with_database_site("tag_stats_fill::check_and_switch_off", [&] {
    Connection connection = pool.acquire();
    tag_stats::invalidate(connection);
  });
  logger()->error(
      "tag search totals did not match the records: switched off (searches count exactly) and "
      "rebuilding "
      "origin={} findings={} closure={} patient_rows={} node_totals={} patients_total={} "
      "nodes_checked={} "
      "patients_checked={}",
      origin, verdict.findings(), verdict.closure, verdict.patient_rows, verdict.node_totals,
      verdict.patients_total, verdict.nodes_checked, verdict.patients_checked);
  result.kind = SwitchOffResult::Kind::SwitchedOff;
  result.verdict = std::move(verdict);
  return result;
}

namespace {

TotalsComparison comparison_of(const TagStatsVerdict& verdict) {
  TotalsComparison comparison;
  comparison.findings = {verdict.closure, verdict.patient_rows, verdict.node_totals,
                         verdict.patients_total};
  comparison.nodes_checked = verdict.nodes_checked;
  comparison.patients_checked = verdict.patients_checked;
  return comparison;
}

}  // namespace

StoredTotalsRecount::StoredTotalsRecount(TagStatsTaskConfig config) : config_(std::move(config)) {}

std::optional<TotalsComparison> StoredTotalsRecount::sample_check(Pool& pool) {
  const VerifyOutcome outcome = verify_tag_stats(pool, config_, VerifyMode::Full(), nullptr);
  if (!outcome.verdict) return std::nullopt;
  return comparison_of(*outcome.verdict);
}

SwitchOffOutcome StoredTotalsRecount::check_and_switch_off(Pool& pool, std::string_view reason) {
  const SwitchOffResult result =
      tag_stats_fill::check_and_switch_off(pool, reason, config_, VerifyMode::Full(), nullptr);
  SwitchOffOutcome outcome;
  switch (result.kind) {
    case SwitchOffResult::Kind::Skipped:
      outcome.not_ready = result.status;
      break;
    case SwitchOffResult::Kind::Stopped:
      outcome.not_ready = TotalsStatus::Filling;
      break;
    case SwitchOffResult::Kind::Clean:
    case SwitchOffResult::Kind::SwitchedOff:
      outcome.comparison = comparison_of(*result.verdict);
      break;
  }
  return outcome;
}

}  // namespace keldrin::db::tag_stats_fill
