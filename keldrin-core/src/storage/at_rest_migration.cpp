#include "keldrin/core/storage/at_rest_migration.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/at_rest_evidence.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 3> kRootNames = {"patients", "library", "templates"};
constexpr std::string_view kWorkFolderPrefix = "__kdbk";
constexpr std::string_view kMarkerName = "files-at-rest.version";
constexpr std::string_view kGenerationName = "files-at-rest.gen";
constexpr std::string_view kMigrationLockName = ".files-migrating-lock";
constexpr std::string_view kMarkerLockName = ".files-at-rest-marker-lock";
constexpr std::uint64_t kProgressCallbackEvery = 50;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::file_crypto");
  return log;
}

fs::path secure_folder(const fs::path& data_folder) { return data_folder / "secure"; }

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Whole-file advisory lock, released by closing the descriptor (and by the system when the
// process dies). Per open file description, so two openers in one process also exclude
// each other.
platform::UniqueFd open_lock_file(const fs::path& data_folder, std::string_view name) {
  std::error_code ec;
  fs::create_directories(secure_folder(data_folder), ec);
  if (ec) return {};
  const fs::path path = secure_folder(data_folder) / name;
  return platform::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
}

// 0 when the file has fewer than six bytes or no envelope; throws OsError.
std::uint16_t read_envelope_version(const fs::path& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw platform::OsError(errno);
  std::array<std::uint8_t, kEnvelopePrefixSize> head{};
  std::size_t filled = 0;
  while (filled < head.size()) {
    const std::size_t n =
        platform::read_up_to(fd.get(), std::span<std::uint8_t>(head).subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  return detect_envelope_version_in(std::span<const std::uint8_t>(head.data(), filled));
}

bool needs_work(std::uint16_t version) { return version == 0 || version == kLegacyEnvelopeVersion; }

struct ProgressLine {
  Clock::time_point started;
  Clock::time_point last;
  std::chrono::nanoseconds interval;
};

long long seconds_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
}

void report_at_rest_progress(ProgressLine& line, std::uint64_t visited, std::uint64_t converted,
                             std::uint64_t failures, std::string_view phase) {
  const auto now = Clock::now();
  if (now - line.last < line.interval) return;
  line.last = now;
  logger()->info("file at-rest check: {} file(s) checked, {} encrypted, {} error(s), {} s ({})",
                 visited, converted, failures, seconds_since(line.started), phase);
}

bool progress_call_due(std::uint64_t converted) {
  return converted == 1 || (converted != 0 && converted % kProgressCallbackEvery == 0);
}

struct Entry {
  enum class Kind { Folder, File, Skip };
  Kind kind = Kind::Skip;
  fs::path path;
  std::uint64_t size = 0;
};

// A temporary sibling younger than the store's stale age may belong to a writer that is still
// running (an import, a backup restore): deleting it would make that writer's commit fail.
bool is_abandoned_temp(const fs::directory_entry& entry) {
  std::error_code ec;
  const fs::file_time_type written = entry.last_write_time(ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  if (written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written) >= kStaleTempAge;
}

Entry classify_dir_entry(const fs::directory_entry& entry, AtRestReport& report) {
  std::error_code ec;
  const fs::file_status status = entry.symlink_status(ec);
  if (ec) throw AppError::io(fmt::format("dir entry: {}", error_text(ec)));
  if (fs::is_symlink(status)) return {};  // links are never followed
  if (fs::is_directory(status)) return {Entry::Kind::Folder, entry.path(), 0};
  const std::string name = entry.path().filename().native();
  if (util::is_valid_utf8(name) && name.find(kTempMarker) != std::string::npos) {
    if (is_abandoned_temp(entry)) {
      std::error_code remove_ec;
      if (fs::remove(entry.path(), remove_ec) && !remove_ec) ++report.removed_temp_files;
    }
    return {};
  }
  // Sockets, pipes and devices are no stored files; opening a pipe would block the pass.
  if (!fs::is_regular_file(status)) return {};
  const std::uint64_t size = entry.file_size(ec);
  if (ec) throw AppError::io(fmt::format("dir entry: {}", error_text(ec)));
  return {Entry::Kind::File, entry.path(), size};
}

// The folder's entries in listing order; nullopt when it does not exist.
std::optional<std::vector<fs::directory_entry>> read_dir_if_present(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec)
    throw AppError::io(fmt::format("read directory {}: {}", util::Redacted{}, error_text(ec)));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw AppError::io(fmt::format("dir entry: {}", error_text(ec)));
    entries.push_back(*it);
  }
  if (ec) throw AppError::io(fmt::format("dir entry: {}", error_text(ec)));
  return entries;
}

struct MigrationRoot {
  fs::path path;
  std::uint64_t threshold = 0;
  bool stream = false;
};

enum class Mode { Check, Migrate };

struct Walk {
  const FileKeySet& keys;
  Mode mode;
  AtRestReport& report;
  const AtRestProgress& progress;
  ProgressLine& line;
  std::string_view phase;
  std::uint64_t threshold;
  bool stream;
};

// The action for a file and, for Record, the failed read's text.
std::pair<StoredFileAction, std::string> action_for(const fs::path& path) {
  try {
    return {needs_work(read_envelope_version(path)) ? StoredFileAction::Convert
                                                    : StoredFileAction::Leave,
            {}};
  } catch (const platform::OsError& error) {
    return {StoredFileAction::Record, error.message()};
  }
}

bool walk_migration_root(const fs::path& folder, const Walk& walk) {
  const auto entries = read_dir_if_present(folder);
  if (!entries) return false;
  bool found = false;
  AtRestReport& report = walk.report;
  for (const fs::directory_entry& dir_entry : *entries) {
    const Entry entry = classify_dir_entry(dir_entry, report);
    if (entry.kind == Entry::Kind::Skip) continue;
    if (entry.kind == Entry::Kind::Folder) {
      const bool sub = walk_migration_root(entry.path, walk);
      if (sub && walk.mode == Mode::Check) return true;
      found = found || sub;
      continue;
    }
    auto [action, detection_error] = action_for(entry.path);
    if (walk.mode == Mode::Check) {
      ++report.visited;
      report_at_rest_progress(walk.line, report.visited, report.encrypted + report.upgraded,
                              report.failures.size(), walk.phase);
      if (action != StoredFileAction::Leave) return true;
      ++report.already_bound;
      continue;
    }
    if (action != StoredFileAction::Leave) found = true;
    const StoredFileOutcome outcome = migrate_stored_file(
        entry.path, action, detection_error, walk.keys, report, walk.threshold, walk.stream);
    const std::uint64_t converted = report.encrypted + report.upgraded;
    report_at_rest_progress(walk.line, report.visited, converted, report.failures.size(),
                            walk.phase);
    if (outcome.converted != 0 && walk.progress && progress_call_due(converted))
      walk.progress(converted);
  }
  return found;
}

void add_report(AtRestReport& into, AtRestReport&& from) {
  for (std::string& line : from.failures) into.failures.push_back(std::move(line));
  into.visited += from.visited;
  into.encrypted += from.encrypted;
  into.upgraded += from.upgraded;
  into.already_bound += from.already_bound;
  into.removed_temp_files += from.removed_temp_files;
}

// Workers share a folder queue; whole-file conversions of large files wait for a sequential
// tail so that memory holds at most one of them at a time.
void parallel_migrate(const std::vector<MigrationRoot>& roots, const FileKeySet& keys,
                      const AtRestMigrationOptions& options, const AtRestProgress& progress,
                      ProgressLine& line, AtRestReport& pass) {
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<MigrationRoot> queue(roots.begin(), roots.end());
  std::size_t reading = 0;
  std::mutex deferred_mutex;
  std::vector<MigrationRoot> deferred;
  std::mutex fatal_mutex;
  std::optional<AppError> fatal;
  std::mutex progress_mutex;
  std::uint64_t shared_visited = 0;
  std::uint64_t shared_converted = 0;
  std::uint64_t shared_failures = 0;
  std::atomic<bool> stop{false};
  std::vector<AtRestReport> reports(options.workers);

  auto worker = [&](AtRestReport& report) {
    for (;;) {
      MigrationRoot folder;
      {
        std::unique_lock lock(queue_mutex);
        for (;;) {
          if (stop.load()) return;
          if (!queue.empty()) break;
          if (reading == 0) return;
          queue_cv.wait(lock);
        }
        folder = std::move(queue.front());
        queue.pop_front();
        ++reading;
      }
      try {
        const auto entries = read_dir_if_present(folder.path);
        for (const fs::directory_entry& dir_entry :
             entries.value_or(std::vector<fs::directory_entry>{})) {
          if (stop.load()) break;
          const Entry entry = classify_dir_entry(dir_entry, report);
          if (entry.kind == Entry::Kind::Skip) continue;
          if (entry.kind == Entry::Kind::Folder) {
            std::lock_guard lock(queue_mutex);
            queue.push_back({entry.path, folder.threshold, folder.stream});
            queue_cv.notify_one();
            continue;
          }
          std::uint16_t version = 0;
          std::string detection_error;
          StoredFileAction action = StoredFileAction::Convert;
          try {
            version = read_envelope_version(entry.path);
            if (!needs_work(version)) action = StoredFileAction::Leave;
          } catch (const platform::OsError& error) {
            action = StoredFileAction::Record;
            detection_error = error.message();
          }
          if (action == StoredFileAction::Convert && entry.size >= options.parallel_file_limit &&
              !(version == 0 && entry.size >= folder.threshold)) {
            std::lock_guard lock(deferred_mutex);
            deferred.push_back({entry.path, folder.threshold, folder.stream});
            continue;
          }
          const StoredFileOutcome outcome = migrate_stored_file(
              entry.path, action, detection_error, keys, report, folder.threshold, folder.stream);
          std::lock_guard lock(progress_mutex);
          ++shared_visited;
          shared_converted += static_cast<std::uint64_t>(outcome.converted);
          shared_failures += static_cast<std::uint64_t>(outcome.failed);
          report_at_rest_progress(line, shared_visited, shared_converted, shared_failures,
                                  "encrypting");
          if (outcome.converted != 0 && progress && progress_call_due(shared_converted))
            progress(shared_converted);
        }
      } catch (const AppError& error) {
        {
          std::lock_guard lock(fatal_mutex);
          if (!fatal) fatal = error;
        }
        stop.store(true);
      }
      std::lock_guard lock(queue_mutex);
      --reading;
      queue_cv.notify_all();
    }
  };

  {
    std::vector<std::jthread> threads;
    threads.reserve(options.workers);
    for (unsigned i = 0; i < options.workers; ++i)
      threads.emplace_back([&, i] { worker(reports[i]); });
  }
  for (AtRestReport& report : reports) add_report(pass, std::move(report));
  if (fatal) throw *fatal;

  for (const MigrationRoot& file : deferred) {
    auto [action, detection_error] = action_for(file.path);
    const StoredFileOutcome outcome = migrate_stored_file(file.path, action, detection_error, keys,
                                                          pass, file.threshold, file.stream);
    const std::uint64_t converted = pass.encrypted + pass.upgraded;
    report_at_rest_progress(line, pass.visited, converted, pass.failures.size(), "encrypting");
    if (outcome.converted != 0 && progress && progress_call_due(converted)) progress(converted);
  }
}

enum class Converted { No, Encrypted, Upgraded };

// Deletes the temporary file and answers No when the source received a current envelope
// since it was read (another writer got there first); otherwise renames it over the source.
Converted commit_after_recheck(const fs::path& temp, const fs::path& path, Converted as) {
  std::uint16_t version = 0;
  try {
    version = read_envelope_version(path);
  } catch (const platform::OsError& error) {
    ::unlink(temp.c_str());
    throw AppError::io(fmt::format("pre-commit re-check: {}", error.message()));
  }
  if (!needs_work(version)) {
    ::unlink(temp.c_str());
    return Converted::No;
  }
  commit_temp_file(temp, path);
  return as;
}

AppError read_file_error(const fs::path& path, std::string_view error) {
  return AppError::io(fmt::format("read file {}: {}", util::Redacted{path}, error));
}

Converted convert_whole(const fs::path& path, const FileKeySet& keys) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = platform::read_file(path, std::numeric_limits<std::size_t>::max(),
                                platform::LinkPolicy::Refuse);
  } catch (const AppError& error) {
    throw read_file_error(path, error.message());
  }
  const std::uint16_t version = detect_envelope_version_in(bytes);
  if (!needs_work(version)) return Converted::No;
  const Converted as =
      version == kLegacyEnvelopeVersion ? Converted::Upgraded : Converted::Encrypted;
  const std::string slot = clinic_relative_path(path);
  const std::vector<std::uint8_t> plaintext = decode_stored_bytes(std::move(bytes), &keys, path);
  const std::vector<std::uint8_t> sealed = seal_one_shot_envelope(keys, plaintext, slot);
  const fs::path temp = write_temp_sibling(path, sealed);
  return commit_after_recheck(temp, path, as);
}

Converted convert(const fs::path& path, const FileKeySet& keys, std::uint64_t threshold,
                  bool stream) {
  std::uint64_t size = 0;
  std::uint16_t version = 0;
  try {
    FileSource source(path);
    size = source.length();
    if (size < threshold) return convert_whole(path, keys);
    std::array<std::uint8_t, kEnvelopePrefixSize> head{};
    version = detect_envelope_version_in(
        std::span<const std::uint8_t>(head.data(), read_full(source, head)));
  } catch (const platform::OsError& error) {
    throw read_file_error(path, error.message());
  }
  if (version != 0) return convert_whole(path, keys);
  if (keys.envelope_required) {
    throw AppError::crypto(
        "stored file lacks the encryption envelope on an install whose at-rest migration is "
        "complete — likely "
        "on-disk corruption (failing drive?). Refusing to serve the raw bytes as a document; "
        "restore this file "
        "from a backup.");
  }
  if (!stream) {
    throw AppError::crypto(
        "a stored file above the streaming threshold lacks the encryption envelope — refusing the "
        "legacy "
        "plaintext passthrough. Restore this file from a backup.");
  }
  std::optional<FileSource> source;
  try {
    source.emplace(path);
  } catch (const platform::OsError& error) {
    throw read_file_error(path, error.message());
  }
  const fs::path temp = encrypt_to_temp_sibling(path, *source, size, keys, kImportChunkSize);
  source.reset();
  return commit_after_recheck(temp, path, Converted::Encrypted);
}

}  // namespace

StoredFileOutcome migrate_stored_file(const fs::path& path, StoredFileAction action,
                                      std::string_view detection_error, const FileKeySet& keys,
                                      AtRestReport& report, std::uint64_t threshold, bool stream) {
  ++report.visited;
  switch (action) {
    case StoredFileAction::Leave:
      ++report.already_bound;
      return {};
    case StoredFileAction::Record:
      report.failures.push_back(
          fmt::format("classify file {}: {}", path.string(), detection_error));
      return {0, 1};
    case StoredFileAction::Convert:
      break;
  }
  try {
    switch (convert(path, keys, threshold, stream)) {
      case Converted::No:
        return {};
      case Converted::Encrypted:
        ++report.encrypted;
        return {1, 0};
      case Converted::Upgraded:
        ++report.upgraded;
        return {1, 0};
    }
  } catch (const AppError& error) {
    report.failures.push_back(fmt::format("migrate file {}: {}", path.string(), error.text()));
  }
  return {0, 1};
}

std::vector<fs::path> collect_encrypted_roots(const fs::path& data_folder) {
  std::vector<fs::path> roots;
  auto add_existing = [&](const fs::path& base, std::string_view which) {
    for (std::string_view name : kRootNames) {
      std::error_code ec;
      const fs::path candidate = base / name;
      const bool exists = fs::exists(fs::symlink_status(candidate, ec));
      if (ec && ec != std::errc::no_such_file_or_directory) {
        throw AppError::io(
            fmt::format("{} could not be checked ({}), so the at-rest encryption pass cannot prove "
                        "it covered everything. "
                        "Check antivirus and folder permissions, then try again.",
                        which, error_text(ec)));
      }
      if (exists) roots.push_back(candidate);
    }
  };
  add_existing(data_folder, "an encrypted file root");

  std::error_code ec;
  fs::directory_iterator it(data_folder / "backups", ec);
  if (ec == std::errc::no_such_file_or_directory) return roots;
  if (ec) {
    throw AppError::io(
        fmt::format("the backups folder could not be listed ({}), so the at-rest encryption pass "
                    "cannot prove it covered "
                    "everything. Nothing was marked complete; check antivirus and folder "
                    "permissions, then start again.",
                    error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    if (entry_ec)
      throw AppError::io(
          fmt::format("a backup folder could not be inspected ({})", error_text(entry_ec)));
    // The prefix is ASCII, so the raw bytes decide as a lossy UTF-8 reading would.
    const std::string name = it->path().filename().native();
    if (name.size() > kWorkFolderPrefix.size() && name.starts_with(kWorkFolderPrefix)) continue;
    if (fs::is_directory(status)) add_existing(it->path(), "a backup's encrypted file root");
  }
  if (ec)
    throw AppError::io(fmt::format("a backup folder could not be inspected ({})", error_text(ec)));
  return roots;
}

std::uint64_t read_at_rest_generation(const fs::path& data_folder) {
  std::optional<std::vector<std::uint8_t>> bytes;
  try {
    bytes = platform::read_file_if_exists(secure_folder(data_folder) / kGenerationName, 64);
  } catch (const AppError&) {
    return 0;
  }
  if (!bytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

void write_at_rest_marker(const fs::path& data_folder) {
  const fs::path folder = secure_folder(data_folder);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return;
  const fs::path temp = folder / (std::string(kMarkerName) + ".tmp");
  try {
    platform::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) throw platform::OsError(errno);
    const std::array<std::uint8_t, 1> two{'2'};
    platform::write_all(fd.get(), two);
    platform::flush_fd(fd.get());
    fd.reset();
    platform::rename_replace(temp, folder / kMarkerName);
    platform::flush_folder(folder);
  } catch (const AppError&) {
    ::unlink(temp.c_str());
  }
}

bool has_new_root(const std::vector<fs::path>& fresh, const std::vector<fs::path>& walked) {
  return std::any_of(fresh.begin(), fresh.end(), [&](const fs::path& root) {
    return std::find(walked.begin(), walked.end(), root) == walked.end();
  });
}

AtRestReport migrate_files_at_rest(const fs::path& data_folder, const FileKeySet& keys,
                                   const AtRestProgress& progress,
                                   const AtRestMigrationOptions& options) {
  const std::vector<fs::path> root_paths = collect_encrypted_roots(data_folder);
  if (root_paths.empty()) return {};
  std::vector<MigrationRoot> roots;
  for (const fs::path& path : root_paths) {
    bool stream = false;
    for (std::size_t i = 0; i < kRootNames.size(); ++i) {
      if (options.stream_large_plaintext && options.stream_roots[i] &&
          path == data_folder / kRootNames[i]) {
        stream = true;
      }
    }
    roots.push_back({path, options.streaming_threshold, stream});
  }
  logger()->info(
      "file at-rest check started: {} folder(s) to walk; the number of files is not counted in "
      "advance",
      roots.size());
  ProgressLine line{Clock::now(), Clock::now(), options.progress_interval};

  AtRestReport check;
  bool found = false;
  for (const MigrationRoot& root : roots) {
    const Walk walk{keys, Mode::Check, check,          progress,
                    line, "checking",  root.threshold, root.stream};
    if (walk_migration_root(root.path, walk)) {
      found = true;
      break;
    }
  }
  if (!found) {
    logger()->info("file at-rest check finished: {} file(s), all already encrypted, {} s",
                   check.visited, seconds_since(line.started));
    check.complete = true;
    return check;
  }

  platform::UniqueFd lock = open_lock_file(data_folder, kMigrationLockName);
  bool locked = false;
  for (int attempt = 0; lock && attempt < options.lock_attempts; ++attempt) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      locked = true;
      break;
    }
    std::this_thread::sleep_for(options.lock_pause);
  }
  if (!locked) {
    logger()->warn(
        "file at-rest migration: another process holds the migration lock; skipping (it will "
        "complete the work). "
        "Reads stay correct meanwhile.");
    return {};
  }
  logger()->info(
      "file at-rest check: files to encrypt found after {} file(s); encrypting now (every file is "
      "visited again)",
      check.visited);

  AtRestReport pass;
  // The check pass may already have deleted abandoned temporary files; they count too.
  pass.removed_temp_files = check.removed_temp_files;
  if (options.workers > 1) {
    parallel_migrate(roots, keys, options, progress, line, pass);
  } else {
    for (const MigrationRoot& root : roots) {
      const Walk walk{keys, Mode::Migrate, pass,           progress,
                      line, "encrypting",  root.threshold, root.stream};
      walk_migration_root(root.path, walk);
    }
  }
  const std::uint64_t converted = pass.encrypted + pass.upgraded;
  if (progress && converted != 0) progress(converted);
  logger()->info(
      "file at-rest migration: encrypted {} file(s), upgraded {} legacy file(s) to slot-bound, {} "
      "already bound, {} "
      "error(s); {} file(s) checked in {} s",
      pass.encrypted, pass.upgraded, pass.already_bound, pass.failures.size(), pass.visited,
      seconds_since(line.started));

  bool complete = false;
  try {
    complete = !has_new_root(collect_encrypted_roots(data_folder), root_paths);
  } catch (const AppError&) {
    complete = false;
  }
  if (!complete) {
    logger()->warn(
        "file at-rest migration: a new target subtree appeared during the rewrite (likely a backup "
        "created "
        "mid-migration); withholding the completion marker so the next boot re-scans it");
  }
  pass.complete = complete;
  return pass;  // closing the lock file releases the lock
}

AtRestReport run_files_at_rest_check(const fs::path& data_folder, const FileKeySet& keys,
                                     const AtRestProgress& progress) {
  const std::optional<std::uint32_t> marker = read_at_rest_marker(data_folder);
  if (marker == kAtRestMigrationComplete) {
    logger()->info(
        "file at-rest check skipped: a previous run recorded every stored file as encrypted");
    return {};
  }
  const std::uint64_t generation = read_at_rest_generation(data_folder);
  AtRestReport report =
      migrate_files_at_rest(data_folder, keys, progress, AtRestMigrationOptions{});
  if (report.complete && report.failures.empty()) {
    // A failure here only means no marker: the next start-up runs the check again.
    platform::UniqueFd lock = open_lock_file(data_folder, kMarkerLockName);
    if (lock) {
      int rc = 0;
      do {
        rc = ::flock(lock.get(), LOCK_EX);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0 && read_at_rest_generation(data_folder) == generation)
        write_at_rest_marker(data_folder);
    }
  }
  return report;
}

}  // namespace keldrin::storage
