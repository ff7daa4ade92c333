#include "keldrin/core/storage/restore_checks.hpp"
#include "keldrin/core/db/database_site.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/stored_file_checks.hpp"
#include "keldrin/core/storage/tag_totals_check.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::restore_checks");
}

void log_step_failure(RestoreCheckStep step, const AppError& error) {
  logger()->warn("restore check step failed step={} error_kind={}", restore_check_phase_name(step),
                 app_error_kind(error));
}

// Runs the statement and collects its first column as text.
std::vector<std::string> text_rows(db::Connection& connection, std::string_view sql) {
  db::Statement statement = connection.prepare(sql);
  std::vector<std::string> rows;
  while (statement.step()) rows.push_back(statement.column_text(0));
  return rows;
}

}  // namespace

std::string integrity_failed_problem(std::uint64_t findings) {
  return fmt::format("the database failed its integrity check ({} finding(s))", findings);
}

std::string foreign_key_problem(std::uint64_t count, std::string_view table) {
  return fmt::format("{} row(s) in {} point at a missing parent row", count, table);
}

std::string audit_chain_broken_problem(std::uint64_t rows) {
  return fmt::format("the activity log's tamper-evident chain does not verify (after {} row(s))",
                     rows);
}

std::optional<std::string> integrity_problem(const std::vector<std::string>& rows) {
  if (rows.size() == 1 && rows.front() == "ok") return std::nullopt;
  return integrity_failed_problem(rows.size());
}

std::optional<RestoreCheckStep> check_integrity(db::Pool& pool,
                                                records::RestoreVerificationReport& report,
                                                const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::IntegrityCheck;
  CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
  if (acquired.gave_up) return kStep;
  std::optional<std::vector<std::string>> rows;
  if (acquired.connection) {
    try {
      rows = text_rows(*acquired.connection, "PRAGMA integrity_check");
    } catch (const AppError& error) {
      log_step_failure(kStep, map_check_failure(error, kStep));
    }
  } else {
    log_step_failure(kStep, *acquired.error);
  }
  if (!rows) {
    report.integrity_ok = false;
    report.problems.emplace_back(kIntegrityCouldNotRunProblem);
    return std::nullopt;
  }
  std::optional<std::string> problem = integrity_problem(*rows);
  report.integrity_ok = !problem.has_value();
  if (problem) report.problems.push_back(std::move(*problem));
  return std::nullopt;
}

std::optional<RestoreCheckStep> check_foreign_keys(db::Pool& pool,
                                                   records::RestoreVerificationReport& report,
                                                   const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::ForeignKeyCheck;
  CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
  if (acquired.gave_up) return kStep;
  std::optional<std::vector<std::string>> tables;
  if (acquired.connection) {
    try {
      // "table" is a keyword: the column name must stay quoted.
      tables = text_rows(*acquired.connection, "SELECT \"table\" FROM pragma_foreign_key_check");
    } catch (const AppError& error) {
      log_step_failure(kStep, map_check_failure(error, kStep));
    }
  } else {
    log_step_failure(kStep, *acquired.error);
  }
  if (!tables) {
    report.problems.emplace_back(kForeignKeyCouldNotRunProblem);
    return std::nullopt;
  }
  report.foreign_key_violations = tables->size();
  // std::string compares as unsigned bytes: the lines come in byte order of the names.
  std::map<std::string, std::uint64_t> per_table;
  for (std::string& table : *tables) ++per_table[std::move(table)];
  for (const auto& [table, count] : per_table)
    report.problems.push_back(foreign_key_problem(count, table));
  return std::nullopt;
}

std::optional<RestoreCheckStep> count_rows(db::Pool& pool,
                                           records::RestoreVerificationReport& report,
                                           const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::RowCounts;
  CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
  if (acquired.gave_up) return kStep;
  if (!acquired.connection) {
    log_step_failure(kStep, *acquired.error);
    return std::nullopt;
  }
  db::Connection& connection = *acquired.connection;
  for (std::string_view table : kRowCountTables) {
    if (!table_exists(connection, table)) continue;
    try {
      // The name comes from the fixed list above, never from the database.
      report.row_counts[std::string(table)] =
          connection.query_one<std::int64_t>(fmt::format("SELECT COUNT(*) FROM \"{}\"", table));
    } catch (const AppError& failure) {
      const AppError error = map_check_failure(failure, kStep);
      logger()->debug("restore check could not count a table table={} error_kind={}", table,
                      app_error_kind(error));
    }
  }
  return std::nullopt;
}

std::optional<RestoreCheckStep> verify_restored_database(db::Pool& pool,
                                                         const std::filesystem::path& data_root,
                                                         records::RestoreVerificationReport& report,
                                                         const RetryPause& pause) {
  if (auto step = check_integrity(pool, report, pause)) return step;
  if (auto step = check_foreign_keys(pool, report, pause)) return step;
  if (auto step = count_rows(pool, report, pause)) return step;
  if (auto step = check_stored_documents(pool, data_root, report, pause)) return step;
  return check_library_files(pool, data_root, report, pause);
}

std::optional<RestoreCheckStep> verify_restored_audit_chain(
    db::Pool& pool, records::RestoreVerificationReport& report, const db::Key32& audit_key,
    const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::AuditChain;
  CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
  if (acquired.gave_up) return kStep;
  std::optional<audit::ChainVerification> verification;
  if (acquired.connection) {
    try {
      db::DatabaseSiteScope site;  // the step names a failure itself
      // The connection goes back to the pool when the verification returns.
      verification = audit::verify_audit_chain_rows(std::move(*acquired.connection), audit_key);
    } catch (const AppError& error) {
      log_step_failure(kStep, map_check_failure(error, kStep));
    }
  } else {
    log_step_failure(kStep, *acquired.error);
  }
  if (!verification) {
    report.audit_chain = kAuditChainBroken;
    report.problems.emplace_back(kAuditChainUnreadableProblem);
    return std::nullopt;
  }
  report.audit_rows_verified = verification->verified_rows;
  if (verification->intact) {
    report.audit_chain = kAuditChainIntact;
  } else {
    // The verification's own reason stays in the log: the report keeps one fixed sentence.
    logger()->warn("restore check: the activity log's chain does not verify rows_verified={}",
                   verification->verified_rows);
    report.audit_chain = kAuditChainBroken;
    report.problems.push_back(audit_chain_broken_problem(verification->verified_rows));
  }
  return std::nullopt;
}

std::optional<RestoreCheckStep> run_restore_checks(db::Pool& pool,
                                                   const std::filesystem::path& data_root,
                                                   records::RestoreVerificationReport& report,
                                                   const std::optional<db::Key32>& audit_key,
                                                   db::tag_stats_fill::TotalsRecount& recount,
                                                   const RetryPause& pause) {
  if (auto step = verify_restored_database(pool, data_root, report, pause)) return step;
  if (auto step = tag_stats_status(pool, report, /*post_restore=*/false, recount, pause))
    return step;
  if (!audit_key) return std::nullopt;
  return verify_restored_audit_chain(pool, report, *audit_key, pause);
}

}  // namespace keldrin::storage
