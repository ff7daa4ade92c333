#include "keldrin/core/util/file_name_guards.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keldrin/core/util/unicode.hpp"

namespace keldrin::util {
namespace {

struct SanitizeCase {
  const char* label;
  std::string input;
  std::size_t limit;
  std::string expected;
};

TEST(FileNameGuards, SanitizeTable) {
  const std::string long_stem(300, 'x');
  const std::string dotted_reserved = "nul." + std::string(300, 'a');
  const SanitizeCase cases[] = {
      {"refused characters become single spaces", "a/b:c?.pdf", 255, "a b c .pdf"},
      {"runs of white space and trailing dots", "word   second..  ", 255, "word second"},
      {"only dots", "....", 255, "document"},
      {"empty", "", 255, "document"},
      {"controls and NUL",
       std::string("a\0b\x1f"
                   "c\xc2\x85"
                   "d",
                   8),
       255, "a b c d"},
      {"reserved name gets an underscore", "con.txt", 255, "_con.txt"},
      {"reserved name in mixed case", "Com1", 255, "_Com1"},
      {"COM10 is not reserved", "COM10.txt", 255, "COM10.txt"},
      {"lpt0 is not reserved", "lpt0", 255, "lpt0"},
      {"long name keeps its extension", long_stem + ".jpeg", 255, std::string(250, 'x') + ".jpeg"},
      {"long name without a dot", long_stem, 255, std::string(255, 'x')},
      {"long name whose only dot leads", "." + long_stem, 255, "." + std::string(254, 'x')},
      {"reserved only after the cut", dotted_reserved, 255, "_nu." + std::string(251, 'a')},
      {"short limit", "abcdefgh.txt", 8, "abcd.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_file_name(c.input, c.limit), c.expected) << c.label;
    EXPECT_LE(count_scalar_values(sanitize_file_name(c.input, c.limit)), c.limit) << c.label;
  }
}

TEST(FileNameGuards, MultiByteNamesAreCountedInCharacters) {
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xe2\x82\xac";  // three bytes each
  EXPECT_EQ(sanitize_file_name_255(name), name);
  EXPECT_EQ(truncate_file_name(name, 199), name.substr(0, 199 * 3));
}

TEST(FileNameGuards, ExtensionAsLongAsTheLimitIsCutPlainly) {
  const std::string name = "a." + std::string(255, 'e');
  EXPECT_EQ(truncate_file_name(name, 255), name.substr(0, 255));
}

struct SeparatorCase {
  std::string text;
  bool refused;
};

TEST(FileNameGuards, PathSeparatorTable) {
  const SeparatorCase cases[] = {
      {"", true},
      {".", true},
      {"..", true},
      {"a/b", true},
      {"a\\b", true},
      {"C:", true},
      {"aux", true},
      {"AUX.log", true},
      {"nul .txt", true},
      {std::string("scan\0.jpg", 9), true},
      {std::string(1, '\0'), true},
      {".hidden", false},
      {"a.b", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"COM10", false},
      {"connection.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_path_separator_chars(c.text), c.refused) << '"' << c.text << '"';
  }
}

TEST(FileNameGuards, ReservedNamesStopAtSixteenBytes) {
  EXPECT_TRUE(is_reserved_device_name("lpt9.anything.at.all"));
  EXPECT_TRUE(is_reserved_device_name("CoN\t.txt"));
  EXPECT_TRUE(is_reserved_device_name("con" + std::string(13, ' ')));
  EXPECT_FALSE(is_reserved_device_name("con" + std::string(13, 'x')));
  EXPECT_FALSE(is_reserved_device_name("COM\xc2\xb9"));  // superscript one
}

}  // namespace
}  // namespace keldrin::util
