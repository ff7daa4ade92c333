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

// Since `before` lines, exactly one warning `warning` was logged, or nothing when it is empty.
void expect_warning_since(const testing::LogCapture& log, std::size_t before,
                          const std::string& warning) {
  const auto lines = log.lines();
  if (warning.empty()) {
    EXPECT_EQ(lines.size(), before);
    return;
  }
  ASSERT_EQ(lines.size(), before + 1);
  EXPECT_EQ(lines.back().level, "warning");
  EXPECT_EQ(lines.back().message, warning);
}

// The two required keys and a prefix that makes any further key the one under test.
constexpr std::string_view kRequired = R"("databaseMode":"Sqlite","accessControlMode":"None")";

std::string with_required(std::string_view more) {
  return "{" + std::string(kRequired) + (more.empty() ? "" : ",") + std::string(more) + "}";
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
      {R"({"databaseMode":"Sqlite","accessControlMode":"None"})", SettingsAccess{}},
      {R"({"theme":"dark","databaseMode":"Sqlite","accessControlMode":"RoleBased"})",
       SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single}},
      {R"({"databaseMode":"Sqlite","accessControlMode":"Password","role":"host"})",
       SettingsAccess{AccessControlMode::Password, WorkstationRole::Host}},
      {R"({"databaseMode":"PostgreSql","accessControlMode":"None","role":"client"})",
       SettingsAccess{AccessControlMode::None, WorkstationRole::Client}},
      // The two required keys: a file without either is refused, not guessed.
      {"{}", std::nullopt},
      {R"({"role":"client"})", std::nullopt},
      {R"({"databaseMode":"Sqlite"})", std::nullopt},
      {R"({"accessControlMode":"RoleBased"})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":"rolebased"})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":null})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":"None","role":"server"})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":"None","accessControlMode":"RoleBased"})",
       std::nullopt},
      {R"({"databaseMode":{"Sqlite":null},"accessControlMode":{"Password":null},"role":{"host":null}})",
       SettingsAccess{AccessControlMode::Password, WorkstationRole::Host}},
      {R"({"databaseMode":"Sqlite","accessControlMode":{"Password":1}})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":{"Password":null,"None":null}})",
       std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":{"password":null}})", std::nullopt},
      {R"({"databaseMode":"Sqlite","accessControlMode":"None","role":{}})", std::nullopt},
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
      EXPECT_EQ(read_settings_file(folder), std::nullopt);
    }
  }
}

TEST(SettingsFile, SavingKeepsEveryOtherKeyInPlace) {
  testing::TempDir dir;
  const auto folder = dir.path();
  // No file and no config folder: both are created, from the fallback settings, so that the
  // new file reads back.
  save_settings_locked(folder, SettingsAccess{AccessControlMode::Password, WorkstationRole::Host});
  EXPECT_EQ(read_settings(folder),
            "{\n  \"databaseMode\": \"Sqlite\",\n  \"accessControlMode\": \"Password\",\n"
            "  \"role\": \"host\"\n}");
  ASSERT_TRUE(read_settings_file(folder));
  EXPECT_EQ(read_settings_file(folder)->database_mode, DatabaseMode::Sqlite);

  write_settings(
      folder,
      R"({"theme":"dark","databaseMode":"PostgreSql","accessControlMode":"None","window":{"w":800,"h":600.5},"list":[1,"x",null]})");
  save_settings_locked(folder,
                       SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single});
  EXPECT_EQ(read_settings(folder),
            "{\n"
            "  \"theme\": \"dark\",\n"
            "  \"databaseMode\": \"PostgreSql\",\n"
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
  // A repeated key the settings do not declare keeps its first place and its last value; the
  // saved keys are set where they stand.
  const std::vector<Case> cases = {
      {R"({"theme":"a","databaseMode":"Sqlite","theme":"b","zoom":1,"theme":"c","accessControlMode":"None"})",
       "{\n  \"theme\": \"c\",\n  \"databaseMode\": \"Sqlite\",\n  \"zoom\": 1,\n"
       "  \"accessControlMode\": \"RoleBased\",\n  \"role\": \"host\"\n}"},
      {R"({"x":{"k":1,"k":2},"databaseMode":"Sqlite","x":3,"accessControlMode":"None","x":4})",
       "{\n  \"x\": 4,\n  \"databaseMode\": \"Sqlite\",\n  \"accessControlMode\": "
       "\"RoleBased\",\n  \"role\": \"host\"\n}"},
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
  const std::string stored = with_required(R"("theme":"dark")");
  write_settings(dir.path(), stored);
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
  EXPECT_EQ(read_settings(dir.path()), stored);
  other->release();
  saver.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(load_settings(dir.path()),
            (SettingsAccess{AccessControlMode::Password, WorkstationRole::Single}));
}

TEST(SettingsFile, ARefusedFileIsNeverOverwritten) {
  testing::TempDir dir;
  // Every file the reader refuses: broken JSON, no object, a required key missing, a declared
  // key repeated, a value of the wrong type, a byte-order mark.
  for (const char* damaged :
       {"{\"theme\":", "[\"not an object\"]", "{}", R"({"accessControlMode":"None"})",
        R"({"databaseMode":"Sqlite","accessControlMode":"None","role":"host","role":"single"})",
        R"({"databaseMode":"Sqlite","accessControlMode":"None","pgPort":70000})",
        "\xEF\xBB\xBF{\"databaseMode\":\"Sqlite\",\"accessControlMode\":\"None\"}"}) {
    SCOPED_TRACE(damaged);
    write_settings(dir.path(), damaged);
    try {
      save_settings_locked(dir.path(),
                           SettingsAccess{AccessControlMode::RoleBased, WorkstationRole::Single});
      ADD_FAILURE() << "saved over a refused file";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::IoError);
      EXPECT_EQ(e.message(), "invalid data");
    }
    EXPECT_EQ(read_settings(dir.path()), damaged);
  }

  // A stored file that cannot be read at all (a folder in its place) fails with the read error.
  std::filesystem::remove(settings_file_path(dir.path()));
  std::filesystem::create_directories(settings_file_path(dir.path()));
  try {
    save_settings_locked(dir.path(), SettingsAccess{});
    ADD_FAILURE() << "saved over an unreadable file";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IoError);
    EXPECT_NE(e.message(), "invalid data");
  }
  EXPECT_TRUE(std::filesystem::is_directory(settings_file_path(dir.path())));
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
  for (const Case& c : {Case{R"({"databaseMode":"Sqlite","accessControlMode":"RoleBased"})",
                             AccessControlMode::RoleBased},
                        Case{R"({"databaseMode":"Sqlite","accessControlMode":"Password"})",
                             AccessControlMode::Password},
                        Case{R"({"accessControlMode":"RoleBased"})", AccessControlMode::None},
                        Case{R"({"databaseMode":"Sqlite","role":"host"})", AccessControlMode::None},
                        Case{"not json", AccessControlMode::None},
                        Case{R"({"databaseMode":"Sqlite","accessControlMode":"Admin"})",
                             AccessControlMode::None}}) {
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
    expect_warning_since(log, before, c.warning);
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

// The bare message of the refusal, or "" when the text reads.
std::string refusal_of(std::string_view text) {
  try {
    parse_settings_file(text);
    return "";
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
}

TEST(SettingsFileReader, RefusesWhatNoWorkstationWrote) {
  const std::string tool = R"({"name":"Viewer","exePath":"/usr/bin/v"})";
  struct Case {
    std::string text;
    std::string refusal;  // "" reads
  };
  const std::vector<Case> cases = {
      {"{}", "missing field `databaseMode`"},
      {R"({"databaseMode":"Sqlite"})", "missing field `accessControlMode`"},
      {R"({"accessControlMode":"None","role":"host"})", "missing field `databaseMode`"},
      // Keys are exact: another case or underscores is an undeclared key, skipped.
      {R"({"DatabaseMode":"Sqlite","database_mode":"Sqlite","accessControlMode":"None"})",
       "missing field `databaseMode`"},
      {R"({"databaseMode":"sqlite","accessControlMode":"None"})",
       "unknown variant `sqlite`, expected `Sqlite` or `PostgreSql`"},
      {R"({"databaseMode":"Sqlite","accessControlMode":"password"})",
       "unknown variant `password`, expected one of `None`, `Password`, `RoleBased`"},
      {with_required(R"("role":"Host")"),
       "unknown variant `Host`, expected one of `single`, `host`, `client`"},
      {with_required(R"("role":null)"), "expected value"},
      {R"({"databaseMode":null,"accessControlMode":"None"})", "expected value"},
      {with_required(R"("role":{"host":null,"client":null})"), "expected value"},
      {with_required(R"("role":{"host":1})"), "invalid type: integer `1`, expected unit"},
      {with_required(R"("pgPort":5432.0)"), "invalid type: floating point `5432.0`, expected u16"},
      {with_required(R"("pgPort":70000)"), "invalid value: integer `70000`, expected u16"},
      {with_required(R"("pgPort":-1)"), "invalid value: integer `-1`, expected u16"},
      {with_required(R"("backupIntervalHours":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_required(R"("hostRequireMfa":"true")"),
       "invalid type: string \"true\", expected a boolean"},
      {with_required(R"("pgHost":null,"pgHost":"db")"), "duplicate field `pgHost`"},
      {with_required(R"("clientProfiles":null)"), "invalid type: null, expected a sequence"},
      {with_required(R"("clientProfiles":[{"id":"a","label":"b"}])"), "missing field `host`"},
      {with_required(R"("browserLink":{"enabled":true})"), "missing field `binding`"},
      {with_required(R"("browserLink":{"enabled":null,"binding":"b"})"),
       "invalid type: null, expected a boolean"},
      // Reads: limits, lenient keys, undeclared keys (also repeated and deeply nested).
      {with_required(R"("pgPort":65535,"backupIntervalHours":4294967295,"pgHost":null)"), ""},
      {with_required(R"("modelViewerMaxInputMiB":512.0,"externalTools":{})"), ""},
      {with_required(R"("externalTools":[)" + tool + ",5]"), ""},
      {with_required(R"("x":[[[[{"y":1}]]]],"x":2,"browserLink":null)"), ""},
      {with_required(R"("clientProfiles":[{"id":"a","label":"b","host":"h","more":1}])"), ""},
      {with_required(R"("role":{"host":null})"), ""},
      {with_required(R"("r\u006fle":"client")"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal_of(c.text), c.refusal);
  }
}

TEST(SettingsFileReader, ErrorsCarryTheirPosition) {
  // The first missing required key is reported at the closing brace.
  try {
    parse_settings_file("{}");
    ADD_FAILURE() << "read an empty object";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `databaseMode` at line 1 column 2");
  }
  try {
    parse_settings_file(R"({"databaseMode":"Sqlite"})");
    ADD_FAILURE() << "read without accessControlMode";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "missing field `accessControlMode` at line 1 column 25");
  }
  // The first fault in the text is the one reported, on its own line: here the repeated key
  // on line 3, before the broken value after it.
  struct Case {
    std::string text;
    std::string display;
  };
  const std::vector<Case> cases = {
      {R"({"databaseMode":"sqlite","accessControlMode":"None"})",
       "unknown variant `sqlite`, expected `Sqlite` or `PostgreSql` at line 1 column 24"},
      {"{\n  \"pgHost\": \"a\",\n  \"pgHost\": tru",
       "duplicate field `pgHost` at line 3 column 10"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_settings_file(c.text);
      ADD_FAILURE() << "read";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.display);
    }
  }
  // Read as bytes, a text the reader keeps must be UTF-8; one it skips is not looked at.
  EXPECT_EQ(parse_settings_file_bytes(with_required("\"note\":\"\xFF\"")), fallback_settings());
  try {
    parse_settings_file_bytes(with_required("\"pgHost\":\"\xFF\""));
    ADD_FAILURE() << "read invalid UTF-8";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.bare_message(), "invalid unicode code point");
  }
}

TEST(SettingsFileReader, EveryKeyFillsItsField) {
  const std::string text = R"({
    "databaseMode": "PostgreSql", "accessControlMode": {"RoleBased": null},
    "pgHost": "db.local", "pgPort": 5432, "pgDatabase": "vault", "pgUsername": "kel",
    "pgPassword": "pw", "role": "client", "clientHost": "h:1", "clientCertFingerprint": "ab",
    "clientToken": "tok", "clientProfiles": [{"id": "p1", "label": "Front", "host": "a:1"},
      ["p2", "Back", "b:2", "cd"]], "activeClientProfile": "p2", "hostBind": "0.0.0.0:8443",
    "hostRequireMfa": true, "aiBaseUrl": "http://ai", "aiModel": "m",
    "backupScheduleEnabled": false, "backupIntervalHours": 6, "backupDestination": "/b",
    "backupMode": "full", "backupRetention": 7, "backupMirrorFolder": "/m",
    "backupDeepVerifyEveryDays": 30, "sessionTtlHours": 12, "hostServingTtlHours": 0,
    "auditLogReads": true, "onlineUpdateCheck": true, "onlineUpdatePromptSeen": false,
    "onlineUpdateLastSeen": "1.2", "mcpPolicySignedAt": "2026-01-01T00:00:00.000Z",
    "modelViewerMaxInputMiB": 2048, "inboxDir": "/in", "inboxMode": "ask",
    "inboxSettleSecs": 5, "localsendEnabled": true, "localsendAlias": "Desk",
    "localsendPort": 53317, "localsendPinHash": "h",
    "externalTools": [{"id": "t", "name": "V", "exePath": "/v", "sendIdentity": true}],
    "browserLink": {"enabled": true, "binding": "S-1"}
  }
)";
  const SettingsFile s = parse_settings_file(text);
  EXPECT_EQ(s.database_mode, DatabaseMode::PostgreSql);
  EXPECT_EQ(s.access_control_mode, AccessControlMode::RoleBased);
  EXPECT_EQ(s.pg_host, "db.local");
  EXPECT_EQ(s.pg_port, 5432);
  EXPECT_EQ(s.pg_database, "vault");
  EXPECT_EQ(s.pg_username, "kel");
  EXPECT_EQ(s.pg_password, "pw");
  EXPECT_EQ(s.role, WorkstationRole::Client);
  EXPECT_EQ(s.client_host, "h:1");
  EXPECT_EQ(s.client_cert_fingerprint, "ab");
  EXPECT_EQ(s.client_token, "tok");
  EXPECT_EQ(s.client_profiles, (std::vector<records::ClientProfile>{{"p1", "Front", "a:1", ""},
                                                                    {"p2", "Back", "b:2", "cd"}}));
  EXPECT_EQ(s.active_client_profile, "p2");
  EXPECT_EQ(s.host_bind, "0.0.0.0:8443");
  EXPECT_EQ(s.host_require_mfa, true);
  EXPECT_EQ(s.ai_base_url, "http://ai");
  EXPECT_EQ(s.ai_model, "m");
  EXPECT_EQ(s.backup_schedule_enabled, false);
  EXPECT_EQ(s.backup_interval_hours, 6u);
  EXPECT_EQ(s.backup_destination, "/b");
  EXPECT_EQ(s.backup_mode, "full");
  EXPECT_EQ(s.backup_retention, 7u);
  EXPECT_EQ(s.backup_mirror_folder, "/m");
  EXPECT_EQ(s.backup_deep_verify_every_days, 30u);
  EXPECT_EQ(s.session_ttl_hours, 12u);
  EXPECT_EQ(s.host_serving_ttl_hours, 0u);
  EXPECT_EQ(s.audit_log_reads, true);
  EXPECT_EQ(s.online_update_check, true);
  EXPECT_EQ(s.online_update_prompt_seen, false);
  EXPECT_EQ(s.online_update_last_seen, "1.2");
  EXPECT_EQ(s.mcp_policy_signed_at, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(s.model_viewer_max_input_mib.mib, 2048u);
  EXPECT_EQ(s.inbox_dir, "/in");
  EXPECT_EQ(s.inbox_mode, "ask");
  EXPECT_EQ(s.inbox_settle_secs, 5u);
  EXPECT_EQ(s.localsend_enabled, true);
  EXPECT_EQ(s.localsend_alias, "Desk");
  EXPECT_EQ(s.localsend_port, 53317);
  EXPECT_EQ(s.localsend_pin_hash, "h");
  EXPECT_EQ(s.external_tools.tools,
            (std::vector<records::ExternalTool>{{"t", "V", "/v", "", true}}));
  EXPECT_EQ(s.browser_link, (BrowserLinkSetting{true, "S-1"}));
  // Text and bytes read the same.
  EXPECT_EQ(parse_settings_file_bytes(text), s);
}

TEST(SettingsFileReader, TheFallbackTextReadsAsTheDefaults) {
  const SettingsFile fallback = fallback_settings();
  SettingsFile expected;
  expected.database_mode = DatabaseMode::Sqlite;
  expected.access_control_mode = AccessControlMode::None;
  expected.role = WorkstationRole::Single;
  EXPECT_EQ(fallback, expected);
  // Without `role` the same record: single is its default.
  EXPECT_EQ(parse_settings_file(R"({"databaseMode":"Sqlite","accessControlMode":"None"})"),
            expected);
}

TEST(SettingsFileReader, ThePositionalFormMustReachAuditLogReads) {
  // 27 values: databaseMode … auditLogReads; role and clientProfiles given as well.
  std::string values = R"("Sqlite","None")";
  for (int i = 0; i < 5; ++i) values += ",null";   // pg*
  values += R"(,"host",null,null,null,[])";        // role, client*, clientProfiles
  for (int i = 0; i < 15; ++i) values += ",null";  // activeClientProfile … auditLogReads
  const SettingsFile full = parse_settings_file("[" + values + "]");
  EXPECT_EQ(full.role, WorkstationRole::Host);
  EXPECT_EQ(full.external_tools.tools.size(), 0u);
  EXPECT_EQ(parse_settings_file("[" + values + R"(,true])").online_update_check, true);

  const std::string short_by_one = values.substr(0, values.size() - std::string(",null").size());
  EXPECT_EQ(refusal_of("[" + short_by_one + "]"),
            "invalid length 26, expected struct SettingsFile with 41 elements");
  EXPECT_EQ(refusal_of(R"(["Sqlite","None"])"),
            "invalid length 2, expected struct SettingsFile with 41 elements");
}

TEST(SettingsFileReader, LenientKeysNeverRefuseTheFile) {
  testing::LogCapture log({"keldrin_core::config::settings"});
  const std::string tool = R"({"name":"Viewer","exePath":"/usr/bin/v"})";
  struct Case {
    std::string more;
    std::optional<std::uint32_t> limit;
    std::size_t tools;
    std::string warning;  // "" none
  };
  const std::vector<Case> cases = {
      {R"("modelViewerMaxInputMiB":512)", 512, 0, ""},
      {R"("modelViewerMaxInputMiB":512.0)", std::nullopt, 0, ""},
      {R"("modelViewerMaxInputMiB":4096)", std::nullopt, 0, ""},
      {R"("modelViewerMaxInputMiB":"512")", std::nullopt, 0, ""},
      {R"("modelViewerMaxInputMiB":{"a":[1]})", std::nullopt, 0, ""},
      {R"("externalTools":[)" + tool + ",5]", std::nullopt, 1,
       "settings: ignored malformed externalTools entries dropped=1"},
      {R"("externalTools":{})", std::nullopt, 0,
       "settings: externalTools is not a list; ignoring it"},
      {R"("externalTools":null)", std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    const std::size_t before = log.lines().size();
    const SettingsFile s = parse_settings_file(with_required(c.more));
    EXPECT_EQ(s.model_viewer_max_input_mib.mib, c.limit);
    EXPECT_EQ(s.external_tools.tools.size(), c.tools);
    expect_warning_since(log, before, c.warning);
  }
  // Only JSON that is not well formed fails under them.
  EXPECT_NE(refusal_of(with_required(R"("externalTools":[1,)")), "");
}

TEST(SettingsAtBoot, ARefusedOrUnreadableFileFallsBackWithOneWarning) {
  testing::TempDir dir;
  const auto folder = dir.path();
  testing::LogCapture log({"keldrin_core::config::settings"});
  // No file: the defaults, silently.
  EXPECT_EQ(load_settings_at_boot(folder), fallback_settings());
  EXPECT_TRUE(log.lines().empty());

  struct Case {
    std::string stored;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + with_required(""),
       "Corrupt settings file at <redacted>: expected value at line 1 column 1. Falling back "
       "to defaults."},
      {"{}",
       "Corrupt settings file at <redacted>: missing field `databaseMode` at line 1 column 2. "
       "Falling back to defaults."},
      {with_required("\"pgHost\":\"caf\xE9\""),
       "Cannot read settings file at <redacted>: stream did not contain valid UTF-8. Falling "
       "back to defaults."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_settings(folder, c.stored);
    const std::size_t before = log.lines().size();
    EXPECT_EQ(load_settings_at_boot(folder), fallback_settings());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back().level, "warning");
    EXPECT_EQ(lines.back().message, c.warning);
    EXPECT_EQ(read_settings_file(folder), std::nullopt);
  }

  // A file that cannot be read at all (a folder in its place).
  std::filesystem::remove(settings_file_path(folder));
  std::filesystem::create_directories(settings_file_path(folder));
  EXPECT_EQ(load_settings_at_boot(folder), fallback_settings());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines().back().message.rfind("Cannot read settings file at <redacted>: ", 0), 0u);
  EXPECT_EQ(log.all_text().find(folder.string()), std::string::npos);
}

TEST(SettingsAtBoot, TheWarningNeverQuotesAValueFromTheFile) {
  testing::TempDir dir;
  const auto folder = dir.path();
  testing::LogCapture log({"keldrin_core::config::settings"});
  // Each file is refused on a value that holds a secret of the kind the file keeps.
  struct Case {
    std::string more;
    std::string reason;  // the warning's reason, values replaced by their kind
  };
  const std::vector<Case> cases = {
      {R"("pgPassword":"hunter2-secret","pgPort":"hunter2-secret")",
       "invalid type: string, expected u16"},
      {R"("clientToken":"tok\"en-secret","hostRequireMfa":"tok\"en-secret")",
       "invalid type: string, expected a boolean"},
      {R"("clientToken":4242424242424242)", "invalid type: integer, expected a string"},
      {R"("pgPassword":12.5e3)", "invalid type: floating point, expected a string"},
      {R"("clientToken":true)", "invalid type: boolean, expected a string"},
      {R"("role":"hunter2-secret")",
       "unknown variant <string>, expected one of `single`, `host`, `client`"},
      {R"("pgPort":4242424)", "invalid value: integer, expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more);
    write_settings(folder, with_required(c.more));
    const std::size_t before = log.lines().size();
    EXPECT_EQ(load_settings_at_boot(folder), fallback_settings());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& message = lines.back().message;
    const std::string lead = "Corrupt settings file at <redacted>: " + c.reason + " at line 1 ";
    EXPECT_EQ(message.rfind(lead, 0), 0u) << message;
    EXPECT_TRUE(message.ends_with(". Falling back to defaults.")) << message;
  }
  const std::string all = log.all_text();
  for (const char* secret : {"hunter2", "secret", "4242", "12.5", "true"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(all.find(folder.string()), std::string::npos);
}

}  // namespace
}  // namespace keldrin::config
