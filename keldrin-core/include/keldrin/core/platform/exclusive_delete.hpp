#pragma once
// Deleting a file only when no other process has it open: a word processor's working copy
// must never vanish under it. Linux grants a write lease only while no other descriptor of
// the file is open anywhere, and holds off every new open while the lease stands, so the
// check and the unlink happen with the file closed to everyone else.

#include <filesystem>

namespace keldrin::platform {

enum class ExclusiveDelete {
  deleted,  // no other process had it open; it is gone
  held,     // another descriptor is open (or the lease was broken); the file stays
  missing,  // there was no such file
};

// Links are not followed (a link is refused with OsError ELOOP). Other failures throw the
// OsError of the call; a file system that grants no leases throws OsError EINVAL, and the
// file stays.
ExclusiveDelete delete_if_not_open(const std::filesystem::path& path);

}  // namespace keldrin::platform
