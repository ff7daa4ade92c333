#pragma once
// Exclusive lock on a file between processes (flock, whole file, per open file description).

#include <filesystem>
#include <optional>

namespace keldrin::platform {

// Holds an exclusive flock on one file until destroyed or moved from. The operating system
// releases it when the holder dies, so a crashed process never leaves the lock taken. The
// lock file is created when missing and never deleted: deleting it would let a second
// process lock a fresh file of the same name while the first still holds the old one.
// Two FileLocks on one path exclude each other within a process too.
// A FileLock is owned by one thread at a time; moving it transfers the lock.
class FileLock {
 public:
  // The lock, or nullopt when another holder has it. Never waits. Other failures (the
  // folder is missing, no permission) throw OsError.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock now (closing the file); later calls do nothing.
  void release() noexcept;
  bool held() const noexcept { return fd_ >= 0; }

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace keldrin::platform
