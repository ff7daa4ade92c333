#include "keldrin/core/storage/folder_backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::backup");
  return log;
}

AppError io_of(const std::error_code& ec) {
  return AppError::io(platform::os_error_text(ec.value()));
}
AppError io_of_errno(int e) { return AppError::io(platform::os_error_text(e)); }

enum class Presence { Exists, Absent, Unknown };

struct Probe {
  Presence presence;
  int error = 0;
};

Probe probe(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return {Presence::Exists};
  if (errno == ENOENT || errno == ENOTDIR) return {Presence::Absent};
  return {Presence::Unknown, errno};
}

// Existence test of a backup source: "cannot tell" refuses the whole backup.
bool source_exists(const fs::path& path, std::string_view label) {
  const Probe p = probe(path);
  if (p.presence == Presence::Unknown) {
    throw AppError::io(
        fmt::format("the backup was NOT created: Keldrin could not determine whether {} exists "
                    "({}). A backup that silently "
                    "leaves data out is worse than no backup, because it is trusted as a recovery "
                    "point. Check antivirus and "
                    "folder permissions, then try again.",
                    label, platform::os_error_text(p.error)));
  }
  return p.presence == Presence::Exists;
}

void copy_one_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) throw io_of(ec);
  flush_file_to_disk(to);
}

void write_marker(const fs::path& path, std::string_view bytes, std::string_view failure) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw AppError::io(std::string(failure) + platform::os_error_text(errno ? errno : EIO));
  flush_file_to_disk(path);
}

std::string utc_name_text(util::UtcMillis t, const char* format) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::string with_candidate(const std::string& name, int index) {
  return index == 1 ? name : name + "_" + std::to_string(index);
}

// The newest last-write time at or beneath `path`, links counted by their own time.
std::optional<fs::file_time_type> newest_write_time(const fs::path& path) {
  std::optional<fs::file_time_type> newest;
  std::error_code ec;
  const auto own = fs::last_write_time(path, ec);
  if (!ec) newest = own;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::is_directory(status)) return newest;
  fs::directory_iterator it(path, ec);
  if (ec) return newest;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<fs::file_time_type> t;
    const fs::file_status s = it->symlink_status(ec);
    if (!ec && fs::is_directory(s)) {
      t = newest_write_time(it->path());
    } else {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) {
        t = fs::file_time_type::clock::from_sys(
            std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec));
      }
    }
    if (t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

}  // namespace

void flush_file_to_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void copy_folder_tree(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) throw io_of(ec);
  fs::directory_iterator it(source, ec);
  if (ec) throw io_of(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_of(ec);
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw io_of(ec);
    const fs::path to = target / it->path().filename();
    if (fs::is_directory(status)) {
      copy_folder_tree(it->path(), to);
    } else if (fs::is_symlink(status)) {
      // A link is copied as a link: the backup never reaches outside the data folder.
      fs::remove(to, ec);
      fs::copy_symlink(it->path(), to, ec);
      if (ec) throw io_of(ec);
    } else {
      copy_one_file(it->path(), to);
    }
  }
  if (ec) throw io_of(ec);
}

std::uint64_t folder_tree_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw io_of(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_of(ec);
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) throw io_of_errno(errno);
    total += S_ISDIR(info.st_mode) ? folder_tree_size(it->path())
                                   : static_cast<std::uint64_t>(info.st_size);
  }
  if (ec) throw io_of(ec);
  return total;
}

std::size_t copy_receipts(const fs::path& from_secure, const fs::path& to_secure) {
  std::error_code ec;
  fs::directory_iterator it(from_secure, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    throw io_of(ec);
  }
  std::size_t copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_of(ec);
    const std::string name = it->path().filename().string();
    if (name.size() <= 8 || name.compare(name.size() - 8, 8, ".receipt") != 0) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) throw io_of(ec);
    if (!fs::is_regular_file(status)) continue;  // never a link, never a folder
    fs::create_directories(to_secure, ec);
    if (ec) throw io_of(ec);
    copy_one_file(it->path(), to_secure / name);
    ++copied;
  }
  return copied;
}

SnapshotInventory snapshot_database(db::Pool& pool, const fs::path& staged_database) {
  std::string path_text = staged_database.string();
  std::replace(path_text.begin(), path_text.end(), '\\', '/');
  db::Connection connection = [&] {
    try {
      return pool.acquire();
    } catch (const AppError& error) {
      throw AppError::database(error.message());
    }
  }();
  try {
    db::Statement vacuum(connection, "VACUUM INTO ?");
    vacuum.bind(1, path_text);
    vacuum.execute();
  } catch (const AppError& error) {
    throw AppError::database("backup: snapshot the database: " + error.message());
  }
  try {
    db::Statement attach(connection, "ATTACH DATABASE ? AS kdsnap");
    attach.bind(1, path_text);
    attach.execute();
  } catch (const AppError& error) {
    throw AppError::database("backup: open the snapshot: " + error.message());
  }
  SnapshotInventory inventory;
  std::optional<AppError> failure;
  try {
    db::Statement docs(connection, "SELECT id, patient_id, stored_filename FROM kdsnap.documents");
    while (docs.step()) {
      inventory.documents.push_back(
          {docs.column<std::string>(0), docs.column<std::string>(1), docs.column<std::string>(2)});
    }
    db::Statement library(connection, "SELECT id, stored_filename FROM kdsnap.library_documents");
    while (library.step()) {
      inventory.library_documents.push_back(
          {library.column<std::string>(0), library.column<std::string>(1)});
    }
    db::Statement templates(connection, "SELECT id FROM kdsnap.document_templates");
    while (templates.step())
      inventory.document_templates.push_back(templates.column<std::string>(0));
    inventory.schema_version = connection.query_one<std::int64_t>(
        "SELECT COALESCE(MAX(version), 0) FROM kdsnap._schema_migrations");
  } catch (const AppError& error) {
    failure = AppError::database("backup: read the snapshot inventory: " + error.message());
  }
  try {
    connection.execute_batch("DETACH DATABASE kdsnap");
  } catch (const AppError& error) {
    if (!failure) failure = AppError::database("backup: close the snapshot: " + error.message());
  }
  if (failure) throw *failure;
  return inventory;
}

StageOutcome stage_folder_backup(const fs::path& data_folder, const fs::path& staging,
                                 const std::shared_ptr<db::Pool>& pool,
                                 const FolderBackupHooks& hooks) {
  StageOutcome outcome;
  const fs::path source_db = data_folder / "db" / "keldrin.db";
  if (!source_exists(source_db, "the database")) {
    throw AppError::io(fmt::format(
        "the backup was NOT created: no database was found at {}. A backup without the database "
        "cannot be "
        "restored, so publishing one would leave a recovery point that fails when you need it.",
        util::Redacted{source_db}));
  }
  const fs::path staged_db = staging / "keldrin.db";
  if (pool) {
    SnapshotInventory inventory = snapshot_database(*pool, staged_db);
    flush_file_to_disk(staged_db);
    outcome.schema_stamp = inventory.schema_version;
    outcome.inventory = std::move(inventory);
  } else {
    copy_one_file(source_db, staged_db);
    for (const char* suffix : {"-wal", "-shm"}) {
      const fs::path side = data_folder / "db" / (std::string("keldrin.db") + suffix);
      bool exists = false;
      if (std::string_view(suffix) == "-wal") {
        exists = source_exists(side, "the database write-ahead log");
      } else {
        exists = probe(side).presence == Presence::Exists;
      }
      if (exists) copy_one_file(side, staging / (std::string("keldrin.db") + suffix));
    }
  }
  // The audit-chain receipts belong with the database: a restored vault's chain must verify.
  copy_receipts(data_folder / "secure", staging / "secure");
  if (hooks.after_snapshot) hooks.after_snapshot();

  std::error_code ec;
  if (source_exists(data_folder / "patients", "the patient files folder")) {
    copy_folder_tree(data_folder / "patients", staging / "patients");
  }
  if (source_exists(data_folder / "library", "the practice library folder")) {
    copy_folder_tree(data_folder / "library", staging / "library");
  } else if (fs::create_directory(staging / "library", ec); ec) {
    throw io_of(ec);
  }
  if (source_exists(data_folder / "templates", "the template files folder")) {
    copy_folder_tree(data_folder / "templates", staging / "templates");
  } else if (fs::create_directory(staging / "templates", ec); ec) {
    throw io_of(ec);
  }
  if (source_exists(data_folder / "config", "the config folder")) {
    copy_folder_tree(data_folder / "config", staging / "config");
  }

  if (outcome.inventory && pool) {
    struct Missing {
      std::string id;
      const char* table;
    };
    std::vector<Missing> missing;
    const auto absent = [](const fs::path& p) {
      struct stat info {};
      return ::lstat(p.c_str(), &info) != 0;
    };
    for (const auto& d : outcome.inventory->documents) {
      if (absent(staging / "patients" / d.patient_id / "originals" / d.stored_filename)) {
        missing.push_back({d.id, "documents"});
      }
    }
    for (const auto& d : outcome.inventory->library_documents) {
      if (absent(staging / "library" / "originals" / d.stored_filename))
        missing.push_back({d.id, "library_documents"});
    }
    for (const auto& id : outcome.inventory->document_templates) {
      if (absent(staging / "templates" / id)) missing.push_back({id, "document_templates"});
    }
    std::uint64_t deleted = 0;
    for (const Missing& m : missing) {
      try {
        db::Connection connection = pool->acquire();
        const std::string sql =
            fmt::format("SELECT 1 FROM {} WHERE id = ?", m.table);  // table from a fixed list
        if (!connection.query_optional<std::int64_t>(sql, m.id)) ++deleted;
      } catch (const AppError& error) {
        throw AppError::database("backup: reconcile probe: " + error.message());
      }
    }
    if (deleted > 0) {
      throw AppError::io(
          fmt::format("backup aborted: {} document(s) were deleted while the backup was being "
                      "captured, so the copy is "
                      "inconsistent. No backup was published; retry when the clinic is idle.",
                      deleted));
    }
    outcome.missing = missing.size();
    if (outcome.missing != 0) {
      logger()->error(
          "backup published with {} record(s) whose source file is already missing from the live "
          "clinic. The "
          "backup is complete and restorable; those records will open blank exactly as they do "
          "now. This usually "
          "means failing storage — check the disk. missing={}",
          outcome.missing, outcome.missing);
    }
  }
  if (outcome.schema_stamp) {
    write_marker(staging / kSchemaMarker, std::to_string(*outcome.schema_stamp),
                 "write backup schema stamp: ");
  }
  write_marker(staging / kCompleteMarker, "complete", "write backup sentinel: ");
  return outcome;
}

StagingVerdict classify_staging_folder(const fs::path& backups, std::string_view name) {
  if (name.size() < kStagingPrefix.size() ||
      name.substr(0, kStagingPrefix.size()) != kStagingPrefix ||
      name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name == "." || name == "..") {
    return {StagingVerdict::Kind::Keep, "not-a-staging-name"};
  }
  const fs::path folder = backups / std::string(name);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return {StagingVerdict::Kind::Absent, {}};
    return {StagingVerdict::Kind::Keep, "undetermined"};
  }
  if (S_ISLNK(info.st_mode)) return {StagingVerdict::Kind::Keep, "link"};
  if (!S_ISDIR(info.st_mode)) return {StagingVerdict::Kind::Keep, "not-a-directory"};
  if (::lstat((folder / kCompleteMarker).c_str(), &info) == 0)
    return {StagingVerdict::Kind::Keep, "complete"};
  if (errno == ENOENT) return {StagingVerdict::Kind::Remove, {}};
  return {StagingVerdict::Kind::Keep, "undetermined"};
}

namespace {

void log_kept_staging(const std::string& name, const std::string& reason) {
  if (reason == "complete") {
    logger()->warn(
        "backup: a cancelled backup had already finished copying, so its folder was left in place: "
        "it is either "
        "published as a complete backup by its publishing rename, or, if that rename did not "
        "happen, removed by "
        "the aged-staging sweep once it is 6 hours old staging={} reason={}",
        name, reason);
  } else {
    logger()->warn(
        "backup: the staging copy of a cancelled backup was left in place; the aged-staging sweep "
        "removes it once "
        "it is 6 hours old staging={} reason={}",
        name, reason);
  }
}

}  // namespace

void remove_cancelled_staging(const fs::path& backups, const std::string& name, int attempts,
                              std::chrono::milliseconds pause) {
  std::string last_kind;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(pause);
    const StagingVerdict verdict = classify_staging_folder(backups, name);
    if (verdict.kind == StagingVerdict::Kind::Keep) {
      log_kept_staging(name, verdict.reason);
      return;
    }
    if (verdict.kind == StagingVerdict::Kind::Absent) {
      if (attempt > 1)
        logger()->info("backup: the staging copy of a cancelled backup was removed staging={}",
                       name);
      return;
    }
    try {
      platform::remove_tree_no_follow(backups / name);
      logger()->info("backup: the staging copy of a cancelled backup was removed staging={}", name);
      return;
    } catch (const AppError& error) {
      last_kind = app_error_kind(error);
    }
  }
  logger()->warn(
      "backup: the staging copy of a cancelled backup could not be removed; the aged-staging sweep "
      "removes it once "
      "it is 6 hours old staging={} error_kind={}",
      name, last_kind);
}

StagingGuard::StagingGuard(fs::path backups, std::string name)
    : backups_(std::move(backups)), name_(std::move(name)) {}

StagingGuard::~StagingGuard() {
  const StagingVerdict verdict = classify_staging_folder(backups_, name_);
  if (verdict.kind == StagingVerdict::Kind::Absent) return;
  if (verdict.kind == StagingVerdict::Kind::Keep) {
    log_kept_staging(name_, verdict.reason);
    return;
  }
  try {
    std::thread([backups = backups_, name = name_] {
      remove_cancelled_staging(backups, name, 11, std::chrono::seconds(1));
    }).detach();
  } catch (const std::system_error&) {
    logger()->warn(
        "backup: the staging copy of a cancelled backup could not be removed (no cleanup thread); "
        "the aged-staging "
        "sweep removes it once it is 6 hours old staging={}",
        name_);
  }
}

void sweep_aged_staging(const fs::path& backups, std::chrono::seconds min_age,
                        std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind(kStagingPrefix, 0) != 0) continue;
    const auto newest = newest_write_time(it->path());
    if (newest) {
      const auto written = fs::file_time_type::clock::to_sys(*newest);
      const auto age = written > now
                           ? std::chrono::seconds(0)
                           : std::chrono::duration_cast<std::chrono::seconds>(now - written);
      if (age < min_age) continue;
    }
    doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) {
    try {
      platform::remove_tree_no_follow(path);
    } catch (const AppError&) {
    }
  }
}

records::BackupResult create_folder_backup(const fs::path& data_folder,
                                           const std::shared_ptr<db::Pool>& pool,
                                           const FolderBackupHooks& hooks) {
  const auto start = std::chrono::steady_clock::now();
  const fs::path backups = data_folder / "backups";
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) throw io_of(ec);
  sweep_aged_staging(backups, kStagingSweepAge);

  const util::UtcMillis now = hooks.now ? hooks.now() : util::utc_now_millis();
  const std::string final_name = "backup_full_" + utc_name_text(now, "%Y%m%d_%H%M%S");
  const std::string staging_base =
      std::string(kStagingPrefix) + final_name + "_" + std::to_string(::getpid());
  std::string staging_name;
  for (int i = 1; i <= kNameCandidates && staging_name.empty(); ++i) {
    const std::string candidate = with_candidate(staging_base, i);
    if (::mkdir((backups / candidate).c_str(), 0700) == 0) {
      staging_name = candidate;
    } else if (errno != EEXIST) {
      throw io_of_errno(errno);
    }
  }
  if (staging_name.empty()) {
    throw AppError::io(
        "the backup was NOT created: every staging folder name for this second is taken");
  }
  StagingGuard guard(backups, staging_name);
  const fs::path staging = backups / staging_name;

  if (pool) {
    try {
      db::Connection connection = pool->acquire();
      // A checkpoint kept from finishing by a reader answers a row rather than an error; the
      // snapshot still reads the log, so the backup goes on either way, but it is said.
      db::Statement checkpoint = connection.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      const bool blocked = checkpoint.step() && checkpoint.column_int64(0) != 0;
      while (checkpoint.step()) {
      }
      if (blocked)
        logger()->warn(
            "backup: WAL checkpoint before copy failed; proceeding cause=database is locked");
    } catch (const AppError& error) {
      logger()->warn("backup: WAL checkpoint before copy failed; proceeding cause={}",
                     error.message());
    }
  }
  StageOutcome staged;
  try {
    staged = stage_folder_backup(data_folder, staging, pool, hooks);
  } catch (...) {
    try {
      platform::remove_tree_no_follow(staging);
    } catch (const AppError&) {
    }
    throw;
  }
  std::string published;
  for (int i = 1; i <= kNameCandidates && published.empty(); ++i) {
    const std::string candidate = with_candidate(final_name, i);
    try {
      platform::rename_no_replace(staging, backups / candidate);
      published = candidate;
    } catch (const AppError& error) {
      if (probe(backups / candidate).presence == Presence::Exists) continue;
      try {
        platform::remove_tree_no_follow(staging);
      } catch (const AppError&) {
      }
      throw AppError::io(
          fmt::format("Failed to publish backup {}: {}", candidate, error.message()));
    }
  }
  if (published.empty()) {
    try {
      platform::remove_tree_no_follow(staging);
    } catch (const AppError&) {
    }
    throw AppError::io(
        fmt::format("Failed to publish backup {}: every candidate name is taken", final_name));
  }
  records::BackupResult result;
  result.filename = published;
  try {
    result.size_bytes = folder_tree_size(backups / published);
  } catch (const AppError&) {
    result.size_bytes = 0;
  }
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  result.missing_source_documents = staged.missing;
  return result;
}

std::vector<records::BackupInfo> list_folder_backups(const fs::path& data_folder) {
  const fs::path backups = data_folder / "backups";
  struct stat info {};
  if (::stat(backups.c_str(), &info) != 0) return {};
  std::vector<records::BackupInfo> list;
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  if (ec) throw io_of(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw io_of(ec);
    struct stat entry {};
    if (::lstat(it->path().c_str(), &entry) != 0) throw io_of_errno(errno);
    if (!S_ISDIR(entry.st_mode)) continue;
    const std::string name = it->path().filename().string();
    if (name.rfind("__kdbk", 0) == 0 || name.rfind(kStagingPrefix, 0) == 0) continue;
    records::BackupInfo backup;
    backup.filename = name;
    if (name.rfind("backup_full_", 0) == 0) {
      backup.backup_type = "full";
    } else if (name.rfind("backup_diff_", 0) == 0) {
      backup.backup_type = "differential";
    } else {
      backup.backup_type = name.find("full") != std::string::npos ? "full" : "differential";
    }
    try {
      backup.size_bytes = folder_tree_size(it->path());
    } catch (const AppError&) {
      backup.size_bytes = static_cast<std::uint64_t>(entry.st_size);
    }
    // Linux keeps the birth time apart (statx); the status-change time of a folder that is
    // only ever created and renamed is its creation as far as the listing is concerned.
    struct statx sx {};
    std::chrono::sys_time<std::chrono::nanoseconds> created{};
    if (::statx(AT_FDCWD, it->path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
        (sx.stx_mask & STATX_BTIME)) {
      created = std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::seconds(sx.stx_btime.tv_sec) +
          std::chrono::nanoseconds(sx.stx_btime.tv_nsec));
    } else {
      created = std::chrono::sys_time<std::chrono::nanoseconds>(
          std::chrono::seconds(entry.st_ctim.tv_sec) +
          std::chrono::nanoseconds(entry.st_ctim.tv_nsec));
    }
    backup.created_at = util::format_utc_millis(created);
    list.push_back(std::move(backup));
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  return list;
}

}  // namespace keldrin::storage
