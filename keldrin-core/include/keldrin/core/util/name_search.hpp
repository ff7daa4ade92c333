#pragma once
// Word-by-word patient name search and the free-text name match. Pure functions, safe on
// any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/name_fold.hpp"

namespace keldrin::util {

// Request limits of patientNameWords; raising them widens every patient search query.
inline constexpr std::size_t kMaxNameSearchWords = 6;
inline constexpr std::size_t kMaxNameSearchWordChars = 50;
inline constexpr std::size_t kMinNameSearchWordChars = 2;
inline constexpr char kNameSearchWordsMessage[] =
    "A word-by-word name search takes at most 6 words of at most 50 characters.";

// Checks and splits patientNameWords. Absent in, absent out. More than 6 strings, or a
// string of more than 50 scalar values, throws AppError::validation(kNameSearchWordsMessage)
// (the count is checked before the strings). Each string is split at White_Space and at
// ' ( ) , - . / U+2019; each piece is folded with fold_name_text; folded pieces shorter than
// 2 characters and repeats are dropped (first occurrence wins); at most the first 6 words
// are kept. The result may be an empty list.
std::optional<std::vector<std::string>> split_name_search_words(
    const std::optional<std::vector<std::string>>& words);

// What a patient search or list carries to match its free-text name query.
struct NameMatcher {
  // Groups of the trimmed query.
  std::vector<CharGroup> query;
  // Set when the trimmed query is empty.
  bool matches_everything = false;
  // The search request's word list, carried along for the search; not used for matching.
  std::optional<std::vector<std::string>> words;

  // Trims White_Space and U+FEFF from both ends of `query_text` and decomposes the rest.
  static NameMatcher from_query(std::string_view query_text);
};

// Whether `field` (a last name or a first name) contains the query: some run of its groups
// matches the query group by group. Case never matters; a query without an accent finds
// the letter with or without it, a query with an accent only the letter carrying it.
bool name_query_matches(const NameMatcher& matcher, std::string_view field);

// The words of a patient's names, those of the last name first: each name split where a
// search word is split, each piece folded with fold_name_text, pieces that fold to nothing
// dropped.
std::vector<std::string> name_words(std::string_view last_name, std::string_view first_name);

// Whether `terms` is not empty and every term is a byte prefix of some word of
// name_words(last_name, first_name). The terms are words of split_name_search_words.
bool extra_terms_match(const std::vector<std::string>& terms, std::string_view last_name,
                       std::string_view first_name);

// True when each query group equals the text group at the same offset from `start` in its
// base character and every mark of the query group occurs among that text group's marks.
// The caller ensures start + query.size() <= text.size().
bool name_groups_match_at(const std::vector<CharGroup>& query, const std::vector<CharGroup>& text,
                          std::size_t start);

}  // namespace keldrin::util
