#pragma once
// Brings every stored file of a data folder (its `patients`, `library` and `templates` and
// those of each backup folder) into the slot-bound envelope and records it in the at-rest
// marker `secure/files-at-rest.version` ("2"). Plain files and the unbound version 1 envelope
// are resealed as version 2; versions 2 and 3 are left alone. A file is only ever replaced by
// renaming a complete, flushed temporary sibling over it after a last look at its header, so
// an interrupted pass loses nothing and the next start-up simply runs again.
// Blocking file work; run it before serving, never on an event-loop thread.
// Between processes: one migrate pass at a time (`secure/.files-migrating-lock`); the marker is
// written under `secure/.files-at-rest-marker-lock`. Both are advisory whole-file locks that
// the system drops with the process, so a crash leaves no stale lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

struct AtRestReport {
  std::vector<std::string> failures;  // one line per file that failed
  std::uint64_t visited = 0;
  std::uint64_t encrypted = 0;           // plain files sealed
  std::uint64_t upgraded = 0;            // version 1 files resealed as version 2
  std::uint64_t already_bound = 0;       // version 2 or 3 found
  std::uint64_t removed_temp_files = 0;  // abandoned temporary siblings deleted
  bool complete = false;                 // every file under the roots is enveloped
};

struct AtRestMigrationOptions {
  std::chrono::nanoseconds progress_interval = std::chrono::seconds(30);
  // At or above this size a file is read whole only when it already starts with an envelope.
  std::uint64_t streaming_threshold = kPlaintextPassthroughLimit;
  unsigned workers = 4;  // 0 or 1: one sequential walk
  // In the parallel pass, files needing a whole read from this size wait for a sequential tail,
  // so at most one large file is in memory at a time.
  std::uint64_t parallel_file_limit = 33'554'432;
  bool stream_large_plaintext = false;
  std::array<bool, 3> stream_roots{};  // live `patients`, `library`, `templates`
  // Tries at the migration lock before leaving the work to the process that holds it.
  int lock_attempts = 30;
  std::chrono::milliseconds lock_pause{200};
};

// Receives the running number of converted files (encrypted + upgraded).
using AtRestProgress = std::function<void(std::uint64_t)>;

// The start-up check: nothing when the marker already holds 2 (an empty report); otherwise one
// pass with the start-up options, then the marker when the pass was complete without failure
// and `secure/files-at-rest.gen` did not change meanwhile. Throws the marker's read error and
// the pass's errors (IoError).
AtRestReport run_files_at_rest_check(const std::filesystem::path& data_folder,
                                     const FileKeySet& keys, const AtRestProgress& progress = {});

// One pass. Returns an empty report when there is nothing to walk or another process holds
// the migration lock. Throws IoError when a root, folder or entry cannot be listed; per-file
// failures go to the report and the pass goes on.
AtRestReport migrate_files_at_rest(const std::filesystem::path& data_folder, const FileKeySet& keys,
                                   const AtRestProgress& progress,
                                   const AtRestMigrationOptions& options);

// The folders a pass walks, in order. Backup folders whose names start with "__kdbk" (work
// folders of restores and verifications) and links are passed over. Throws IoError.
std::vector<std::filesystem::path> collect_encrypted_roots(
    const std::filesystem::path& data_folder);

// `secure/files-at-rest.gen` as an unsigned number; 0 for anything missing or unreadable.
std::uint64_t read_at_rest_generation(const std::filesystem::path& data_folder);
// Writes "2" to the marker by a rename of a temporary file; reports nothing.
void write_at_rest_marker(const std::filesystem::path& data_folder);
// True when `fresh` names a root that is not among `walked`.
bool has_new_root(const std::vector<std::filesystem::path>& fresh,
                  const std::vector<std::filesystem::path>& walked);

enum class StoredFileAction { Leave, Convert, Record };
struct StoredFileOutcome {
  int converted = 0;  // 1 when counted in encrypted or upgraded
  int failed = 0;     // 1 when a failure line was added
};

// One file of a pass: counts it, records `detection_error` (Record), or reseals it (Convert).
// Never throws for the file's own faults: they become one failure line. Safe on several
// threads at once for different files with different reports.
StoredFileOutcome migrate_stored_file(const std::filesystem::path& path, StoredFileAction action,
                                      std::string_view detection_error, const FileKeySet& keys,
                                      AtRestReport& report, std::uint64_t threshold, bool stream);

}  // namespace keldrin::storage
