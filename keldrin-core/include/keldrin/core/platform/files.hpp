#pragma once
// File-system calls whose guarantees the rest of the system relies on: moves that never
// replace, flushes, whole-or-nothing writes, deletes that never follow a link.
// Every failure is an OsError (an IoError whose message is the system's text, never a path).
// All functions are safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform {

// Moves `from` to `to` only if nothing exists at `to` (renameat2 RENAME_NOREPLACE, or
// link + unlink on file systems without it), then flushes the target's folder (and the
// source's, when it differs) so the move survives a crash. Never copies across file
// systems: that fails with OsError(EXDEV). A taken target throws AlreadyExistsError. The
// source stays where it was on every failure. Of two racing moves to one target exactly one
// wins. Subject to FsOp::Rename faults.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// rename(2): replaces an existing target atomically. Does not flush. Subject to
// FsOp::Rename faults.
void rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// unlink(2). True when a file was removed, false when there was none. Subject to
// FsOp::Remove faults.
bool remove_file(const std::filesystem::path& path);

// remove_file for clean-up paths that already carry a failure of their own: whatever stays
// behind is found by the sweeps, so nothing is thrown. Subject to FsOp::Remove faults.
void remove_quietly(const std::filesystem::path& path) noexcept;

// fsync of a file's content and metadata. Subject to FsOp::FlushFile faults.
void flush_file(const std::filesystem::path& path);
// fsync of an open file. Subject to FsOp::FlushFile faults.
void flush_fd(int fd);
// fsync of a folder, which makes the creation, rename or removal of its entries durable.
// Subject to FsOp::FlushFolder faults.
void flush_folder(const std::filesystem::path& dir);

// Writes all of `bytes` to the open file, repeating short and interrupted writes.
void write_all(int fd, std::span<const std::uint8_t> bytes);
// write_all for callers that finish the file before reporting: the errno of the failure, 0
// when every byte was written.
int write_all_or_errno(int fd, std::string_view bytes);
// Reads from the open file until `buffer` is full or the file ends, repeating interrupted
// reads; answers the number of bytes read.
std::size_t read_up_to(int fd, std::span<std::uint8_t> buffer);

// Whether opening a file follows a symbolic link in its last component.
enum class LinkPolicy { Follow, Refuse };

// The whole content of a regular file of at most `max_bytes` bytes. A longer file throws
// FileTooLargeError without reading further, so a reader's memory stays bounded whatever
// lies on the disk; anything that is not a regular file throws OsError(EINVAL). A link is
// refused with OsError(ELOOP) under LinkPolicy::Refuse.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t max_bytes,
                                    LinkPolicy links = LinkPolicy::Follow);
// The same, but nullopt when the file does not exist (ENOENT); every other failure throws.
std::optional<std::vector<std::uint8_t>> read_file_if_exists(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             LinkPolicy links = LinkPolicy::Follow);

// A file that must appear whole or not at all: `bytes` are written to a temporary sibling
// of `target` under a name of its own (a counter and random bits, created with O_EXCL, mode
// 0600) and flushed before the constructor returns; a publish then moves it to `target`. Until
// a publish succeeds the destructor removes the temporary file, and only this object's own.
// The constructor throws OsError and leaves nothing behind. Not shared between threads.
class StagedFile {
 public:
  StagedFile(std::filesystem::path target, std::span<const std::uint8_t> bytes);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // rename_replace over `target`, then a flush of its folder (a failed flush throws after
  // the move has happened).
  void publish_replace();
  // rename_no_replace to `target` (which flushes the folder): a taken target throws
  // AlreadyExistsError and is left untouched.
  void publish_no_replace();

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  bool published_ = false;
};

// A StagedFile published with publish_replace: readers see the old content or the new,
// never a part, and the temporary file is removed when any step fails.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

// A StagedFile published with publish_no_replace: a file that never replaces another (a
// taken target throws AlreadyExistsError and stays untouched).
void write_new_file_atomic(const std::filesystem::path& target,
                           std::span<const std::uint8_t> bytes);

// Bytes available to an unprivileged user on the file system holding `path` (statvfs).
std::uint64_t free_space(const std::filesystem::path& path);

// Call it qualified (platform::is_symlink): unqualified, argument-dependent lookup also
// finds std::filesystem::is_symlink and the call is ambiguous.
// lstat: true when `path` itself is a symbolic link; false when it is anything else or
// does not exist. Never follows the link.
bool is_symlink(const std::filesystem::path& path);

// Deletes `path` and, when it is a real folder, everything below it. A link (at the top or
// anywhere below) is removed as a link; what it points to is never touched, even if a link
// is swapped in while the deletion runs. A missing path is not an error. Subject to
// FsOp::Remove faults (the whole call fails once per fault).
void remove_tree_no_follow(const std::filesystem::path& path);

}  // namespace keldrin::platform
