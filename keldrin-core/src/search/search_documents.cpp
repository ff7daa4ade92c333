#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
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
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"

namespace keldrin::db {

namespace search_page {

std::pair<std::vector<records::TaxExpr>, std::optional<records::TaxExpr>> split_per_patient(
    const records::TaxExpr& expression) {
  using Kind = records::TaxExpr::Kind;
  const auto not_tag = [](const records::TaxExpr& e) {
    return e.kind == Kind::Not && !e.items.empty() && e.items.front().kind == Kind::Tag;
  };
  std::vector<records::TaxExpr> conjuncts;
  if (expression.kind == Kind::And) {
    std::vector<records::TaxExpr> rest;
    for (const records::TaxExpr& item : expression.items) {
      if (not_tag(item)) {
        conjuncts.push_back(item);
      } else {
        rest.push_back(item);
      }
    }
    if (rest.empty()) return {std::move(conjuncts), std::nullopt};
    if (rest.size() == 1) return {std::move(conjuncts), std::move(rest.front())};
    return {std::move(conjuncts), records::TaxExpr::all_of(std::move(rest))};
  }
  if (not_tag(expression)) return {{expression}, std::nullopt};
  return {{}, expression};
}

namespace {

void collect_positive(const records::TaxExpr& expression, bool positive,
                      std::vector<std::string>& ids) {
  using Kind = records::TaxExpr::Kind;
  switch (expression.kind) {
    case Kind::Tag:
      if (positive && std::find(ids.begin(), ids.end(), expression.id) == ids.end())
        ids.push_back(expression.id);
      return;
    case Kind::Not:
      for (const records::TaxExpr& item : expression.items) collect_positive(item, !positive, ids);
      return;
    case Kind::And:
    case Kind::Or:
      for (const records::TaxExpr& item : expression.items) collect_positive(item, positive, ids);
      return;
  }
}

}  // namespace

void positive_tag_ids(const records::TaxExpr& expression, std::vector<std::string>& ids) {
  collect_positive(expression, true, ids);
}

}  // namespace search_page

namespace {

using search_page::NameWordMatcher;
using search_page::SearchPageQuery;
using search_strategy::StoredCountsLabel;

constexpr char kDocumentColumns[] =
    "d.id AS doc_id, d.patient_id, p.last_name, p.first_name, p.date_of_birth, p.phone, "
    "d.original_filename, "
    "d.stored_filename, d.file_type, d.document_date, d.import_date, d.updated_at, "
    "d.thumbnail_filename";
constexpr char kDocumentFrom[] = " FROM documents d INNER JOIN patients p ON p.id = d.patient_id";

bool straight_through(const std::optional<records::TaxExpr>& rest) {
  using Kind = records::TaxExpr::Kind;
  if (!rest || rest->kind == Kind::Tag) return true;
  if (rest->kind != Kind::Or) return false;
  return std::all_of(rest->items.begin(), rest->items.end(),
                     [](const records::TaxExpr& item) { return item.kind == Kind::Tag; });
}

struct DocumentSearchPlan {
  SearchPageQuery query;
  std::optional<std::size_t> page_size;
  std::string cursor_label;
  std::vector<std::string> stale;
  std::optional<std::vector<SqlArg>> after;
  std::optional<NameWordMatcher> matcher;
  search_page::PatientSearchSort sort;
  std::string sort_label;
  bool paged = false;
  bool per_patient_rest = false;
};

std::optional<NameWordMatcher> document_name_matcher(const records::SearchRequest& request) {
  util::NameMatcher phrase = util::NameMatcher::from_query(request.patient_name.value_or(""));
  if (phrase.matches_everything) return std::nullopt;
  return NameWordMatcher{std::move(phrase), std::nullopt};
}

DocumentSearchPlan document_filters(const SearchRepository& repository,
                                    const records::SearchRequest& request,
                                    const search_page::BirthDateBounds& bounds) {
  Pool& pool = *repository.pool;
  DocumentSearchPlan plan;
  plan.paged = request.limit || request.cursor;
  if (plan.paged)
    plan.page_size =
        page_size(request.limit, search_page::kDefaultPageSize, search_page::kMaxPageSize);
  const bool descending = request.sort_dir == records::SortDir::Desc;
  plan.sort_label = request.sort.value_or("lastName");
  plan.sort = search_page::resolve_patient_sort(plan.sort_label);

  std::optional<records::TaxExpr> rest;
  std::vector<records::TaxExpr> conjuncts;
  if (request.document_taxonomy_per_patient && request.document_taxonomy_expr) {
    std::tie(conjuncts, rest) = search_page::split_per_patient(*request.document_taxonomy_expr);
    plan.per_patient_rest = !straight_through(rest);
  }
  SearchPageQuery& query = plan.query;
  if (!plan.per_patient_rest) {
    FilterClauses clauses = search_repository::document_filter_clauses(repository, request, bounds);
    std::tie(query.scoped, query.scope_group_count) =
        search_page::access_group_scope(clauses.clauses);
    search_page::push_name_condition(request, kPatientNameKeyColumn, clauses.clauses,
                                     clauses.binds);
    query.conditions = std::move(clauses.clauses);
    query.condition_binds.assign(clauses.binds.begin(), clauses.binds.end());
    plan.stale = std::move(clauses.stale_node_ids);
  } else {
    records::SearchRequest copy = request;
    copy.document_taxonomy_expr.reset();
    if (conjuncts.size() == 1) copy.document_taxonomy_expr = conjuncts.front();
    if (conjuncts.size() > 1) copy.document_taxonomy_expr = records::TaxExpr::all_of(conjuncts);
    FilterClauses inner = search_repository::document_filter_clauses(repository, copy, bounds);
    std::tie(query.scoped, query.scope_group_count) =
        search_page::access_group_scope(inner.clauses);
    search_page::push_name_condition(copy, kPatientNameKeyColumn, inner.clauses, inner.binds);
    std::string where;
    for (std::size_t i = 0; i < inner.clauses.size(); ++i)
      where += (i == 0 ? " WHERE " : " AND ") + inner.clauses[i];
    query.ctes.push_back(
        "f AS MATERIALIZED (SELECT d.id AS doc_id, d.patient_id AS patient_id FROM documents d "
        "INNER "
        "JOIN patients p ON p.id = d.patient_id" +
        where + ")");
    query.cte_binds.assign(inner.binds.begin(), inner.binds.end());
    plan.stale = std::move(inner.stale_node_ids);
    query.conditions.emplace_back("d.id IN (SELECT doc_id FROM f)");

    std::vector<std::string> ids;
    tax_expr_node_ids(*rest, ids);
    const SubtreeMap m1 = search_repository::expand_subtrees(pool, ids);
    for (const std::string& id : ids) {
      const auto found = m1.find(id);
      if ((found == m1.end() || found->second.empty()) &&
          std::find(plan.stale.begin(), plan.stale.end(), id) == plan.stale.end()) {
        plan.stale.push_back(id);
      }
    }
    std::vector<std::string> binds;
    query.conditions.push_back(search_repository::taxonomy_expr_clause(
        *rest, NodeClauseTarget::DocumentByFilteredPatientDocuments, m1, binds));
    std::vector<std::string> positive;
    search_page::positive_tag_ids(*rest, positive);
    const SubtreeMap m2 = search_repository::expand_subtrees(pool, positive);
    std::vector<std::string> selection;
    std::unordered_set<std::string> seen;
    for (const std::string& id : positive) {
      const auto found = m2.find(id);
      if (found == m2.end()) continue;
      for (const std::string& node : found->second) {
        if (seen.insert(node).second) selection.push_back(node);
      }
    }
    if (!selection.empty()) {
      std::vector<std::string> first;
      std::vector<std::string> second;
      const std::string a = search_repository::id_list_condition("node_id", selection, first);
      const std::string b = search_repository::id_list_condition("dt2.node_id", selection, second);
      query.conditions.push_back(
          "(d.id IN (SELECT document_id FROM document_taxonomy WHERE " + a +
          ") OR NOT EXISTS (SELECT 1 FROM f f2 JOIN document_taxonomy dt2 ON dt2.document_id = "
          "f2.doc_id WHERE f2.patient_id = d.patient_id AND " +
          b + "))");
      binds.insert(binds.end(), first.begin(), first.end());
      binds.insert(binds.end(), second.begin(), second.end());
    }
    query.condition_binds.assign(binds.begin(), binds.end());
  }
  {
    std::vector<std::string> unique;
    for (std::string& id : plan.stale) {
      if (std::find(unique.begin(), unique.end(), id) == unique.end())
        unique.push_back(std::move(id));
    }
    plan.stale = std::move(unique);
  }

  bool unkeyed = false;
  if (plan.sort.kind == search_page::PatientSortKind::DocumentDate) {
    query.sort_keys = {{"d.document_date", descending}, {"d.id", descending}};
    query.key_kinds = {SqlArgKind::Text, SqlArgKind::Text};
    query.patient_key_count = 0;
  } else {
    const search_page::PatientOrderKeys order = search_page::patient_order_keys(
        repository.pool, plan.sort, descending ? records::SortDir::Desc : records::SortDir::Asc);
    query.sort_keys = order.keys;
    query.key_kinds = order.kinds;
    query.sort_field_id = order.sort_field_id;
    query.patient_key_count = order.keys.size();
    query.sort_keys.push_back({"d.document_date", true});
    query.sort_keys.push_back({"d.id", false});
    query.key_kinds.push_back(SqlArgKind::Text);
    query.key_kinds.push_back(SqlArgKind::Text);
    unkeyed = std::any_of(order.keys.begin(), order.keys.end(), [](const SortKey& key) {
      return key.expr == kNameKeyFallbackExpression;
    });
  }
  plan.cursor_label =
      fmt::format("search-documents:{}:{}", plan.sort_label, descending ? "desc" : "asc");
  if (unkeyed) plan.cursor_label += kNameKeyFallbackSignatureSuffix;
  if (request.cursor)
    plan.after = page_cursor_decode(plan.cursor_label, *request.cursor, query.key_kinds);
  plan.matcher = document_name_matcher(request);
  query.columns = kDocumentColumns;
  query.inner_select = "d.id AS doc_id, d.patient_id AS patient_id";
  query.from = kDocumentFrom;
  query.join_back =
      " CROSS JOIN documents d ON d.id = pg.doc_id CROSS JOIN patients p ON p.id = pg.patient_id";
  query.wrapped = false;
  query.count_patients = true;
  return plan;
}

std::vector<records::DocumentSearchResult> document_results(const std::vector<ResultRow>& rows,
                                                            const search_page::TagMap& tags,
                                                            const search_page::NodeMap& nodes,
                                                            const search_page::CustomMap& custom) {
  std::vector<records::DocumentSearchResult> out;
  out.reserve(rows.size());
  for (const ResultRow& row : rows) {
    records::DocumentSearchResult r;
    r.document_id = row.text("doc_id");
    r.patient_id = row.text("patient_id");
    if (auto found = custom.find(r.patient_id); found != custom.end())
      r.patient_custom_field_values = found->second;
    r.patient_last_name = row.text("last_name");
    r.patient_first_name = row.text("first_name");
    r.original_filename = row.text("original_filename");
    r.stored_filename = row.text("stored_filename");
    r.file_type = row.text("file_type");
    r.document_date = row.text("document_date");
    r.import_date = row.text("import_date");
    r.updated_at = row.text("updated_at");
    r.thumbnail_filename = row.optional_text("thumbnail_filename");
    if (auto found = tags.find(r.document_id); found != tags.end()) r.document_tags = found->second;
    if (auto found = nodes.find(r.document_id); found != nodes.end())
      r.taxonomy_node_ids = found->second;
    r.patient_date_of_birth = row.text("date_of_birth");
    r.patient_phone = row.optional_text("phone");
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> distinct_patients(const std::vector<ResultRow>& rows) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  for (const ResultRow& row : rows) {
    std::string id = row.text("patient_id");
    if (seen.insert(id).second) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> document_ids(const std::vector<ResultRow>& rows) {
  std::vector<std::string> ids;
  for (const ResultRow& row : rows) ids.push_back(row.text("doc_id"));
  return ids;
}

records::DocumentSearchResponse unpaged_documents(const SearchRepository& repository,
                                                  const records::SearchRequest& request,
                                                  const search_page::BirthDateBounds& bounds) {
  FilterClauses clauses = search_repository::document_filter_clauses(repository, request, bounds);
  search_page::push_name_condition(request, kPatientNameKeyColumn, clauses.clauses, clauses.binds);
  std::string sql =
      std::string("SELECT DISTINCT ") +
      "d.id as doc_id, d.patient_id, p.last_name, p.first_name, p.date_of_birth, p.phone, "
      "d.original_filename, d.stored_filename, d.file_type, d.document_date, d.import_date, "
      "d.updated_at, d.thumbnail_filename" +
      kDocumentFrom;
  for (std::size_t i = 0; i < clauses.clauses.size(); ++i)
    sql += (i == 0 ? " WHERE " : " AND ") + clauses.clauses[i];
  sql += " ORDER BY p.last_name, p.first_name, d.document_date DESC";
  std::vector<ResultRow> rows;
  {
    Connection connection = repository.pool->acquire();
    Statement statement = connection.prepare(sql);
    int index = 1;
    for (const std::string& bind : clauses.binds) statement.bind(index++, bind);
    rows = read_result_rows(statement);
  }
  if (const std::optional<NameWordMatcher> matcher = document_name_matcher(request)) {
    std::erase_if(rows, [&](const ResultRow& row) {
      return !search_page::name_matches(*matcher, row.text("last_name"), row.text("first_name"));
    });
  }
  const std::vector<std::string> ids = document_ids(rows);
  const std::vector<std::string> patients = distinct_patients(rows);
  search_page::Enrichment extra;
  if (!ids.empty()) {
    Connection connection = repository.pool->acquire();
    extra =
        search_page::load_enrichment(connection, search_page::OwnerKind::Document, ids, patients);
  }
  records::DocumentSearchResponse response;
  response.documents = document_results(rows, extra.tags, extra.nodes, extra.custom);
  response.total_documents = response.documents.size();
  response.total_patients = patients.size();
  response.stale_taxonomy_node_ids = std::move(clauses.stale_node_ids);
  return response;
}

// Patients whose name passes the test, with all their matching documents.
search_page::SearchTotals grouped_name_count(const SearchRepository& repository,
                                             Connection& connection, const SearchPageQuery& query,
                                             const NameWordMatcher& matcher) {
  const std::optional<std::size_t> expected =
      repository.access_group_ids ? std::optional<std::size_t>(repository.access_group_ids->size())
                                  : std::nullopt;
  const bool agrees =
      expected ? (query.scoped && query.scope_group_count == *expected) : !query.scoped;
  if (!agrees) throw AppError::database(search_page::kScopeMismatchMessage);
  std::string sql;
  if (!query.ctes.empty()) {
    sql = "WITH ";
    for (std::size_t i = 0; i < query.ctes.size(); ++i) sql += (i == 0 ? "" : ", ") + query.ctes[i];
    sql += " ";
  }
  sql += "SELECT d.patient_id, p.last_name, p.first_name, COUNT(*) AS n" + query.from;
  for (std::size_t i = 0; i < query.conditions.size(); ++i)
    sql += (i == 0 ? " WHERE " : " AND ") + query.conditions[i];
  sql += " GROUP BY d.patient_id";
  Statement statement = connection.prepare(sql);
  std::vector<SqlArg> binds = query.cte_binds;
  binds.insert(binds.end(), query.condition_binds.begin(), query.condition_binds.end());
  bind_search_arguments(statement, 1, binds);
  search_page::SearchTotals totals;
  while (statement.step()) {
    if (!search_page::name_matches(matcher, statement.column<std::string>(1),
                                   statement.column<std::string>(2)))
      continue;
    ++totals.patients;
    const std::int64_t n = statement.column<std::int64_t>(3);
    if (n > 0) totals.rows += static_cast<std::uint64_t>(n);
  }
  return totals;
}

records::DocumentSearchResponse document_page(const SearchRepository& repository,
                                              const records::SearchRequest& request,
                                              const search_page::BirthDateBounds& bounds) {
  DocumentSearchPlan plan = document_filters(repository, request, bounds);
  const SearchPageQuery& query = plan.query;
  const bool first_page = !request.cursor;
  const NameWordMatcher* match = plan.matcher ? &*plan.matcher : nullptr;
  const std::optional<std::string> node =
      plan.stale.empty() ? search_page::single_document_node(request) : std::nullopt;
  const std::optional<std::size_t> expected_scope =
      repository.access_group_ids ? std::optional<std::size_t>(repository.access_group_ids->size())
                                  : std::nullopt;

  Connection connection = repository.pool->acquire();
  Transaction snapshot(connection);
  StoredCountsLabel label = StoredCountsLabel::NotConsulted;
  std::optional<search_strategy::StoredCounts> stored;
  if (node) {
    stored = search_strategy::stored_counts(*node, connection, query, request,
                                            repository.access_group_ids);
    label = stored->label;
    if (stored->kind == search_strategy::StoredCounts::Kind::NotServed) stored.reset();
  }
  const bool by_document_date = plan.sort.kind == search_page::PatientSortKind::DocumentDate;
  const std::uint64_t bound =
      stored && by_document_date ? search_page::max_rowids(connection, true) : 0;
  bool name_keys_complete =
      !query.sort_keys.empty() && query.sort_keys.front().expr == kNameKeyExpression;
  if (name_keys_complete && stored && plan.sort.kind == search_page::PatientSortKind::LastName) {
    name_keys_complete = connection.query_one<std::int64_t>(
                             "SELECT EXISTS(SELECT 1 FROM patients WHERE name_key IS NULL)") == 0;
  }
  search_strategy::StrategyInputs inputs;
  inputs.paged = plan.page_size.has_value();
  inputs.page_size = static_cast<std::uint32_t>(plan.page_size.value_or(0));
  inputs.sort = plan.sort_label;
  inputs.stored = stored ? &*stored : nullptr;
  inputs.document_bound = bound;
  inputs.document_search = true;
  inputs.name_keys_complete = name_keys_complete;
  inputs.name_word_filter = match != nullptr;
  const search_strategy::Plan planned = search_strategy::plan(repository, inputs);

  search_page::SearchPage page;
  search_strategy::SearchStrategy used = search_strategy::SearchStrategy::Collect;
  bool budget_switch = false;
  std::optional<search_page::SearchTotals> known;
  if (plan.page_size && stored && planned.strategy != search_strategy::SearchStrategy::Collect) {
    search_strategy::ChooseAnswer chosen =
        search_strategy::choose(planned, repository, connection, *stored, query, plan.after, match,
                                request, *plan.page_size);
    page = std::move(chosen.page);
    used = chosen.used;
    budget_switch = chosen.budget_switch;
  } else if (plan.page_size && !stored && first_page && !match) {
    if (search_page::within_scan_budget(repository, connection, request, true,
                                        plan.per_patient_rest)) {
      auto [read, totals] =
          search_page::page_with_totals(connection, query, expected_scope, *plan.page_size);
      page = std::move(read);
      known = totals;
    } else {
      page = search_page::fetch_page(connection, query, plan.page_size, std::nullopt, nullptr);
    }
  } else {
    page = search_page::fetch_page(connection, query, plan.page_size, plan.after, match);
  }

  const auto page_patients = [&] {
    std::unordered_set<std::string> ids;
    for (const search_page::PageItem& item : page.items) ids.insert(item.row.text("patient_id"));
    return static_cast<std::int64_t>(ids.size());
  };
  std::optional<search_page::SearchTotals> stored_totals;
  std::optional<search_strategy::CountsContradiction> contradiction;
  const bool complete = !page.next_keys.has_value();
  if (first_page && stored && !known && !(complete && match)) {
    const search_strategy::StoredPageTotals totals = search_strategy::stored_patient_rows(
        *stored, repository.access_group_ids, request, match, connection);
    if (!totals.use) {
      label = totals.fallback;
    } else {
      const auto d = static_cast<std::int64_t>(totals.documents);
      const auto p = static_cast<std::int64_t>(totals.patients);
      const std::int64_t r = static_cast<std::int64_t>(page.items.size()) + (complete ? 0 : 1);
      const std::int64_t q = page_patients();
      const bool agree = complete ? (d == r && p == q) : (d >= r && p >= q);
      if (agree) {
        stored_totals = search_page::SearchTotals{totals.documents, totals.patients};
      } else {
        label = StoredCountsLabel::Tripped;
        contradiction = search_strategy::CountsContradiction{d, p, r, q, complete};
        if (used != search_strategy::SearchStrategy::Collect) {
          page = search_page::fetch_page(connection, query, plan.page_size, std::nullopt, match);
        }
      }
    }
  }

  std::vector<ResultRow> rows;
  for (const search_page::PageItem& item : page.items) rows.push_back(item.row);
  const std::vector<std::string> ids = document_ids(rows);
  const std::vector<std::string> patients = distinct_patients(rows);
  const search_page::Enrichment extra =
      search_page::load_enrichment(connection, search_page::OwnerKind::Document, ids, patients);
  records::DocumentSearchResponse response;
  response.documents = document_results(rows, extra.tags, extra.nodes, extra.custom);

  search_page::SearchTotals totals;
  if (!first_page) {
    totals = {};
  } else if (!page.next_keys) {
    totals = {response.documents.size(), patients.size()};
  } else if (known) {
    totals = *known;
  } else if (stored_totals) {
    totals = *stored_totals;
  } else if (match) {
    totals = grouped_name_count(repository, connection, query, *match);
  } else {
    totals = search_page::count_totals(connection, query, expected_scope);
  }
  snapshot.commit();
  if (contradiction) search_strategy::report_contradiction(repository.pool, *contradiction);
  search_strategy::log_answer(budget_switch, used, label);

  response.total_documents = totals.rows;
  response.total_patients = totals.patients;
  response.stale_taxonomy_node_ids = std::move(plan.stale);
  if (plan.paged && page.next_keys)
    response.next_cursor = page_cursor_encode(plan.cursor_label, *page.next_keys);
  response.truncated = page.next_keys.has_value();
  return response;
}

}  // namespace

std::optional<std::string> search_strategy::bounding_node(const records::SearchRequest& request) {
  using Kind = records::TaxExpr::Kind;
  if (request.document_taxonomy_expr) {
    const records::TaxExpr& e = *request.document_taxonomy_expr;
    if (e.kind == Kind::Tag) return e.id;
    if (e.kind == Kind::And) {
      for (const records::TaxExpr& item : e.items) {
        if (item.kind == Kind::Tag) return item.id;
      }
    }
    return std::nullopt;
  }
  const records::SearchRequest& r = request;
  std::size_t non_empty = 0;
  const std::vector<std::string>* group = nullptr;
  for (const auto& g : r.document_taxonomy_node_groups) {
    if (!g.empty()) {
      ++non_empty;
      group = &g;
    }
  }
  if (non_empty == 1) return group->front();
  if (non_empty > 1) return std::nullopt;
  if (r.document_taxonomy_node_ids.size() == 1 &&
      std::find(r.document_taxonomy_node_not_ids.begin(), r.document_taxonomy_node_not_ids.end(),
                r.document_taxonomy_node_ids.front()) == r.document_taxonomy_node_not_ids.end()) {
    return r.document_taxonomy_node_ids.front();
  }
  return std::nullopt;
}

bool search_page::within_scan_budget(const SearchRepository& repository, Connection& connection,
                                     const records::SearchRequest& request, bool document_search,
                                     bool no_lowering) {
  std::uint64_t estimate = search_page::max_rowids(connection, document_search);
  if (estimate <= repository.scan_budget) return true;
  if (no_lowering) return false;
  const std::optional<std::string> node = search_strategy::bounding_node(request);
  if (!node) return false;
  try {
    const TagStatsState state = read_tag_stats_state(connection);
    if (tag_stats_fill::totals_status(state) != tag_stats_fill::TotalsStatus::Ready) return false;
    const auto [documents, patients] = tag_stats::node_totals(connection, *node);
    if (documents >= 0 && documents >= patients) {
      estimate = std::min<std::uint64_t>(
          estimate, static_cast<std::uint64_t>(document_search ? documents : patients));
    }
  } catch (const AppError& error) {
    search_strategy::report_unreadable(error);
  }
  return estimate <= repository.scan_budget;
}

namespace search_repository {

records::DocumentSearchResponse search_documents(const SearchRepository& repository,
                                                 const records::SearchRequest& request) {
  if (request.patient_name_words)
    throw AppError::validation(search_page::kWordSearchDocumentsMessage);
  return search_documents(repository, request, config::clinic_today(*repository.pool));
}

records::DocumentSearchResponse search_documents(const SearchRepository& repository,
                                                 const records::SearchRequest& request,
                                                 std::chrono::year_month_day today) {
  if (request.patient_name_words)
    throw AppError::validation(search_page::kWordSearchDocumentsMessage);
  const search_page::BirthDateBounds bounds = search_page::check_age_filter(request, today);
  search_page::check_tag_expressions(request);
  // No stored name is that long; its pattern would fail the statement, so it matches nothing.
  if (request.patient_name && name_filter_exceeds_bound(*request.patient_name)) return {};
  return with_database_site("search_repository::search_documents", [&] {
    if (request.limit || request.cursor || request.document_taxonomy_per_patient) {
      return document_page(repository, request, bounds);
    }
    return unpaged_documents(repository, request, bounds);
  });
}

}  // namespace search_repository
}  // namespace keldrin::db
