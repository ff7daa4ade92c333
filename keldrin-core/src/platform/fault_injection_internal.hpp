#pragma once

#include <cerrno>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform::detail {

// Reports `op` to the observer and consumes one pending fault of it; true when the caller
// must fail.
bool take_fs_fault(FsOp op) noexcept;

// The error an injected fault of `op` stands for: a file held open by another program for
// renames and removes (as Windows reports it), an I/O error for flushes.
inline int fs_fault_errno(FsOp op) noexcept {
  return op == FsOp::FlushFile || op == FsOp::FlushFolder ? EIO : EBUSY;
}

inline void throw_if_fs_fault(FsOp op) {
  if (take_fs_fault(op)) throw OsError(fs_fault_errno(op));
}

}  // namespace keldrin::platform::detail
