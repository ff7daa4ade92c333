#include "keldrin/core/util/name_search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/name_fold.hpp"

namespace keldrin::util {
namespace {

using Words = std::vector<std::string>;

TEST(NameFold, DecomposesIntoLowercaseGroups) {
  struct Case {
    std::string text;
    std::vector<CharGroup> groups;
  };
  const std::vector<Case> cases = {
      {"Müller", {{U'm', {}}, {U'u', U"\u0308"}, {U'l', {}}, {U'l', {}}, {U'e', {}}, {U'r', {}}}},
      // đ and Đ become d with the stroke as a mark.
      {"Đjo", {{U'd', U"\u0335"}, {U'j', {}}, {U'o', {}}}},
      {"đ", {{U'd', U"\u0335"}}},
      // Precomposed and decomposed input agree; marks end in canonical order.
      {"\u00C9", {{U'e', U"\u0301"}}},
      {"a\u0301\u0328", {{U'a', U"\u0328\u0301"}}},
      // A leading mark has no group to join and is dropped.
      {"\u0301ab", {{U'a', {}}, {U'b', {}}}},
      // Marks outside U+0300-U+036F are characters of their own.
      {"a\u20DD", {{U'a', {}}, {0x20DD, {}}}},
      // Hangul syllables decompose into jamo.
      {"\uD55C", {{0x1112, {}}, {0x1161, {}}, {0x11AB, {}}}},
      {"A B", {{U'a', {}}, {U' ', {}}, {U'b', {}}}},
      // Every White_Space is a space, a run of them one group.
      {"a\u00A0\t\u2003b", {{U'a', {}}, {U' ', {}}, {U'b', {}}}},
      {"\u202F", {{U' ', {}}}},
      // The final sigma is σ, the typographic apostrophe "'".
      {"ΥΣ", {{0x03C5, {}}, {0x03C3, {}}}},
      {"ς", {{0x03C3, {}}}},
      {"O\u2019B", {{U'o', {}}, {U'\'', {}}, {U'b', {}}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decompose_name_chars(c.text), c.groups) << c.text;
  }
}

TEST(NameFold, FoldsToBaseCharactersWithCollapsedWhitespace) {
  struct Case {
    std::string text, folded;
  };
  const std::vector<Case> cases = {
      {"  Đorđe   MÜLLER ", "dorde muller"},
      {"ΟΔΥΣΣΕΥΣ", "οδυσσευσ"},
      {"Οδυσσεύς", "οδυσσευσ"},
      {"O\u2019Brien", "o'brien"},
      {"a\u00A0\u00A0b\u205Fc", "a b c"},
      {"Anne\t\u00A0\u3000Marie", "anne marie"},
      {"Émile Zoë", "emile zoe"},
      {"İlker", "ilker"},
      {"\u0301", ""},
      {"   ", ""},
      {"O'Neil", "o'neil"},  // folding keeps punctuation; only the word split removes it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fold_name_text(c.text), c.folded) << c.text;
  }
}

TEST(NameSearchWords, SplitsFoldsAndDeduplicates) {
  struct Case {
    const char* what;
    Words in;
    Words out;
  };
  const std::vector<Case> cases = {
      {"hyphen and apostrophe", {"Anne-Marie O'Neil"}, {"anne", "marie", "neil"}},
      {"repeat across strings", {"Jo", "jo"}, {"jo"}},
      {"only one-letter pieces", {"a b c"}, {}},
      {"first six kept", {"aa bb cc dd ee ff gg hh"}, {"aa", "bb", "cc", "dd", "ee", "ff"}},
      {"separators, first set", {"ab\tcd(ef)gh,ij"}, {"ab", "cd", "ef", "gh", "ij"}},
      {"separators, second set",
       {"kl.mn/op\u2019qr\u00A0st-uv"},
       {"kl", "mn", "op", "qr", "st", "uv"}},
      {"other punctuation is kept", {"ab_cd ef\u2018gh"}, {"ab_cd", "ef\u2018gh"}},
      {"accents and stroke folded", {"Đorđe Müller"}, {"dorde", "muller"}},
      {"repeat after folding", {"Müller MULLER"}, {"muller"}},
      {"order kept across strings", {"zz", "aa yy"}, {"zz", "aa", "yy"}},
      {"a mark alone folds to nothing", {"\u0301\u0301 xy"}, {"xy"}},
      {"empty strings", {"", " "}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto words = split_name_search_words(c.in);
    ASSERT_TRUE(words.has_value());
    EXPECT_EQ(*words, c.out);
  }
  EXPECT_FALSE(split_name_search_words(std::nullopt).has_value());
}

TEST(NameSearchWords, RefusesTooManyOrTooLongStrings) {
  const std::string fifty(50, 'a');
  // 50 two-byte characters: the limit counts characters, not bytes.
  std::string fifty_wide;
  for (int i = 0; i < 50; ++i) fifty_wide += "\u00FC";

  EXPECT_EQ(split_name_search_words(Words{fifty}), Words{fifty});
  EXPECT_EQ(split_name_search_words(Words{fifty_wide}), Words{std::string(50, 'u')});
  EXPECT_TRUE(split_name_search_words(Words(6, "")).has_value());

  const std::vector<Words> refused = {
      Words(7, ""),
      Words{fifty + "a"},
      Words{"ok", fifty_wide + "\u00FC"},
      Words(7, "aa"),
  };
  for (const Words& in : refused) {
    try {
      split_name_search_words(in);
      ADD_FAILURE() << "accepted " << in.size() << " strings";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(e.message(),
                "A word-by-word name search takes at most 6 words of at most 50 characters.");
    }
  }
}

TEST(NameQueryMatches, AccentProgressiveContainment) {
  struct Case {
    std::string query, field;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "Müller", true},
      {" \u3000\uFEFF ", "", true},  // all blank after trimming
      {"e", "Émile", true},
      {"e", "Zoë", true},
      {"é", "Emile", false},
      {"é", "ÉMILE", true},
      {"muller", "Müller", true},
      {"müller", "Muller", false},
      {"MÜL", "müller", true},
      {"dj", "Đjordje", true},
      {"đj", "Djordje", false},
      {"đj", "ĐJORDJE", true},
      {"ller", "Müller", true},
      {"mullerx", "Müller", false},
      {"\u0301", "Émile", false},  // only marks: no groups, matches nothing
      {"  anne ", "Marie-Anne", true},
      {"a\u0301\u0328", "A\u0328\u0301", true},  // marks in any order
      {"a\u0328", "a\u0301", false},
      {"anne marie", "Anne-Marie", false},
      // A typed space finds any White_Space, and any number of them.
      {"anne marie", "Anne\u00A0Marie", true},
      {"anne marie", "Anne\u2003\u3000Marie", true},
      {"anne  marie", "Anne Marie", true},
      {"anne\u00A0m", "Anne Marie", true},
      // A query in capitals ends in σ; the name has σ inside and ς at its end.
      {"ΟΔΥΣ", "Οδυσσεύς", true},
      {"οδυς", "Οδυσσεύς", true},
      {"ευς", "Οδυσσεύς", true},
      {"ΣΕΥΣ", "Οδυσσεύς", true},
      // The typed apostrophe finds the typographic one and the other way round.
      {"o'b", "O\u2019Brien", true},
      {"o\u2019b", "O'Brien", true},
      {"o'b", "O\u2018Brien", false},  // only U+2019 is an apostrophe
  };
  for (const Case& c : cases) {
    const NameMatcher matcher = NameMatcher::from_query(c.query);
    EXPECT_EQ(name_query_matches(matcher, c.field), c.matches)
        << "query=" << c.query << " field=" << c.field;
  }
}

TEST(NameQueryMatches, MatcherFlagsAndGroupComparison) {
  const NameMatcher blank = NameMatcher::from_query(" \t ");
  EXPECT_TRUE(blank.matches_everything);
  EXPECT_TRUE(blank.query.empty());
  const NameMatcher query = NameMatcher::from_query(" Mü ");
  EXPECT_FALSE(query.matches_everything);
  EXPECT_EQ(query.query, (std::vector<CharGroup>{{U'm', {}}, {U'u', U"\u0308"}}));

  const auto text = decompose_name_chars("Amü\u0301");
  EXPECT_FALSE(name_groups_match_at(query.query, text, 0));
  EXPECT_TRUE(name_groups_match_at(query.query, text, 1));  // extra mark in the text is allowed
}

}  // namespace
}  // namespace keldrin::util
