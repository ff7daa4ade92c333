#include "keldrin/core/search/search_strategy.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/deadline_guard.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/search/search_repository.hpp"
#include "keldrin/core/taxonomy/tag_stats_fill.hpp"
#include "keldrin/core/taxonomy/tag_stats_switch.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::db::search_strategy {
namespace {

std::shared_ptr<spdlog::logger> log() { return util::get_logger("keldrin_core::db::search_repository::search_strategy"); }

constexpr std::int64_t kUnreadableReportSeconds = 600;
constexpr auto kSwitchOffLimit = std::chrono::seconds(5);

std::atomic<std::int64_t> g_last_unreadable_line{0};
std::atomic<std::int64_t> g_suppressed_unreadable{0};

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::ValidationError: return "validation";
    case ErrorKind::DatabaseError: return "database";
    case ErrorKind::IoError: return "io";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::AuthenticationError: return "authentication";
    case ErrorKind::MfaRequired: return "mfa_required";
    case ErrorKind::AuthorizationError: return "authorization";
    case ErrorKind::CryptoError: return "cryptography";
    case ErrorKind::ContractMismatch: return "contract_mismatch";
    case ErrorKind::ExecutionBlocked: return "execution_blocked";
    case ErrorKind::SessionExpired: return "session_expired";
    case ErrorKind::SecondaryPasswordRequired: return "secondary_password_required";
    case ErrorKind::OutcomeUnknown: return "outcome_unknown";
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
  return std::all_of(binds.begin(), binds.end(), [](const SqlArg& b) { return std::holds_alternative<std::string>(b); });
}

}  // namespace

std::string_view label_text(StoredCountsLabel label) {
  switch (label) {
    case StoredCountsLabel::NotConsulted: return "not_consulted";
    case StoredCountsLabel::NotServable: return "not_servable";
    case StoredCountsLabel::GuardRefused: return "guard_refused";
    case StoredCountsLabel::Implausible: return "implausible";
    case StoredCountsLabel::Unreadable: return "unreadable";
    case StoredCountsLabel::Servable: return "servable";
    case StoredCountsLabel::Tripped: return "tripped";
  }
  return "not_consulted";
}

std::string node_in_clause(bool document_search, std::size_t count) {
  if (document_search) {
    return "d.id IN (SELECT document_id FROM document_taxonomy WHERE node_id IN (" + sql_placeholders(count) + "))";
  }
  return "p.id IN (SELECT d2.patient_id FROM documents d2 WHERE d2.id IN (SELECT document_id FROM document_taxonomy "
         "WHERE node_id IN (" +
         sql_placeholders(count) + ")))";
}

bool single_node_guard(const search_page::SearchPageQuery& query,
                       const std::optional<std::vector<std::string>>& access_group_ids,
                       const records::SearchRequest& request, const std::vector<std::string>& subtree) {
  if (!query.ctes.empty() || !query.cte_binds.empty() || subtree.empty()) return false;
  const bool patient_page = query.from == " FROM patients p" && query.join_back == " CROSS JOIN patients p ON p.id = pg.pid";
  const bool document_page = query.from == " FROM documents d INNER JOIN patients p ON p.id = d.patient_id" &&
                             query.join_back ==
                                 " CROSS JOIN documents d ON d.id = pg.doc_id CROSS JOIN patients p ON p.id = "
                                 "pg.patient_id";
  if (!patient_page && !document_page) return false;
  if (query.conditions.empty()) return false;
  const std::string node = node_in_clause(document_page, subtree.size());
  if (query.conditions.front() != node && query.conditions.front() != "((" + node + "))") return false;
  std::vector<std::string> expected_conditions;
  std::vector<std::string> expected_binds;
  if (access_group_ids) {
    expected_conditions.push_back(access_group_condition(document_page ? "d.patient_id" : "p.id", access_group_ids->size()));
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
  for (std::size_t i = 0; i < subtree.size(); ++i) node_binds.push_back(std::get<std::string>(query.condition_binds[i]));
  std::vector<std::string> sorted_subtree = subtree;
  std::sort(node_binds.begin(), node_binds.end());
  std::sort(sorted_subtree.begin(), sorted_subtree.end());
  if (node_binds != sorted_subtree) return false;
  for (std::size_t i = 0; i < expected_binds.size(); ++i) {
    if (std::get<std::string>(query.condition_binds[subtree.size() + i]) != expected_binds[i]) return false;
  }
  return true;
}

StoredCounts stored_counts(std::string_view node_id, Connection& connection,
                           const search_page::SearchPageQuery& query, const records::SearchRequest& request,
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
          "             SELECT sub.root, n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = sub.id\n"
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
          "SELECT COUNT(*), COALESCE(SUM(tp.document_count), 0) FROM tag_patient_documents tp WHERE tp.node_id = ? AND " +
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

StoredPageTotals stored_patient_rows(const StoredCounts& counts,
                                     const std::optional<std::vector<std::string>>& access_group_ids,
                                     const records::SearchRequest& request,
                                     const search_page::NameWordMatcher* matcher, Connection& connection) {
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
        "SELECT p.last_name, p.first_name, tp.document_count FROM tag_patient_documents tp CROSS JOIN patients p ON "
        "p.id = tp.patient_id WHERE ";
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i > 0 ? " AND " : "") + conditions[i];
    Statement statement = connection.prepare(sql);
    int index = 1;
    for (const std::string& bind : binds) statement.bind(index++, bind);
    while (statement.step()) {
      if (!search_page::name_matches(*matcher, statement.column<std::string>(0), statement.column<std::string>(1))) {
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
      "tag search: the stored tag counts contradict the page read in the same snapshot; this search was counted "
      "exactly; switching the stored counts off stored_documents={} stored_patients={} page_rows_at_least={} "
      "page_patients_at_least={} page_complete={}",
      c.stored_documents, c.stored_patients, c.page_rows_at_least, c.page_patients_at_least, c.page_complete);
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
          log()->warn("tag search: switching the stored tag counts off did not finish in time; they may stay in use "
                      "within_seconds={}",
                      kSwitchOffLimit.count());
          return;
        }
        throw;
      }
      StatementDeadlineGuard::uninstall(connection);
    } catch (const AppError& error) {
      log()->warn("tag search: the stored tag counts could not be switched off; they stay in use error_class={} "
                  "sqlite_code={}",
                  kind_name(error.kind()), code_text(error));
    } catch (const std::exception&) {
      log()->warn("tag search: the stored tag counts could not be switched off; they stay in use error_class=io "
                  "sqlite_code=none");
    }
  }).detach();
}

void report_unreadable(const AppError& error) {
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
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
      "tag search: the stored tag counts could not be read; counting exactly (at most one such line every 10 minutes; "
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
