#include "keldrin/core/util/time_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace keldrin::util {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> at(sys_days day, nanoseconds since_midnight) {
  return sys_time<nanoseconds>{day} + since_midnight;
}

TEST(TimeText, FormatsUtcStampsCuttingOffSubMilliseconds) {
  struct Case {
    sys_time<nanoseconds> t;
    const char* text;
  };
  const std::vector<Case> cases = {
      {at(sys_days{2024y / 3 / 5}, 14h + 7min + 9s + 42ms), "2024-03-05T14:07:09.042Z"},
      {sys_time<nanoseconds>{nanoseconds{999'999'999}}, "1970-01-01T00:00:00.999Z"},
      {at(sys_days{2024y / 12 / 31}, 23h + 59min + 59s + 999'999'999ns),
       "2024-12-31T23:59:59.999Z"},
      {sys_time<nanoseconds>{-500ms}, "1969-12-31T23:59:59.500Z"},
      {sys_time<nanoseconds>{-1ns}, "1969-12-31T23:59:59.999Z"},
      {at(sys_days{1900y / 2 / 28}, 1s), "1900-02-28T00:00:01.000Z"},
      {sys_time<nanoseconds>{}, "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_utc_millis(c.t), c.text);
  }
  // Millisecond times reach the years beyond 2262 that nanosecond clocks cannot.
  EXPECT_EQ(format_utc_millis(UtcMillis{sys_days{9999y / 12 / 31}} + 23h + 59min + 59s + 999ms),
            "9999-12-31T23:59:59.999Z");
}

TEST(TimeText, ParsesExactlyTheStampForm) {
  for (const char* text :
       {"2024-03-05T14:07:09.042Z", "1969-12-31T23:59:59.500Z", "9999-12-31T23:59:59.999Z",
        "2024-02-29T00:00:00.000Z", "0000-01-01T00:00:00.000Z"}) {
    const auto parsed = parse_utc_millis(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(format_utc_millis(*parsed), text);
  }
  for (const char* text :
       {"", "2024-03-05T14:07:09.42Z", "2024-03-05T14:07:09.0420Z", "2024-03-05 14:07:09.042Z",
        "2024-03-05T14:07:09.042", "2024-03-05T14:07:09.042z", "2023-02-29T00:00:00.000Z",
        "2024-13-01T00:00:00.000Z", "2024-03-05T24:00:00.000Z", "2024-03-05T14:60:00.000Z",
        "2024-03-05T14:07:60.000Z", "+024-03-05T14:07:09.042Z", "2024-03-05T14:07:09,042Z",
        "2024-3-05T14:07:09.042Z "}) {
    EXPECT_FALSE(parse_utc_millis(text).has_value()) << text;
  }
}

TEST(TimeText, TextOrderIsTimeOrder) {
  const std::vector<UtcMillis> times = {UtcMillis{-1ms},
                                        UtcMillis{0ms},
                                        UtcMillis{999ms},
                                        UtcMillis{1s},
                                        UtcMillis{sys_days{2024y / 3 / 5}},
                                        UtcMillis{sys_days{2100y / 1 / 1}}};
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_LT(format_utc_millis(times[i - 1]), format_utc_millis(times[i]));
  }
}

TEST(TimeText, NowPlusShiftsTheCurrentTime) {
  for (nanoseconds delta :
       {nanoseconds{-1209600s}, nanoseconds{900s}, nanoseconds{-86400s}, nanoseconds{0}}) {
    SCOPED_TRACE(delta.count());
    const auto before = floor<milliseconds>(system_clock::now() + delta);
    const std::string text = utc_now_plus(delta);
    const auto after = floor<milliseconds>(system_clock::now() + delta);
    const auto parsed = parse_utc_millis(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_GE(*parsed, before);
    EXPECT_LE(*parsed, after);
  }
  // The extremes of the delta type neither overflow nor leave the stamp form.
  const auto far_future = parse_utc_millis(utc_now_plus(nanoseconds::max()));
  ASSERT_TRUE(far_future.has_value());
  EXPECT_GT(*far_future, UtcMillis{sys_days{2290y / 1 / 1}});
  const auto far_past = parse_utc_millis(utc_now_plus(nanoseconds::min()));
  ASSERT_TRUE(far_past.has_value());
  EXPECT_LT(*far_past, UtcMillis{sys_days{1760y / 1 / 1}});
}

TEST(TimeText, DateTextRoundTrips) {
  EXPECT_EQ(format_date_text(2012y / 3 / 5), "2012-03-05");
  EXPECT_EQ(parse_date_text("2012-03-05"), year_month_day{2012y / 3 / 5});
  for (const char* text :
       {"2012-3-5", "2012-02-30", "2012-03-05T00", "20120305", "", "2012-00-01"}) {
    EXPECT_FALSE(parse_date_text(text).has_value()) << text;
  }
}

TEST(DefaultBirthDate, IsTwelveYearsBeforeToday) {
  struct Case {
    year_month_day today;
    const char* birth;
  };
  const std::vector<Case> cases = {
      {2024y / 3 / 5, "2012-03-05"},   {2024y / 2 / 29, "2012-02-29"},  // 2012 is a leap year
      {2112y / 2 / 29, "2100-02-28"},                                   // 2100 is not
      {2028y / 2 / 29, "2016-02-29"},  {2025y / 1 / 1, "2013-01-01"},
      {2025y / 12 / 31, "2013-12-31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_birth_date_for(c.today), c.birth) << format_date_text(c.today);
  }
}

// Two zones 26 hours apart never share a calendar date, so each run proves that "today"
// comes from the local zone alone.
TEST(DefaultBirthDate, TodayIsTheLocalDate) {
  struct Case {
    const char* tz;
    hours offset;
  };
  for (const Case& c : {Case{"KLA-14", 14h}, Case{"KLB+12", -12h}}) {
    SCOPED_TRACE(c.tz);
    testing::ScopedEnv tz("TZ", c.tz);
    const year_month_day expected_before{floor<days>(system_clock::now() + c.offset)};
    const year_month_day today = local_today();
    const std::string birth = default_birth_date();
    const year_month_day expected_after{floor<days>(system_clock::now() + c.offset)};
    EXPECT_TRUE(today == expected_before || today == expected_after);
    EXPECT_TRUE(birth == default_birth_date_for(expected_before) ||
                birth == default_birth_date_for(expected_after));
  }
}

}  // namespace
}  // namespace keldrin::util
