#pragma once
// Removal of the stored files of a record whose row is already deleted. Windows refuses to
// delete a file another program holds open (a viewer, an antivirus scan); such a hold is
// usually short, so each file gets a few attempts before the removal is given up and
// reported. Blocking: the waits sleep the calling thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace keldrin::service {

// Attempts per file and the pause between two of them: long enough to outlast a viewer's
// short hold, short enough that a deletion answers within a second.
inline constexpr int kStoredFileRemovalAttempts = 5;
inline constexpr std::chrono::milliseconds kStoredFileRemovalPause{200};

struct StoredFileToRemove {
  std::filesystem::path path;
  std::string label;  // "file", "thumbnail", … for the log
};

struct StoredFileRemoval {
  std::uint64_t failures = 0;
  // The error kind (snake case) of the first file that stayed.
  std::optional<std::string> first_failure_class;
};

// Removes each file in order; a file that is already absent counts as removed (and is logged
// at warning level by `operation`); a file that still fails after every attempt is counted.
StoredFileRemoval remove_stored_files(std::string_view operation,
                                      const std::vector<StoredFileToRemove>& files);

}  // namespace keldrin::service
