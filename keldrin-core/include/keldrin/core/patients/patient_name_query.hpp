#pragma once
// The name narrowing of the patient search and the patient page, in two stages. In SQL,
// each word of the word-by-word name search becomes a condition on the stored name key
// (under which a patient whose key is still missing always passes). After the rows are
// fetched, the free-text name query is matched accent-aware against each row's last and
// first name. These pieces build SQL text and bound values and filter rows; they run no
// statement, hold no state and may be called from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/records/search.hpp"
#include "keldrin/core/util/name_search.hpp"

namespace keldrin::db {

// The column the patient queries narrow on.
inline constexpr char kPatientNameKeyColumn[] = "p.name_key";

// One SQL condition and the one value it binds.
struct NameCondition {
  std::string sql;   // "(<col> IS NULL OR <col> LIKE ? ESCAPE '\')"
  std::string bind;  // "%" + escaped folded word + "%"

  bool operator==(const NameCondition&) const = default;
};

// Backslash, "%" and "_" each preceded by a backslash, so that a LIKE pattern with
// ESCAPE '\' matches them literally.
std::string escape_like_pattern(std::string_view text);

// The longest LIKE pattern the engine takes, in bytes (SQLite's compiled default); a longer
// one fails the whole statement with "LIKE or GLOB pattern too complex".
inline constexpr std::size_t kMaxLikePatternBytes = 50'000;

// "%" + escape_like_pattern(text) + "%", the pattern of a text found anywhere, or nullopt
// when it would be longer than kMaxLikePatternBytes. No name or document text a person
// searches for is that long, so a caller answers such a search as matching nothing instead
// of failing it.
std::optional<std::string> contains_like_pattern(std::string_view text);

// Whether a free-text name filter (the patient list's quick filter) is longer than the name
// narrowing can search for: its folded text has no contains_like_pattern. Such a filter
// matches nothing.
bool name_filter_exceeds_bound(std::string_view query);

// The condition for one search word on `column`: the word is trimmed (White_Space and U+FEFF)
// and folded with fold_name_text; a word that folds to nothing gives no condition.
// `column` is SQL text and must come from code, never from input. A word for which
// name_filter_exceeds_bound holds is the caller's to answer (as matching nothing) before
// asking: its pattern would fail the statement.
std::optional<NameCondition> name_word_condition(std::string_view column, std::string_view word);

// The early answer of a search whose word list leaves no word: runs split_name_search_words
// on `patient_name_words` (its ValidationError propagates). Absent list: no early answer.
// A list that yields no word (every piece too short, blank or a repeat): the empty
// response, with which the search answers without touching the database. One word or more:
// no early answer.
std::optional<records::PatientSearchResponse> empty_name_words_page(
    const std::optional<std::vector<std::string>>& patient_name_words);

// Appends one condition per word of `words` that folds to something, in word order, to
// `conditions`, and its bound value to `binds`, so that the two lists stay in step. An
// absent list adds nothing. `Binds` is any list that takes a std::string (push_back).
template <class Binds>
void add_name_word_conditions(const std::optional<std::vector<std::string>>& words,
                              std::string_view column, std::vector<std::string>& conditions,
                              Binds& binds) {
  if (!words) return;
  for (const std::string& word : *words) {
    std::optional<NameCondition> condition = name_word_condition(column, word);
    if (!condition) continue;
    conditions.push_back(std::move(condition->sql));
    binds.push_back(std::move(condition->bind));
  }
}

// Whether a row stays under `matcher`: its last name matches, or failing that its first name.
bool row_name_matches(const util::NameMatcher& matcher, std::string_view last_name,
                      std::string_view first_name);

// Keeps, in their order, the rows whose last name or first name contains the free-text
// `query` (trimmed; empty after trimming keeps every row); the others are released.
// `last_name` and `first_name` project a row onto its `last_name` and `first_name` columns.
template <class Row, class LastName, class FirstName>
std::vector<Row> filter_rows_by_name(std::vector<Row> rows, std::string_view query,
                                     LastName last_name, FirstName first_name) {
  const util::NameMatcher matcher = util::NameMatcher::from_query(query);
  if (matcher.matches_everything) return rows;
  std::vector<Row> kept;
  kept.reserve(rows.size());
  for (Row& row : rows) {
    if (row_name_matches(matcher, last_name(std::as_const(row)), first_name(std::as_const(row)))) {
      kept.push_back(std::move(row));
    }
  }
  return kept;
}

// For rows with `last_name` and `first_name` members.
template <class Row>
std::vector<Row> filter_rows_by_name(std::vector<Row> rows, std::string_view query) {
  return filter_rows_by_name(
      std::move(rows), query, [](const Row& row) -> std::string_view { return row.last_name; },
      [](const Row& row) -> std::string_view { return row.first_name; });
}

}  // namespace keldrin::db
