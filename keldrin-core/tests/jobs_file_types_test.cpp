#include "keldrin/core/jobs/file_types.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "keldrin/core/app_error.hpp"
#include "log_capture.hpp"
#include "manual_clock.hpp"
#include "outcome.hpp"

namespace keldrin::jobs {
namespace {

using namespace std::chrono_literals;

TEST(FileTypes, ExtensionsAreComparedAfterLowerCasing) {
  struct Case {
    std::string extension;
    bool image;
    bool video;
    bool importable;
    std::string mime;
  };
  const Case cases[] = {
      {"JPG", true, false, true, "image/jpeg"},
      {"Jpeg", true, false, true, "image/jpeg"},
      {"TIFF", true, false, true, "image/tiff"},
      {"jpe", false, false, false, "application/octet-stream"},
      {"gif", false, false, false, "application/octet-stream"},
      {"svg", false, false, false, "application/octet-stream"},
      {"heic", false, false, false, "application/octet-stream"},
      {"MD", false, false, true, "text/markdown"},
      {"markdown", false, false, false, "application/octet-stream"},
      {"txt", false, false, true, "text/plain"},
      {"mov", false, true, true, "video/quicktime"},
      {"mkv", false, false, false, "application/octet-stream"},
      {"avi", false, false, false, "application/octet-stream"},
      {"docx", false, false, true,
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"STL", false, false, true, "model/stl"},
      {"", false, false, false, "application/octet-stream"},
      {" jpg", false, false, false, "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(is_image_extension(c.extension), c.image);
    EXPECT_EQ(is_video_extension(c.extension), c.video);
    EXPECT_EQ(is_supported_import_extension(c.extension), c.importable);
    EXPECT_EQ(mime_type_for_extension(c.extension), c.mime);
  }
}

TEST(FileTypes, ExecutablesScriptsAndPackagesAreBlocked) {
  const std::pair<std::string, bool> cases[] = {
      {"EXE", true},  {"Ps1", true},  {"MSIX", true},    {"sh", true},       {"bash", true},
      {"py", true},   {"pl", true},   {"desktop", true}, {"AppImage", true}, {"run", true},
      {"deb", true},  {"rpm", true},  {"ps2", false},    {"bat2", false},    {"", false},
      {"jpg", false}, {"pdf", false},
  };
  for (const auto& c : cases) {
    const auto& extension = c.first;
    SCOPED_TRACE(extension);
    EXPECT_EQ(testing::outcome([&] { ensure_extension_not_blocked(extension); }),
              c.second ? "ExecutionBlocked: " : "ok");
  }
}

TEST(FileTypes, VideoPathsNeedTheSwitchAndAnExtension) {
  EXPECT_TRUE(is_video_path("/in/clip.MP4", true));
  EXPECT_FALSE(is_video_path("/in/clip.MP4", false));
  EXPECT_FALSE(is_video_path("/in/clip", true));
  EXPECT_FALSE(is_video_path("/in/.mp4", true));
  EXPECT_FALSE(is_video_path(std::string("/in/clip.\xff"), true));
}

TEST(FreeSpace, TheReserveMustRemainAndSumsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::optional<std::uint64_t> free;
    std::uint64_t required;
    std::uint64_t reserve;
    bool refused;
  };
  const Case cases[] = {
      {1000, 600, 400, false},           {999, 600, 400, true},
      {kMax - 1, kMax - 5, 100, true},   {kMax, kMax - 5, 100, false},
      {std::nullopt, kMax, kMax, false}, {0, 0, 0, false},
  };
  testing::LogCapture log({"keldrin_core::jobs::file_types"});
  for (const Case& c : cases) {
    const auto result =
        ensure_free_disk_space("/", c.required, c.reserve, [&](const auto&) { return c.free; });
    EXPECT_EQ(result.has_value(), c.refused);
    if (result) {
      EXPECT_EQ(*result, kNotEnoughSpace);
    }
  }
  EXPECT_EQ(kNotEnoughSpace.size(), 81u);
  EXPECT_TRUE(system_free_space("/").has_value());
  EXPECT_FALSE(system_free_space("/no/such/folder/anywhere").has_value());
}

TEST(FreeSpace, RefusalsAreLoggedOnceAMinuteWithTheHeldBackCount) {
  testing::ManualMonotonic monotonic;
  set_free_space_warning_clock_for_tests(monotonic.clock());
  reset_free_space_warning_for_tests();
  testing::LogCapture log({"keldrin_core::jobs::file_types"});
  const FreeSpaceProbe full = [](const auto&) { return std::optional<std::uint64_t>(10); };
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ensure_free_disk_space("/", 100, 0, full));
    monotonic.advance(5s);
  }
  monotonic.advance(10s);  // 60 s after the first warning
  EXPECT_TRUE(ensure_free_disk_space("/", 100, 0, full));
  const auto lines = log.matching("import refused: insufficient disk space");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].message.find("required_bytes=100 free_bytes=10 suppressed=0"),
            std::string::npos);
  EXPECT_NE(lines[1].message.find("suppressed=9"), std::string::npos);
  set_free_space_warning_clock_for_tests({});
  reset_free_space_warning_for_tests();
}

TEST(Sha256, MatchesThePublishedVectors) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace keldrin::jobs
