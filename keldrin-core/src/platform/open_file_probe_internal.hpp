#pragma once
// The two ways of the open-file probe, exposed for tests that must cover both whatever the
// machine supports.

#include <sys/types.h>

namespace keldrin::platform::detail {

enum class LeaseProbe { NotHeld, Held, Unavailable };

// Takes and drops a write lease on the open descriptor. Unavailable: the kernel refused the
// lease for another reason than another holder.
LeaseProbe probe_by_lease(int fd) noexcept;

// Scans /proc/<pid>/fd of every visible process for another descriptor of (device, inode);
// the descriptor `self_fd` of this process is not counted.
bool held_by_process_scan(dev_t device, ino_t inode, int self_fd) noexcept;

}  // namespace keldrin::platform::detail
