#include "keldrin/core/config/config_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::config {
namespace {

using namespace std::chrono;

std::string updated_at(db::Pool& pool, std::string_view key) {
  db::Connection connection = pool.acquire();
  return connection.query_one<std::string>("SELECT updated_at FROM app_config WHERE key = ?", key);
}

TEST(ConfigRepository, WritingAKeyTwiceKeepsOneRowWithTheLaterValueAndTime) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  EXPECT_EQ(get_config_value(pool, "inbox_tool_tags"), std::nullopt);

  set_config_value(pool, "inbox_tool_tags", "[\"a\"]");
  const std::string first_time = updated_at(pool, "inbox_tool_tags");
  std::this_thread::sleep_for(5ms);
  set_config_value(pool, "inbox_tool_tags", "");

  EXPECT_EQ(get_config_value(pool, "inbox_tool_tags"), std::optional<std::string>(""));
  const std::string second_time = updated_at(pool, "inbox_tool_tags");
  EXPECT_GT(second_time, first_time);
  EXPECT_EQ(second_time.size(), 24u);  // YYYY-MM-DDTHH:MM:SS.mmmZ
  db::Connection connection = pool.acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM app_config WHERE key = 'inbox_tool_tags'"),
            1);
  // Keys are compared exactly.
  EXPECT_EQ(get_config_value(pool, "INBOX_TOOL_TAGS"), std::nullopt);
}

TEST(ConfigRepository, WritesInsideACallersTransactionVanishWithItsRollback) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  {
    db::Connection connection = pool.acquire();
    db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
    set_config_value(connection, kSetupCompleteKey, "true");
    set_config_value(connection, kAppVersionKey, "0.2.37");
    EXPECT_EQ(get_config_value(connection, kAppVersionKey), std::optional<std::string>("0.2.37"));
  }  // rolled back
  EXPECT_EQ(get_config_value(pool, kSetupCompleteKey), std::nullopt);
  EXPECT_FALSE(is_setup_complete(pool));
}

TEST(ConfigRepository, SetupIsCompleteOnlyForTheExactTextTrue) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  struct Case {
    const char* stored;
    bool complete;
  };
  for (const Case& c : {Case{"true", true}, Case{"True", false}, Case{" true", false},
                        Case{"true ", false}, Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.stored);
    set_config_value(pool, kSetupCompleteKey, c.stored);
    EXPECT_EQ(is_setup_complete(pool), c.complete);
  }
}

TEST(ConfigRepository, ClinicOffsetTextsReadAsMinutesOrNotSet) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::int64_t> minutes;
  };
  const Case cases[] = {
      {"+60", 60},
      {" -330 ", -330},
      {"\t345\n", 345},
      {"0", 0},
      {"1500", 1500},  // read as stored; clinic_today clamps
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // one past the 64-bit range
      {"abc", std::nullopt},
      {"60m", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"", std::nullopt},
      {"1 0", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<absent>"));
    EXPECT_EQ(parse_clinic_utc_offset(c.stored), c.minutes);
  }

  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  EXPECT_EQ(read_clinic_utc_offset(pool), 0);
  set_config_value(pool, kClinicUtcOffsetKey, "letters");
  EXPECT_EQ(read_clinic_utc_offset(pool), 0);
  set_config_value(pool, kClinicUtcOffsetKey, " -330 ");
  EXPECT_EQ(read_clinic_utc_offset(pool), -330);
}

TEST(ConfigRepository, ClinicDateFollowsTheClampedOffset) {
  const auto at = [](int y, unsigned m, unsigned d, int hh, int mm) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm);
  };
  struct Case {
    system_clock::time_point utc;
    std::int64_t offset;
    year_month_day expected;
  };
  const Case cases[] = {
      {at(2023, 12, 31, 23, 30), 120, year(2024) / January / 1},
      {at(2024, 1, 1, 0, 30), -60, year(2023) / December / 31},
      {at(2024, 3, 1, 12, 0), 0, year(2024) / March / 1},
      // 1500 minutes would be the next day and then some; clamped to 18 hours it is still
      // 1 March at 05:00 + 18 h = 23:00.
      {at(2024, 3, 1, 5, 0), 1500, year(2024) / March / 1},
      {at(2024, 3, 1, 6, 0), 1500, year(2024) / March / 2},
      {at(2024, 3, 1, 17, 0), -100000, year(2024) / February / 29},
      {at(2024, 3, 1, 18, 0), -100000, year(2024) / March / 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(clinic_date_at(c.utc, c.offset), c.expected);
  }

  testing::TempVault vault;
  set_config_value(*vault.pool(), kClinicUtcOffsetKey, "0");
  const year_month_day utc_today(floor<days>(system_clock::now()));
  const year_month_day today = clinic_today(*vault.pool());
  // Around midnight the clock may move between the two readings.
  EXPECT_TRUE(today == utc_today || sys_days(today) == sys_days(utc_today) + days(1))
      << "clinic today";
}

TEST(ConfigRepository, MachineOffsetTruncatesSecondsTowardZero) {
  struct Case {
    const char* tz;  // POSIX form: the sign is west-positive
    std::int64_t minutes;
  };
  const Case cases[] = {
      {"UTC0", 0},         {"NPT-5:45", 345},
      {"NST3:30", -210},   {"XST-1:00:59", 60},  // 1 h 0 min 59 s east: the 59 s are dropped
      {"YST0:30:30", -30},                       // 30 min 30 s west: toward zero, not -31
  };
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(machine_utc_offset_minutes(), c.minutes);
  }
  if (old) {
    setenv("TZ", old->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ConfigRepository, StoredRecordsFallBackToTheirDefaults) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  const records::CephaloSettings defaults = read_cephalo_settings(pool);  // no row
  EXPECT_TRUE(defaults.auto_pull_on_focus);
  EXPECT_TRUE(defaults.push_node_ids.empty());
  EXPECT_TRUE(defaults.import_rules.empty());

  for (const char* damaged : {"{", "[]", "{\"autoPullOnFocus\":\"yes\"}", "{} x"}) {
    SCOPED_TRACE(damaged);
    set_config_value(pool, kCephaloSettingsKey, damaged);
    EXPECT_EQ(read_cephalo_settings(pool), records::CephaloSettings{});
  }
  set_config_value(pool, kCephaloSettingsKey, R"({"pushNodeIds":["n1"],"autoPullOnFocus":false})");
  const records::CephaloSettings stored = read_cephalo_settings(pool);
  EXPECT_EQ(stored.push_node_ids, std::vector<std::string>{"n1"});
  EXPECT_FALSE(stored.auto_pull_on_focus);

  EXPECT_EQ(parse_annotation_objects(std::nullopt).schema_version, 1);
  EXPECT_EQ(parse_annotation_objects(std::string("{\"schemaVersion\":")).objects.size(), 0u);
  EXPECT_EQ(
      parse_annotation_objects(std::string(R"({"schemaVersion":2,"objects":[]})")).schema_version,
      2);
  EXPECT_TRUE(parse_crop_ratio_presets(std::string("[{\"id\":1}]")).empty());
  EXPECT_EQ(parse_crop_ratio_presets(
                std::string(R"([{"id":"a","label":"4:3","w":4,"h":3,"showInCrop":true}])"))
                .size(),
            1u);
}

TEST(ConfigRepository, AnnotationSettingsReadAsStoredOrAsTwoEmptyLists) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  EXPECT_EQ(read_annotation_settings(pool), records::AnnotationSettings{});  // no row
  using Lists = std::vector<std::string>;
  struct Case {
    const char* stored;
    records::AnnotationSettings read;  // two empty lists also for a refused text
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {"[]", {}},
      {R"([["n1","n2"]])", {Lists{"n1", "n2"}, {}}},
      {R"({"paletteColors":["#ff0000"],"exportNodeIds":["n1","n1"]})",
       {Lists{"n1", "n1"}, Lists{"#ff0000"}}},
      // The reader does not apply the saving command's limits.
      {R"({"paletteColors":["#1","#2","#3","#4","#5","#6","red"]})",
       {{}, Lists{"#1", "#2", "#3", "#4", "#5", "#6", "red"}}},
      {R"({"paletteColors":null})", {}},
      {R"({"paletteColors":"#ff0000","exportNodeIds":["n1"]})", {}},
      {R"({"exportNodeIds":["n1"],"exportNodeIds":["n2"]})", {}},
      {R"({"exportNodeIds":["n1"]} x)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    set_config_value(pool, kAnnotationSettingsKey, c.stored);
    EXPECT_EQ(read_annotation_settings(pool), c.read);
  }
  // The refusals are the reader's, not a silent default inside it.
  EXPECT_THROW(json::from_json_text<records::AnnotationSettings>(R"({"paletteColors":null})"),
               json::ReadError);
  EXPECT_EQ(json::to_json_text(records::AnnotationSettings{Lists{"n1"}, Lists{"#00ff00"}}),
            R"({"exportNodeIds":["n1"],"paletteColors":["#00ff00"]})");
}

}  // namespace
}  // namespace keldrin::config
