#include "keldrin/core/platform/file_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "keldrin/core/platform/os_error.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;

// Exit codes a child reports its try_lock outcome with.
constexpr int kGotLock = 10;
constexpr int kLockTaken = 11;
constexpr int kChildError = 12;

pid_t fork_try_lock(const fs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = kChildError;
    try {
      code = FileLock::try_lock(path) ? kGotLock : kLockTaken;
    } catch (...) {
    }
    ::_exit(code);
  }
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  testing::TempDir dir("keldrin-lock");
  const fs::path path = dir / "db.migrating-lock";
  auto lock = FileLock::try_lock(path);
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->held());

  EXPECT_EQ(wait_exit_code(fork_try_lock(path)), kLockTaken);
  lock->release();
  EXPECT_FALSE(lock->held());
  EXPECT_EQ(wait_exit_code(fork_try_lock(path)), kGotLock);
  EXPECT_TRUE(fs::exists(path));  // never deleted
}

TEST(FileLock, ExcludesWithinOneProcessAndMovesWithItsOwner) {
  testing::TempDir dir("keldrin-lock");
  const fs::path path = dir / "lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(FileLock::try_lock(path).has_value());

  FileLock moved = std::move(*first);
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  first.reset();  // destroying the moved-from object releases nothing
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  { FileLock gone = std::move(moved); }
  EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, DiesWithItsHolder) {
  testing::TempDir dir("keldrin-lock");
  const fs::path path = dir / "lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    auto lock = FileLock::try_lock(path);
    const char c = lock ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();  // hold until killed
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  ::kill(holder, SIGKILL);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, MissingFolderIsAnError) {
  testing::TempDir dir("keldrin-lock");
  try {
    FileLock::try_lock(dir / "missing" / "lock");
    FAIL() << "locked a file in a missing folder";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

}  // namespace
}  // namespace keldrin::platform
