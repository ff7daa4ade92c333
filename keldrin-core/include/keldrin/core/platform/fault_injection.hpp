#pragma once
// Test seam for file operations that Windows makes fail while another program (antivirus,
// backup, sync tools) holds the file open, and for flushes that a full or failing disk
// refuses. Linux never fails the first kind that way, and the second only on a broken disk,
// so retry and error paths would be unreachable without it; observing the operations lets a
// test prove their order (a file flushed before it is renamed, its folder after).
// Production code never calls inject_fs_faults or installs an observer.

#include <functional>

namespace keldrin::platform {

enum class FsOp {
  // rename_replace, rename_no_replace (and what is built on them, write_file_atomic).
  Rename,
  // remove_file, remove_tree_no_follow.
  Remove,
  // fsync of a file's content: flush_file, flush_fd, and the flush of every atomic write.
  FlushFile,
  // fsync of a folder: flush_folder and the folder flushes after a move or an atomic write.
  FlushFolder,
};

// The next `count` calls of `op`, from any thread, fail before touching the file system:
// renames and removes with OsError(EBUSY), flushes with OsError(EIO). A later call replaces
// the pending count; count <= 0 clears it.
void inject_fs_faults(FsOp op, int count);
// Clears the pending faults of every operation.
void clear_fs_faults();
// Faults still pending for `op`.
int pending_fs_faults(FsOp op);

// Called with each operation above as it starts (before an injected fault fires), on the
// calling thread. At most one observer is installed at a time.
using FsObserver = std::function<void(FsOp)>;

// RAII form for tests: injects on construction, clears every pending fault on destruction.
class ScopedFsFaults {
 public:
  ScopedFsFaults(FsOp op, int count) { inject_fs_faults(op, count); }
  ~ScopedFsFaults() { clear_fs_faults(); }
  ScopedFsFaults(const ScopedFsFaults&) = delete;
  ScopedFsFaults& operator=(const ScopedFsFaults&) = delete;
};

// Installs `observer` for its lifetime and removes it on destruction.
class ScopedFsObserver {
 public:
  explicit ScopedFsObserver(FsObserver observer);
  ~ScopedFsObserver();
  ScopedFsObserver(const ScopedFsObserver&) = delete;
  ScopedFsObserver& operator=(const ScopedFsObserver&) = delete;
};

}  // namespace keldrin::platform
