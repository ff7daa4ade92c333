#include "keldrin/core/platform/fatal_error.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "keldrin/core/platform/boot_failure_report.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

using namespace std::chrono;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kReportHead =
    "Keldrin could not finish starting up, so it closed.\n"
    "\n"
    "Do not run initial setup or delete or move the clinic data folder.\n"
    "\n"
    "Please send the details below to support:\n"
    "\n";

TEST(BootFailureReport, ReportIsComposedLineByLine) {
  const util::UtcMillis at =
      sys_days(year(2024) / March / 5) + hours(14) + minutes(7) + seconds(9) + milliseconds(42);
  EXPECT_EQ(
      compose_boot_failure_report("disk full\nat src/run.cpp:42", "0.2.37", at),
      kReportHead + "Keldrin 0.2.37\n2024-03-05T14:07:09.042Z\ndisk full\nat src/run.cpp:42\n");
}

// Writes with the per-user folder and the data folder under a temporary root; collects what
// would be shown.
class ReporterPlaces {
 public:
  ReporterPlaces() : xdg_("XDG_DATA_HOME", (root_.path() / "xdg").string()) {
    set_boot_failure_notifier([this](const std::string& text) { shown_.push_back(text); });
  }
  ~ReporterPlaces() {
    set_boot_failure_notifier(nullptr);
    record_boot_data_folder({});
  }
  std::filesystem::path data() const { return root_.path() / "data"; }
  std::filesystem::path fallback() const { return root_.path() / "xdg" / "keldrin"; }
  const std::vector<std::string>& shown() const { return shown_; }

 private:
  testing::TempDir root_;
  testing::ScopedEnv xdg_;
  std::vector<std::string> shown_;
};

TEST(BootFailureReport, WritesToTheDataFolderElseThePerUserFolder) {
  struct Case {
    const char* what;
    std::function<void(const ReporterPlaces&)> arrange;
    bool in_data;  // else in the per-user folder
  };
  const Case cases[] = {
      {"data folder recorded, missing folders created",
       [](const ReporterPlaces& p) { record_boot_data_folder(p.data() / "not" / "yet"); }, true},
      {"no data folder recorded", [](const ReporterPlaces&) { record_boot_data_folder({}); },
       false},
      {"data folder is a file",
       [](const ReporterPlaces& p) {
         std::ofstream(p.data()) << "x";
         record_boot_data_folder(p.data());
       },
       false},
      {"a link planted at the report's name is not followed",
       [](const ReporterPlaces& p) {
         std::filesystem::create_directories(p.data());
         std::ofstream(p.data() / "target.txt") << "keep";
         std::filesystem::create_symlink(p.data() / "target.txt",
                                         p.data() / "last-boot-failure.txt");
         record_boot_data_folder(p.data());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReporterPlaces places;
    c.arrange(places);
    // A stale report in the per-user folder goes once a newer one is in the data folder.
    std::filesystem::create_directories(places.fallback());
    std::ofstream(places.fallback() / "last-boot-failure.txt") << "old";

    EXPECT_TRUE(report_boot_failure("boom\nat a.cpp:1", "9.9.9"));
    const std::filesystem::path fallback_file = places.fallback() / "last-boot-failure.txt";
    std::filesystem::path written;
    if (c.in_data) {
      written = places.data() / "not" / "yet" / "last-boot-failure.txt";
      EXPECT_FALSE(std::filesystem::exists(fallback_file));
    } else {
      written = fallback_file;
    }
    const std::string report = read_file(written);
    EXPECT_TRUE(report.starts_with(kReportHead + "Keldrin 9.9.9\n")) << report;
    EXPECT_TRUE(report.ends_with("Z\nboom\nat a.cpp:1\n")) << report;
    EXPECT_EQ(std::filesystem::status(written).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(places.shown().size(), 1u);
    EXPECT_EQ(places.shown()[0], report + "\nSaved to: " + written.string());
    if (std::filesystem::exists(places.data() / "target.txt")) {
      EXPECT_EQ(read_file(places.data() / "target.txt"), "keep");
    }
  }
}

TEST(FatalErrorHook, FailuresAreDescribedByMessageAndLocation) {
  const SourceLocation here = SourceLocation::current();
  std::uint_least32_t raised_line = 0;
  const auto capture = [](auto&& raise) {
    try {
      raise();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  struct Case {
    const char* what;
    std::exception_ptr failure;
    std::string details;
  };
  const std::exception_ptr fatal = capture([&] {
    raised_line = SourceLocation::current().line() + 1;
    throw FatalError("index out of range");
  });
  const std::string at_here =
      "\nat " + std::string(here.file_name()) + ":" + std::to_string(here.line());
  const Case cases[] = {
      {"fatal error carries its own place", fatal,
       "index out of range\nat " + std::string(here.file_name()) + ":" +
           std::to_string(raised_line)},
      {"formatted message",
       capture([] { throw std::runtime_error(fmt::format("disk {} of {}", 3, 4)); }),
       "disk 3 of 4" + at_here},
      {"message over lines", capture([] { throw std::runtime_error("first\nsecond"); }),
       "first\nsecond" + at_here},
      {"thrown text", capture([] { throw std::string("plain text"); }), "plain text" + at_here},
      {"thrown C string", capture([] { throw "literal"; }), "literal" + at_here},
      {"thrown number", capture([] { throw 42; }), "unknown error" + at_here},
      {"nothing", std::exception_ptr(), "unknown error" + at_here},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure_details(describe_failure(c.failure, here)), c.details);
  }
  EXPECT_EQ(failure_details(describe_failure(capture([] { throw 1; }))),
            "unknown error\nat <unknown>:0");
}

// The failures below end the process, as an uncaught exception does; they run in a forked
// child whose report file the test then reads.
class FatalErrorHookDeath : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  std::filesystem::path data() const { return dir_.path() / "data"; }
  std::filesystem::path shown_log() const { return dir_.path() / "shown.log"; }
  // In the child: the places, a notifier that logs each showing, the hook.
  void prepare_child(bool setup_done) const {
    setenv("XDG_DATA_HOME", (dir_.path() / "xdg").c_str(), 1);
    record_boot_data_folder(data());
    const std::filesystem::path log = shown_log();
    set_boot_failure_notifier(
        [log](const std::string& text) { std::ofstream(log, std::ios::app) << text << "\n--\n"; });
    install_fatal_error_hook("0.2.37");
    if (setup_done) mark_setup_complete();
  }
  int showings() const {
    const std::string log = read_file(shown_log());
    int n = 0;
    for (std::size_t at = log.find("\n--\n"); at != std::string::npos;
         at = log.find("\n--\n", at + 1))
      ++n;
    return n;
  }
  testing::TempDir dir_;
};

// What the runtime does with an exception that nothing catches: terminate while it is the
// current exception.
[[noreturn]] void fail_on_main_thread() {
  try {
    throw FatalError("vault could not be opened");
  } catch (...) {
    std::terminate();
  }
}

TEST_F(FatalErrorHookDeath, UncaughtFailureBeforeSetUpIsReportedThenThePreviousHandlerRuns) {
  EXPECT_DEATH(
      {
        prepare_child(false);
        fail_on_main_thread();
      },
      "terminate called after throwing an instance of 'keldrin::platform::FatalError'");
  const std::string report = read_file(data() / "last-boot-failure.txt");
  EXPECT_TRUE(report.starts_with(kReportHead + "Keldrin 0.2.37\n")) << report;
  EXPECT_NE(report.find("Z\nvault could not be opened\nat "), std::string::npos) << report;
  EXPECT_NE(report.find("platform_fatal_error_test.cpp:"), std::string::npos) << report;
  EXPECT_EQ(showings(), 1);
}

// The wrapper's place is the line that calls it.
constexpr std::uint_least32_t kWorkerWrapperLine = __LINE__ + 2;
void worker_entry() {
  run_reporting_failures([] { throw std::runtime_error("index build failed"); });
}

TEST_F(FatalErrorHookDeath, AWorkerThreadFailureIsReportedOnceWithTheThreadsPlace) {
  EXPECT_DEATH(
      {
        prepare_child(false);
        std::thread(worker_entry).join();
      },
      "index build failed");
  const std::string report = read_file(data() / "last-boot-failure.txt");
  EXPECT_TRUE(report.ends_with("\nindex build failed\nat " + std::string(__FILE__) + ":" +
                               std::to_string(kWorkerWrapperLine) + "\n"))
      << report;
  // Reported by the wrapper, not a second time by the terminate handler it then reaches.
  EXPECT_EQ(showings(), 1);
}

TEST_F(FatalErrorHookDeath, AfterSetUpNothingIsReportedButTheFailureStillEndsTheProcess) {
  EXPECT_DEATH(
      {
        prepare_child(true);
        fail_on_main_thread();
      },
      "terminate called after throwing an instance of 'keldrin::platform::FatalError'");
  EXPECT_FALSE(std::filesystem::exists(data() / "last-boot-failure.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "xdg" / "keldrin" / "last-boot-failure.txt"));
  EXPECT_EQ(showings(), 0);
}

TEST_F(FatalErrorHookDeath, InstallsOnceAndTheWrapperRethrowsUnchanged) {
  // Without a hook the wrapper only passes the failure on.
  EXPECT_THROW(run_reporting_failures([] { throw std::out_of_range("x"); }), std::out_of_range);
  EXPECT_EQ(run_reporting_failures([] { return 7; }), 7);
  // Installing would outlive this test, so it runs in a child.
  EXPECT_EXIT(
      {
        const bool first = install_fatal_error_hook("1");
        const bool second = install_fatal_error_hook("2");
        std::_Exit(first && !second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace keldrin::platform
