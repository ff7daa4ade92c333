#include "keldrin/core/util/input_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::util {
namespace {

using namespace std::string_literals;

TEST(InputChecks, ChosenPatientIdMustBeHyphenatedUuid) {
  struct Case {
    std::optional<std::string> id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
      {"3f2504e04f8911d39a0c0305e82c3301", false},      // simple form
      {"3f2504e0-4f89-11d3-9a0c-0305e82c330g", false},  // a letter beyond f, 36 characters
      {"{3f2504e0-4f89-11d3-9a0c-0305e82c3301}", false},
      {"urn:uuid:3f2504e0-4f89-11d3-9a0c-0305e82c3301", false},
      {"3f2504e0-4f89-11d3-9a0c0-305e82c3301", false},  // 36 characters, hyphen misplaced
      {"", false},
  };
  for (const Case& c : cases) {
    const std::string shown = c.id.value_or("(absent)");
    if (c.accepted) {
      EXPECT_NO_THROW(validate_patient_id(c.id)) << shown;
      continue;
    }
    try {
      validate_patient_id(c.id);
      ADD_FAILURE() << "accepted " << shown;
    } catch (const AppError& error) {
      EXPECT_EQ(error, AppError::validation(kChosenPatientIdInvalid)) << shown;
    }
  }
}

TEST(InputChecks, SignedDecimalReadsStrictlyElseZero) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"-90", -90},
      {"+120", 120},
      {"0", 0},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", 0},  // one above the largest value
      {"-9223372036854775809", 0},
      {" 90", 0},
      {"90 ", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"-+5", 0},
      {"12a", 0},
      {"1.5", 0},
      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_signed_decimal(c.text), c.expected) << c.text.value_or("(absent)");
  }
}

TEST(InputChecks, CleanFileNameKeepsLastComponentAndNeedsExtension) {
  struct Case {
    std::string input;
    std::string name;     // expected name when accepted
    std::string problem;  // expected sentence when refused
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\Doe\\R\u00f6ntgen 1.jpg", "R\u00f6ntgen 1.jpg", ""},
      {"/home/doe/scans/pano.PNG", "pano.PNG", ""},
      {"mixed/path\\to/x.tar.gz", "x.tar.gz", ""},
      {"  \u00a0report.pdf\u3000", "report.pdf", ""},
      {"a:b.png", "ab.png", ""},
      {"a\x01\x1f\x7f"
       "b.png",
       "ab.png", ""},
      {"a\u0085\u009fb.png", "ab.png", ""},  // C1 controls
      {"\u200bx.png", "\u200bx.png", ""},    // not White_Space, not a control: kept
      {"..x", "..x", ""},
      {"...", "", kUnusableFileName},
      {"", "", kUnusableFileName},
      {"   ", "", kUnusableFileName},
      {"scans/", "", kUnusableFileName},
      {"C:\\", "", kUnusableFileName},
      {": .", "", kUnusableFileName},
      {"README", "", kNoFileExtension},
      {"archive.", "", kNoFileExtension},
      {".bashrc", "", kNoFileExtension},
      {"dir.d/README", "", kNoFileExtension},
  };
  for (const Case& c : cases) {
    const CleanFileName result = clean_file_name(c.input);
    EXPECT_EQ(result.ok(), c.problem.empty()) << c.input;
    EXPECT_EQ(result.problem, c.problem) << c.input;
    if (result.ok()) {
      EXPECT_EQ(result.name, c.name) << c.input;
    }
  }
}

TEST(InputChecks, PackagePartNameRefusesUnsafeNames) {
  struct Case {
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"word/document.xml", true},
      {"word/_rels/document.xml.rels", true},
      {"word/", true},  // one trailing slash is left out for the check only
      {"4294967295", true},
      {"01", true},
      {"12345678901", true},
      {"Constructor", true},
      {"t\u00e9l\u00e9/x.xml", true},
      {"word/../secret", false},
      {"../x", false},
      {"a//b", false},
      {"word//", false},
      {"/word/document.xml", false},
      {"/", false},
      {"./x", false},
      {"x/.", false},
      {"0", false},
      {"4294967294", false},
      {"42", false},
      {"", false},
      {"a\\b", false},
      {"a\0b"s, false},
      {"\xff\xfe", false},
      {"__proto__", false},
      {"constructor", false},
      {"hasOwnProperty", false},
      {"propertyIsEnumerable", false},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> answer = package_part_name(std::string_view(c.bytes));
    EXPECT_EQ(answer.has_value(), c.accepted) << c.bytes;
    if (answer) {
      EXPECT_EQ(*answer, c.bytes);
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(package_part_name(std::span<const std::uint8_t>(data, c.bytes.size())), answer)
        << c.bytes;
  }
}

TEST(InputChecks, TrimWhiteSpaceKeepsByteOrderMark) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" \t\u00a0x y\u3000\u2029", "x y"},
      {"\ufeffx", "\ufeffx"},
      {"  \xff  ", "\xff"},  // invalid UTF-8 is never White_Space
      {"\u2028\u0085", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected);
}

}  // namespace
}  // namespace keldrin::util
