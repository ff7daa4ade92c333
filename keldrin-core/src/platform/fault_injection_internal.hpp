#pragma once

#include <cerrno>

#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::platform::detail {

// Consumes one pending fault of `op`; true when the caller must fail.
bool take_fs_fault(FsOp op) noexcept;

// Fails the way Windows reports a file held open by another program.
inline void throw_if_fs_fault(FsOp op) {
  if (take_fs_fault(op)) throw OsError(EBUSY);
}

}  // namespace keldrin::platform::detail
