#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/patients/patient_order.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/search/search_rows.hpp"
#include "keldrin/core/search/search_strategy.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::db {
namespace search_page {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string where_clause(const std::vector<std::string>& conditions) {
  return conditions.empty() ? std::string() : " WHERE " + join(conditions, " AND ");
}

std::string with_clause(const std::vector<std::string>& ctes) {
  return ctes.empty() ? std::string() : "WITH " + join(ctes, ", ") + " ";
}

std::string key_columns(const std::vector<SortKey>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format(", {} AS k{}", keys[i].expr, i);
  return out;
}

std::string outer_key_columns(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format(", pg.k{0} AS k{0}", i);
  return out;
}

// The keys over a derived table's k-columns, copying a trailing NOCASE collation so that the
// outer order is the inner one.
std::string outer_order_terms(const std::vector<SortKey>& keys, std::string_view alias) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::string_view expr = keys[i].expr;
    while (!expr.empty() && (expr.back() == ' ' || expr.back() == '\t' || expr.back() == '\n'))
      expr.remove_suffix(1);
    std::string collation;
    if (expr.ends_with("COLLATE NOCASE")) {
      collation = " COLLATE NOCASE";
    } else if (expr.find("COLLATE") != std::string_view::npos) {
      throw AppError::database(kForeignCollationMessage);
    }
    terms.push_back(
        fmt::format("{}.k{}{} {}", alias, i, collation, keys[i].descending ? "DESC" : "ASC"));
  }
  return join(terms, ", ");
}

std::vector<SqlArg> query_binds(const SearchPageQuery& query) {
  std::vector<SqlArg> binds = query.cte_binds;
  binds.insert(binds.end(), query.condition_binds.begin(), query.condition_binds.end());
  return binds;
}

void bind_query(Statement& statement, const SearchPageQuery& query,
                const std::vector<SqlArg>& binds) {
  bind_search_arguments(statement, 1, binds);
  if (query.sort_field_id)
    statement.bind(std::string_view(kSortFieldParameter), *query.sort_field_id);
}

std::vector<SortKeyKind> kinds_of(const SearchPageQuery& query) {
  std::vector<SortKeyKind> kinds;
  for (const SqlArgKind kind : query.key_kinds) kinds.push_back(static_cast<SortKeyKind>(kind));
  return kinds;
}

void check_scope(const SearchPageQuery& query, std::optional<std::size_t> expected_scope) {
  const bool agrees =
      expected_scope ? (query.scoped && query.scope_group_count == *expected_scope) : !query.scoped;
  if (!agrees) throw AppError::database(kScopeMismatchMessage);
}

std::uint64_t non_negative(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

}  // namespace

bool name_matches(const NameWordMatcher& matcher, std::string_view last_name,
                  std::string_view first_name) {
  const bool phrase = util::name_query_matches(matcher.phrase, last_name) ||
                      util::name_query_matches(matcher.phrase, first_name);
  if (!phrase) return false;
  return !matcher.extra_terms ||
         util::extra_terms_match(*matcher.extra_terms, last_name, first_name);
}

SqlText page_sql(const SearchPageQuery& query, std::optional<std::size_t> limit) {
  const std::string limit_text = limit ? fmt::format(" LIMIT {}", *limit) : std::string();
  std::string sql = with_clause(query.ctes);
  if (!query.wrapped) {
    sql += "SELECT " + query.columns + key_columns(query.sort_keys) + query.from +
           "{WHERE} ORDER BY " + order_by_clause(query.sort_keys) + limit_text;
  } else {
    sql += "SELECT " + query.columns + outer_key_columns(query.sort_keys.size()) +
           " FROM (SELECT " + query.inner_select + key_columns(query.sort_keys) + query.from +
           "{WHERE} ORDER BY " + order_by_clause(query.sort_keys) + limit_text + ") pg" +
           query.join_back + " ORDER BY " + outer_order_terms(query.sort_keys, "pg");
  }
  return SqlText{std::move(sql), query_binds(query)};
}

SqlText page_with_totals_sql(const SearchPageQuery& query, std::size_t limit) {
  std::vector<std::string> ctes = query.ctes;
  ctes.push_back("kd_match AS MATERIALIZED (SELECT " + query.inner_select +
                 key_columns(query.sort_keys) + query.from + where_clause(query.conditions) + ")");
  std::string totals = ", (SELECT COUNT(*) FROM kd_match) AS kd_total_rows";
  if (query.count_patients)
    totals += ", (SELECT COUNT(DISTINCT patient_id) FROM kd_match) AS kd_total_patients";
  std::string sql =
      with_clause(ctes) + "SELECT " + query.columns + outer_key_columns(query.sort_keys.size()) +
      totals + " FROM (SELECT * FROM kd_match ORDER BY " +
      outer_order_terms(query.sort_keys, "kd_match") + fmt::format(" LIMIT {}", limit) + ") pg" +
      query.join_back + " ORDER BY " + outer_order_terms(query.sort_keys, "pg");
  return SqlText{std::move(sql), query_binds(query)};
}

SqlText totals_sql(const SearchPageQuery& query) {
  std::string sql = with_clause(query.ctes) + "SELECT COUNT(*) AS kd_total_rows, " +
                    (query.count_patients ? "COUNT(DISTINCT d.patient_id)" : "0") +
                    " AS kd_total_patients" + query.from + where_clause(query.conditions);
  return SqlText{std::move(sql), query_binds(query)};
}

SearchPage fetch_page(Connection& connection, const SearchPageQuery& query,
                      std::optional<std::size_t> page_size,
                      const std::optional<std::vector<SqlArg>>& after,
                      const NameWordMatcher* matcher) {
  std::optional<std::size_t> fetch;
  if (page_size) fetch = matcher ? std::max<std::size_t>(2 * *page_size, 50) : *page_size + 1;
  const std::vector<SortKeyKind> kinds = kinds_of(query);
  SearchPage page;
  std::optional<std::vector<SqlArg>> last = after;
  for (;;) {
    SqlText text = page_sql(query, fetch);
    std::vector<std::string> conditions = query.conditions;
    std::vector<SqlArg> binds = std::move(text.binds);
    if (last && !last->empty()) {
      KeysetCondition keyset = keyset_page_condition(query.sort_keys, *last);
      conditions.push_back(std::move(keyset.sql));
      binds.insert(binds.end(), keyset.args.begin(), keyset.args.end());
    }
    const std::size_t mark = text.sql.find("{WHERE}");
    text.sql.replace(mark, 7, where_clause(conditions));
    Statement statement = connection.prepare(text.sql);
    bind_query(statement, query, binds);
    std::vector<ResultRow> rows = read_result_rows(statement);
    bool stopped = false;
    for (ResultRow& row : rows) {
      std::vector<SqlArg> keys = sort_key_values(row, kinds);
      last = keys;
      if (!matcher || name_matches(*matcher, row.text("last_name"), row.text("first_name"))) {
        page.items.push_back(PageItem{std::move(row), std::move(keys)});
      }
      if (page_size && page.items.size() > *page_size) {
        stopped = true;
        break;
      }
    }
    if (stopped || !page_size || rows.size() < *fetch) break;
  }
  if (page_size && page.items.size() > *page_size) {
    page.items.erase(page.items.begin() + static_cast<std::ptrdiff_t>(*page_size),
                     page.items.end());
    page.next_keys = page.items.back().keys;
  }
  return page;
}

std::pair<SearchPage, SearchTotals> page_with_totals(Connection& connection,
                                                     const SearchPageQuery& query,
                                                     std::optional<std::size_t> expected_scope,
                                                     std::size_t page_size) {
  check_scope(query, expected_scope);
  const SqlText text = page_with_totals_sql(query, page_size + 1);
  Statement statement = connection.prepare(text.sql);
  bind_query(statement, query, text.binds);
  std::vector<ResultRow> rows = read_result_rows(statement);
  SearchTotals totals;
  if (!rows.empty()) {
    totals.rows = non_negative(rows.front().integer("kd_total_rows"));
    if (query.count_patients)
      totals.patients = non_negative(rows.front().integer("kd_total_patients"));
  }
  const std::vector<SortKeyKind> kinds = kinds_of(query);
  SearchPage page;
  for (ResultRow& row : rows) {
    std::vector<SqlArg> keys = sort_key_values(row, kinds);
    page.items.push_back(PageItem{std::move(row), std::move(keys)});
  }
  if (page.items.size() > page_size) {
    page.items.erase(page.items.begin() + static_cast<std::ptrdiff_t>(page_size), page.items.end());
    page.next_keys = page.items.back().keys;
  }
  return {std::move(page), totals};
}

SearchTotals count_totals(Connection& connection, const SearchPageQuery& query,
                          std::optional<std::size_t> expected_scope) {
  check_scope(query, expected_scope);
  const SqlText text = totals_sql(query);
  Statement statement = connection.prepare(text.sql);
  bind_query(statement, query, text.binds);
  statement.step();
  return SearchTotals{non_negative(statement.column<std::int64_t>(0)),
                      non_negative(statement.column<std::int64_t>(1))};
}

std::uint64_t max_rowids(Connection& connection, bool documents) {
  const std::int64_t value = connection.query_one<std::int64_t>(
      documents ? "SELECT COALESCE(MAX(rowid), 0) FROM documents"
                : "SELECT COALESCE(MAX(rowid), 0) FROM patients");
  return value < 1 ? 0 : static_cast<std::uint64_t>(value);
}

std::pair<bool, std::size_t> access_group_scope(const std::vector<std::string>& conditions) {
  static constexpr std::string_view kMarker = "FROM patient_access_groups WHERE group_id IN (";
  for (const std::string& condition : conditions) {
    if (condition == "0") return {true, 0};
    const std::size_t at = condition.find(kMarker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + kMarker.size();
    const std::size_t end = condition.find(')', start);
    if (end == std::string::npos) continue;
    return {true, static_cast<std::size_t>(
                      std::count(condition.begin() + static_cast<std::ptrdiff_t>(start),
                                 condition.begin() + static_cast<std::ptrdiff_t>(end), '?'))};
  }
  return {false, 0};
}

std::optional<std::string> single_document_node(const records::SearchRequest& request) {
  records::SearchRequest copy = request;
  copy.cursor.reset();
  copy.sort.reset();
  copy.sort_dir.reset();
  copy.limit.reset();
  copy.patient_name.reset();
  copy.document_taxonomy_per_patient = false;
  std::optional<std::string> candidate;
  if (copy.document_taxonomy_expr &&
      copy.document_taxonomy_expr->kind == records::TaxExpr::Kind::Tag) {
    candidate = copy.document_taxonomy_expr->id;
    copy.document_taxonomy_expr.reset();
  } else if (copy.document_taxonomy_node_groups.size() == 1 &&
             copy.document_taxonomy_node_groups[0].size() == 1) {
    candidate = copy.document_taxonomy_node_groups[0][0];
    copy.document_taxonomy_node_groups.clear();
  } else if (copy.document_taxonomy_node_ids.size() == 1) {
    candidate = copy.document_taxonomy_node_ids[0];
    copy.document_taxonomy_node_ids.clear();
  }
  if (!candidate) return std::nullopt;
  // Whatever else the request carries (an empty word list included) makes it no pure tag search.
  if (!(copy == records::SearchRequest{})) return std::nullopt;
  return candidate;
}

TagMap tag_loader(Connection& connection, OwnerKind owner, std::span<const std::string> ids) {
  const char* table = owner == OwnerKind::Patient ? "patient_tags" : "document_tags";
  const char* column = owner == OwnerKind::Patient ? "patient_id" : "document_id";
  TagMap map;
  for_each_id_chunk(
      ids,
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement =
            connection.prepare(fmt::format("SELECT j.{0} AS owner_id, t.id, t.name, t.tag_type, "
                                           "t.created_at FROM {1} j INNER JOIN tags t ON t.id = "
                                           "j.tag_id WHERE j.{0} IN ({2}) ORDER BY t.name",
                                           column, table, placeholders));
        int index = 1;
        for (const std::string& id : chunk) statement.bind(index++, id);
        while (statement.step()) {
          records::Tag tag;
          tag.id = statement.column<std::string>(1);
          tag.name = statement.column<std::string>(2);
          tag.tag_type = statement.column<std::string>(3);
          tag.created_at = statement.column<std::string>(4);
          map[statement.column<std::string>(0)].push_back(std::move(tag));
        }
      },
      kLoaderChunk);
  return map;
}

NodeMap taxonomy_loader(Connection& connection, OwnerKind owner, std::span<const std::string> ids) {
  const char* table = owner == OwnerKind::Patient ? "patient_taxonomy" : "document_taxonomy";
  const char* column = owner == OwnerKind::Patient ? "patient_id" : "document_id";
  NodeMap map;
  for_each_id_chunk(
      ids,
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement = connection.prepare(fmt::format(
            "SELECT {0} AS owner_id, node_id FROM {1} WHERE {0} IN ({2}) ORDER BY node_id", column,
            table, placeholders));
        int index = 1;
        for (const std::string& id : chunk) statement.bind(index++, id);
        while (statement.step())
          map[statement.column<std::string>(0)].push_back(statement.column<std::string>(1));
      },
      kLoaderChunk);
  return map;
}

Enrichment load_enrichment(Connection& connection, OwnerKind owner,
                           std::span<const std::string> ids,
                           std::span<const std::string> patient_ids) {
  Enrichment out;
  out.tags = tag_loader(connection, owner, ids);
  out.nodes = taxonomy_loader(connection, owner, ids);
  out.custom = custom_field_loader(connection, patient_ids);
  return out;
}

CustomMap custom_field_loader(Connection& connection, std::span<const std::string> ids) {
  CustomMap map;
  for_each_id_chunk(
      ids,
      [&](std::span<const std::string> chunk, std::string_view placeholders) {
        Statement statement =
            connection.prepare(fmt::format("SELECT v.patient_id AS owner_id, v.field_id, v.value "
                                           "FROM custom_field_values v INNER JOIN "
                                           "custom_field_definitions f ON f.id = v.field_id WHERE "
                                           "f.scope = 'patient' AND v.patient_id IN ({})",
                                           placeholders));
        int index = 1;
        for (const std::string& id : chunk) statement.bind(index++, id);
        while (statement.step()) {
          map[statement.column<std::string>(0)][statement.column<std::string>(1)] =
              statement.column<std::string>(2);
        }
      },
      kLoaderChunk);
  return map;
}

std::string patient_cursor_label(std::string_view sort_label, bool descending, bool unkeyed) {
  std::string label = fmt::format("search-patients:{}:{}", sort_label, descending ? "desc" : "asc");
  if (unkeyed) label += kNameKeyFallbackSignatureSuffix;
  return label;
}

}  // namespace search_page
}  // namespace keldrin::db
