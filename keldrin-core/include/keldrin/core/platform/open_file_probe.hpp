#pragma once
// Whether some other open file description of a file exists: the Linux counterpart of the
// sharing violation that Windows reports when a file another program holds open is opened
// exclusively, renamed or deleted. Linux lets those succeed, so callers that must leave a
// file alone while another program (a word processor, a phone receiver still writing) has
// it open ask first.
//
// The probe takes a write lease (fcntl F_SETLEASE), which the kernel grants only while no
// other descriptor of the file is open anywhere, and releases it at once. Where a lease is
// not available (a file the caller does not own without CAP_LEASE, a file system without
// leases) it scans /proc/<pid>/fd instead; that scan sees only the processes the caller may
// inspect. Descriptors the caller itself holds elsewhere count as other holders too.

#include <filesystem>

#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform {

// The file is held open by another descriptor. Thrown as an OsError with EBUSY, the code
// the file-operation fault seam uses for the same situation.
class SharingViolationError : public OsError {
 public:
  SharingViolationError();
};

// Throws OsError when the file cannot be opened for the probe (missing, no permission, a
// symbolic link, not a regular file).
bool is_held_open_elsewhere(const std::filesystem::path& path);

// Opens the path for reading with nobody else holding it: false when it is held, or cannot
// be opened at all. Never throws.
bool can_open_exclusively(const std::filesystem::path& path) noexcept;

// Throws SharingViolationError when the file is held open elsewhere, OsError when it cannot
// be probed.
void ensure_not_held_open(const std::filesystem::path& path);

// True for an OsError whose code means that another process holds the file or a lock on it:
// EBUSY (held open; also what the fault seam injects), ETXTBSY (a running program's file)
// and EWOULDBLOCK (a conflicting lock or lease). False for every other code and for errors
// that carry no operating-system code.
bool is_sharing_or_lock_violation(const AppError& error) noexcept;

}  // namespace keldrin::platform
