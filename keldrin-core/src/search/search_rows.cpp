#include "keldrin/core/search/search_rows.hpp"

#include <unordered_set>

#include "keldrin/core/app_error.hpp"

namespace keldrin::db {

SqlArg read_sort_key_column(const ResultRow& row, std::string_view column, SortKeyKind kind) {
  const SqlValue& value = row.at(column);
  const bool null = std::holds_alternative<std::monostate>(value);
  switch (kind) {
    case 0:
      if (null) return std::int64_t{0};
      if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
      break;
    case 1:
      if (null) return 0.0;
      if (const auto* d = std::get_if<double>(&value)) return *d;
      if (const auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
      break;
    default:
      if (null) return std::string();
      if (const auto* s = std::get_if<std::string>(&value)) return *s;
      break;
  }
  // A value of another class would silently move the page boundary; refuse it.
  throw AppError::database("a page key value has an unexpected storage class");
}

std::vector<SqlArg> sort_key_values(const ResultRow& row, std::span<const SortKeyKind> kinds) {
  std::vector<SqlArg> values;
  values.reserve(kinds.size());
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    values.push_back(read_sort_key_column(row, "k" + std::to_string(i), kinds[i]));
  }
  return values;
}

std::vector<RowWithSortKeys> pair_rows_with_sort_keys(std::vector<ResultRow> rows,
                                                      std::span<const SortKeyKind> kinds) {
  std::vector<RowWithSortKeys> pairs;
  pairs.reserve(rows.size());
  for (ResultRow& row : rows) {
    std::vector<SqlArg> values = sort_key_values(row, kinds);
    pairs.emplace_back(std::move(row), std::move(values));
  }
  return pairs;
}

namespace {

template <class Map>
typename Map::mapped_type copy_for(const Map& map, const std::string& patient_id) {
  if (map.empty()) return {};
  auto found = map.find(patient_id);
  return found == map.end() ? typename Map::mapped_type{} : found->second;
}

}  // namespace

std::vector<records::PatientSearchResult> assemble_patient_search_results(
    const std::vector<ResultRow>& rows, const PatientTagsById& tags,
    const PatientNodeIdsById& node_ids, const PatientCustomValuesById& custom_values) {
  std::vector<records::PatientSearchResult> results;
  results.reserve(rows.size());
  for (const ResultRow& row : rows) {
    records::PatientSearchResult result;
    result.patient_id = row.text("id");
    result.last_name = row.text("last_name");
    result.first_name = row.text("first_name");
    result.date_of_birth = row.text("date_of_birth");
    result.document_count = row.integer("doc_count");
    result.last_updated = row.text("last_updated");
    result.patient_tags = copy_for(tags, result.patient_id);
    result.taxonomy_node_ids = copy_for(node_ids, result.patient_id);
    result.phone = row.optional_text("phone");
    result.custom_field_values = copy_for(custom_values, result.patient_id);
    results.push_back(std::move(result));
  }
  return results;
}

void copy_node_id_list(std::span<const std::string> node_ids,
                       std::vector<std::vector<std::string>>& groups) {
  for (const std::string& id : node_ids) groups.push_back({id});
}

void retain_known_node_ids(std::vector<std::string>& node_ids, std::span<const std::string> known) {
  const std::unordered_set<std::string_view> keep(known.begin(), known.end());
  std::erase_if(node_ids, [&](const std::string& id) { return !keep.contains(id); });
}

}  // namespace keldrin::db
