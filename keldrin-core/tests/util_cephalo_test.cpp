#include "keldrin/core/util/cephalo.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "temp_dir.hpp"

namespace keldrin::util {
namespace {

// Runs a test in a fixed time zone (POSIX TZ form: "XST+5" is five hours behind UTC).
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    env_.emplace("TZ", zone);
    ::tzset();
  }
  ~ScopedTimeZone() {
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<testing::ScopedEnv> env_;
};

TEST(Cephalo, DefaultBirthDateIsRecognisedFromTheCreationDay) {
  ScopedTimeZone utc("UTC0");
  struct Case {
    const char* created_at;
    const char* date_of_birth;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"2024-03-05T10:00:00.000Z", "2012-03-05", true},
      {"2024-03-05T10:00:00.000Z", "2012-03-06", false},
      {"2024-03-05T10:00:00.000Z", "2012-03-04", false},
      {"2024-03-05T10:00:00.000Z", "", false},
      {"2024-03-05T10:00:00.000Z", "05.03.2012", false},
      {"2024-03-05T10:00:00.000Z", " 2012-3-5T00:00:00 ", true},  // normalised before comparing
      {"2024-02-29T08:00:00.000Z", "2012-02-29", true},           // 2012 is a leap year
      {"2112-02-29T08:00:00.000Z", "2100-02-28", true},           // 2100 is not
      {"2112-02-29T08:00:00.000Z", "2100-03-01", false},
      {"2024-03-05", "2012-03-05", true},             // a bare date is taken as written
      {" 2024-03-05 10:00:00 ", "2012-03-05", true},  // as is the date part of another form
      {"2024-3-5T10:00", "2012-03-05", true},
      {"yesterday", "2012-03-05", false},
      {"", "2012-03-05", false},
      {"1811-06-01T00:00:00.000Z", "1799-06-01", false},  // before the usable birth years
      {"0005-06-01", "0000-06-01", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_default_birth_date(c.date_of_birth, c.created_at), c.expected)
        << c.created_at << " / " << c.date_of_birth;
  }
}

TEST(Cephalo, CreationStampIsComparedInTheZoneTheDefaultWasMadeIn) {
  // The default was taken from the local calendar date; the stamp is UTC. Around midnight the
  // two dates differ, and only the local one gives back the stored default.
  struct Case {
    const char* zone;
    const char* created_at;
    const char* date_of_birth;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"XST+5", "2024-03-05T02:00:00.000Z", "2012-03-04", true},  // 21:00 on the 4th locally
      {"XST+5", "2024-03-05T02:00:00.000Z", "2012-03-05", false},
      {"XST-10", "2024-03-05T20:00:00.000Z", "2012-03-06", true},  // 06:00 on the 6th locally
      {"XST-10", "2024-03-05T20:00:00.000Z", "2012-03-05", false},
      {"XST-10", "2024-02-28T20:00:00.000Z", "2012-02-29", true},  // the 29th exists locally
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(is_default_birth_date(c.date_of_birth, c.created_at), c.expected)
        << c.zone << " " << c.created_at << " / " << c.date_of_birth;
  }
}

TEST(Cephalo, BirthDateIsNormalisedWithinUsableYears) {
  struct Case {
    const char* input;
    const char* expected;  // nullptr: refused
  };
  const std::vector<Case> cases = {
      {"2012-03-05", "2012-03-05"},
      {"\u00a0 2012-3-5T10:00:00Z", "2012-03-05"},
      {"2012-03-05 10:00", "2012-03-05"},
      {"1800-01-01", "1800-01-01"},
      {"2999-12-31", "2999-12-31"},
      {"1799-12-31", nullptr},
      {"3000-01-01", nullptr},
      {"2023-02-29", nullptr},
      {"", nullptr},
      {"2012-03-05x", nullptr},
  };
  for (const Case& c : cases) {
    if (c.expected != nullptr) {
      EXPECT_EQ(cephalo_birth_date(c.input), c.expected) << c.input;
      continue;
    }
    try {
      cephalo_birth_date(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const AppError& error) {
      EXPECT_EQ(error, AppError::validation(kCephaloBirthDateUnusable)) << c.input;
    }
  }
}

TEST(Cephalo, ExportImageNumbersFromFileName) {
  using Numbers = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    Numbers expected;
  };
  const std::vector<Case> cases = {
      {"Jane_Doe_IMG12-3_20240305-140709.png", {12, 3}},
      {"Jane_IMG7_20240305-140709-2.jpg", {7}},
      {"Jane_IMG+5-007_20240305-140709.tif", {5, 7}},
      {"Jane_IMG7_20240305-140709.", {7}},  // an empty extension passes
      {"Jane_IMG9223372036854775807_20240305-140709.png",
       {std::numeric_limits<std::int64_t>::max()}},
      {"Jane_IMG9223372036854775808_20240305-140709.png", {}},
      {"Jane_IMG7_20240305.png", {}},
      {"Jane_IMG0_20240305-140709.png", {}},
      {"Jane_IMG-7_20240305-140709.png", {}},
      {"Jane_IMG7-_20240305-140709.png", {}},
      {"Jane_IMG7-0_20240305-140709.png", {}},
      {"Jane_IMG+_20240305-140709.png", {}},
      {"Jane_IMG7a_20240305-140709.png", {}},
      {"Jane_IMG_20240305-140709.png", {}},
      {"Jane_img7_20240305-140709.png", {}},
      {"IMG7_20240305-140709.png", {}},
      {"Jane_IMG7_20240305-140709", {}},   // no extension
      {".Jane_IMG7_20240305-140709", {}},  // the only full stop comes first
      {"Jane_IMG7_20240305-140709.p-g", {}},
      {"Jane_IMG7_2024030-140709.png", {}},
      {"Jane_IMG7_20240305-1407090.png", {}},
      {"Jane_IMG7_20240305-140709-.png", {}},
      {"Jane_IMG7_20240305-140709-1-2.png", {}},
      {"Jane_IMG7_2024O305-140709.png", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(export_image_numbers(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace keldrin::util
