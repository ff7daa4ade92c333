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

TEST_F(LoggingTest, TargetDirectivesSetLevelsPerLogger) {
  struct Case {
    const char* text;
    bool valid;
    spdlog::level::level_enum mcp;
    spdlog::level::level_enum storage;
  };
  using spdlog::level::level_enum;
  const std::vector<Case> cases = {
      {"debug", true, level_enum::debug, level_enum::debug},
      {"warn,keldrin_mcp=trace", true, level_enum::trace, level_enum::warn},
      {"keldrin_core=error", true, level_enum::off, level_enum::err},
      {"keldrin_core::storage=debug,keldrin_core=error,info", true, level_enum::info,
       level_enum::debug},
      {"keldrin_mcp", true, level_enum::trace, level_enum::off},
      {"INFO,", true, level_enum::info, level_enum::info},
      {"", false, level_enum::info, level_enum::info},
      {"keldrin_mcp=loud", false, level_enum::info, level_enum::info},
      {"=info", false, level_enum::info, level_enum::info},
      {"a b", false, level_enum::info, level_enum::info},
  };
  for (const Case& c : cases) {
    const std::optional<LogFilter> filter = parse_log_filter(c.text);
    ASSERT_EQ(filter.has_value(), c.valid) << c.text;
    if (!filter) continue;
    EXPECT_EQ(filter->level_for("keldrin_mcp"), c.mcp) << c.text;
    EXPECT_EQ(filter->level_for("keldrin_core::storage::backup_schedule"), c.storage) << c.text;
  }

  auto existing = get_logger("keldrin_core::db::pool");
  init_logging(*parse_log_filter("warn,keldrin_core::db=debug"), LogColor::Never);
  EXPECT_EQ(existing->level(), spdlog::level::debug);
  EXPECT_EQ(get_logger("keldrin_core::db::later")->level(), spdlog::level::debug);
  EXPECT_EQ(get_logger("keldrin_core::dbx")->level(), spdlog::level::warn);
  // The plain form drops the per-target levels again.
  init_logging(spdlog::level::info, LogColor::Never);
  EXPECT_EQ(get_logger("keldrin_core::db::later2")->level(), spdlog::level::info);
}

}  // namespace
}  // namespace keldrin::util
