#pragma once
// The checks a search request passes before any row is read, and the two small condition
// builders the filter and strategy code share. Pure functions of their arguments; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/patients/access_group_scope.hpp"
#include "keldrin/core/records/search.hpp"

namespace keldrin::db::search_page {

// What the calling account may search and sort by. Commands and host routes derive them
// from the operation permissions before they call the service; the search checks no rights.
struct SearchRights {
  bool contact_details = false;  // phone and email
  bool birth_date = false;       // date of birth and age
  bool custom_fields = false;    // custom-field values
};

inline constexpr std::uint32_t kMaxAgeYears = 150;
inline constexpr std::size_t kMaxTagExpressionDepth = 8;
inline constexpr std::size_t kMaxTagExpressionTags = 64;

inline constexpr char kNoContactSearchMessage[] =
    "This account may not search by patient contact details.";
inline constexpr char kNoBirthDateSearchMessage[] =
    "This account may not search by patient birth date.";
inline constexpr char kNoCustomFieldSearchMessage[] =
    "This account may not search by custom-field values.";
inline constexpr char kNoBirthDateSortMessage[] =
    "This account may not sort by patient birth date.";
inline constexpr char kNoContactSortMessage[] =
    "This account may not sort by patient contact details.";
inline constexpr char kNoCustomFieldSortMessage[] =
    "This account may not sort by custom-field values.";
inline constexpr char kWordSearchPatientsOnlyMessage[] =
    "The word-by-word name search applies to the patient search only.";
inline constexpr char kUnusableBirthDateMessage[] =
    "A date-of-birth filter is not a usable date. Use the YYYY-MM-DD form.";
inline constexpr char kBirthDateRangeMessage[] = "The date-of-birth range starts after it ends.";
inline constexpr char kAgeRangeMessage[] = "The age range starts above where it ends.";
inline constexpr char kEmptyTagGroupMessage[] =
    "A tag expression has an AND or OR with nothing in it.";
inline constexpr char kEmptyTagMessage[] = "A tag expression has an empty tag.";
inline constexpr char kExpressionBesideListsMessage[] =
    "A search may carry a tag expression or the legacy tag lists for one tag tree, not both.";
// "An age filter must be a whole number of years between 0 and 150."
std::string age_limit_message();
// "A tag expression may not nest more than 8 levels deep."
std::string depth_limit_message();
// "A tag expression may not use more than 64 tags."
std::string tag_limit_message();

// Throws AuthorizationError for the first filter or sort the rights do not allow: phone or
// email that is not blank; dob that is not blank, or dobFrom, dobTo, ageMin, ageMax present
// at all; a custom-field filter with a non-blank id and value; sort "dob", "phone" or
// "cf:…" (sorts shorter than 3 bytes pass).
void check_search_rights(const SearchRights& rights, const records::SearchRequest& request);

// Takes out of a patient search's rows what the rights do not let the account read: the phone
// without the contact right, the custom-field values without the custom-field right. The
// birth-date right only guards filters and sorts; rows keep their date of birth.
void redact_search_results(records::PatientSearchResponse& response, const SearchRights& rights);

// Birth-date bounds, each "YYYY-MM-DD", for conditions on p.date_of_birth.
struct BirthDateBounds {
  std::optional<std::string> dob_from;    // on or after
  std::optional<std::string> dob_before;  // before (the day after dobTo)
  std::optional<std::string> age_from;    // on or after (from ageMax)
  std::optional<std::string> age_before;  // before (from ageMin)

  bool operator==(const BirthDateBounds&) const = default;
};

// Checks dobFrom/dobTo (readable, years 1800-2999, from not after to) and ageMin/ageMax
// (0-150, min not above max) against the clinic's `today`, and turns them into bounds.
// Throws ValidationError with the first failing check's message.
BirthDateBounds check_age_filter(const records::SearchRequest& request,
                                 std::chrono::year_month_day today);

// Walks both tag expressions (depth at most 8, at most 64 tags each, no empty AND/OR, no
// blank tag) and refuses an expression beside the same tree's legacy lists.
void check_tag_expressions(const records::SearchRequest& request);
// One node of the walk: adds the tags it meets to `tags`.
void tax_expr_limits(const records::TaxExpr& node, std::size_t depth, std::size_t& tags);

// The date of a filter text: trimmed, cut before a "T" or a space, then YYYY-MM-DD.
std::optional<std::chrono::year_month_day> parse_date_filter(std::string_view text);
std::string day_after_text(std::chrono::year_month_day date);
// `date` moved back by `years`, 29 February becoming 28 February in a year without it.
std::chrono::year_month_day years_before(std::chrono::year_month_day date, int years);

// The patientName condition on `column` ("(col IS NULL OR col LIKE ? ESCAPE '\')") and its
// bind, when the name folds to something. A patient whose key is not filled in passes.
void push_name_condition(const records::SearchRequest& request, std::string_view column,
                         std::vector<std::string>& conditions, std::vector<std::string>& binds);

}  // namespace keldrin::db::search_page
