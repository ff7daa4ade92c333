#include "keldrin/core/search/search_strategy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/deadline_guard.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/search/search_rows.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/tag_stats_switch.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::db::search_strategy {
namespace {

std::shared_ptr<spdlog::logger> log() {
  return util::get_logger("keldrin_core::db::search_repository::search_strategy");
}

constexpr std::int64_t kUnreadableReportSeconds = 600;
constexpr auto kSwitchOffLimit = std::chrono::seconds(5);

std::atomic<std::int64_t> g_last_unreadable_line{0};
std::atomic<std::int64_t> g_suppressed_unreadable{0};

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not_found";
    case ErrorKind::ValidationError:
      return "validation";
    case ErrorKind::DatabaseError:
      return "database";
    case ErrorKind::IoError:
      return "io";
    case ErrorKind::Conflict:
      return "conflict";
    case ErrorKind::AuthenticationError:
      return "authentication";
    case ErrorKind::MfaRequired:
      return "mfa_required";
    case ErrorKind::AuthorizationError:
      return "authorization";
    case ErrorKind::CryptoError:
      return "cryptography";
    case ErrorKind::ContractMismatch:
      return "contract_mismatch";
    case ErrorKind::ExecutionBlocked:
      return "execution_blocked";
    case ErrorKind::SessionExpired:
      return "session_expired";
    case ErrorKind::SecondaryPasswordRequired:
      return "secondary_password_required";
    case ErrorKind::OutcomeUnknown:
      return "outcome_unknown";
  }
  return "database";
}

std::string code_text(const AppError& error) {
  const std::optional<std::int64_t> code = sqlite_code(error);
  return code ? std::to_string(*code) : std::string("none");
}

StoredCounts not_served(StoredCountsLabel label) {
  StoredCounts out;
  out.kind = StoredCounts::Kind::NotServed;
  out.label = label;
  return out;
}

bool all_text(const std::vector<SqlArg>& binds) {
  return std::all_of(binds.begin(), binds.end(),
                     [](const SqlArg& b) { return std::holds_alternative<std::string>(b); });
}

}  // namespace

std::string_view label_text(StoredCountsLabel label) {
  switch (label) {
    case StoredCountsLabel::NotConsulted:
      return "not_consulted";
    case StoredCountsLabel::NotServable:
      return "not_servable";
    case StoredCountsLabel::GuardRefused:
      return "guard_refused";
    case StoredCountsLabel::Implausible:
      return "implausible";
    case StoredCountsLabel::Unreadable:
      return "unreadable";
    case StoredCountsLabel::Servable:
      return "servable";
    case StoredCountsLabel::Tripped:
      return "tripped";
  }
  return "not_consulted";
}

std::string node_in_clause(bool document_search, std::size_t count) {
  if (document_search) {
    return "d.id IN (SELECT document_id FROM document_taxonomy WHERE node_id IN (" +
           sql_placeholders(count) + "))";
  }
  return "p.id IN (SELECT d2.patient_id FROM documents d2 WHERE d2.id IN (SELECT document_id FROM "
         "document_taxonomy "
         "WHERE node_id IN (" +
         sql_placeholders(count) + ")))";
}

bool single_node_guard(const search_page::SearchPageQuery& query,
                       const std::optional<std::vector<std::string>>& access_group_ids,
                       const records::SearchRequest& request,
                       const std::vector<std::string>& subtree) {
  if (!query.ctes.empty() || !query.cte_binds.empty() || subtree.empty()) return false;
  const bool patient_page = query.from == " FROM patients p" &&
                            query.join_back == " CROSS JOIN patients p ON p.id = pg.pid";
  const bool document_page =
      query.from == " FROM documents d INNER JOIN patients p ON p.id = d.patient_id" &&
      query.join_back ==
          " CROSS JOIN documents d ON d.id = pg.doc_id CROSS JOIN patients p ON p.id = "
          "pg.patient_id";
  if (!patient_page && !document_page) return false;
  if (query.conditions.empty()) return false;
  const std::string node = node_in_clause(document_page, subtree.size());
  if (query.conditions.front() != node && query.conditions.front() != "((" + node + "))")
    return false;
  std::vector<std::string> expected_conditions;
  std::vector<std::string> expected_binds;
  if (access_group_ids) {
    expected_conditions.push_back(
        access_group_condition(document_page ? "d.patient_id" : "p.id", access_group_ids->size()));
    expected_binds.insert(expected_binds.end(), access_group_ids->begin(), access_group_ids->end());
  }
  search_page::push_name_condition(request, "p.name_key", expected_conditions, expected_binds);
  if (!std::equal(query.conditions.begin() + 1, query.conditions.end(), expected_conditions.begin(),
                  expected_conditions.end())) {
    return false;
  }
  if (query.condition_binds.size() != subtree.size() + expected_binds.size()) return false;
  if (!all_text(query.condition_binds)) return false;
  std::vector<std::string> node_binds;
  for (std::size_t i = 0; i < subtree.size(); ++i)
    node_binds.push_back(std::get<std::string>(query.condition_binds[i]));
  std::vector<std::string> sorted_subtree = subtree;
  std::sort(node_binds.begin(), node_binds.end());
  std::sort(sorted_subtree.begin(), sorted_subtree.end());
  if (node_binds != sorted_subtree) return false;
  for (std::size_t i = 0; i < expected_binds.size(); ++i) {
    if (std::get<std::string>(query.condition_binds[subtree.size() + i]) != expected_binds[i])
      return false;
  }
  return true;
}

StoredCounts stored_counts(std::string_view node_id, Connection& connection,
                           const search_page::SearchPageQuery& query,
                           const records::SearchRequest& request,
                           const std::optional<std::vector<std::string>>& access_group_ids) {
  try {
    const TagStatsState state = read_tag_stats_state(connection);
    if (tag_stats_fill::totals_status(state) != tag_stats_fill::TotalsStatus::Ready) {
      return not_served(StoredCountsLabel::NotServable);
    }
    StoredCounts out;
    out.node_id = std::string(node_id);
    out.patients_total = state.patients_total;
    {
      Statement statement = connection.prepare(
          "WITH RECURSIVE sub(root, id) AS (\n"
          "             SELECT id, id FROM taxonomy_nodes WHERE id IN (?)\n"
          "             UNION\n"
          "             SELECT sub.root, n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = "
          "sub.id\n"
          "         )\n"
          "         SELECT root, id FROM sub");
      statement.bind(1, node_id);
      while (statement.step()) out.subtree.push_back(statement.column<std::string>(1));
    }
    if (!single_node_guard(query, access_group_ids, request, out.subtree)) {
      return not_served(StoredCountsLabel::GuardRefused);
    }
    const auto [documents, patients] = tag_stats::node_totals(connection, node_id);
    if (documents < 0 || patients < 0 || patients > documents || patients > state.patients_total) {
      return not_served(StoredCountsLabel::Implausible);
    }
    out.node_documents = documents;
    out.label = StoredCountsLabel::Servable;
    if (!access_group_ids) {
      out.kind = StoredCounts::Kind::Unscoped;
      out.documents = documents;
      out.patients = patients;
      return out;
    }
    {
      Statement statement = connection.prepare(
          "SELECT COUNT(*), COALESCE(SUM(tp.document_count), 0) FROM tag_patient_documents tp "
          "WHERE tp.node_id = ? AND " +
          access_group_condition("tp.patient_id", access_group_ids->size()));
      statement.bind(1, node_id);
      int index = 2;
      for (const std::string& group : *access_group_ids) statement.bind(index++, group);
      statement.step();
      out.patients = statement.column<std::int64_t>(0);
      out.documents = statement.column<std::int64_t>(1);
    }
    if (!access_group_ids->empty()) {
      Statement statement = connection.prepare(
          "SELECT COUNT(DISTINCT patient_id) FROM patient_access_groups WHERE group_id IN (" +
          sql_placeholders(access_group_ids->size()) + ")");
      int index = 1;
      for (const std::string& group : *access_group_ids) statement.bind(index++, group);
      statement.step();
      out.patients_in_groups = statement.column<std::int64_t>(0);
    }
    out.kind = StoredCounts::Kind::Scoped;
    return out;
  } catch (const AppError& error) {
    report_unreadable(error);
    return not_served(StoredCountsLabel::Unreadable);
  }
}

StoredPageTotals stored_patient_rows(
    const StoredCounts& counts, const std::optional<std::vector<std::string>>& access_group_ids,
    const records::SearchRequest& request, const search_page::NameWordMatcher* matcher,
    Connection& connection) {
  StoredPageTotals out;
  if (!matcher) {
    const bool pairs = (!access_group_ids && counts.kind == StoredCounts::Kind::Unscoped) ||
                       (access_group_ids && counts.kind == StoredCounts::Kind::Scoped);
    if (!pairs) return out;
    out.use = true;
    out.documents = counts.documents < 0 ? 0 : static_cast<std::uint64_t>(counts.documents);
    out.patients = counts.patients < 0 ? 0 : static_cast<std::uint64_t>(counts.patients);
    return out;
  }
  try {
    std::vector<std::string> conditions{"tp.node_id = ?"};
    std::vector<std::string> binds{counts.node_id};
    search_page::push_name_condition(request, "p.name_key", conditions, binds);
    if (access_group_ids) {
      conditions.push_back(access_group_condition("tp.patient_id", access_group_ids->size()));
      binds.insert(binds.end(), access_group_ids->begin(), access_group_ids->end());
    }
    std::string sql =
        "SELECT p.last_name, p.first_name, tp.document_count FROM tag_patient_documents tp CROSS "
        "JOIN patients p ON "
        "p.id = tp.patient_id WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i)
      sql += (i > 0 ? " AND " : "") + conditions[i];
    Statement statement = connection.prepare(sql);
    int index = 1;
    for (const std::string& bind : binds) statement.bind(index++, bind);
    while (statement.step()) {
      if (!search_page::name_matches(*matcher, statement.column<std::string>(0),
                                     statement.column<std::string>(1))) {
        continue;
      }
      ++out.patients;
      const std::int64_t documents = statement.column<std::int64_t>(2);
      out.documents += documents < 0 ? 0 : static_cast<std::uint64_t>(documents);
    }
    out.use = true;
    return out;
  } catch (const AppError& error) {
    report_unreadable(error);
    return StoredPageTotals{false, 0, 0, StoredCountsLabel::Unreadable};
  }
}

void report_contradiction(const std::shared_ptr<Pool>& pool, const CountsContradiction& c) {
  log()->warn(
      "tag search: the stored tag counts contradict the page read in the same snapshot; this "
      "search was counted "
      "exactly; switching the stored counts off stored_documents={} stored_patients={} "
      "page_rows_at_least={} "
      "page_patients_at_least={} page_complete={}",
      c.stored_documents, c.stored_patients, c.page_rows_at_least, c.page_patients_at_least,
      c.page_complete);
  switch_off_stored_counts(pool);
}

void switch_off_stored_counts(std::shared_ptr<Pool> pool) {
  // Detached: the search that found the contradiction answers at once. The thread owns its
  // pool handle, so the pool outlives it.
  std::thread([pool = std::move(pool)]() mutable {
    try {
      Connection connection = pool->acquire();
      StatementDeadlineGuard guard;
      guard.arm_after(kSwitchOffLimit);
      guard.install(connection);
      try {
        tag_stats::switch_off_if_on(connection);
      } catch (const AppError&) {
        StatementDeadlineGuard::uninstall(connection);
        if (guard.timed_out()) {
          log()->warn(
              "tag search: switching the stored tag counts off did not finish in time; they may "
              "stay in use "
              "within_seconds={}",
              kSwitchOffLimit.count());
          return;
        }
        throw;
      }
      StatementDeadlineGuard::uninstall(connection);
    } catch (const AppError& error) {
      log()->warn(
          "tag search: the stored tag counts could not be switched off; they stay in use "
          "error_class={} "
          "sqlite_code={}",
          kind_name(error.kind()), code_text(error));
    } catch (const std::exception&) {
      log()->warn(
          "tag search: the stored tag counts could not be switched off; they stay in use "
          "error_class=io "
          "sqlite_code=none");
    }
  }).detach();
}

void report_unreadable(const AppError& error) {
  report_unreadable(error, std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

void report_unreadable(const AppError& error, std::int64_t now) {
  if (now <= 0) now = 1;
  std::int64_t last = g_last_unreadable_line.load();
  if (last != 0 && std::llabs(now - last) < kUnreadableReportSeconds) {
    g_suppressed_unreadable.fetch_add(1);
    return;
  }
  if (!g_last_unreadable_line.compare_exchange_strong(last, now)) {
    g_suppressed_unreadable.fetch_add(1);
    return;
  }
  const std::int64_t suppressed = g_suppressed_unreadable.exchange(0);
  log()->warn(
      "tag search: the stored tag counts could not be read; counting exactly (at most one such "
      "line every 10 minutes; "
      "every such search records `unreadable` at debug level) error_class={} sqlite_code={} "
      "suppressed_since_last_line={}",
      kind_name(error.kind()), code_text(error), suppressed);
}

std::optional<std::int64_t> sqlite_code(const AppError& error) {
  static constexpr std::string_view kPrefix = "error returned from database: (code: ";
  if (error.kind() != ErrorKind::DatabaseError) return std::nullopt;
  const std::string_view text = error.message();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kPrefix.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view number = rest.substr(0, close);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number == "-") return std::nullopt;
  if (number.front() == '-' && number.size() > 1 && number[1] == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

}  // namespace keldrin::db::search_strategy

namespace keldrin::db::search_strategy {
namespace {

using search_page::PageItem;
using search_page::SearchPage;
using search_page::SearchPageQuery;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::uint64_t clamp_chunk(double x) {
  if (!std::isfinite(x)) return kMaxChunk;
  std::uint64_t value = 0;
  if (x <= 0) {
    value = 0;
  } else if (x >= 1.8e19) {
    value = UINT64_MAX;
  } else {
    value = static_cast<std::uint64_t>(x);
  }
  return std::clamp(value, kMinChunk, kMaxChunk);
}

// Patients that carry the tag, documents of it, patients of the vault, and the node's own
// document count, as the rule reads them.
struct Figures {
  double p = 0;
  double d = 0;
  double n = 0;
  double t = 0;
};

Figures figures_of(const StoredCounts& s) {
  return Figures{static_cast<double>(s.patients), static_cast<double>(s.documents),
                 static_cast<double>(s.patients_total), static_cast<double>(s.node_documents)};
}

bool walks_patients(const StrategyInputs& inputs) {
  return inputs.sort == "firstName" || inputs.sort == "dob" ||
         (inputs.sort == "lastName" && inputs.name_keys_complete);
}

double wanted_patients(const StrategyInputs& inputs, const Figures& f) {
  double g = static_cast<double>(inputs.page_size) + 1;
  if (inputs.document_search) g = std::max(std::ceil(g * f.p / f.d), 1.0);
  return g;
}

std::string collation_copy(const SortKey& key) {
  std::string_view expr = key.expr;
  while (!expr.empty() && (expr.back() == ' ' || expr.back() == '\t' || expr.back() == '\n'))
    expr.remove_suffix(1);
  if (expr.ends_with("COLLATE NOCASE")) return " COLLATE NOCASE";
  if (expr.find("COLLATE") != std::string_view::npos)
    throw AppError::database(search_page::kForeignCollationMessage);
  return {};
}

std::string key_columns(const std::vector<SortKey>& keys, std::size_t count) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < count; ++i)
    parts.push_back(fmt::format("{} AS k{}", keys[i].expr, i));
  return joined(parts, ", ");
}

std::vector<SortKey> leading(const std::vector<SortKey>& keys, std::size_t n) {
  return std::vector<SortKey>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n));
}

void bind_all(Statement& statement, const std::vector<SqlArg>& binds,
              const SearchPageQuery& query) {
  bind_search_arguments(statement, 1, binds);
  if (query.sort_field_id) statement.bind(std::string_view(":sort_field_id"), *query.sort_field_id);
}

std::vector<SortKeyKind> kinds_of(const SearchPageQuery& query, std::size_t n) {
  std::vector<SortKeyKind> kinds;
  for (std::size_t i = 0; i < n; ++i) kinds.push_back(static_cast<SortKeyKind>(query.key_kinds[i]));
  return kinds;
}

void append_rows(Statement& statement, const SearchPageQuery& query, SearchPage& page) {
  const auto kinds = kinds_of(query, query.sort_keys.size());
  for (ResultRow& row : read_result_rows(statement)) {
    std::vector<SqlArg> keys = sort_key_values(row, kinds);
    page.items.push_back(PageItem{std::move(row), std::move(keys)});
  }
}

ChooseAnswer plain(Connection& connection, const SearchPageQuery& query,
                   const std::optional<std::vector<SqlArg>>& cursor, std::size_t page_size,
                   const search_page::NameWordMatcher* matcher, SearchStrategy used) {
  ChooseAnswer answer;
  answer.page = search_page::fetch_page(connection, query, page_size, cursor, matcher);
  answer.used = used;
  return answer;
}

struct WalkSpec {
  const SearchPageQuery* query = nullptr;
  const Rewritten* rewritten = nullptr;
  std::string node_id;
  std::size_t n = 0;
  std::uint64_t chunk = 1;
  bool documents = false;
};

std::string walk_from(const WalkSpec& spec) {
  return spec.documents ? " FROM documents d" : " FROM patients p";
}

std::string where_of(const std::optional<KeysetCondition>& condition) {
  return condition ? " WHERE " + condition->sql : std::string();
}

std::pair<std::string, std::vector<SqlArg>> chunk_probe_sql(
    const WalkSpec& spec, const std::optional<KeysetCondition>& condition) {
  const std::vector<SortKey> keys = leading(spec.query->sort_keys, spec.n);
  std::vector<std::string> outer;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    outer.push_back(fmt::format("kd_chunk.k{}{} {}", i, collation_copy(keys[i]),
                                keys[i].descending ? "ASC" : "DESC"));
  }
  std::string sql =
      "WITH kd_chunk AS MATERIALIZED (SELECT " + key_columns(keys, keys.size()) + walk_from(spec) +
      where_of(condition) + " ORDER BY " + order_by_clause(keys) +
      fmt::format(" LIMIT {}", spec.chunk) +
      ") SELECT kd_chunk.*, (SELECT COUNT(*) FROM kd_chunk) AS kd_n FROM kd_chunk ORDER BY " +
      joined(outer, ", ") + " LIMIT 1";
  return {std::move(sql), condition ? condition->args : std::vector<SqlArg>{}};
}

std::pair<std::string, std::vector<SqlArg>> walk_page_sql(
    const WalkSpec& spec, const std::optional<KeysetCondition>& condition,
    const std::optional<std::vector<SqlArg>>& cursor, std::size_t limit) {
  const SearchPageQuery& query = *spec.query;
  const std::vector<SortKey> keys = leading(query.sort_keys, spec.n);
  std::string join;
  if (spec.documents) {
    join = " w CROSS JOIN documents d ON d.id = w.id CROSS JOIN patients p ON p.id = d.patient_id";
  } else {
    join =
        " w CROSS JOIN tag_patient_documents tp ON tp.node_id = ? AND tp.patient_id = w.id CROSS "
        "JOIN patients p ON "
        "p.id = w.id";
    if (query.count_patients) join += " CROSS JOIN documents d ON d.patient_id = w.id";
  }
  std::vector<std::string> outer_conditions = spec.rewritten->conditions;
  std::vector<SqlArg> keyset_binds;
  if (cursor) {
    KeysetCondition after = keyset_page_condition(query.sort_keys, *cursor);
    outer_conditions.push_back(after.sql);
    keyset_binds = after.args;
  }
  std::string all_keys;
  for (std::size_t i = 0; i < query.sort_keys.size(); ++i) {
    all_keys += fmt::format(", {} AS k{}", query.sort_keys[i].expr, i);
  }
  std::string sql =
      "SELECT " + query.columns + all_keys + " FROM (SELECT " + (spec.documents ? "d.id" : "p.id") +
      " AS id" + walk_from(spec) + where_of(condition) + " ORDER BY " + order_by_clause(keys) +
      fmt::format(" LIMIT {}", spec.chunk) + ")" + join +
      (outer_conditions.empty() ? std::string() : " WHERE " + joined(outer_conditions, " AND ")) +
      " ORDER BY " + order_by_clause(query.sort_keys) + fmt::format(" LIMIT {}", limit);
  std::vector<SqlArg> binds = condition ? condition->args : std::vector<SqlArg>{};
  if (!spec.documents) binds.emplace_back(spec.node_id);
  binds.insert(binds.end(), spec.rewritten->binds.begin(), spec.rewritten->binds.end());
  binds.insert(binds.end(), keyset_binds.begin(), keyset_binds.end());
  return {std::move(sql), std::move(binds)};
}

ChooseAnswer walk(const WalkSpec& spec, const SearchRepository& repository, Connection& connection,
                  const std::optional<std::vector<SqlArg>>& cursor, std::size_t page_size,
                  SearchStrategy planned) {
  const SearchPageQuery& query = *spec.query;
  const std::vector<SortKey> keys = leading(query.sort_keys, spec.n);
  std::optional<KeysetCondition> condition;
  if (cursor) {
    condition = chunk_condition(
        keys,
        std::vector<SqlArg>(cursor->begin(), cursor->begin() + static_cast<std::ptrdiff_t>(spec.n)),
        spec.n < query.sort_keys.size());
  }
  ChooseAnswer answer;
  answer.used = planned;
  std::uint64_t probed = 0;
  std::optional<std::vector<SqlArg>> chunk_last;
  for (;;) {
    if (answer.page.items.size() > page_size) break;
    if (probed >= repository.walk_budget) {
      // Budget spent: the plain statement reads the rest after the last walked chunk.
      SearchPageQuery rest = query;
      if (chunk_last) {
        KeysetCondition after = keyset_page_condition(keys, *chunk_last);
        rest.conditions.push_back(after.sql);
        rest.condition_binds.insert(rest.condition_binds.end(), after.args.begin(),
                                    after.args.end());
      }
      search_page::SqlText text =
          search_page::page_sql(rest, page_size - answer.page.items.size() + 1);
      std::vector<std::string> conditions = rest.conditions;
      std::vector<SqlArg> binds = text.binds;
      if (cursor) {
        KeysetCondition after = keyset_page_condition(query.sort_keys, *cursor);
        conditions.push_back(after.sql);
        binds.insert(binds.end(), after.args.begin(), after.args.end());
      }
      text.sql.replace(
          text.sql.find("{WHERE}"), 7,
          conditions.empty() ? std::string() : " WHERE " + joined(conditions, " AND "));
      Statement statement = connection.prepare(text.sql);
      bind_all(statement, binds, rest);
      append_rows(statement, query, answer.page);
      answer.budget_switch = true;
      break;
    }
    const auto [probe_sql, probe_binds] = chunk_probe_sql(spec, condition);
    Statement probe = connection.prepare(probe_sql);
    bind_all(probe, probe_binds, query);
    if (!probe.step()) break;
    std::vector<ResultRow> probe_rows;
    {
      // The one probe row, read by name like the page rows.
      std::vector<std::string> names;
      std::vector<SqlValue> values;
      for (int i = 0; i < probe.column_count(); ++i) {
        names.push_back(probe.column_name(i));
        if (probe.is_null(i)) {
          values.emplace_back(std::monostate{});
        } else if (names.back() == "kd_n") {
          values.emplace_back(probe.column_int64(i));
        } else {
          const SortKeyKind kind =
              static_cast<SortKeyKind>(query.key_kinds[static_cast<std::size_t>(i)]);
          if (kind == 0) {
            values.emplace_back(probe.column_int64(i));
          } else if (kind == 1) {
            values.emplace_back(probe.column_double(i));
          } else {
            values.emplace_back(probe.column_text(i));
          }
        }
      }
      probe_rows.emplace_back(std::make_shared<const std::vector<std::string>>(std::move(names)),
                              std::move(values));
    }
    const std::int64_t kd_n = std::max<std::int64_t>(0, probe_rows.front().integer("kd_n"));
    if (kd_n == 0) break;
    chunk_last = sort_key_values(probe_rows.front(), kinds_of(query, spec.n));
    const auto [page_sql_text, page_binds] =
        walk_page_sql(spec, condition, cursor, page_size - answer.page.items.size() + 1);
    Statement page = connection.prepare(page_sql_text);
    bind_all(page, page_binds, query);
    append_rows(page, query, answer.page);
    probed += static_cast<std::uint64_t>(kd_n);
    if (static_cast<std::uint64_t>(kd_n) < spec.chunk) break;
    condition = chunk_condition(keys, *chunk_last, false);
  }
  if (answer.page.items.size() > page_size) {
    answer.page.items.erase(answer.page.items.begin() + static_cast<std::ptrdiff_t>(page_size),
                            answer.page.items.end());
    answer.page.next_keys = answer.page.items.back().keys;
  }
  return answer;
}

}  // namespace

std::string_view strategy_text(SearchStrategy strategy) {
  switch (strategy) {
    case SearchStrategy::Collect:
      return "Collect";
    case SearchStrategy::PatientWalk:
      return "PatientWalk";
    case SearchStrategy::DateWalk:
      return "DateWalk";
    case SearchStrategy::ScopeDriven:
      return "ScopeDriven";
  }
  return "Collect";
}

SearchStrategy pick(const StrategyInputs& inputs, std::uint64_t walk_budget, bool restricted) {
  const StoredCounts* s = inputs.stored;
  if (!s || !inputs.paged) return SearchStrategy::Collect;
  if (s->kind == StoredCounts::Kind::Scoped && s->patients_in_groups <= 500 && restricted) {
    return SearchStrategy::ScopeDriven;
  }
  const Figures f = figures_of(*s);
  if (f.p <= 0 || f.d <= 0) return SearchStrategy::Collect;
  if (inputs.name_word_filter) return SearchStrategy::Collect;
  const double c = f.t < 1001 ? std::max(f.t, 0.0) * 5 : std::max(f.t, 0.0) * 40;
  const double e = static_cast<double>(walk_budget);
  if (walks_patients(inputs)) {
    const double g = wanted_patients(inputs, f);
    const double m = inputs.document_search ? 100 : 50;
    const double w = std::max(f.n, f.p) * g / f.p;
    if (w <= e && c > w + g * m) return SearchStrategy::PatientWalk;
  }
  if (inputs.sort == "documentDate" && inputs.document_search && inputs.document_bound > 0) {
    const double x =
        std::max(static_cast<double>(inputs.document_bound), f.d) * (inputs.page_size + 1.0) / f.d;
    if (x <= e && 1.25 * x <= 2000 && c > 7.5 * x) return SearchStrategy::DateWalk;
  }
  return SearchStrategy::Collect;
}

Plan plan(const SearchRepository& repository, const StrategyInputs& inputs) {
  const bool restricted = repository.access_group_ids && !repository.access_group_ids->empty();
  Plan out;
  out.strategy = pick(inputs, repository.walk_budget, restricted);
  if (!inputs.stored || !inputs.paged) return out;
  const Figures f = figures_of(*inputs.stored);
  if (out.strategy == SearchStrategy::PatientWalk) {
    if (f.p <= 0) {
      out.chunk = kMaxChunk;
    } else {
      double g = inputs.page_size + 1.0;
      if (inputs.document_search && f.d > 0) g = std::max(std::ceil(g * f.p / f.d), 1.0);
      out.chunk = clamp_chunk(std::ceil(1.25 * g * std::max(f.n, f.p) / f.p));
    }
  } else if (out.strategy == SearchStrategy::DateWalk) {
    out.chunk = f.d <= 0 ? kMaxChunk
                         : clamp_chunk(std::ceil(
                               1.25 * (inputs.page_size + 1.0) *
                               std::max(static_cast<double>(inputs.document_bound), f.d) / f.d));
  }
  return out;
}

std::optional<Rewritten> exists_rewrite(
    const SearchPageQuery& query, const std::optional<std::vector<std::string>>& access_group_ids,
    const records::SearchRequest& request, const std::vector<std::string>& subtree) {
  if (!single_node_guard(query, access_group_ids, request, subtree)) return std::nullopt;
  const bool document_page = query.from != " FROM patients p";
  Rewritten out;
  out.conditions = query.conditions;
  out.conditions.front() = document_page ? "EXISTS (SELECT 1 FROM document_taxonomy x WHERE "
                                           "x.document_id = d.id AND x.node_id IN (" +
                                               sql_placeholders(subtree.size()) + "))"
                                         : "EXISTS (SELECT 1 FROM documents d2 WHERE d2.patient_id "
                                           "= p.id AND EXISTS (SELECT 1 FROM document_taxonomy x "
                                           "WHERE x.document_id = d2.id AND x.node_id IN (" +
                                               sql_placeholders(subtree.size()) + ")))";
  out.binds = query.condition_binds;
  return out;
}

SearchPageQuery scope_query(const SearchPageQuery& query, const std::string& node_id,
                            const std::vector<std::string>& access_group_ids,
                            const Rewritten& rewritten) {
  SearchPageQuery out = query;
  out.ctes = {
      "kd_scope AS MATERIALIZED (SELECT DISTINCT tp.patient_id AS id FROM tag_patient_documents tp "
      "WHERE "
      "tp.node_id = ? AND " +
      access_group_condition("tp.patient_id", access_group_ids.size()) + ")"};
  out.cte_binds = {SqlArg(node_id)};
  out.cte_binds.insert(out.cte_binds.end(), access_group_ids.begin(), access_group_ids.end());
  const bool document_page = query.from != " FROM patients p";
  out.from =
      document_page
          ? " FROM kd_scope sg CROSS JOIN patients p ON p.id = sg.id CROSS JOIN documents d ON "
            "d.patient_id = sg.id"
          : " FROM kd_scope sg CROSS JOIN patients p ON p.id = sg.id";
  out.conditions = rewritten.conditions;
  out.condition_binds = rewritten.binds;
  return out;
}

KeysetCondition chunk_condition(const std::vector<SortKey>& keys, const std::vector<SqlArg>& values,
                                bool inclusive) {
  if (!inclusive) return keyset_page_condition(keys, values);
  const std::size_t n = std::min(keys.size(), values.size());
  const auto op = [](const SortKey& key, bool strict) {
    if (strict) return key.descending ? "<" : ">";
    return key.descending ? "<=" : ">=";
  };
  std::string rest = fmt::format("{} {} ?", keys[n - 1].expr, op(keys[n - 1], false));
  std::vector<SqlArg> rest_binds{values[n - 1]};
  for (std::size_t i = n - 1; i-- > 0;) {
    rest = fmt::format("({0} {1} ? OR ({0} = ? AND {2}))", keys[i].expr, op(keys[i], true), rest);
    std::vector<SqlArg> binds{values[i], values[i]};
    binds.insert(binds.end(), rest_binds.begin(), rest_binds.end());
    rest_binds = std::move(binds);
  }
  KeysetCondition out;
  out.sql = fmt::format("({} {} ? AND {})", keys[0].expr, op(keys[0], false), rest);
  out.args.push_back(values[0]);
  out.args.insert(out.args.end(), rest_binds.begin(), rest_binds.end());
  return out;
}

ChooseAnswer choose(const Plan& planned, const SearchRepository& repository, Connection& connection,
                    const StoredCounts& stored, const SearchPageQuery& query,
                    const std::optional<std::vector<SqlArg>>& cursor,
                    const search_page::NameWordMatcher* matcher,
                    const records::SearchRequest& request, std::size_t page_size) {
  const std::optional<Rewritten> rewritten =
      exists_rewrite(query, repository.access_group_ids, request, stored.subtree);
  if (!rewritten)
    return plain(connection, query, cursor, page_size, matcher, SearchStrategy::Collect);
  switch (planned.strategy) {
    case SearchStrategy::Collect:
      return plain(connection, query, cursor, page_size, matcher, SearchStrategy::Collect);
    case SearchStrategy::PatientWalk:
    case SearchStrategy::DateWalk: {
      if (matcher)
        return plain(connection, query, cursor, page_size, matcher, SearchStrategy::Collect);
      WalkSpec spec;
      spec.query = &query;
      spec.rewritten = &*rewritten;
      spec.node_id = stored.node_id;
      spec.documents = planned.strategy == SearchStrategy::DateWalk;
      spec.n = spec.documents ? query.sort_keys.size()
                              : std::min(query.patient_key_count, query.sort_keys.size());
      spec.chunk = std::max<std::uint64_t>(planned.chunk, 1);
      return walk(spec, repository, connection, cursor, page_size, planned.strategy);
    }
    case SearchStrategy::ScopeDriven:
      if (!repository.access_group_ids)
        return plain(connection, query, cursor, page_size, matcher, SearchStrategy::Collect);
      return plain(connection,
                   scope_query(query, stored.node_id, *repository.access_group_ids, *rewritten),
                   cursor, page_size, matcher, SearchStrategy::ScopeDriven);
  }
  return plain(connection, query, cursor, page_size, matcher, SearchStrategy::Collect);
}

void log_answer(bool budget_switch, SearchStrategy strategy, StoredCountsLabel label) {
  log()->debug("paged search answered strategy={} budget_switch={} stored_counts={}",
               strategy_text(strategy), budget_switch, label_text(label));
}

}  // namespace keldrin::db::search_strategy
