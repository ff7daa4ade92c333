#include "keldrin/core/search/search_checks.hpp"

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::db {

namespace search_page {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

bool blank(const std::optional<std::string>& text) {
  return !text || util::trim_white_space(*text).empty();
}

// A present text that is not blank.
bool filled(const std::optional<std::string>& text) { return !blank(text); }

// A birth-date filter's date: nullopt when absent or blank; refused when it does not read
// or lies outside the years a birth date can have.
std::optional<year_month_day> usable_birth_date(const std::optional<std::string>& text) {
  if (blank(text)) return std::nullopt;
  const std::optional<year_month_day> date = parse_date_filter(*text);
  if (!date || date->year() < year{1800} || date->year() > year{2999}) {
    throw AppError::validation(kUnusableBirthDateMessage);
  }
  return date;
}

std::string date_text(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

bool digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool legacy_lists_in_use(const std::vector<std::vector<std::string>>& groups,
                         const std::vector<std::string>& ids,
                         const std::vector<std::string>& not_ids) {
  for (const auto& group : groups) {
    if (!group.empty()) return true;
  }
  return !ids.empty() || !not_ids.empty();
}

}  // namespace

std::string age_limit_message() {
  return fmt::format("An age filter must be a whole number of years between 0 and {}.",
                     kMaxAgeYears);
}
std::string depth_limit_message() {
  return fmt::format("A tag expression may not nest more than {} levels deep.",
                     kMaxTagExpressionDepth);
}
std::string tag_limit_message() {
  return fmt::format("A tag expression may not use more than {} tags.", kMaxTagExpressionTags);
}

void check_search_rights(const SearchRights& rights, const records::SearchRequest& request) {
  if (!rights.contact_details && (filled(request.phone) || filled(request.email))) {
    throw AppError::authorization(kNoContactSearchMessage);
  }
  // A present dobFrom or dobTo counts even when blank: the account must not probe the
  // birth-date filter at all.
  if (!rights.birth_date && (filled(request.dob) || request.dob_from || request.dob_to ||
                             request.age_min || request.age_max)) {
    throw AppError::authorization(kNoBirthDateSearchMessage);
  }
  if (!rights.custom_fields) {
    for (const records::CustomFieldFilter& filter : request.custom_field_filters) {
      if (!util::trim_white_space(filter.field_id).empty() &&
          !util::trim_white_space(filter.value).empty()) {
        throw AppError::authorization(kNoCustomFieldSearchMessage);
      }
    }
  }
  if (request.sort && request.sort->size() >= 3) {
    const std::string& sort = *request.sort;
    if (sort == "dob" && !rights.birth_date) throw AppError::authorization(kNoBirthDateSortMessage);
    if (sort == "phone" && !rights.contact_details)
      throw AppError::authorization(kNoContactSortMessage);
    if (sort.starts_with("cf:") && !rights.custom_fields)
      throw AppError::authorization(kNoCustomFieldSortMessage);
  }
}

void redact_search_results(records::PatientSearchResponse& response, const SearchRights& rights) {
  for (records::PatientSearchResult& row : response.patients) {
    if (!rights.contact_details) row.phone.reset();
    if (!rights.custom_fields) row.custom_field_values.clear();
  }
}

std::optional<year_month_day> parse_date_filter(std::string_view text) {
  text = util::trim_white_space(text);
  if (const std::size_t cut = text.find_first_of("T "); cut != std::string_view::npos)
    text = text.substr(0, cut);
  // Four-digit year, then a month and a day of one or two digits each.
  const std::size_t first = text.find('-');
  if (first != 4) return std::nullopt;
  const std::size_t second = text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view y = text.substr(0, first);
  const std::string_view m = text.substr(first + 1, second - first - 1);
  const std::string_view d = text.substr(second + 1);
  if (!digits(y) || !digits(m) || !digits(d) || m.size() > 2 || d.size() > 2) return std::nullopt;
  const year_month_day date{year{std::stoi(std::string(y))},
                            month{static_cast<unsigned>(std::stoi(std::string(m)))},
                            day{static_cast<unsigned>(std::stoi(std::string(d)))}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string day_after_text(year_month_day date) {
  return date_text(year_month_day{std::chrono::sys_days{date} + std::chrono::days{1}});
}

year_month_day years_before(year_month_day date, int years) {
  year_month_day earlier{date.year() - std::chrono::years{years}, date.month(), date.day()};
  if (!earlier.ok()) earlier = year_month_day{earlier.year(), earlier.month(), day{28}};
  return earlier;
}

BirthDateBounds check_age_filter(const records::SearchRequest& request, year_month_day today) {
  const std::optional<year_month_day> from = usable_birth_date(request.dob_from);
  const std::optional<year_month_day> to = usable_birth_date(request.dob_to);
  if (from && to && std::chrono::sys_days{*from} > std::chrono::sys_days{*to}) {
    throw AppError::validation(kBirthDateRangeMessage);
  }
  if (request.age_min && *request.age_min > kMaxAgeYears)
    throw AppError::validation(age_limit_message());
  if (request.age_max && *request.age_max > kMaxAgeYears)
    throw AppError::validation(age_limit_message());
  if (request.age_min && request.age_max && *request.age_min > *request.age_max) {
    throw AppError::validation(kAgeRangeMessage);
  }
  BirthDateBounds bounds;
  if (from) bounds.dob_from = date_text(*from);
  if (to) bounds.dob_before = day_after_text(*to);
  if (request.age_max)
    bounds.age_from = day_after_text(years_before(today, static_cast<int>(*request.age_max) + 1));
  if (request.age_min)
    bounds.age_before = day_after_text(years_before(today, static_cast<int>(*request.age_min)));
  return bounds;
}

void tax_expr_limits(const records::TaxExpr& node, std::size_t depth, std::size_t& tags) {
  using Kind = records::TaxExpr::Kind;
  if (depth > kMaxTagExpressionDepth) throw AppError::validation(depth_limit_message());
  switch (node.kind) {
    case Kind::And:
    case Kind::Or:
      if (node.items.empty()) throw AppError::validation(kEmptyTagGroupMessage);
      for (const records::TaxExpr& item : node.items) tax_expr_limits(item, depth + 1, tags);
      return;
    case Kind::Not:
      for (const records::TaxExpr& item : node.items) tax_expr_limits(item, depth + 1, tags);
      return;
    case Kind::Tag:
      if (util::trim_white_space(node.id).empty()) throw AppError::validation(kEmptyTagMessage);
      if (++tags > kMaxTagExpressionTags) throw AppError::validation(tag_limit_message());
      return;
  }
}

void check_tag_expressions(const records::SearchRequest& request) {
  if (request.patient_taxonomy_expr) {
    std::size_t tags = 0;
    tax_expr_limits(*request.patient_taxonomy_expr, 1, tags);
  }
  if (request.document_taxonomy_expr) {
    std::size_t tags = 0;
    tax_expr_limits(*request.document_taxonomy_expr, 1, tags);
  }
  if (request.patient_taxonomy_expr &&
      legacy_lists_in_use(request.patient_taxonomy_node_groups, request.patient_taxonomy_node_ids,
                          request.patient_taxonomy_node_not_ids)) {
    throw AppError::validation(kExpressionBesideListsMessage);
  }
  if (request.document_taxonomy_expr &&
      legacy_lists_in_use(request.document_taxonomy_node_groups, request.document_taxonomy_node_ids,
                          request.document_taxonomy_node_not_ids)) {
    throw AppError::validation(kExpressionBesideListsMessage);
  }
}

void push_name_condition(const records::SearchRequest& request, std::string_view column,
                         std::vector<std::string>& conditions, std::vector<std::string>& binds) {
  std::optional<NameCondition> condition =
      name_word_condition(column, request.patient_name.value_or(""));
  if (!condition) return;
  conditions.push_back(std::move(condition->sql));
  binds.push_back(std::move(condition->bind));
}

}  // namespace search_page
}  // namespace keldrin::db
