#include "keldrin/core/util/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace keldrin::util {
namespace {

TEST(Unicode, WhitespaceIsExactlyTheWhiteSpaceProperty) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_unicode_whitespace(c), static_cast<bool>(u_isUWhiteSpace(static_cast<UChar32>(c))))
        << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Unicode, TrimRemovesWhitespaceAndByteOrderMarksAtBothEnds) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  Anne  ", "Anne"},
      {"\xEF\xBB\xBF"
       "Anne",
       "Anne"},                                               // U+FEFF
      {"\xE3\x80\x80\t Anne Marie\xC2\xA0\n", "Anne Marie"},  // U+3000, U+00A0 kept inside
      {"\xE2\x80\x8B"
       "Anne",
       "\xE2\x80\x8B"
       "Anne"},  // U+200B is not White_Space
      {" \xC2\x85 ", ""},
      {"", ""},
      {"Anne \xC3", "Anne \xC3"},  // a broken tail is not whitespace
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
  }
}

TEST(Unicode, CountsScalarValuesAndChecksUtf8) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"", true, 0},
      {"abc", true, 3},
      {"M\xC3\xBCller", true, 6},
      {"\xF0\x9F\x98\x80", true, 1},   // U+1F600
      {"e\xCC\x81", true, 2},          // e + combining acute
      {"\xC0\x80", false, 2},          // overlong NUL
      {"\xED\xA0\x80", false, 3},      // surrogate
      {"\xF4\x90\x80\x80", false, 4},  // above U+10FFFF
      {"\xE2\x82", false, 1},          // cut short
      {"\x80", false, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(count_scalar_values(c.text), c.count) << c.text;
  }
}

TEST(Unicode, LowercasesWithFullMappingAndFinalSigma) {
  EXPECT_EQ(to_lower_full("ΟΔΥΣΣΕΥΣ"), "οδυσσευς");
  EXPECT_EQ(to_lower_full("ΣΑΣ ΣΑΣ"), "σας σας");
  EXPECT_EQ(to_lower_full("İstanbul"), "i\xCC\x87stanbul");  // full mapping: i + dot above
  EXPECT_EQ(to_lower_full("ĐURO Müller"), "đuro müller");
}

TEST(Unicode, DecomposesCanonically) {
  EXPECT_EQ(to_nfd("\xC3\xA9"), "e\xCC\x81");                   // é
  EXPECT_EQ(to_nfd("a\xCC\x81\xCC\xA8"), "a\xCC\xA8\xCC\x81");  // marks put in canonical order
  EXPECT_EQ(to_nfd("\xED\x95\x9C"), "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB");  // 한 into jamo
  EXPECT_EQ(to_nfd("\xEF\xAC\x81"), "\xEF\xAC\x81");  // ﬁ: compatibility only, kept
}

TEST(Unicode, Utf32RoundTrip) {
  const std::string text = "Đ\xF0\x9F\x98\x80 x";
  const std::u32string wide = utf8_to_utf32(text);
  EXPECT_EQ(wide, (std::u32string{0x0110, 0x1F600, U' ', U'x'}));
  EXPECT_EQ(utf32_to_utf8(wide), text);
  EXPECT_EQ(utf8_to_utf32("a\xFF"
                          "b"),
            (std::u32string{U'a', 0xFFFD, U'b'}));
}

}  // namespace
}  // namespace keldrin::util
