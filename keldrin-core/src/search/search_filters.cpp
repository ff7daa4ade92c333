#include "keldrin/core/search/search_filters.hpp"

#include <algorithm>

#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::db {

void build_text_match_filter(std::span<const records::CustomFieldFilter> filters, bool correlated,
                             std::vector<std::string>& conditions,
                             std::vector<std::string>& parameters) {
  for (const records::CustomFieldFilter& filter : filters) {
    const std::string_view field_id = util::trim_white_space(filter.field_id);
    const std::string_view value = util::trim_white_space(filter.value);
    if (field_id.empty() || value.empty()) continue;
    conditions.emplace_back(correlated ? kCustomFieldConditionCorrelated
                                       : kCustomFieldConditionPlain);
    parameters.emplace_back(field_id);
    parameters.push_back("%" + escape_like_pattern(value) + "%");
  }
}

std::string count_patient_documents(std::size_t excluded) {
  return "SELECT COUNT(*) FROM documents WHERE patient_id = ? AND id NOT IN (" +
         sql_placeholders(excluded) + ")";
}

void tax_expr_node_ids(const records::TaxExpr& expression, std::vector<std::string>& ids) {
  if (expression.kind == records::TaxExpr::Kind::Tag) {
    if (std::find(ids.begin(), ids.end(), expression.id) == ids.end()) ids.push_back(expression.id);
    return;
  }
  for (const records::TaxExpr& item : expression.items) tax_expr_node_ids(item, ids);
}

bool tax_expr_is_anchored(const records::TaxExpr& expression, const TaxonomyExpansion& expansion) {
  using Kind = records::TaxExpr::Kind;
  switch (expression.kind) {
    case Kind::Tag: {
      const auto found = expansion.find(expression.id);
      return found != expansion.end() && !found->second.empty();
    }
    case Kind::And:
      return std::any_of(
          expression.items.begin(), expression.items.end(),
          [&](const records::TaxExpr& item) { return tax_expr_is_anchored(item, expansion); });
    case Kind::Or:
      return !expression.items.empty() &&
             std::all_of(expression.items.begin(), expression.items.end(),
                         [&](const records::TaxExpr& item) {
                           return tax_expr_is_anchored(item, expansion);
                         });
    case Kind::Not:
      return false;
  }
  return false;
}

}  // namespace keldrin::db
