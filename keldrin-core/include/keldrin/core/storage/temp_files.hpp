#pragma once
// Temporary siblings of stored files: a stored file is never written in place. Its new
// content goes to a temporary file beside it, is flushed, and is renamed over it, so a
// reader sees the old file or the new one, never a part. A crash can leave a temporary file
// behind; its name marks it, and a later sweep of the folder removes it.
// Blocking file work; safe on any thread (nothing here takes a lock).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace keldrin::storage {

// Every temporary sibling's name holds this marker; the sweep removes only such files.
inline constexpr std::string_view kTempMarker = ".enc-tmp-";
// A temporary file untouched this long belongs to no write still running (writes take
// seconds, not minutes); younger ones may be another writer's work in progress.
inline constexpr std::chrono::seconds kStaleTempAge{600};
// Attempts of the commit rename and the pause between them: rides out a destination held
// open for up to about 200 ms (antivirus, backup and synchronisation tools).
inline constexpr int kCommitAttempts = 11;
inline constexpr std::chrono::milliseconds kCommitPause{20};

// A fresh temporary sibling of `destination`: its file name (or "file" when it has none or
// the name is not valid UTF-8), kTempMarker, then 16 lower-case hexadecimal digits from 8
// random bytes. New digits on every call.
std::filesystem::path temp_sibling_path(const std::filesystem::path& destination);

// Creates a new temporary sibling of `destination` (mode 0600; a name already taken is
// replaced by a fresh one, up to 4 names), writes all of `bytes`, flushes them to disk and
// answers its path. Throws IoError "write file <redacted>: <system error text>" after
// removing the temporary file.
std::filesystem::path write_temp_sibling(const std::filesystem::path& destination,
                                         std::span<const std::uint8_t> bytes);

// Renames `temp` over `destination` (replacing it), pausing kCommitPause between up to
// kCommitAttempts attempts, then flushes the folder. When every attempt fails, removes
// `temp` and throws IoError "commit file <redacted>: <last system error text>"; the
// destination keeps its previous content.
void commit_with_retry(const std::filesystem::path& temp, const std::filesystem::path& destination);
inline void commit_temp_file(const std::filesystem::path& temp,
                             const std::filesystem::path& destination) {
  commit_with_retry(temp, destination);
}

// Renames `from` over `to` (replacing it), up to kCommitAttempts attempts kCommitPause apart.
// Throws the last attempt's OsError. Blocking: asynchronous callers run it on a blocking
// worker, never on an event-loop thread.
void rename_with_retry(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the files of `folder` whose name contains kTempMarker and whose last write lies
// kStaleTempAge or more in the past. Every failure (listing, reading a time, removing) is
// ignored: the sweep is housekeeping and never fails the write that runs it.
void sweep_stale_temp_files(const std::filesystem::path& folder);

}  // namespace keldrin::storage
