#include "keldrin/core/platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/util/logging.hpp"
#include "platform/fault_injection_internal.hpp"

namespace keldrin::platform {
namespace fs = std::filesystem;
namespace {

fs::path folder_of(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// fsync of a folder. Some file systems refuse fsync on folders with EINVAL: there is
// nothing more to flush on those.
int fsync_folder(const fs::path& dir) {
  if (detail::take_fs_fault(FsOp::FlushFolder)) return detail::fs_fault_errno(FsOp::FlushFolder);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// After a move has happened the caller must still be told it happened (the source is
// gone), so a failed flush is only logged.
void flush_after_move(const fs::path& from, const fs::path& to) {
  const fs::path to_dir = folder_of(to);
  const fs::path from_dir = folder_of(from);
  int err = fsync_folder(to_dir);
  if (err == 0 && from_dir != to_dir) err = fsync_folder(from_dir);
  if (err != 0) {
    util::get_logger("keldrin_core::platform::files")
        ->warn("folder flush after move failed cause={}", os_error_text(err));
  }
}

std::string unique_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint32_t random = 0;
  if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random))
    random = 0;
  return fmt::format(".tmp-{}-{}-{:08x}", ::getpid(), counter.fetch_add(1), random);
}

// Creates a new temporary sibling of `target` that no other caller can share: the name
// carries a counter and random bits, and O_EXCL refuses a name that exists anyway.
UniqueFd create_temp_sibling(const fs::path& target, fs::path& temp) {
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = target;
    temp += unique_suffix();
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) throw OsError(errno);
  }
  if (!fd) throw OsError(EEXIST);
  return fd;
}

UniqueFd open_for_reading(const fs::path& path, LinkPolicy links) {
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NOCTTY | (links == LinkPolicy::Refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) throw OsError(errno);
  return fd;
}

// Empties the folder open at `dir_fd`. Entries are removed relative to the open folder and
// sub-folders are opened with O_NOFOLLOW, so a link swapped in during the walk is removed
// as a link instead of being followed.
void remove_folder_contents(int dir_fd) {
  int walk_fd = ::dup(dir_fd);
  if (walk_fd < 0) throw OsError(errno);
  DIR* dir = ::fdopendir(walk_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(walk_fd);
    throw OsError(err);
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw OsError(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) throw OsError(errno);
    UniqueFd sub(::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) continue;
      throw OsError(errno);
    }
    remove_folder_contents(sub.get());
    if (::unlinkat(dir_fd, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)
      throw OsError(errno);
  }
}

}  // namespace

void rename_no_replace(const fs::path& from, const fs::path& to) {
  detail::throw_if_fs_fault(FsOp::Rename);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    if (err == EEXIST) throw AlreadyExistsError(err);
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) throw OsError(err);
    // The file system has no no-replace rename: a hard link is just as exclusive for files.
    if (::link(from.c_str(), to.c_str()) != 0) {
      const int link_err = errno;
      if (link_err == EEXIST) throw AlreadyExistsError(link_err);
      throw OsError(link_err == EPERM ? err : link_err);
    }
    if (::unlink(from.c_str()) != 0) {
      const int unlink_err = errno;
      ::unlink(to.c_str());
      throw OsError(unlink_err);
    }
  }
  flush_after_move(from, to);
}

void rename_replace(const fs::path& from, const fs::path& to) {
  detail::throw_if_fs_fault(FsOp::Rename);
  if (::rename(from.c_str(), to.c_str()) != 0) throw OsError(errno);
}

bool remove_file(const fs::path& path) {
  detail::throw_if_fs_fault(FsOp::Remove);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  throw OsError(errno);
}

void remove_quietly(const fs::path& path) noexcept {
  try {
    remove_file(path);
  } catch (const std::exception&) {
    // Left for the sweeps: the caller is already reporting a failure.
  }
}

void flush_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError(errno);
  flush_fd(fd.get());
}

void flush_fd(int fd) {
  detail::throw_if_fs_fault(FsOp::FlushFile);
  if (::fsync(fd) != 0) throw OsError(errno);
}

void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    // Nothing written and no error: trying again would loop for ever.
    if (n == 0) throw OsError(EIO);
    done += static_cast<std::size_t>(n);
  }
}

int write_all_or_errno(int fd, std::string_view bytes) {
  try {
    write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const OsError& error) {
    return error.code();
  }
  return 0;
}

std::size_t read_up_to(int fd, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError(errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::vector<std::uint8_t> read_file(const fs::path& path, std::size_t max_bytes, LinkPolicy links) {
  UniqueFd fd = open_for_reading(path, links);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OsError(errno);
  if (!S_ISREG(st.st_mode)) throw OsError(EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) throw FileTooLargeError();
  // The size is only a hint: the file may grow while it is read, so one byte past the cap
  // is asked for to notice that.
  const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  std::vector<std::uint8_t> bytes(std::min(static_cast<std::size_t>(st.st_size) + 1, limit));
  std::size_t done = 0;
  for (;;) {
    done += read_up_to(fd.get(), std::span(bytes).subspan(done));
    if (done < bytes.size()) break;
    if (done > max_bytes) throw FileTooLargeError();
    bytes.resize(std::min(limit, std::max<std::size_t>(bytes.size() * 2, 4096)));
  }
  bytes.resize(done);
  return bytes;
}

std::optional<std::vector<std::uint8_t>> read_file_if_exists(const fs::path& path,
                                                             std::size_t max_bytes,
                                                             LinkPolicy links) {
  try {
    return read_file(path, max_bytes, links);
  } catch (const OsError& error) {
    if (error.code() == ENOENT) return std::nullopt;
    throw;
  }
}

void flush_folder(const fs::path& dir) {
  if (int err = fsync_folder(dir); err != 0) throw OsError(err);
}

StagedFile::StagedFile(fs::path target, std::span<const std::uint8_t> bytes)
    : target_(std::move(target)) {
  UniqueFd fd = create_temp_sibling(target_, temp_);
  try {
    write_all(fd.get(), bytes);
    flush_fd(fd.get());
    if (::close(fd.release()) != 0) throw OsError(errno);
  } catch (...) {
    fd.reset();
    ::unlink(temp_.c_str());
    throw;
  }
}

StagedFile::~StagedFile() {
  // The name is this object's own (created with O_EXCL), so removing it can never remove
  // another caller's file.
  if (!published_) ::unlink(temp_.c_str());
}

void StagedFile::publish_replace() {
  rename_replace(temp_, target_);
  published_ = true;
  flush_folder(folder_of(target_));
}

void StagedFile::publish_no_replace() {
  rename_no_replace(temp_, target_);
  published_ = true;
}

void write_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  StagedFile(target, bytes).publish_replace();
}

void write_new_file_atomic(const fs::path& target, std::span<const std::uint8_t> bytes) {
  StagedFile(target, bytes).publish_no_replace();
}

std::uint64_t free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) throw OsError(errno);
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool is_symlink(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw OsError(errno);
  }
  return S_ISLNK(st.st_mode);
}

void remove_tree_no_follow(const fs::path& path) {
  detail::throw_if_fs_fault(FsOp::Remove);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw OsError(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno);
    return;
  }
  {
    UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      // Replaced by a link (or a file) since the lstat: remove that entry itself.
      if (errno == ELOOP || errno == ENOTDIR) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno);
        return;
      }
      if (errno == ENOENT) return;
      throw OsError(errno);
    }
    remove_folder_contents(dir.get());
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throw OsError(errno);
}

}  // namespace keldrin::platform
