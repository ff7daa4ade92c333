#pragma once
// File-system calls whose guarantees the rest of the system relies on: moves that never
// replace, flushes, whole-or-nothing writes, deletes that never follow a link.
// Every failure is an OsError (an IoError whose message is the system's text, never a path).
// All functions are safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <span>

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

// fsync of a file's content and metadata.
void flush_file(const std::filesystem::path& path);
// fsync of a folder, which makes the creation, rename or removal of its entries durable.
void flush_folder(const std::filesystem::path& dir);

// Writes `bytes` to a new temporary sibling of `target` (mode 0600), flushes it, renames it
// over `target` and flushes the folder: readers see the old content or the new, never a
// part. The temporary file is removed when any step fails.
void write_file_atomic(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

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
