#include "keldrin/core/patients/patient_name_query.hpp"

#include <fmt/format.h>

#include "keldrin/core/util/name_fold.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::db {

std::string escape_like_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> contains_like_pattern(std::string_view text) {
  std::string pattern = "%" + escape_like_pattern(text) + "%";
  if (pattern.size() > kMaxLikePatternBytes) return std::nullopt;
  return pattern;
}

bool name_filter_exceeds_bound(std::string_view query) {
  return !contains_like_pattern(util::fold_name_text(util::trim_unicode(query)));
}

std::optional<NameCondition> name_word_condition(std::string_view column, std::string_view word) {
  const std::string folded = util::fold_name_text(util::trim_unicode(word));
  if (folded.empty()) return std::nullopt;
  // A missing name key passes: such rows are left to the exact row filter and the other
  // conditions, so a backfill that has not reached a patient never hides it.
  return NameCondition{fmt::format("({0} IS NULL OR {0} LIKE ? ESCAPE '\\')", column),
                       fmt::format("%{}%", escape_like_pattern(folded))};
}

std::optional<records::PatientSearchResponse> empty_name_words_page(
    const std::optional<std::vector<std::string>>& patient_name_words) {
  const std::optional<std::vector<std::string>> words =
      util::split_name_search_words(patient_name_words);
  if (!words || !words->empty()) return std::nullopt;
  return records::PatientSearchResponse{};  // the empty answer: no rows, total 0, no cursor
}

bool row_name_matches(const util::NameMatcher& matcher, std::string_view last_name,
                      std::string_view first_name) {
  return util::name_query_matches(matcher, last_name) ||
         util::name_query_matches(matcher, first_name);
}

}  // namespace keldrin::db
