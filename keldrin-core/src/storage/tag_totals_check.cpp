#include "keldrin/core/storage/tag_totals_check.hpp"
#include "keldrin/core/db/database_site.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {
namespace {

namespace fill = db::tag_stats_fill;
constexpr RestoreCheckStep kStep = RestoreCheckStep::TagTotals;

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::restore_checks");
}

// Some of the schema is there and some is not. Nothing at all (a database made before the
// stored counts existed) and everything are both complete answers.
bool schema_incomplete(const fill::SchemaGaps& gaps) {
  if (gaps.missing_tables == fill::kTotalsTables)
    return gaps.missing_triggers != fill::kTotalsTriggers;
  return gaps.missing_tables > 0 || gaps.missing_triggers > 0;
}

// Outcome of taking a connection and running `read` on it: nullopt when the pool gave up.
// `read` answers false when it failed for another reason.
template <class Read>
std::optional<bool> with_connection(db::Pool& pool, const RetryPause& pause, Read&& read) {
  CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
  if (acquired.gave_up) return std::nullopt;
  if (!acquired.connection) {
    logger()->warn("restore check: no connection for the tag totals error_kind={}",
                   app_error_kind(*acquired.error));
    return false;
  }
  try {
    // This check names the failure itself, under its own site.
    db::DatabaseSiteScope site;
    read(*acquired.connection);
    return true;
  } catch (const AppError& failure) {
    const AppError error = map_check_failure(failure, kStep);
    logger()->warn("restore check: a tag totals query failed error_kind={}", app_error_kind(error));
    return false;
  }
}

void apply_comparison(records::TagStatsCheck& check, const fill::TotalsComparison& comparison,
                      bool post_restore, records::RestoreVerificationReport& report) {
  check.checked = true;
  check.nodes_checked = comparison.nodes_checked;
  check.patients_checked = comparison.patients_checked;
  const std::uint64_t findings = comparison.findings.total();
  if (findings == 0) return;
  check.mismatches = findings;
  check.rebuild_requested = post_restore;
  report.warnings.push_back(tag_totals_mismatch_warning(post_restore, findings));
}

}  // namespace

std::string tag_totals_schema_warning(unsigned missing_tables, unsigned missing_triggers) {
  return fmt::format(
      "the stored tag search totals are switched off: {} of their tables and {} of their database "
      "triggers are "
      "missing (tag searches count exactly)",
      missing_tables, missing_triggers);
}

std::string tag_totals_mismatch_warning(bool post_restore, std::uint64_t findings) {
  if (post_restore) {
    return fmt::format(
        "the stored tag search totals did not match the records ({} finding(s)); they were "
        "switched off and are "
        "being rebuilt, tag searches count exactly meanwhile",
        findings);
  }
  return fmt::format(
      "the stored tag search totals in this backup do not match its records ({} finding(s)); a "
      "clinic restored "
      "from it rebuilds them",
      findings);
}

std::optional<RestoreCheckStep> tag_stats_status(db::Pool& pool,
                                                 records::RestoreVerificationReport& report,
                                                 bool post_restore, fill::TotalsRecount& recount,
                                                 const RetryPause& pause) {
  const auto started = std::chrono::steady_clock::now();
  records::TagStatsCheck check;

  db::TagStatsState state;
  const std::optional<bool> state_read =
      with_connection(pool, pause, [&](db::Connection& c) { state = db::read_tag_stats_state(c); });
  if (!state_read) return kStep;
  if (!*state_read) {
    check.state = kTagTotalsUnreadable;
    report.warnings.emplace_back(kTagTotalsUnreadableWarning);
    report.tag_stats = std::move(check);
    return std::nullopt;
  }
  check.state = fill::totals_status_label(fill::totals_status(state));

  fill::SchemaGaps gaps;
  const std::optional<bool> gaps_read =
      with_connection(pool, pause, [&](db::Connection& c) { gaps = fill::schema_gaps(c); });
  if (!gaps_read) return kStep;
  const bool incomplete = *gaps_read && schema_incomplete(gaps);
  if (incomplete) {
    check.state = kTagTotalsSchemaIncomplete;
    if (post_restore) {
      // A failed switch-off is not retried here: the warning below still tells the clinic.
      const auto switched =
          with_connection(pool, pause, [](db::Connection& c) { db::tag_stats::invalidate(c); });
      if (!switched.has_value()) return kStep;
    }
    report.warnings.push_back(
        tag_totals_schema_warning(gaps.missing_tables, gaps.missing_triggers));
  }

  if (fill::totals_status(state) == fill::TotalsStatus::Ready && !incomplete) {
    try {
      if (post_restore) {
        const fill::SwitchOffOutcome outcome =
            recount.check_and_switch_off(pool, kPostRestoreReason);
        if (outcome.not_ready) {
          check.state = fill::totals_status_label(*outcome.not_ready);
        } else {
          apply_comparison(check, outcome.comparison, post_restore, report);
        }
      } else if (const std::optional<fill::TotalsComparison> comparison =
                     recount.sample_check(pool)) {
        apply_comparison(check, *comparison, post_restore, report);
      } else {
        check.state = fill::totals_status_label(fill::TotalsStatus::Filling);
      }
    } catch (const AppError& failure) {
      if (is_pool_timeout(failure)) {
        logger()->warn(
            "restore check: the tag totals recount could not get a database connection in time");
        return kStep;
      }
      const AppError error = map_check_failure(failure, kStep);
      logger()->warn("restore check: the tag totals recount failed error_kind={}",
                     app_error_kind(error));
      report.warnings.emplace_back(kTagTotalsNotCheckedWarning);
    }
  }

  if (post_restore && check.state == fill::totals_status_label(fill::TotalsStatus::Filling)) {
    check.rebuild_requested = true;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  check.duration_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  report.tag_stats = std::move(check);
  return std::nullopt;
}

}  // namespace keldrin::storage
