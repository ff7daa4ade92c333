#include "keldrin/core/util/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace keldrin::util {
namespace {

// Sends fd 2 to a file while alive and gives back what was written.
class CaptureStderr {
 public:
  explicit CaptureStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CaptureStderr() { restore(); }
  std::string finish() {
    restore();
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { init_logging(spdlog::level::info, LogColor::Never); }
  testing::TempDir dir_{"keldrin-log"};
};

TEST_F(LoggingTest, ParsesLevelNames) {
  struct Case {
    const char* text;
    std::optional<spdlog::level::level_enum> level;
  };
  for (const Case& c : std::vector<Case>{{"error", spdlog::level::err},
                                         {"WARN", spdlog::level::warn},
                                         {"Info", spdlog::level::info},
                                         {"debug", spdlog::level::debug},
                                         {"trace", spdlog::level::trace},
                                         {"off", spdlog::level::off},
                                         {"warning", std::nullopt},
                                         {"", std::nullopt},
                                         {"3", std::nullopt}}) {
    EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
  }
}

TEST_F(LoggingTest, NamedLoggersAreSharedAndFollowTheLevel) {
  auto first = get_logger("keldrin_core::storage::backup_schedule");
  EXPECT_EQ(first->name(), "keldrin_core::storage::backup_schedule");
  EXPECT_EQ(get_logger("keldrin_core::storage::backup_schedule"), first);
  EXPECT_NE(get_logger("keldrin_core::db::pool"), first);

  init_logging(spdlog::level::warn, LogColor::Never);
  EXPECT_EQ(first->level(), spdlog::level::warn);
  EXPECT_EQ(get_logger("keldrin_core::util::created_later")->level(), spdlog::level::warn);

  CaptureStderr capture(dir_ / "stderr");
  first->info("hidden event");
  first->warn("backup skipped reason={}", "disk_full");
  first->flush();
  const std::string out = capture.finish();
  EXPECT_EQ(out.find("hidden event"), std::string::npos);
  EXPECT_NE(
      out.find("warning keldrin_core::storage::backup_schedule: backup skipped reason=disk_full"),
      std::string::npos)
      << out;
}

TEST_F(LoggingTest, NoColorTurnsColourOff) {
  struct Case {
    const char* no_color;
    bool colour_expected;
  };
  auto logger = get_logger("keldrin_core::util::color_test");
  for (const Case& c : {Case{"1", false}, Case{"", true}}) {
    SCOPED_TRACE(c.no_color);
    testing::ScopedEnv env("NO_COLOR", c.no_color);
    EXPECT_EQ(no_color_requested(), !c.colour_expected);
    init_logging(spdlog::level::info, LogColor::Always);
    CaptureStderr capture(dir_ / "stderr");
    logger->warn("colour check");
    logger->flush();
    const std::string out = capture.finish();
    EXPECT_NE(out.find("colour check"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour_expected) << out;
  }
}

}  // namespace
}  // namespace keldrin::util
