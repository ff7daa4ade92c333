#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <unordered_map>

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
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/search/search_rows.hpp"
#include "keldrin/core/search/search_strategy.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::db {
namespace {

using search_page::NameWordMatcher;
using search_page::SearchPageQuery;
using search_strategy::StoredCountsLabel;

constexpr char kPatientColumns[] = "p.id, p.last_name, p.first_name, p.date_of_birth, p.phone";
constexpr char kPatientDocumentColumns[] =
    ", (SELECT COUNT(*) FROM documents dc WHERE dc.patient_id = p.id) AS doc_count, "
    "COALESCE((SELECT "
    "MAX(dm.import_date) FROM documents dm WHERE dm.patient_id = p.id), p.updated_at) AS "
    "last_updated";

// What the checks of both roads leave: the bounds and the folded name words.
struct Checked {
  search_page::BirthDateBounds bounds;
  std::optional<std::vector<std::string>> words;
  bool answer_empty = false;
};

Checked run_checks(const records::SearchRequest& request, std::chrono::year_month_day today) {
  Checked out;
  out.bounds = search_page::check_age_filter(request, today);
  search_page::check_tag_expressions(request);
  out.words = util::split_name_search_words(request.patient_name_words);
  out.answer_empty = out.words && out.words->empty();
  // No stored name is that long; its pattern would fail the statement, so it matches nothing.
  if (request.patient_name && name_filter_exceeds_bound(*request.patient_name))
    out.answer_empty = true;
  return out;
}

void append_name_conditions(const records::SearchRequest& request,
                            const std::optional<std::vector<std::string>>& words,
                            FilterClauses& clauses) {
  search_page::push_name_condition(request, kPatientNameKeyColumn, clauses.clauses, clauses.binds);
  add_name_word_conditions(words, kPatientNameKeyColumn, clauses.clauses, clauses.binds);
}

std::optional<NameWordMatcher> patient_name_matcher(
    const records::SearchRequest& request, const std::optional<std::vector<std::string>>& words) {
  const std::string name = request.patient_name.value_or("");
  util::NameMatcher phrase = util::NameMatcher::from_query(name);
  if (phrase.matches_everything && !words) return std::nullopt;
  return NameWordMatcher{std::move(phrase), words};
}

bool needs_document_columns(search_page::PatientSortKind kind) {
  using search_page::PatientSortKind;
  return kind == PatientSortKind::LastUpdated || kind == PatientSortKind::DocumentCount ||
         kind == PatientSortKind::DocumentDate;
}

std::vector<std::string> page_ids(const search_page::SearchPage& page) {
  std::vector<std::string> ids;
  ids.reserve(page.items.size());
  for (const search_page::PageItem& item : page.items) ids.push_back(item.row.text("id"));
  return ids;
}

std::uint64_t count_matched_totals(const SearchRepository& repository, Connection& connection,
                                   const SearchPageQuery& query, const NameWordMatcher* matcher) {
  const std::optional<std::size_t> expected =
      repository.access_group_ids ? std::optional<std::size_t>(repository.access_group_ids->size())
                                  : std::nullopt;
  if (!matcher) return search_page::count_totals(connection, query, expected).rows;
  const bool agrees =
      expected ? (query.scoped && query.scope_group_count == *expected) : !query.scoped;
  if (!agrees) throw AppError::database(search_page::kScopeMismatchMessage);
  std::string sql = "SELECT p.last_name, p.first_name FROM patients p";
  if (!query.conditions.empty()) {
    sql += " WHERE ";
    for (std::size_t i = 0; i < query.conditions.size(); ++i) {
      if (i > 0) sql += " AND ";
      sql += query.conditions[i];
    }
  }
  Statement statement = connection.prepare(sql);
  bind_search_arguments(statement, 1, query.condition_binds);
  std::uint64_t count = 0;
  while (statement.step()) {
    if (search_page::name_matches(*matcher, statement.column<std::string>(0),
                                  statement.column<std::string>(1))) {
      ++count;
    }
  }
  return count;
}

using Snapshot = std::unordered_map<std::string, std::pair<std::int64_t, std::string>>;

Snapshot read_snapshot(Connection& connection, const std::vector<std::string>& ids) {
  Snapshot snapshot;
  for_each_id_chunk(std::span<const std::string>(ids), [&](std::span<const std::string> chunk,
                                                           std::string_view placeholders) {
    Statement statement =
        connection.prepare(std::string("SELECT p.id") + kPatientDocumentColumns +
                           " FROM patients p WHERE p.id IN (" + std::string(placeholders) + ")");
    int index = 1;
    for (const std::string& id : chunk) statement.bind(index++, id);
    while (statement.step()) {
      snapshot[statement.column<std::string>(0)] = {statement.column<std::int64_t>(1),
                                                    statement.column<std::string>(2)};
    }
  });
  return snapshot;
}

std::vector<records::PatientSearchResult> patient_results(const search_page::SearchPage& page,
                                                          const Snapshot* snapshot,
                                                          const search_page::TagMap& tags,
                                                          const search_page::NodeMap& nodes,
                                                          const search_page::CustomMap& custom) {
  std::vector<ResultRow> rows;
  rows.reserve(page.items.size());
  for (const search_page::PageItem& item : page.items) rows.push_back(item.row);
  if (!snapshot) return assemble_patient_search_results(rows, tags, nodes, custom);
  std::vector<records::PatientSearchResult> results;
  for (const ResultRow& row : rows) {
    const auto found = snapshot->find(row.text("id"));
    if (found == snapshot->end()) throw AppError::database(search_page::kVanishedRowMessage);
    std::vector<SqlValue> values = row.values();
    std::vector<std::string> names = row.names();
    names.emplace_back("doc_count");
    values.emplace_back(found->second.first);
    names.emplace_back("last_updated");
    values.emplace_back(found->second.second);
    const ResultRow completed(std::make_shared<const std::vector<std::string>>(std::move(names)),
                              std::move(values));
    auto one = assemble_patient_search_results({completed}, tags, nodes, custom);
    results.push_back(std::move(one.front()));
  }
  return results;
}

records::PatientSearchResponse patient_page(const SearchRepository& repository,
                                            const records::SearchRequest& request,
                                            const Checked& checked) {
  Pool& pool = *repository.pool;
  const std::size_t n =
      page_size(request.limit, search_page::kDefaultPageSize, search_page::kMaxPageSize);
  const bool descending = request.sort_dir == records::SortDir::Desc;
  const std::string label = request.sort.value_or("lastName");
  const search_page::PatientSearchSort sort = search_page::resolve_patient_sort(label);
  const search_page::PatientOrderKeys order = search_page::patient_order_keys(
      repository.pool, sort, descending ? records::SortDir::Desc : records::SortDir::Asc);
  FilterClauses clauses =
      search_repository::patient_filter_clauses(repository, request, checked.bounds);
  append_name_conditions(request, checked.words, clauses);

  const bool unkeyed = std::any_of(order.keys.begin(), order.keys.end(), [](const SortKey& key) {
    return key.expr == kNameKeyFallbackExpression;
  });
  const std::string cursor_label = search_page::patient_cursor_label(label, descending, unkeyed);
  std::optional<std::vector<SqlArg>> after;
  if (request.cursor) after = page_cursor_decode(cursor_label, *request.cursor, order.kinds);

  SearchPageQuery query;
  std::tie(query.scoped, query.scope_group_count) =
      search_page::access_group_scope(clauses.clauses);
  query.columns = std::string(kPatientColumns) + kPatientDocumentColumns;
  query.conditions = clauses.clauses;
  query.condition_binds.assign(clauses.binds.begin(), clauses.binds.end());
  query.sort_keys = order.keys;
  query.key_kinds = order.kinds;
  query.inner_select = "p.id AS pid";
  query.from = " FROM patients p";
  query.join_back = " CROSS JOIN patients p ON p.id = pg.pid";
  query.patient_key_count = order.keys.size();
  query.wrapped = true;
  query.sort_field_id = order.sort_field_id;

  const std::optional<NameWordMatcher> matcher = patient_name_matcher(request, checked.words);
  const NameWordMatcher* match = matcher ? &*matcher : nullptr;
  const std::optional<std::string> node =
      clauses.stale_node_ids.empty() ? search_page::single_document_node(request) : std::nullopt;
  const bool lean = matcher && !needs_document_columns(sort.kind);
  SearchPageQuery lean_query = query;
  lean_query.columns = kPatientColumns;
  const SearchPageQuery& read_query = lean ? lean_query : query;
  const std::optional<std::size_t> expected_scope =
      repository.access_group_ids ? std::optional<std::size_t>(repository.access_group_ids->size())
                                  : std::nullopt;

  Connection connection = pool.acquire();
  Transaction snapshot_tx(connection);  // deferred: the first read fixes the snapshot
  StoredCountsLabel stored_label = StoredCountsLabel::NotConsulted;
  std::optional<search_strategy::StoredCounts> stored;
  if (node) {
    stored = search_strategy::stored_counts(*node, connection, query, request,
                                            repository.access_group_ids);
    stored_label = stored->label;
    if (stored->kind == search_strategy::StoredCounts::Kind::NotServed) stored.reset();
  }

  search_page::SearchPage page;
  std::uint64_t total = 0;
  bool read_lean = false;
  std::optional<search_strategy::CountsContradiction> contradiction;
  search_strategy::SearchStrategy used = search_strategy::SearchStrategy::Collect;
  bool budget_switch = false;
  if (stored) {
    // The name key may lead a walk only while no patient lacks one in this snapshot.
    bool name_keys_complete = order.keys.front().expr == kNameKeyExpression;
    if (name_keys_complete && sort.kind == search_page::PatientSortKind::LastName) {
      name_keys_complete = connection.query_one<std::int64_t>(
                               "SELECT EXISTS(SELECT 1 FROM patients WHERE name_key IS NULL)") == 0;
    }
    search_strategy::StrategyInputs inputs;
    inputs.page_size = static_cast<std::uint32_t>(n);
    inputs.sort = label;
    inputs.stored = &*stored;
    inputs.name_keys_complete = name_keys_complete;
    inputs.name_word_filter = matcher.has_value();
    const search_strategy::Plan planned = search_strategy::plan(repository, inputs);
    if (planned.strategy != search_strategy::SearchStrategy::Collect) {
      search_strategy::ChooseAnswer chosen = search_strategy::choose(
          planned, repository, connection, *stored, query, after, match, request, n);
      page = std::move(chosen.page);
      used = chosen.used;
      budget_switch = chosen.budget_switch;
    } else {
      page = search_page::fetch_page(connection, read_query, n, after, match);
      read_lean = lean;
    }
    if (!request.cursor) {
      const search_strategy::StoredPageTotals totals = search_strategy::stored_patient_rows(
          *stored, repository.access_group_ids, request, match, connection);
      if (!totals.use) {
        stored_label = totals.fallback;
        total = count_matched_totals(repository, connection, query, match);
      } else {
        const auto r = static_cast<std::int64_t>(page.items.size());
        const auto stored_patients = static_cast<std::int64_t>(totals.patients);
        const bool more = page.next_keys.has_value();
        const bool agree = more ? stored_patients >= r + 1 : stored_patients == r;
        if (agree) {
          total = totals.patients;
        } else {
          stored_label = StoredCountsLabel::Tripped;
          contradiction = search_strategy::CountsContradiction{
              static_cast<std::int64_t>(totals.documents), stored_patients, more ? r + 1 : r,
              more ? r + 1 : r, !more};
          // A walk joined the same wrong totals: the plain statement reads the page again.
          if (used != search_strategy::SearchStrategy::Collect) {
            page = search_page::fetch_page(connection, query, n, after, match);
            read_lean = false;
          }
          total = count_matched_totals(repository, connection, query, match);
        }
      }
    }
  } else if (request.cursor || matcher) {
    page = search_page::fetch_page(connection, read_query, n, after, match);
    read_lean = lean;
    if (!request.cursor) total = count_matched_totals(repository, connection, query, match);
  } else {
    // Within the budget one statement reads the page and counts it; beyond it, a separate
    // count keeps the page itself a cheap index range.
    if (search_page::within_scan_budget(repository, connection, request, false, false)) {
      auto [read, totals] = search_page::page_with_totals(connection, query, expected_scope, n);
      page = std::move(read);
      total = totals.rows;
    } else {
      page = search_page::fetch_page(connection, query, n, after, nullptr);
      total = count_matched_totals(repository, connection, query, nullptr);
    }
  }

  const std::vector<std::string> ids = page_ids(page);
  std::optional<Snapshot> document_columns;
  if (read_lean) document_columns = read_snapshot(connection, ids);
  const search_page::Enrichment extra =
      search_page::load_enrichment(connection, search_page::OwnerKind::Patient, ids, ids);
  snapshot_tx.commit();

  if (contradiction) search_strategy::report_contradiction(repository.pool, *contradiction);
  search_strategy::log_answer(budget_switch, used, stored_label);

  records::PatientSearchResponse response;
  response.patients = patient_results(page, document_columns ? &*document_columns : nullptr,
                                      extra.tags, extra.nodes, extra.custom);
  response.total_patients = total;
  response.stale_taxonomy_node_ids = std::move(clauses.stale_node_ids);
  if (page.next_keys) {
    response.next_cursor = page_cursor_encode(cursor_label, *page.next_keys);
    response.truncated = true;
  }
  return response;
}

records::PatientSearchResponse unpaged_patients(const SearchRepository& repository,
                                                const records::SearchRequest& request,
                                                const Checked& checked) {
  FilterClauses clauses =
      search_repository::patient_filter_clauses(repository, request, checked.bounds);
  append_name_conditions(request, checked.words, clauses);
  std::string sql = search_repository::unpaged_patient_statement();
  if (!clauses.clauses.empty()) {
    sql += " WHERE ";
    for (std::size_t i = 0; i < clauses.clauses.size(); ++i) {
      if (i > 0) sql += " AND ";
      sql += clauses.clauses[i];
    }
  }
  sql += " GROUP BY p.id ORDER BY p.last_name, p.first_name";
  std::vector<ResultRow> rows;
  {
    Connection connection = repository.pool->acquire();
    Statement statement = connection.prepare(sql);
    int index = 1;
    for (const std::string& bind : clauses.binds) statement.bind(index++, bind);
    rows = read_result_rows(statement);
  }
  const util::NameMatcher phrase = util::NameMatcher::from_query(request.patient_name.value_or(""));
  std::erase_if(rows, [&](const ResultRow& row) {
    if (!phrase.matches_everything && !util::name_query_matches(phrase, row.text("last_name")) &&
        !util::name_query_matches(phrase, row.text("first_name"))) {
      return true;
    }
    return checked.words &&
           !util::extra_terms_match(*checked.words, row.text("last_name"), row.text("first_name"));
  });
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const ResultRow& row : rows) ids.push_back(row.text("id"));
  // Every match is answered, however many: the loaders bind the ids chunk by chunk.
  search_page::Enrichment extra;
  if (!ids.empty()) {
    Connection connection = repository.pool->acquire();
    extra = search_page::load_enrichment(connection, search_page::OwnerKind::Patient, ids, ids);
  }
  records::PatientSearchResponse response;
  response.patients = assemble_patient_search_results(rows, extra.tags, extra.nodes, extra.custom);
  response.total_patients = response.patients.size();
  response.stale_taxonomy_node_ids = std::move(clauses.stale_node_ids);
  return response;
}

}  // namespace

namespace search_repository {

records::PatientSearchResponse search_patients(const SearchRepository& repository,
                                               const records::SearchRequest& request) {
  return search_patients(repository, request, config::clinic_today(*repository.pool));
}

records::PatientSearchResponse search_patients(const SearchRepository& repository,
                                               const records::SearchRequest& request,
                                               std::chrono::year_month_day today) {
  const Checked checked = run_checks(request, today);
  if (checked.answer_empty) return {};
  return with_database_site("search_repository::search_patients", [&] {
    if (request.limit || request.cursor) return patient_page(repository, request, checked);
    return unpaged_patients(repository, request, checked);
  });
}

}  // namespace search_repository
}  // namespace keldrin::db
