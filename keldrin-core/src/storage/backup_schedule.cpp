#include "keldrin/core/storage/backup_schedule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/backup_sources.hpp"
#include "keldrin/core/storage/backup_status.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "storage/atomic_text_file.hpp"

namespace keldrin::storage {

// Stored records: the state file as read (every key optional, old key names accepted, unknown
// keys skipped) and as written (four keys, null when absent, no `files`).
struct StoredFileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
KELDRIN_JSON_RECORD(StoredFileStamp, "FileStamp", req("size", &StoredFileStamp::size),
                    req("mtime", &StoredFileStamp::mtime))

struct StoredBackupState {
  std::optional<std::string> sealed_base_file;
  std::optional<std::string> sealed_base_digest;
  std::map<std::string, StoredFileStamp> files;
  std::optional<std::string> last_backup_at;
  std::optional<std::uint64_t> last_backup_epoch_ms;
};
// Older series wrote baseFile and baseDigest; they still name the same two members.
KELDRIN_JSON_RECORD(
    StoredBackupState, "BackupState",
    opt("sealedBaseFile", &StoredBackupState::sealed_base_file)
        .alias("baseFile")
        .no_array_default(),
    opt("sealedBaseDigest", &StoredBackupState::sealed_base_digest).alias("baseDigest"),
    def("files", &StoredBackupState::files, {}),
    opt("lastBackupAt", &StoredBackupState::last_backup_at).no_array_default(),
    opt("lastBackupEpochMs", &StoredBackupState::last_backup_epoch_ms))

struct WrittenBackupState {
  std::optional<std::string> sealed_base_file;
  std::optional<std::string> sealed_base_digest;
  std::optional<std::string> last_backup_at;
  std::optional<std::uint64_t> last_backup_epoch_ms;
};
KELDRIN_JSON_RECORD(WrittenBackupState, "BackupState",
                    opt("sealedBaseFile", &WrittenBackupState::sealed_base_file),
                    opt("sealedBaseDigest", &WrittenBackupState::sealed_base_digest),
                    opt("lastBackupAt", &WrittenBackupState::last_backup_at),
                    opt("lastBackupEpochMs", &WrittenBackupState::last_backup_epoch_ms))

struct StoredBackupPoint {
  std::string file_name;
  std::string kind;
  std::uint64_t size_bytes = 0;
  std::string created_at;
};
KELDRIN_JSON_RECORD(StoredBackupPoint, "BackupPoint",
                    req("fileName", &StoredBackupPoint::file_name),
                    req("kind", &StoredBackupPoint::kind),
                    req("sizeBytes", &StoredBackupPoint::size_bytes),
                    req("createdAt", &StoredBackupPoint::created_at))

struct StoredSeriesOutcome {
  std::string file_name;
  std::string kind;
  std::uint64_t bytes_written = 0;
  std::uint64_t entry_count = 0;
  std::uint64_t duration_ms = 0;
  std::string created_at;
  std::uint64_t pruned_count = 0;
  std::uint64_t pruned_deleted_documents = 0;
  std::uint64_t missing_source_documents = 0;
  bool base_rebaselined = false;
  bool kit_copied = false;
  std::optional<std::string> base_rebaseline_reason;
};
KELDRIN_JSON_RECORD(StoredSeriesOutcome, "BackupSeriesOutcome",
                    req("fileName", &StoredSeriesOutcome::file_name),
                    req("kind", &StoredSeriesOutcome::kind),
                    req("bytesWritten", &StoredSeriesOutcome::bytes_written),
                    req("entryCount", &StoredSeriesOutcome::entry_count),
                    req("durationMs", &StoredSeriesOutcome::duration_ms),
                    req("createdAt", &StoredSeriesOutcome::created_at),
                    req("prunedCount", &StoredSeriesOutcome::pruned_count),
                    req("prunedDeletedDocuments", &StoredSeriesOutcome::pruned_deleted_documents),
                    req("missingSourceDocuments", &StoredSeriesOutcome::missing_source_documents),
                    req("baseRebaselined", &StoredSeriesOutcome::base_rebaselined),
                    req("kitCopied", &StoredSeriesOutcome::kit_copied),
                    opt_skip("baseRebaselineReason", &StoredSeriesOutcome::base_rebaseline_reason))

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::backup_schedule");
  return log;
}

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPiece = 4'194'304;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > kMaxU64 / b ? kMaxU64 : a * b;
}

std::string utc_text(util::UtcMillis t, const char* format) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, format, &tm);
  return buffer;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

constexpr std::string_view kDidNotVerify =
    "the backup was written but did not verify, so it was discarded and no older backup was "
    "pruned: ";

}  // namespace

BackupState read_backup_state_record(std::string_view bytes) {
  StoredBackupState stored = json::read_record_from_bytes<StoredBackupState>(bytes);
  BackupState state;
  state.sealed_base_file = std::move(stored.sealed_base_file);
  state.sealed_base_digest = std::move(stored.sealed_base_digest);
  for (const auto& [name, stamp] : stored.files) {
    state.files[name] = FileStamp{stamp.size, stamp.mtime};
  }
  state.last_backup_at = std::move(stored.last_backup_at);
  state.last_backup_epoch_ms = stored.last_backup_epoch_ms;
  return state;
}

BackupState read_backup_state(const fs::path& folder) {
  std::ifstream in(folder / kBackupStateFile, std::ios::binary);
  if (!in) return BackupState{};
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    return read_backup_state_record(text);
  } catch (const std::exception&) {
    return BackupState{};
  }
}

void write_backup_state(const fs::path& folder, const BackupState& state) {
  const WrittenBackupState written{state.sealed_base_file, state.sealed_base_digest,
                                   state.last_backup_at, state.last_backup_epoch_ms};
  std::string text;
  try {
    text = json::to_json_text(written, true);
  } catch (const std::exception& error) {
    throw AppError::validation(std::string("encode backup state: ") + error.what());
  }
  const fs::path target = folder / kBackupStateFile;
  detail::replace_text_file(target, text, "write backup state", "commit backup state");
}

std::optional<std::string> read_sealed_base_file(const fs::path& folder) {
  return read_backup_state(folder).sealed_base_file;
}

bool is_differential_mode(const std::optional<std::string>& mode) {
  if (!mode) return false;
  std::string_view text = *mode;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "diff" || lower == "differential";
}

fs::path new_series_file_path(const fs::path& folder, std::string_view prefix,
                              const util::Clock& now) {
  const std::string base =
      std::string(prefix) + "-" + utc_text(now ? now() : util::utc_now_millis(), "%Y%m%d-%H%M%S");
  const auto taken = [&](const std::string& name) {
    struct stat info {};
    return ::lstat((folder / name).c_str(), &info) == 0;
  };
  std::string name = base + ".kdbk";
  for (std::uint64_t i = 1; taken(name); ++i) name = base + "-" + std::to_string(i) + ".kdbk";
  return folder / name;
}

std::vector<BackupPoint> list_series_points(const fs::path& folder) {
  std::vector<BackupPoint> points;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return points;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".kdbk") != 0) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    BackupPoint point;
    point.file_name = name;
    point.kind = name.rfind(kSeriesFullPrefix, 0) == 0   ? "full"
                 : name.rfind(kSeriesDiffPrefix, 0) == 0 ? "differential"
                                                         : "unknown";
    point.size_bytes = static_cast<std::uint64_t>(info.st_size);
    point.created_at = util::format_utc_millis(std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::seconds(info.st_mtim.tv_sec) +
        std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    points.push_back(std::move(point));
  }
  std::sort(points.begin(), points.end(), [](const BackupPoint& a, const BackupPoint& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.file_name > b.file_name;
  });
  return points;
}

std::string backup_point_json(const BackupPoint& p) {
  return json::to_json_text(StoredBackupPoint{p.file_name, p.kind, p.size_bytes, p.created_at});
}

std::uint64_t prune_series(const fs::path& folder, std::uint32_t keep, std::string_view passphrase,
                           const std::optional<std::string>& protected_name) {
  struct Candidate {
    std::string name;
    std::optional<std::string> base;
    std::chrono::nanoseconds written{};
    bool differential = false;
    bool unreadable = false;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.rfind("clinic-", 0) != 0 || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".kdbk") != 0)
      continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    Candidate c;
    c.name = name;
    c.written =
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    c.differential = name.rfind(kSeriesDiffPrefix, 0) == 0;
    if (c.differential) {
      try {
        c.base = read_backup_summary(it->path(), passphrase).base_file;
      } catch (const std::exception&) {
        c.unreadable = true;
      }
    }
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.written > b.written; });
  if (candidates.size() <= keep) return 0;
  std::set<std::string> kept;
  if (protected_name) kept.insert(*protected_name);
  bool keep_all_complete = false;
  for (std::size_t i = 0; i < keep; ++i) {
    if (candidates[i].base) kept.insert(*candidates[i].base);
    if (candidates[i].differential && candidates[i].unreadable) keep_all_complete = true;
  }
  if (keep_all_complete) {
    for (const Candidate& c : candidates) {
      if (!c.differential) kept.insert(c.name);
    }
  }
  std::uint64_t deleted = 0;
  for (std::size_t i = keep; i < candidates.size(); ++i) {
    if (kept.count(candidates[i].name) != 0) continue;
    if (::unlink((folder / candidates[i].name).c_str()) == 0) ++deleted;
  }
  return deleted;
}

std::uint64_t estimate_selected_files_size(const std::map<std::string, FileStamp>& inventory,
                                           const std::set<std::string>& selection) {
  std::uint64_t total = 0;
  for (const auto& [name, stamp] : inventory) {
    if (selection.count(name) == 0) continue;
    total = sat_add(total, name.size());
    total = sat_add(total, stamp.size);
    total = sat_add(total, 128);
    total = sat_add(total, sat_mul(36, stamp.size / kPiece));
  }
  return total;
}

bool check_free_space(const fs::path& data_folder, const fs::path& destination, std::uint64_t extra,
                      const FreeSpaceProbe& free_space) {
  const std::optional<std::uint64_t> free =
      free_space ? free_space(destination) : free_space_query(destination);
  if (!free) return true;
  struct stat info {};
  const fs::path reference =
      ::stat((data_folder / "backups").c_str(), &info) == 0 ? data_folder / "backups" : data_folder;
  const SameVolume relation = is_same_volume(reference, destination);
  const std::uint64_t database = sat_add(file_size_or_zero(data_folder / "db" / "keldrin.db"),
                                         file_size_or_zero(data_folder / "db" / "keldrin.db-wal"));
  std::uint64_t needed = sat_add(extra, database);
  needed = sat_add(needed, 143);
  needed = sat_add(needed, sat_mul(36, database / kPiece));
  needed = sat_add(needed, 1'048'576);
  // The writer snapshots the database beside the data folder first: a shared volume holds it twice.
  if (relation != SameVolume::Different) needed = sat_add(needed, database);
  if (*free >= needed) return true;
  logger()->warn(
      "scheduled backup refused before it started: the destination does not have enough free space "
      "needed_bytes={} "
      "free_bytes={}",
      needed, *free);
  return false;
}

bool copy_recovery_kit_beside_backups(const fs::path& data_folder, const fs::path& destination) {
  // The kit is small; anything this large is not a kit.
  constexpr std::uint64_t kKitLimit = 131'161;
  std::vector<std::uint8_t> kit;
  {
    std::ifstream in(data_folder / "secure" / "recovery.bin", std::ios::binary);
    if (!in) return false;
    kit.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad() || kit.size() >= kKitLimit) return false;
  }
  const fs::path target = destination / kRecoveryKitCopy;
  {
    std::ifstream existing(target, std::ios::binary);
    if (existing) {
      const std::vector<std::uint8_t> current((std::istreambuf_iterator<char>(existing)),
                                              std::istreambuf_iterator<char>());
      if (current == kit) return true;
    }
  }
  try {
    platform::write_file_atomic(target, kit);
  } catch (const AppError& error) {
    logger()->warn(
        "recovery kit could not be copied beside the backups; the backup itself is unaffected "
        "error={}",
        "copy recovery kit beside backups: " + error.message());
    return false;
  }
  return true;
}

std::string backup_series_outcome_json(const BackupSeriesOutcome& o) {
  return json::to_json_text(StoredSeriesOutcome{
      o.file_name, o.kind, o.bytes_written, o.entry_count, o.duration_ms, o.created_at,
      o.pruned_count, o.pruned_deleted_documents, o.missing_source_documents, o.base_rebaselined,
      o.kit_copied, o.base_rebaseline_reason});
}

std::string scheduled_run_summary(const BackupSeriesOutcome& o) {
  const std::string kind = o.kind == "full"           ? "full"
                           : o.kind == "differential" ? "differential"
                                                      : "unknown";
  std::string reason = "no";
  if (o.base_rebaseline_reason) {
    const std::string& r = *o.base_rebaseline_reason;
    reason = r == "unreadable" || r == "unopenable" || r == "changed" ? r : "unknown";
  }
  return fmt::format(
      "scheduled {} backup ({} bytes, {} entries, missing_source={}, pruned_deleted={}, "
      "rebaselined={}, "
      "kit_copied={})",
      kind, o.bytes_written, o.entry_count, o.missing_source_documents, o.pruned_deleted_documents,
      reason, o.kit_copied ? "true" : "false");
}

AppError backup_error_message(std::string_view phase, const AppError& error) {
  // Texts that already tell the user what happened and what to do pass unchanged.
  const ErrorDetail detail = error.detail();
  if (detail == ErrorDetail::NotVerified || detail == ErrorDetail::HeaderTooLarge ||
      detail == ErrorDetail::WrongPassphrase) {
    return error;
  }
  return AppError(error.kind(),
                  fmt::format("{} failed ({})", phase, app_error_category_word(error.kind())));
}

SeriesFailureError series_failure_to_app_error(const BackupSeriesFailure& failure) {
  if (std::holds_alternative<FreeSpaceRefusal>(failure)) {
    return {backup_error_message(
                "Scheduled backup",
                AppError::io("the destination lacks the free space this backup needs")),
            0};
  }
  return {backup_error_message("Scheduled backup", std::get<AppError>(failure)), 2};
}

namespace {

struct BaseCheck {
  std::optional<std::string> reason;
  std::optional<std::string> digest;
  std::optional<BaselineStamps> inventory;
};

BaseCheck reason_only(std::string word) {
  BaseCheck check;
  check.reason = std::move(word);
  return check;
}

BaseCheck check_base(const fs::path& path, const std::string& passphrase,
                     const std::string& recorded) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return reason_only("unreadable");
  BaseInspection inspection;
  try {
    inspection = inspect_base_backup(fd, passphrase);
  } catch (const AppError&) {
    return reason_only("unreadable");
  }
  if (inspection.sha256 != recorded) return reason_only("changed");
  switch (inspection.outcome) {
    case BaseInspectionOutcome::WrongPassphrase:
      return reason_only("unopenable");
    case BaseInspectionOutcome::NotSealedComplete:
      return reason_only("unknown");
    case BaseInspectionOutcome::Damaged:
      return reason_only("changed");
    case BaseInspectionOutcome::Usable:
      if (inspection.baseline) {
        BaseCheck usable;
        usable.digest = inspection.sha256;
        usable.inventory = std::move(inspection.baseline);
        return usable;
      }
      return reason_only("unknown");
  }
  return reason_only("unknown");
}

}  // namespace

std::variant<BackupSeriesOutcome, BackupSeriesFailure> run_backup_series(
    const BackupSeriesRequest& request) {
  std::error_code ec;
  fs::create_directories(request.destination, ec);
  if (ec) {
    return BackupSeriesFailure{AppError::io(fmt::format("create backup destination {}: {}",
                                                        util::Redacted{request.destination},
                                                        platform::os_error_text(ec.value())))};
  }
  BackupState state = read_backup_state(request.destination);

  std::optional<std::string> reason;
  std::optional<BaseCheck> base;
  if (request.differential && state.sealed_base_file) {
    const std::string& name = *state.sealed_base_file;
    const bool safe = is_safe_backup_file_name(name);
    struct stat info {};
    if (!state.sealed_base_digest || !safe) {
      reason = "unknown";
    } else if (::stat((request.destination / name).c_str(), &info) == 0) {
      BaseCheck check =
          check_base(request.destination / name, request.passphrase, *state.sealed_base_digest);
      if (check.reason) {
        reason = check.reason;
      } else {
        base = std::move(check);
      }
    }
    if (reason) {
      logger()->error(
          "differential run could not use the complete backup its state file names and will write "
          "a complete "
          "backup instead; the reason word says why base_file={} reason={}",
          name, *reason);
    }
  }
  const bool differential = request.differential && base.has_value();

  BaselineStamps inventory;
  try {
    inventory = scan_backup_source_stamps(request.data_folder);
  } catch (const AppError& error) {
    return BackupSeriesFailure{error};
  }
  const fs::path target = new_series_file_path(
      request.destination, differential ? kSeriesDiffPrefix : kSeriesFullPrefix, request.now);

  std::map<std::string, FileStamp> stamps;
  for (const auto& [name, s] : inventory) stamps[name] = FileStamp{s.size, s.mtime};
  std::set<std::string> changed;
  std::uint64_t estimate = 0;
  if (differential) {
    for (const auto& [name, s] : inventory) {
      const auto found = base->inventory->find(name);
      if (found == base->inventory->end() || !(found->second == s)) changed.insert(name);
    }
    estimate = estimate_selected_files_size(stamps, changed);
  } else {
    std::set<std::string> all;
    std::uint64_t name_bytes = 0;
    for (const auto& [name, s] : inventory) {
      all.insert(name);
      name_bytes = sat_add(name_bytes, name.size());
    }
    estimate = sat_add(estimate_selected_files_size(stamps, all),
                       backup_header_size_estimate(all.size(), name_bytes));
  }
  if (!check_free_space(request.data_folder, request.destination, estimate, request.free_space)) {
    return BackupSeriesFailure{FreeSpaceRefusal{}};
  }

  PortableBackupRequest write;
  write.data_folder = request.data_folder;
  write.live_pool = request.database_pool;
  write.passphrase = request.passphrase;
  write.destination = target;
  write.file_keys = request.file_keys;
  write.database_key = request.database_key;
  if (differential) {
    write.kind = PortableBackupKind::Differential;
    write.base_file = state.sealed_base_file;
    write.base_digest = base->digest;
    write.change_set = NameSet(changed.begin(), changed.end());
    NameSet names;
    for (const auto& [name, s] : *base->inventory) names.insert(name);
    write.base_names = std::move(names);
  } else {
    write.kind = PortableBackupKind::Full;
    write.baseline_stamps = inventory;
  }
  PortableBackupSummary written;
  try {
    written = build_portable_backup(write);
  } catch (const AppError& error) {
    if (differential && error.detail() == ErrorDetail::HeaderTooLarge) {
      logger()->warn(
          "differential backup metadata exceeds the header limit; writing a complete backup");
      BackupSeriesRequest complete = request;
      complete.differential = false;
      auto result = run_backup_series(complete);
      if (auto* outcome = std::get_if<BackupSeriesOutcome>(&result)) {
        outcome->base_rebaselined = true;
        outcome->base_rebaseline_reason = "unknown";
      }
      return result;
    }
    return BackupSeriesFailure{error};
  }

  VerifiedBackup verified;
  try {
    if (request.before_verify) request.before_verify(target);
    verified = verify_backup_file(target, request.passphrase);
  } catch (const AppError& error) {
    ::unlink(target.c_str());
    return BackupSeriesFailure{AppError::io(std::string(kDidNotVerify) + error.text())
                                   .with_detail(ErrorDetail::NotVerified)};
  }

  const util::UtcMillis now = request.now ? request.now() : util::utc_now_millis();
  state.last_backup_at = util::format_utc_millis(now);
  state.last_backup_epoch_ms =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.time_since_epoch().count()));
  if (!differential) {
    state.sealed_base_file = target.filename().string();
    state.sealed_base_digest = verified.sha256;
  }
  try {
    write_backup_state(request.destination, state);
  } catch (const AppError& error) {
    return BackupSeriesFailure{error};
  }
  if (!differential) {
    try {
      write_backup_series_readme(request.destination);
    } catch (const AppError& error) {
      logger()->warn(
          "backup series read-me could not be written; the backup itself is unaffected error={}",
          error.text());
    }
  }
  BackupSeriesOutcome outcome;
  if (request.keep > 0) {
    outcome.pruned_count =
        prune_series(request.destination, request.keep, request.passphrase, state.sealed_base_file);
  }
  outcome.file_name = target.filename().string();
  outcome.kind = differential ? "differential" : "full";
  outcome.bytes_written = written.bytes_written;
  outcome.entry_count = written.entry_count;
  outcome.duration_ms = written.duration_ms;
  outcome.created_at = *state.last_backup_at;
  outcome.pruned_deleted_documents = written.pruned_deleted_documents;
  outcome.missing_source_documents = written.missing_source_documents;
  outcome.base_rebaselined = reason.has_value();
  outcome.base_rebaseline_reason = reason;
  return outcome;
}

BackupSeriesOutcome run_backup_series_now(const BackupSeriesRequest& request) {
  auto result = run_backup_series(request);
  if (auto* outcome = std::get_if<BackupSeriesOutcome>(&result)) return std::move(*outcome);
  throw series_failure_to_app_error(std::get<BackupSeriesFailure>(result)).error;
}

}  // namespace keldrin::storage
