#include "keldrin/core/platform/open_file_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "held_open.hpp"
#include "platform/open_file_probe_internal.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

using Holder = testing::HeldOpen;

// Each way of probing, asked through a descriptor of the parent's own.
struct Method {
  const char* name;
  std::function<bool(const std::filesystem::path&)> held;
};

bool lease_says_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const detail::LeaseProbe probe = detail::probe_by_lease(fd);
  ::close(fd);
  if (probe == detail::LeaseProbe::Unavailable) throw std::runtime_error("lease unavailable here");
  return probe == detail::LeaseProbe::Held;
}

bool scan_says_held(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  const bool held = detail::held_by_process_scan(info.st_dev, info.st_ino, fd);
  ::close(fd);
  return held;
}

TEST(OpenFileProbe, AFileAnotherProcessKeepsOpenIsDetected) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "scan.jpg";
  std::ofstream(file) << "pixels";
  const std::vector<Method> methods = {
      {"public probe", [](const auto& p) { return is_held_open_elsewhere(p); }},
      {"lease", lease_says_held},
      {"process scan", scan_says_held},
  };
  for (int flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
    for (const Method& method : methods) {
      SCOPED_TRACE(std::string(method.name) + " flags " + std::to_string(flags));
      EXPECT_FALSE(method.held(file));
      Holder holder(file, flags);
      ASSERT_TRUE(holder.opened());
      EXPECT_TRUE(method.held(file));
      holder.stop();
      EXPECT_FALSE(method.held(file));
    }
  }
}

TEST(OpenFileProbe, ExclusiveOpenAndSharingViolation) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "template.docx";
  std::ofstream(file) << "doc";
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(file, dir / "link");

  EXPECT_TRUE(can_open_exclusively(file));
  EXPECT_NO_THROW(ensure_not_held_open(file));
  for (const char* unusable : {"missing", "folder", "link"}) {
    EXPECT_FALSE(can_open_exclusively(dir / unusable)) << unusable;
    EXPECT_THROW(is_held_open_elsewhere(dir / unusable), OsError) << unusable;
  }

  Holder holder(file, O_RDONLY);
  EXPECT_FALSE(can_open_exclusively(file));
  try {
    ensure_not_held_open(file);
    ADD_FAILURE() << "a held file passed";
  } catch (const OsError& error) {
    EXPECT_TRUE(is_sharing_or_lock_violation(error));
    EXPECT_EQ(error.code(), EBUSY);
  }
}

TEST(OpenFileProbe, SharingOrLockViolationCodes) {
  struct Case {
    int code;
    bool violation;
  };
  // 32 and 33 are the Windows codes; on Linux they are EPIPE and EDOM and mean nothing here.
  const std::vector<Case> cases = {{EBUSY, true},   {ETXTBSY, true}, {EWOULDBLOCK, true},
                                   {EACCES, false}, {ENOENT, false}, {32, false},
                                   {33, false},     {34, false}};
  for (const Case& k : cases)
    EXPECT_EQ(is_sharing_or_lock_violation(OsError(k.code)), k.violation) << k.code;
  EXPECT_FALSE(is_sharing_or_lock_violation(AppError::io("Device or resource busy (os error 16)")));
  EXPECT_TRUE(is_sharing_or_lock_violation(SharingViolationError()));
}

}  // namespace
}  // namespace keldrin::platform
