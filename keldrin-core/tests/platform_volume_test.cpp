// Volume queries on the build machine's real file system, and the fake that tests of the
// export use in their place.

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include "keldrin/core/platform/volume.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

TEST(Volume, RealQueriesClimbToTheNearestExistingFolder) {
  keldrin::testing::TempDir dir{"keldrin-volume"};
  const auto missing = dir / "not" / "yet" / "there.kdx";
  const std::optional<std::uint64_t> free = volume_free_bytes(missing);
  ASSERT_TRUE(free);
  struct statvfs info {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &info), 0);
  const std::uint64_t expected = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  // Other processes write meanwhile; the two readings stay within a few MiB.
  EXPECT_LT(*free > expected ? *free - expected : expected - *free, 64u * 1024 * 1024);
  EXPECT_EQ(volume_file_system(missing), volume_file_system(dir.path()));
  EXPECT_TRUE(volume_file_system(missing));
}

TEST(Volume, FakeAnswersEveryQueryWhileItLives) {
  keldrin::testing::TempDir dir{"keldrin-volume"};
  const auto real_kind = volume_file_system(dir.path());
  {
    const ScopedVolumeFake fake(100u * 1024 * 1024, VolumeFileSystem::Fat);
    EXPECT_EQ(volume_free_bytes(dir.path()), 100u * 1024 * 1024);
    EXPECT_EQ(volume_file_system(dir.path()), VolumeFileSystem::Fat);
    EXPECT_EQ(volume_max_file_size(dir.path()), kFat32MaxFileSize);
  }
  {
    const ScopedVolumeFake unknown(std::nullopt, std::nullopt);
    EXPECT_FALSE(volume_free_bytes(dir.path()));
    EXPECT_FALSE(volume_max_file_size(dir.path()));
  }
  EXPECT_EQ(volume_file_system(dir.path()), real_kind);
  EXPECT_TRUE(volume_free_bytes(dir.path()));
}

}  // namespace
}  // namespace keldrin::platform
