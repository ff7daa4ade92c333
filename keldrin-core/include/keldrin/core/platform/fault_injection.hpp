#pragma once
// Test seam for file operations that Windows makes fail while another program (antivirus,
// backup, sync tools) holds the file open. Linux never fails them that way, so retry paths
// would be unreachable without it. Production code never calls inject_fs_faults.

namespace keldrin::platform {

enum class FsOp {
  // rename_replace, rename_no_replace (and what is built on them, write_file_atomic).
  Rename,
  // remove_file, remove_tree_no_follow.
  Remove,
};

// The next `count` calls of `op`, from any thread, fail with OsError(EBUSY) before touching
// the file system. A later call replaces the pending count; count <= 0 clears it.
void inject_fs_faults(FsOp op, int count);
// Clears the pending faults of every operation.
void clear_fs_faults();
// Faults still pending for `op`.
int pending_fs_faults(FsOp op);

// RAII form for tests: injects on construction, clears every pending fault on destruction.
class ScopedFsFaults {
 public:
  ScopedFsFaults(FsOp op, int count) { inject_fs_faults(op, count); }
  ~ScopedFsFaults() { clear_fs_faults(); }
  ScopedFsFaults(const ScopedFsFaults&) = delete;
  ScopedFsFaults& operator=(const ScopedFsFaults&) = delete;
};

}  // namespace keldrin::platform
