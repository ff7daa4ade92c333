#include "keldrin/core/util/name_search.hpp"

#include <algorithm>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/utf8_decode.hpp"

namespace keldrin::util {
namespace {

bool is_name_separator(char32_t c) {
  switch (c) {
    case U'\'':
    case U'(':
    case U')':
    case U',':
    case U'-':
    case U'.':
    case U'/':
    case 0x2019:  // right single quotation mark, the typographic apostrophe
      return true;
    default:
      return is_unicode_whitespace(c);
  }
}

}  // namespace

std::optional<std::vector<std::string>> split_name_search_words(
    const std::optional<std::vector<std::string>>& words) {
  if (!words) return std::nullopt;
  if (words->size() > kMaxNameSearchWords) throw AppError::validation(kNameSearchWordsMessage);
  for (const std::string& word : *words) {
    if (count_scalar_values(word) > kMaxNameSearchWordChars)
      throw AppError::validation(kNameSearchWordsMessage);
  }

  std::vector<std::string> kept;
  const auto keep = [&](std::string_view piece) {
    if (piece.empty() || kept.size() >= kMaxNameSearchWords) return;
    std::string folded = fold_name_text(piece);
    if (count_scalar_values(folded) < kMinNameSearchWordChars) return;
    if (std::find(kept.begin(), kept.end(), folded) != kept.end()) return;
    kept.push_back(std::move(folded));
  };
  for (const std::string& word : *words) {
    std::size_t piece_start = 0;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t char_start = pos;
      const char32_t c = next_code_point(word, pos).value;
      if (is_name_separator(c)) {
        keep(std::string_view(word).substr(piece_start, char_start - piece_start));
        piece_start = pos;
      }
    }
    keep(std::string_view(word).substr(piece_start));
  }
  return kept;
}

namespace {

void append_name_words(std::string_view name, std::vector<std::string>& out) {
  const auto keep = [&](std::string_view piece) {
    if (piece.empty()) return;
    std::string folded = fold_name_text(piece);
    if (!folded.empty()) out.push_back(std::move(folded));
  };
  std::size_t piece_start = 0;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t char_start = pos;
    const char32_t c = next_code_point(name, pos).value;
    if (is_name_separator(c)) {
      keep(name.substr(piece_start, char_start - piece_start));
      piece_start = pos;
    }
  }
  keep(name.substr(piece_start));
}

}  // namespace

std::vector<std::string> name_words(std::string_view last_name, std::string_view first_name) {
  std::vector<std::string> words;
  append_name_words(last_name, words);
  append_name_words(first_name, words);
  return words;
}

bool extra_terms_match(const std::vector<std::string>& terms, std::string_view last_name,
                       std::string_view first_name) {
  if (terms.empty()) return false;
  const std::vector<std::string> words = name_words(last_name, first_name);
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& word) { return word.starts_with(term); });
  });
}

NameMatcher NameMatcher::from_query(std::string_view query_text) {
  const std::string_view trimmed = trim_unicode(query_text);
  NameMatcher matcher;
  matcher.matches_everything = trimmed.empty();
  matcher.query = decompose_name_chars(trimmed);
  return matcher;
}

bool name_groups_match_at(const std::vector<CharGroup>& query, const std::vector<CharGroup>& text,
                          std::size_t start) {
  for (std::size_t i = 0; i < query.size(); ++i) {
    const CharGroup& q = query[i];
    const CharGroup& t = text[start + i];
    if (q.base != t.base) return false;
    for (char32_t mark : q.marks) {
      if (t.marks.find(mark) == std::u32string::npos) return false;
    }
  }
  return true;
}

bool name_query_matches(const NameMatcher& matcher, std::string_view field) {
  if (matcher.matches_everything) return true;
  if (matcher.query.empty()) return false;
  const std::vector<CharGroup> text = decompose_name_chars(field);
  if (text.size() < matcher.query.size()) return false;
  for (std::size_t start = 0; start + matcher.query.size() <= text.size(); ++start) {
    if (name_groups_match_at(matcher.query, text, start)) return true;
  }
  return false;
}

}  // namespace keldrin::util
