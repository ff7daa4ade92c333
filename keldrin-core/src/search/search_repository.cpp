#include "keldrin/core/search/search_repository.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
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
#include "keldrin/core/search/search_rows.hpp"
#include "keldrin/core/search/search_strategy.hpp"
#include "keldrin/core/util/json_writer.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::db {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

void bind_texts(Statement& statement, std::span<const std::string> texts, int first = 1) {
  int index = first;
  for (const std::string& text : texts) statement.bind(index++, text);
}

// The distinct ids in order of first appearance.
std::vector<std::string> distinct(std::span<const std::string> ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::string json_array_text(std::span<const std::string> ids) {
  std::string out;
  json::Writer writer(out, false);
  writer.begin_array();
  for (const std::string& id : ids) writer.string(id);
  writer.end_array();
  return out;
}

}  // namespace

namespace search_repository {

std::string id_list_condition(std::string_view column, std::span<const std::string> ids,
                              std::vector<std::string>& binds) {
  if (ids.size() > kLargeIdList) {
    binds.push_back(json_array_text(ids));
    return fmt::format("{} IN (SELECT value FROM json_each(?))", column);
  }
  binds.insert(binds.end(), ids.begin(), ids.end());
  return fmt::format("{} IN ({})", column, sql_placeholders(ids.size()));
}

std::string node_condition(NodeClauseTarget target, std::string_view inner) {
  switch (target) {
    case NodeClauseTarget::PatientByPatientNodes:
      return fmt::format("p.id IN (SELECT patient_id FROM patient_taxonomy WHERE {})", inner);
    case NodeClauseTarget::PatientByDocumentNodes:
      return fmt::format(
          "p.id IN (SELECT d2.patient_id FROM documents d2 WHERE d2.id IN (SELECT document_id FROM "
          "document_taxonomy WHERE {}))",
          inner);
    case NodeClauseTarget::DocumentByDocumentNodes:
      return fmt::format("d.id IN (SELECT document_id FROM document_taxonomy WHERE {})", inner);
    case NodeClauseTarget::DocumentByPatientNodes:
      return fmt::format("d.patient_id IN (SELECT patient_id FROM patient_taxonomy WHERE {})",
                         inner);
    case NodeClauseTarget::DocumentByFilteredPatientDocuments:
      return fmt::format(
          "EXISTS (SELECT 1 FROM f f3 JOIN document_taxonomy dt3 ON dt3.document_id = f3.doc_id "
          "WHERE "
          "f3.patient_id = d.patient_id AND dt3.{})",
          inner);
  }
  return "1=0";
}

SubtreeMap expand_subtrees(Pool& pool, std::span<const std::string> ids) {
  return with_database_site("search_repository::expand_subtrees", [&] {
    SubtreeMap map;
    for (const std::string& id : ids) map.try_emplace(id);
    const std::vector<std::string> unique = distinct(ids);
    for_each_id_chunk(
        std::span<const std::string>(unique),
        [&](std::span<const std::string> chunk, std::string_view placeholders) {
          const std::string sql = fmt::format(
              "WITH RECURSIVE sub(root, id) AS (\n"
              "             SELECT id, id FROM taxonomy_nodes WHERE id IN ({})\n"
              "             UNION\n"
              "             SELECT sub.root, n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = "
              "sub.id\n"
              "         )\n"
              "         SELECT root, id FROM sub",
              placeholders);
          Connection connection = pool.acquire();
          Statement statement = connection.prepare(sql);
          bind_texts(statement, chunk);
          while (statement.step())
            map[statement.column<std::string>(0)].push_back(statement.column<std::string>(1));
        },
        kSubtreeChunk);
    return map;
  });
}

std::string taxonomy_expr_clause(const records::TaxExpr& expression, NodeClauseTarget target,
                                 const SubtreeMap& map, std::vector<std::string>& binds) {
  using Kind = records::TaxExpr::Kind;
  switch (expression.kind) {
    case Kind::And:
    case Kind::Or: {
      if (expression.items.empty()) return expression.kind == Kind::And ? "1=1" : "1=0";
      std::vector<std::string> parts;
      for (const records::TaxExpr& item : expression.items) {
        parts.push_back(taxonomy_expr_clause(item, target, map, binds));
      }
      return "(" + join(parts, expression.kind == Kind::And ? " AND " : " OR ") + ")";
    }
    case Kind::Not:
      if (expression.items.empty()) return "NOT (1=0)";
      return "NOT (" + taxonomy_expr_clause(expression.items.front(), target, map, binds) + ")";
    case Kind::Tag: {
      const auto found = map.find(expression.id);
      if (found == map.end() || found->second.empty()) return "1=0";
      return node_condition(target, id_list_condition("node_id", found->second, binds));
    }
  }
  return "1=0";
}

std::optional<std::string> node_groups_clause(const std::vector<std::vector<std::string>>& groups,
                                              const SubtreeMap& map, NodeClauseTarget target,
                                              std::vector<std::string>& binds, bool& narrows) {
  narrows = false;
  if (groups.empty()) return std::nullopt;
  bool every_group_anchored = true;
  std::vector<std::string> group_texts;
  for (const std::vector<std::string>& group : groups) {
    std::vector<std::string> parts;
    bool anchored = false;
    for (const std::string& id : group) {
      const auto found = map.find(id);
      if (found == map.end() || found->second.empty()) {
        parts.emplace_back("1=0");
        continue;
      }
      anchored = true;
      parts.push_back(node_condition(target, id_list_condition("node_id", found->second, binds)));
    }
    every_group_anchored = every_group_anchored && anchored;
    group_texts.push_back("(" + join(parts, " AND ") + ")");
  }
  narrows = every_group_anchored;
  return "(" + join(group_texts, " OR ") + ")";
}

std::vector<std::string> expand_not_ids(Pool& pool, std::span<const std::string> ids) {
  return with_database_site("search_repository::expand_not_ids", [&] {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    // Chunked so that a long exclusion list never exceeds the engine's variable limit; a
    // node reached from two chunks is kept once.
    for_each_id_chunk(ids, [&](std::span<const std::string> chunk, std::string_view placeholders) {
      const std::string sql = fmt::format(
          "WITH RECURSIVE sub(id) AS (\n"
          "             SELECT id FROM taxonomy_nodes WHERE id IN ({})\n"
          "             UNION\n"
          "             SELECT n.id FROM taxonomy_nodes n JOIN sub ON n.parent_id = sub.id\n"
          "         )\n"
          "         SELECT id FROM sub",
          placeholders);
      Connection connection = pool.acquire();
      Statement statement = connection.prepare(sql);
      bind_texts(statement, chunk);
      while (statement.step()) {
        std::string id = statement.column<std::string>(0);
        if (seen.insert(id).second) out.push_back(std::move(id));
      }
    });
    return out;
  });
}

std::optional<std::string> time_tag_clause(const records::SearchRequest& request,
                                           std::string_view outer, std::string_view inner,
                                           std::vector<std::string>& binds) {
  if (!request.time_category_id || request.time_category_id->empty()) return std::nullopt;
  const std::string& category = *request.time_category_id;
  binds.push_back(category);
  std::string condition;
  if (request.time_bef_aft) {
    condition =
        "(dt.number = (SELECT MIN(dt0.number) FROM document_time_tags dt0 JOIN documents dd0 ON "
        "dd0.id = "
        "dt0.document_id WHERE dt0.category_id = ? AND dd0.patient_id = dd.patient_id) OR "
        "dt.number = (SELECT "
        "MAX(dt2.number) FROM document_time_tags dt2 JOIN documents dd2 ON dd2.id = "
        "dt2.document_id WHERE "
        "dt2.category_id = ? AND dd2.patient_id = dd.patient_id))";
    binds.push_back(category);
    binds.push_back(category);
  } else {
    std::vector<std::string> pieces;
    // The numbers are program-checked integers, written in decimal.
    if (request.time_range_low && *request.time_range_low > 0) {
      pieces.push_back(fmt::format("dt.number >= {}", *request.time_range_low));
    }
    if (request.time_range_high && *request.time_range_high > 0) {
      pieces.push_back(fmt::format("dt.number <= {}", *request.time_range_high));
    }
    condition = pieces.empty() ? "1=1" : "(" + join(pieces, " AND ") + ")";
  }
  return fmt::format(
      "{} IN (SELECT {} FROM document_time_tags dt JOIN documents dd ON dd.id = dt.document_id "
      "WHERE "
      "dt.category_id = ? AND {})",
      outer, inner, condition);
}

void patient_tags_clause(const records::SearchRequest& request, std::vector<std::string>& clauses,
                         std::vector<std::string>& binds) {
  if (request.patient_tag_ids.empty()) return;
  clauses.push_back("p.id IN (SELECT patient_id FROM patient_tags WHERE " +
                    id_list_condition("tag_id", request.patient_tag_ids, binds) + ")");
}

void patient_field_clauses(const records::SearchRequest& request,
                           const search_page::BirthDateBounds& bounds,
                           std::vector<std::string>& clauses, std::vector<std::string>& binds) {
  const auto add = [&](const char* sql, const std::string& bind) {
    clauses.emplace_back(sql);
    binds.push_back(bind);
  };
  if (request.dob) add("p.date_of_birth = ?", *request.dob);
  if (bounds.dob_from) add("p.date_of_birth >= ?", *bounds.dob_from);
  if (bounds.dob_before) add("p.date_of_birth < ?", *bounds.dob_before);
  if (bounds.age_from) add("p.date_of_birth >= ?", *bounds.age_from);
  if (bounds.age_before) add("p.date_of_birth < ?", *bounds.age_before);
  if (request.phone)
    add("p.phone LIKE ? ESCAPE '\\'", "%" + escape_like_pattern(*request.phone) + "%");
  if (request.email) {
    add("LOWER(p.email) LIKE ? ESCAPE '\\'",
        "%" + escape_like_pattern(util::to_lower_full(*request.email)) + "%");
  }
  if (request.patient_created_from) add("p.created_at >= ?", *request.patient_created_from);
  if (request.patient_created_to) add("p.created_at <= ?", *request.patient_created_to);
}

namespace {

std::vector<std::vector<std::string>> tag_groups_of(const records::SearchRequest& request) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : request.document_type_tag_groups) {
    if (!group.empty()) groups.push_back(group);
  }
  if (groups.empty()) copy_node_id_list(request.document_type_tag_ids, groups);
  return groups;
}

std::vector<std::string> distinct_tag_ids(const std::vector<std::vector<std::string>>& groups) {
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return distinct(all);
}

bool grouped_form_chosen(Pool& pool, const std::vector<std::vector<std::string>>& groups,
                         bool narrows) {
  const std::vector<std::string> ids = distinct_tag_ids(groups);
  if (ids.size() > kMaxPerTagIds) return true;
  if (!narrows) return false;
  return with_database_site("search_repository::tag_form_probe", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(fmt::format(
        "SELECT COUNT(*) FROM (SELECT 1 FROM document_tags WHERE tag_id IN ({}) LIMIT ?)",
        sql_placeholders(ids.size())));
    bind_texts(statement, ids);
    statement.bind(static_cast<int>(ids.size()) + 1, kTagProbeLimit + 1);
    statement.step();
    return statement.column<std::int64_t>(0) <= kTagProbeLimit;
  });
}

std::string grouped_clause(const std::vector<std::vector<std::string>>& groups,
                           std::string_view column, std::vector<std::string>& binds) {
  std::vector<std::string> parts;
  for (const auto& group : groups) {
    parts.push_back(
        fmt::format("{} IN (SELECT document_id FROM document_tags WHERE {} GROUP BY document_id "
                    "HAVING COUNT(DISTINCT tag_id) = {})",
                    column, id_list_condition("tag_id", group, binds), group.size()));
  }
  return "(" + join(parts, " OR ") + ")";
}

std::string per_tag_clause(const std::vector<std::vector<std::string>>& groups,
                           std::string_view column, bool narrows, std::vector<std::string>& binds) {
  std::vector<std::string> group_texts;
  for (const auto& group : groups) {
    if (distinct(group).size() != group.size()) {
      group_texts.emplace_back("1=0");
      continue;
    }
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (i == 0 && !narrows) {
        parts.push_back(
            fmt::format("{} IN (SELECT document_id FROM document_tags WHERE tag_id = ?)", column));
      } else {
        parts.push_back(
            fmt::format("EXISTS (SELECT 1 FROM document_tags dtg WHERE dtg.document_id = {} AND "
                        "dtg.tag_id = ?)",
                        column));
      }
      binds.push_back(group[i]);
    }
    group_texts.push_back("(" + join(parts, " AND ") + ")");
  }
  return "(" + join(group_texts, " OR ") + ")";
}

// Steps of one tree's taxonomy filter: its condition, its binds and whether it narrows.
struct TreeClause {
  std::optional<std::string> condition;
  std::vector<std::string> binds;
  bool narrows = false;
};

TreeClause tree_clause(Pool& pool, const std::optional<records::TaxExpr>& expression,
                       const std::vector<std::vector<std::string>>& node_groups,
                       const std::vector<std::string>& node_ids,
                       const std::vector<std::string>& not_ids, NodeClauseTarget target,
                       std::vector<std::string>& stale) {
  TreeClause out;
  if (expression) {
    std::vector<std::string> ids;
    tax_expr_node_ids(*expression, ids);
    const SubtreeMap map = expand_subtrees(pool, ids);
    for (const std::string& id : ids) {
      const auto found = map.find(id);
      if ((found == map.end() || found->second.empty()) &&
          std::find(stale.begin(), stale.end(), id) == stale.end()) {
        stale.push_back(id);
      }
    }
    out.narrows = tax_expr_is_anchored(*expression, map);
    out.condition = taxonomy_expr_clause(*expression, target, map, out.binds);
    return out;
  }
  std::vector<std::vector<std::string>> groups;
  for (const auto& group : node_groups) {
    if (!group.empty()) groups.push_back(group);
  }
  if (groups.empty()) {
    for (const std::string& id : node_ids) {
      if (std::find(not_ids.begin(), not_ids.end(), id) == not_ids.end()) groups.push_back({id});
    }
  }
  std::vector<std::string> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  const SubtreeMap map = all.empty() ? SubtreeMap{} : expand_subtrees(pool, all);
  out.condition = node_groups_clause(groups, map, target, out.binds, out.narrows);
  return out;
}

std::optional<std::string> not_clause(Pool& pool, const std::vector<std::string>& not_ids,
                                      std::string_view head, std::string_view tail,
                                      std::vector<std::string>& binds) {
  if (not_ids.empty()) return std::nullopt;
  const std::vector<std::string> expanded = search_repository::expand_not_ids(pool, not_ids);
  if (expanded.empty()) return std::nullopt;
  return std::string(head) + id_list_condition("node_id", expanded, binds) + std::string(tail);
}

}  // namespace

std::optional<TagCondition> document_tag_condition(Pool& pool,
                                                   const records::SearchRequest& request,
                                                   std::string_view column, bool narrows,
                                                   std::vector<std::string>& binds) {
  const std::vector<std::vector<std::string>> groups = tag_groups_of(request);
  if (groups.empty()) return std::nullopt;
  if (grouped_form_chosen(pool, groups, narrows)) {
    return TagCondition{grouped_clause(groups, column, binds), TagForm::Grouped};
  }
  return TagCondition{per_tag_clause(groups, column, narrows, binds), TagForm::PerTag};
}

FilterClauses patient_filter_clauses(const SearchRepository& repository,
                                     const records::SearchRequest& request,
                                     const search_page::BirthDateBounds& bounds) {
  Pool& pool = *repository.pool;
  FilterClauses out;
  // Both trees are expanded first: their narrowing decides the form of later conditions.
  const TreeClause patient_tree =
      tree_clause(pool, request.patient_taxonomy_expr, request.patient_taxonomy_node_groups,
                  request.patient_taxonomy_node_ids, request.patient_taxonomy_node_not_ids,
                  NodeClauseTarget::PatientByPatientNodes, out.stale_node_ids);
  const TreeClause document_tree =
      tree_clause(pool, request.document_taxonomy_expr, request.document_taxonomy_node_groups,
                  request.document_taxonomy_node_ids, request.document_taxonomy_node_not_ids,
                  NodeClauseTarget::PatientByDocumentNodes, out.stale_node_ids);
  const bool narrows = patient_tree.narrows || document_tree.narrows;

  patient_tags_clause(request, out.clauses, out.binds);
  patient_field_clauses(request, bounds, out.clauses, out.binds);
  build_text_match_filter(request.custom_field_filters, false, out.clauses, out.binds);
  for (const TreeClause* tree : {&patient_tree, &document_tree}) {
    if (!tree->condition) continue;
    out.clauses.push_back(*tree->condition);
    out.binds.insert(out.binds.end(), tree->binds.begin(), tree->binds.end());
  }
  if (!request.patient_taxonomy_expr) {
    if (auto c = not_clause(pool, request.patient_taxonomy_node_not_ids,
                            "p.id NOT IN (SELECT patient_id FROM patient_taxonomy WHERE ", ")",
                            out.binds)) {
      out.clauses.push_back(std::move(*c));
    }
  }
  if (!request.document_taxonomy_expr) {
    if (auto c = not_clause(pool, request.document_taxonomy_node_not_ids,
                            "p.id NOT IN (SELECT d2.patient_id FROM documents d2 WHERE d2.id IN "
                            "(SELECT document_id "
                            "FROM document_taxonomy WHERE ",
                            "))", out.binds)) {
      out.clauses.push_back(std::move(*c));
    }
  }
  if (auto tags = document_tag_condition(pool, request, "d2.id", narrows, out.binds)) {
    if (tags->form == TagForm::PerTag && narrows) {
      out.clauses.push_back("EXISTS (SELECT 1 FROM documents d2 WHERE d2.patient_id = p.id AND " +
                            tags->sql + ")");
    } else {
      out.clauses.push_back("p.id IN (SELECT DISTINCT d2.patient_id FROM documents d2 WHERE " +
                            tags->sql + ")");
    }
  }
  if (auto time = time_tag_clause(request, "p.id", "dd.patient_id", out.binds))
    out.clauses.push_back(*time);
  const auto import_date = [&](const std::optional<std::string>& value, const char* op) {
    if (!value) return;
    out.clauses.push_back(
        narrows
            ? fmt::format("EXISTS (SELECT 1 FROM documents ddt WHERE ddt.patient_id = p.id AND "
                          "ddt.import_date {} ?)",
                          op)
            : fmt::format("p.id IN (SELECT patient_id FROM documents WHERE import_date {} ?)", op));
    out.binds.push_back(*value);
  };
  import_date(request.date_from, ">=");
  import_date(request.date_to, "<=");
  if (repository.access_group_ids) {
    out.clauses.push_back(access_group_condition("p.id", repository.access_group_ids->size()));
    out.binds.insert(out.binds.end(), repository.access_group_ids->begin(),
                     repository.access_group_ids->end());
  }
  return out;
}

FilterClauses document_filter_clauses(const SearchRepository& repository,
                                      const records::SearchRequest& request,
                                      const search_page::BirthDateBounds& bounds) {
  Pool& pool = *repository.pool;
  FilterClauses out;
  // The document tree first: its narrowing alone decides the form of the tag condition.
  std::vector<std::string> document_stale;
  const TreeClause document_tree =
      tree_clause(pool, request.document_taxonomy_expr, request.document_taxonomy_node_groups,
                  request.document_taxonomy_node_ids, request.document_taxonomy_node_not_ids,
                  NodeClauseTarget::DocumentByDocumentNodes, document_stale);
  if (auto tags = document_tag_condition(pool, request, "d.id", document_tree.narrows, out.binds)) {
    out.clauses.push_back(tags->sql);
  }
  patient_tags_clause(request, out.clauses, out.binds);
  patient_field_clauses(request, bounds, out.clauses, out.binds);
  build_text_match_filter(request.custom_field_filters, false, out.clauses, out.binds);
  const TreeClause patient_tree =
      tree_clause(pool, request.patient_taxonomy_expr, request.patient_taxonomy_node_groups,
                  request.patient_taxonomy_node_ids, request.patient_taxonomy_node_not_ids,
                  NodeClauseTarget::DocumentByPatientNodes, out.stale_node_ids);
  for (const std::string& id : document_stale) {
    if (std::find(out.stale_node_ids.begin(), out.stale_node_ids.end(), id) ==
        out.stale_node_ids.end()) {
      out.stale_node_ids.push_back(id);
    }
  }
  for (const TreeClause* tree : {&patient_tree, &document_tree}) {
    if (!tree->condition) continue;
    out.clauses.push_back(*tree->condition);
    out.binds.insert(out.binds.end(), tree->binds.begin(), tree->binds.end());
  }
  if (!request.patient_taxonomy_expr) {
    if (auto c = not_clause(pool, request.patient_taxonomy_node_not_ids,
                            "d.patient_id NOT IN (SELECT patient_id FROM patient_taxonomy WHERE ",
                            ")", out.binds)) {
      out.clauses.push_back(std::move(*c));
    }
  }
  if (!request.document_taxonomy_expr) {
    if (auto c = not_clause(pool, request.document_taxonomy_node_not_ids,
                            "d.id NOT IN (SELECT document_id FROM document_taxonomy WHERE ", ")",
                            out.binds)) {
      out.clauses.push_back(std::move(*c));
    }
  }
  if (auto time = time_tag_clause(request, "d.id", "dt.document_id", out.binds))
    out.clauses.push_back(*time);
  if (request.date_from) {
    out.clauses.emplace_back("d.import_date >= ?");
    out.binds.push_back(*request.date_from);
  }
  if (request.date_to) {
    out.clauses.emplace_back("d.import_date <= ?");
    out.binds.push_back(*request.date_to);
  }
  if (repository.access_group_ids) {
    out.clauses.push_back(
        access_group_condition("d.patient_id", repository.access_group_ids->size()));
    out.binds.insert(out.binds.end(), repository.access_group_ids->begin(),
                     repository.access_group_ids->end());
  }
  return out;
}

std::string unpaged_patient_statement() {
  return "SELECT p.id, p.last_name, p.first_name, p.date_of_birth, p.phone, COUNT(DISTINCT d.id) "
         "as doc_count, "
         "COALESCE(MAX(d.import_date), p.updated_at) as last_updated FROM patients p LEFT JOIN "
         "documents d ON "
         "d.patient_id = p.id";
}

}  // namespace search_repository
}  // namespace keldrin::db
