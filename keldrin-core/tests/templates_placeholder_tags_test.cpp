#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/templates/placeholder_tags.hpp"

namespace keldrin::templates {
namespace {

struct Expected {
  std::string name;
  std::size_t start, end;
};

TEST(TemplatePlaceholderTags, ScannerFollowsTheGrammar) {
  const std::string nl = "\n";
  const std::string bom = "\xEF\xBB\xBF";
  const std::string nel = "\xC2\x85";     // U+0085: neither tag whitespace nor a line break
  const std::string vt = "\x0B";          // U+000B: whitespace, no line break
  const std::string ls = "\xE2\x80\xA8";  // U+2028: a line break
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    std::string text;
    std::vector<Expected> tokens;
  };
  const std::vector<Case> cases{
      {"{a}", {{"a", 0, 3}}},
      {"x{a}y{b}", {{"a", 1, 4}, {"b", 5, 8}}},
      {"{ a }", {{"a", 0, 5}}},
      {"{" + bom + "a" + bom + "}", {{"a", 0, 9}}},
      {"{a" + nel + "}", {{"a" + nel, 0, 5}}},
      {"{a" + vt + "b}", {{"a" + vt + "b", 0, 5}}},
      {"{a" + nl + "b}", {}},
      {"{" + nl + "a}", {}},
      {"{a" + nl + "}", {{"a", 0, 4}}},
      {"{a" + ls + "}", {{"a", 0, 6}}},
      {"{a[b]}", {{"a", 0, 6}}},
      {"{a [b] }", {{"a", 0, 8}}},
      {"{a[}]}", {{"a", 0, 6}}},
      {"{a[]}", {{"a", 0, 5}}},
      {"{a" + nl + " [x]" + nl + " }", {{"a", 0, 10}}},
      {"{a[b" + nl + "]}", {}},
      {"{a{b}c}", {{"a{b", 0, 5}}},
      {"{a]}", {{"a]", 0, 4}}},
      {"{a" + nl + "{b}", {{"b", 3, 6}}},
      {"{\xC3\xA9}x", {{"\xC3\xA9", 0, 4}}},
      {"{{a}}", {{"{a", 0, 4}}},
      {"{a[b}", {{"a[b", 0, 5}}},
      {"{a[b] c}", {{"a[b] c", 0, 8}}},
      {"{a b [c] d [e]}", {{"a b", 0, 15}}},
      {"{}{ }", {{"", 0, 2}, {"", 2, 5}}},
      {nbsp + "{" + nbsp + "photo" + bom + "}", {{"photo", 2, 14}}},
      {"no tags { here", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto tokens = scan_placeholder_tokens(c.text);
    ASSERT_TRUE(tokens.has_value());
    ASSERT_EQ(tokens->size(), c.tokens.size());
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ((*tokens)[i].name, c.tokens[i].name);
      EXPECT_EQ((*tokens)[i].start, c.tokens[i].start);
      EXPECT_EQ((*tokens)[i].end, c.tokens[i].end);
    }
  }
}

TEST(TemplatePlaceholderTags, TrimKeepsWhatIsNotTagWhitespace) {
  EXPECT_EQ(trim_tag_whitespace("\xC2\xA0photo\xEF\xBB\xBF"), "photo");
  EXPECT_EQ(trim_tag_whitespace("\xC2\x85photo"), "\xC2\x85photo");
  EXPECT_EQ(trim_tag_whitespace("\xE2\x80\x8Bphoto"), "\xE2\x80\x8Bphoto");  // U+200B stays
  EXPECT_EQ(trim_tag_whitespace(" \t"), "");
}

// The cap counts characters: a text of exactly 1,048,576 is scanned, one more is not,
// and a text of many bytes but few characters is scanned.
TEST(TemplatePlaceholderTags, ScanCapCountsCharacters) {
  const std::string braces(kMaxScannedCharacters, '{');
  const auto scanned = scan_placeholder_tokens(braces);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_TRUE(scanned->empty());
  EXPECT_FALSE(scan_placeholder_tokens(braces + "{").has_value());
  EXPECT_FALSE(
      scan_placeholder_tokens(std::string(kMaxScannedCharacters, 'x') + "{a}").has_value());

  std::string wide;  // 524,289 characters of two bytes: above the cap in bytes only
  for (std::size_t i = 0; i < kMaxScannedCharacters / 2 + 1; ++i) wide += "\xC3\xA9";
  const auto tokens = scan_placeholder_tokens("{a}" + wide);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->size(), 1u);

  // A long run of openers that could each look far ahead still finds the one late tag.
  std::string late(kMaxScannedCharacters - 3, '{');
  late += "a}";
  const auto one = scan_placeholder_tokens(late);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().name, std::string(kMaxScannedCharacters - 4, '{') + "a");
}

TEST(TemplatePlaceholderTags, SlotLookupTakesTheFirstKnownTag) {
  const auto index = parse_xml_index(
      R"(<r><e descr="{x}{y}" alt="{y}{x}"/><e descr="{z}"/><e descr="a &amp; b"/><e/></r>)");
  ASSERT_TRUE(index.has_value());
  const std::optional<std::optional<std::size_t>> kNoSlot{std::optional<std::size_t>()};
  const std::map<std::string, std::size_t> only_y{{"y", 7}};
  const std::map<std::string, std::size_t> both{{"x", 1}, {"y", 2}};
  EXPECT_EQ(slot_index_for_attribute(*index, 1, "descr", only_y),
            std::optional<std::optional<std::size_t>>(7));
  EXPECT_EQ(slot_index_for_attribute(*index, 1, "descr", both),
            std::optional<std::optional<std::size_t>>(1));
  EXPECT_EQ(slot_index_for_attribute(*index, 1, "alt", both),
            std::optional<std::optional<std::size_t>>(2));
  EXPECT_EQ(slot_index_for_attribute(*index, 2, "descr", both), kNoSlot);
  EXPECT_EQ(slot_index_for_attribute(*index, 3, "descr", both), kNoSlot);
  EXPECT_EQ(slot_index_for_attribute(*index, 4, "descr", both), kNoSlot);
  EXPECT_EQ(descr_names_slot(*index, 1, {"y"}), SlotMatch::Found);
  EXPECT_EQ(descr_names_slot(*index, 2, {"y"}), SlotMatch::NotFound);
  EXPECT_EQ(descr_names_slot(*index, 4, {"y"}), SlotMatch::NotFound);
}

}  // namespace
}  // namespace keldrin::templates
