#include "keldrin/core/storage/restore_verify.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/migrator.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kPhaseNames = {
    "schema_version", "integrity_check",   "foreign_key_check", "row_counts",
    "documents",      "library_documents", "tag_totals",        "audit_chain",
};

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::restore_verify");
}

// Deletes the scratch folder when the test leaves by any path, an unexpected exception
// included: it holds the clinic's records in plain form.
class ScratchGuard {
 public:
  explicit ScratchGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~ScratchGuard() {
    if (!dir_.empty()) backup_scratch_cleanup(dir_);
  }
  ScratchGuard(const ScratchGuard&) = delete;
  ScratchGuard& operator=(const ScratchGuard&) = delete;
  void clean_up_now() {
    backup_scratch_cleanup(dir_);
    dir_.clear();
  }

 private:
  fs::path dir_;
};

// The file itself, never a link to one: what the extraction unpacked, nothing it points at.
bool is_existing_regular_file(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::regular && !error;
}

// The scratch database's private pool: read-only, no key, one connection. Opening a
// connection touches no page of the file, so one statement reads the schema to find out
// whether it is a database at all. Answers nullopt when it does not open; the error itself
// says nothing the report could use.
std::shared_ptr<db::Pool> open_scratch_pool(const fs::path& database) {
  try {
    std::shared_ptr<db::Pool> pool = db::open_read_only_pool(database);
    db::Connection connection = pool->acquire();
    connection.query_one<std::int64_t>("SELECT COUNT(*) FROM sqlite_master");
    return pool;
  } catch (const AppError& error) {
    logger()->info("restore test: the backup's database did not open error_kind={}",
                   app_error_kind(error));
    return nullptr;
  }
}

void shut_down(db::Pool& pool) {
  try {
    db::shutdown_pool(pool);
  } catch (const AppError& error) {
    // The connections close when the pool goes; the test's verdict does not depend on it.
    logger()->debug("restore test: the scratch pool did not shut down in order error_kind={}",
                    app_error_kind(error));
  }
}

}  // namespace

AppError wrong_backup_passphrase_error() { return wrong_passphrase_error(); }

std::string new_verify_scratch_name() {
  const std::vector<std::uint8_t> bytes = util::random_bytes(8);
  return std::string(kVerifyScratchPrefix) + util::hex_lower(bytes);
}

std::string_view restore_check_phase_name(RestoreCheckPhase phase) {
  return kPhaseNames.at(static_cast<std::size_t>(phase));
}

std::string restore_check_phase_text(RestoreCheckPhase phase) {
  return fmt::format(
      "the verification could not get a database connection in time (phase {}); it gave no verdict",
      restore_check_phase_name(phase));
}

records::RestoreVerificationReport open_backup_database(const std::string& backup_path,
                                                        const std::string& passphrase,
                                                        const std::string& backups_folder,
                                                        const RestoreTestSteps& steps) {
  const auto started = std::chrono::steady_clock::now();
  records::RestoreVerificationReport report = not_checked_report("backup");

  std::optional<ExtractedBackup> extracted;
  try {
    extracted = steps.extract(backup_path, passphrase, backups_folder);
  } catch (const AppError& error) {
    if (error.detail() == ErrorDetail::WrongPassphrase) throw;
    // The extraction removed any scratch folder it had made.
    report.restorable_by_this_version = false;
    report.problems.push_back(error.kind() == ErrorKind::ValidationError
                                  ? std::string(kBackupCouldNotBeOpenedPrefix) + error.message()
                                  : std::string(kBackupDamagedProblem));
    return finish_report(std::move(report), started);
  } catch (const std::exception&) {
    throw AppError::io(std::string(kVerificationWorkerFailedText));
  }

  ScratchGuard scratch(extracted->scratch_dir);
  report.backup_kind = extracted->backup_kind;
  report.entries = extracted->entry_count;
  report.schema_version = extracted->source_schema_version;
  if (extracted->source_schema_version > db::MIGRATOR().highest_version()) {
    report.restorable_by_this_version = false;
    report.problems.emplace_back(kBackupTooNewProblem);
  }

  std::optional<RestoreCheckPhase> timed_out;
  const fs::path database = extracted->scratch_dir / kScratchDatabaseName;
  if (!is_existing_regular_file(database)) {
    report.problems.emplace_back(kBackupWithoutDatabaseProblem);
  } else if (std::shared_ptr<db::Pool> pool = open_scratch_pool(database); !pool) {
    report.problems.emplace_back(kBackupDatabaseDoesNotOpenProblem);
  } else {
    timed_out = steps.check(*pool, extracted->scratch_dir, report, extracted->audit_key);
    shut_down(*pool);
  }

  scratch.clean_up_now();
  if (timed_out) {
    logger()->warn(
        "restore test could not get a database connection in time; it gave no verdict on the "
        "backup and "
        "recorded nothing phase={} attempts={}",
        restore_check_phase_name(*timed_out), kRestoreCheckAcquireAttempts);
    throw AppError::database(std::string(kRestoreTestNotFinishedPrefix) +
                             restore_check_phase_text(*timed_out));
  }
  return finish_report(std::move(report), started);
}

}  // namespace keldrin::storage
