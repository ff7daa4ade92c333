#include "keldrin/core/config/settings_file.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/platform/file_lock.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace keldrin::config {
namespace {

void write_settings(const std::filesystem::path& data_folder, std::string_view text) {
  std::filesystem::create_directories(data_folder / "config");
  std::ofstream(settings_file_path(data_folder), std::ios::binary) << text;
}

std::string read_settings(const std::filesystem::path& data_folder) {
  std::ifstream in(settings_file_path(data_folder), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SettingsFile, AccessKeysReadWithTheirDefaults) {
  testing::TempDir dir;
  const auto folder = dir.path();
  EXPECT_EQ(load_settings(folder), std::nullopt);

  struct Case {
    const char* text;
    std::optional<SettingsAccess> expected;  // nullopt: refused as damaged
  };
  const Case cases[] = {
      {"{}", SettingsAccess{}},
      {R"({"theme":"dark","accessControlMode":"RoleBased"})",
       SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single}},
      {R"({"accessControlMode":"Password","role":"host"})",
       SettingsAccess{AccessControlMode::Password, WorkstationRole::Host}},
      {R"({"role":"client"})", SettingsAccess{AccessControlMode::None, WorkstationRole::Client}},
      {R"({"accessControlMode":"rolebased"})", std::nullopt},
      {R"({"accessControlMode":null})", std::nullopt},
      {R"({"role":"server"})", std::nullopt},
      {R"({"accessControlMode":"None","accessControlMode":"RoleBased"})", std::nullopt},
      {R"({"accessControlMode":{"Password":null},"role":{"host":null}})",
       SettingsAccess{AccessControlMode::Password, WorkstationRole::Host}},
      {R"({"accessControlMode":{"Password":1}})", std::nullopt},
      {R"({"accessControlMode":{"Password":null,"None":null}})", std::nullopt},
      {R"({"accessControlMode":{"password":null}})", std::nullopt},
      {R"({"role":{}})", std::nullopt},
      {"[1]", std::nullopt},
      {"{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_settings(folder, c.text);
    if (c.expected) {
      EXPECT_EQ(load_settings(folder), c.expected);
      EXPECT_EQ(load_startup_settings(folder), *c.expected);
    } else {
      EXPECT_THROW(load_settings(folder), AppError);
      EXPECT_EQ(load_startup_settings(folder), SettingsAccess{});
    }
  }
}

TEST(SettingsFile, SavingKeepsEveryOtherKeyInPlace) {
  testing::TempDir dir;
  const auto folder = dir.path();
  // No file and no config folder: both are created, with only the two keys.
  save_settings_locked(folder, SettingsAccess{AccessControlMode::Password, WorkstationRole::Host});
  EXPECT_EQ(read_settings(folder),
            "{\n  \"accessControlMode\": \"Password\",\n  \"role\": \"host\"\n}");

  write_settings(
      folder,
      R"({"theme":"dark","accessControlMode":"None","window":{"w":800,"h":600.5},"list":[1,"x",null]})");
  save_settings_locked(folder,
                       SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single});
  EXPECT_EQ(read_settings(folder),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"accessControlMode\": \"RoleBased\",\n"
            "  \"window\": {\n"
            "    \"w\": 800,\n"
            "    \"h\": 600.5\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\",\n"
            "    null\n"
            "  ],\n"
            "  \"role\": \"single\"\n"
            "}");
  EXPECT_EQ(load_settings(folder),
            (SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single}));
  // No temporary file is left beside it; only the lock file that saves share.
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(folder / "config")) {
    entries.push_back(entry.path().filename().string());
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"settings.json", "settings.json.lock"}));
}

TEST(SettingsFile, SavingWritesEachKeyOnce) {
  struct Case {
    const char* stored;
    const char* saved;
  };
  // A repeated key keeps its first place and its last value; the saved keys are set there.
  const std::vector<Case> cases = {
      {R"({"accessControlMode":"None","accessControlMode":"Password"})",
       "{\n  \"accessControlMode\": \"RoleBased\",\n  \"role\": \"host\"\n}"},
      {R"({"theme":"a","role":"single","theme":"b","zoom":1,"theme":"c","role":"host"})",
       "{\n  \"theme\": \"c\",\n  \"role\": \"host\",\n  \"zoom\": 1,\n"
       "  \"accessControlMode\": \"RoleBased\"\n}"},
      {R"({"x":{"k":1,"k":2},"x":3,"x":4})",
       "{\n  \"x\": 4,\n  \"accessControlMode\": \"RoleBased\",\n  \"role\": \"host\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    testing::TempDir dir;
    write_settings(dir.path(), c.stored);
    save_settings_locked(dir.path(),
                         SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Host});
    EXPECT_EQ(read_settings(dir.path()), c.saved);
    // The saved file reads back: no duplicate is left for the reader to refuse.
    EXPECT_EQ(load_settings(dir.path()),
              (SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Host}));
  }
}

TEST(SettingsFile, ASaveWaitsForTheOtherProgramsLock) {
  testing::TempDir dir;
  write_settings(dir.path(), R"({"theme":"dark"})");
  // The other program (the MCP server) holds the lock file across its own change.
  std::optional<platform::FileLock> other =
      platform::FileLock::try_lock(settings_lock_file_path(dir.path()));
  ASSERT_TRUE(other);

  try {
    SettingsLock held(dir.path(), std::chrono::milliseconds(30));
    ADD_FAILURE() << "took the settings lock another program holds";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
  }

  std::atomic<bool> saved{false};
  std::thread saver([&] {
    save_settings_locked(dir.path(),
                         SettingsAccess{AccessControlMode::Password, WorkstationRole::Single});
    saved = true;
  });
  // While the other program holds the lock the file stays as it wrote it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(saved.load());
  EXPECT_EQ(read_settings(dir.path()), R"({"theme":"dark"})");
  other->release();
  saver.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(load_settings(dir.path()),
            (SettingsAccess{AccessControlMode::Password, WorkstationRole::Single}));
}

TEST(SettingsFile, ADamagedFileIsNeverOverwritten) {
  testing::TempDir dir;
  for (const char* damaged : {"{\"theme\":", "[\"not an object\"]"}) {
    SCOPED_TRACE(damaged);
    write_settings(dir.path(), damaged);
    try {
      save_settings_locked(dir.path(),
                           SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single});
      ADD_FAILURE() << "saved over a damaged file";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    }
    EXPECT_EQ(read_settings(dir.path()), damaged);
  }
}

TEST(AccessControlModeFromSettings, EveryFallbackIsNone) {
  testing::TempDir dir;
  const auto folder = dir.path();
  testing::LogCapture log({"keldrin_core::config::settings"});
  const std::string warning =
      "no clinic settings.json under this data dir; treating access control as 'none' (fail "
      "closed) for "
      "user-management routes";

  EXPECT_EQ(access_control_mode_from_settings(folder), AccessControlMode::None);
  EXPECT_EQ(access_control_mode_from_settings(folder), AccessControlMode::None);
  EXPECT_EQ(log.matching(warning).size(), 2u);  // one per call

  struct Case {
    const char* text;
    AccessControlMode mode;
  };
  for (const Case& c : {Case{R"({"accessControlMode":"RoleBased"})", AccessControlMode::RoleBased},
                        Case{R"({"accessControlMode":"Password"})", AccessControlMode::Password},
                        Case{R"({"role":"host"})", AccessControlMode::None},
                        Case{"not json", AccessControlMode::None},
                        Case{R"({"accessControlMode":"Admin"})", AccessControlMode::None}}) {
    SCOPED_TRACE(c.text);
    write_settings(folder, c.text);
    EXPECT_EQ(access_control_mode_from_settings(folder), c.mode);
  }
  EXPECT_EQ(log.matching(warning).size(), 2u);
  EXPECT_EQ(log.all_text().find(folder.string()), std::string::npos);  // no path in any log line

  // An unreadable file (a folder in its place) is a fallback too.
  std::filesystem::remove(settings_file_path(folder));
  std::filesystem::create_directories(settings_file_path(folder));
  EXPECT_EQ(access_control_mode_from_settings(folder), AccessControlMode::None);
}

TEST(SettingsValues, ExternalToolsKeepWhatReadsAndSayWhatWasDropped) {
  testing::LogCapture log({"keldrin_core::config::settings"});
  const std::string tool = R"({"name":"Viewer","exePath":"/usr/bin/v"})";
  struct Case {
    std::string text;
    std::size_t tools;
    std::string warning;  // empty: none
  };
  const std::vector<Case> cases = {
      {"null", 0, ""},
      {"[]", 0, ""},
      {"[" + tool + "," + tool + "]", 2, ""},
      {"[" + tool + ",5]", 1, "settings: ignored malformed externalTools entries dropped=1"},
      {"[5,null,{}," + tool + "]", 1,
       "settings: ignored malformed externalTools entries dropped=3"},
      {"{}", 0, "settings: externalTools is not a list; ignoring it"},
      {"\"tools\"", 0, "settings: externalTools is not a list; ignoring it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::size_t before = log.lines().size();
    EXPECT_EQ(read_external_tools_setting(c.text).size(), c.tools);
    const auto lines = log.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(lines.size(), before);
    } else {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back().level, "warning");
      EXPECT_EQ(lines.back().message, c.warning);
    }
  }
  EXPECT_THROW(read_external_tools_setting("[" + tool), json::ReadError);
}

TEST(SettingsValues, ModelViewerLimitIsAWholeNumberOfMebibytesUpTo2048) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> limit;
  };
  const Case cases[] = {
      {"1", 1},
      {"512", 512},
      {"2048", 2048},
      {"0", std::nullopt},
      {"2049", std::nullopt},
      {"-5", std::nullopt},
      {"512.0", std::nullopt},
      {"5e2", std::nullopt},
      {"\"512\"", std::nullopt},
      {"true", std::nullopt},
      {"[512]", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"4294967296", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_model_viewer_input_limit(c.text), c.limit) << c.text;
  }
  EXPECT_THROW(read_model_viewer_input_limit("51 2"), json::ReadError);
}

}  // namespace
}  // namespace keldrin::config
