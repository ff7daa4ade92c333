#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/util/json_writer.hpp"

namespace keldrin::db {
namespace {

// Written out as the JSON arrays the presence query binds: fixed text, so there is nothing
// to encode and nothing that can fail.
constexpr std::string_view kTriggerNamesJson =
    R"(["trg_tagstats_dt_ai|document_taxonomy","trg_tagstats_dt_ad|document_taxonomy",)"
    R"("trg_tagstats_dt_au|document_taxonomy","trg_tagstats_doc_bd|documents",)"
    R"("trg_tagstats_doc_au|documents","trg_tagstats_pat_ai|patients","trg_tagstats_pat_ad|patients",)"
    R"("trg_tagstats_node_ai|taxonomy_nodes","trg_tagstats_node_ad|taxonomy_nodes",)"
    R"("trg_tagstats_node_au|taxonomy_nodes"])";
constexpr std::string_view kTablesJson =
    R"(["taxonomy_closure","tag_patient_documents","tag_node_totals","tag_stats_state"])";

// Each trigger counts only on its own table: a trigger of that name on another table is a
// different object.
constexpr char kSchemaCountsSql[] =
    "SELECT "
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' "
    "   AND name || '|' || tbl_name IN (SELECT value FROM json_each(?1))), "
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
    "   AND name IN (SELECT value FROM json_each(?2))), "
    "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'tag_stats_state')";
// A value of another storage class than the column's is read as a missing row, never cast.
constexpr char kStateRowSql[] =
    "SELECT valid, tree_dirty, fill_after, patients_total, "
    "typeof(valid) = 'integer' AND typeof(tree_dirty) = 'integer' "
    "AND typeof(patients_total) = 'integer' AND typeof(fill_after) IN ('text', 'null') "
    "FROM tag_stats_state WHERE id = 1";
constexpr char kTreeDirtySql[] =
    "SELECT CASE WHEN typeof(tree_dirty) = 'integer' THEN tree_dirty ELSE 0 END "
    "FROM tag_stats_state WHERE id = 1";
constexpr char kValidSql[] =
    "SELECT CASE WHEN typeof(valid) = 'integer' THEN valid ELSE 0 END FROM tag_stats_state WHERE "
    "id = 1";

// The deepest level a walk from the roots reaches, stepping only below levels up to the
// limit: at most MAX_TREE_DEPTH + 1 whatever the tree, so the check itself stays bounded.
constexpr char kDeepestLevelSql[] =
    "WITH RECURSIVE walk(id, level) AS ("
    "  SELECT id, 0 FROM taxonomy_nodes WHERE parent_id IS NULL"
    "  UNION ALL"
    "  SELECT child.id, walk.level + 1 FROM walk"
    "  JOIN taxonomy_nodes AS child ON child.parent_id = walk.id"
    "  WHERE walk.level <= ?1"
    ") SELECT IFNULL(MAX(level), 0) FROM walk";

// Every category with itself, then each pair's ancestor with the children of its
// descendant. UNION keeps the walk duplicate-free, so it ends over a stored cycle. A
// category's level is the number of its ancestors; an orphan has level 0.
constexpr char kInsertClosureSql[] =
    "INSERT INTO taxonomy_closure (ancestor_id, descendant_id, depth) "
    "WITH RECURSIVE pairs(ancestor_id, descendant_id) AS ("
    "  SELECT id, id FROM taxonomy_nodes"
    "  UNION"
    "  SELECT pairs.ancestor_id, child.id FROM pairs"
    "  JOIN taxonomy_nodes AS child ON child.parent_id = pairs.descendant_id"
    "), levels(id, level) AS MATERIALIZED ("
    "  SELECT descendant_id, COUNT(*) - 1 FROM pairs GROUP BY descendant_id"
    ") "
    "SELECT pairs.ancestor_id, pairs.descendant_id, below.level - above.level FROM pairs "
    "JOIN levels AS above ON above.id = pairs.ancestor_id "
    "JOIN levels AS below ON below.id = pairs.descendant_id "
    // In key order the rows append to the primary key instead of scattering over it.
    "ORDER BY 1, 2";

constexpr char kTaggedAnyOfSql[] =
    "SELECT EXISTS (SELECT 1 FROM document_taxonomy WHERE node_id IN (SELECT value FROM "
    "json_each(?1)))";
constexpr char kNodeExistsSql[] = "SELECT EXISTS (SELECT 1 FROM taxonomy_nodes WHERE id = ?)";
constexpr char kTagsBelowSql[] =
    "SELECT COUNT(*) FROM (SELECT 1 FROM taxonomy_closure AS c "
    "JOIN document_taxonomy AS dt ON dt.node_id = c.descendant_id "
    "WHERE c.ancestor_id = ?1 LIMIT ?2)";
constexpr char kStoredRowsSql[] =
    "SELECT COUNT(*) FROM (SELECT 1 FROM tag_patient_documents WHERE node_id = ?1 LIMIT ?2)";
constexpr char kDeletePatientCountsSql[] = "DELETE FROM tag_patient_documents WHERE node_id = ?";
constexpr char kDeleteTotalsSql[] = "DELETE FROM tag_node_totals WHERE node_id = ?";
// Counts as the tag triggers do: each document once per patient, and only documents whose
// patient row exists.
constexpr char kRecountPatientsSql[] =
    "INSERT INTO tag_patient_documents (node_id, patient_id, document_count) "
    "SELECT ?1, d.patient_id, COUNT(DISTINCT d.id) FROM taxonomy_closure AS c "
    "JOIN document_taxonomy AS dt ON dt.node_id = c.descendant_id "
    "JOIN documents AS d ON d.id = dt.document_id "
    "JOIN patients AS p ON p.id = d.patient_id "
    "WHERE c.ancestor_id = ?1 GROUP BY d.patient_id";
constexpr char kRecountTotalsSql[] =
    "INSERT INTO tag_node_totals (node_id, document_count, patient_count) "
    "SELECT ?1, SUM(document_count), COUNT(*) FROM tag_patient_documents WHERE node_id = ?1 "
    "HAVING COUNT(*) > 0";

std::string json_text_array(const std::set<std::string>& items) {
  std::string out;
  json::Writer writer(out);
  writer.begin_array();
  for (const std::string& item : items) writer.string(item);
  writer.end_array();
  return out;
}

std::int64_t count_limited(Connection& connection, const char* sql, const std::string& node_id,
                           std::int64_t limit) {
  return connection.query_one<std::int64_t>(sql, node_id, limit);
}

}  // namespace

std::string_view tag_stats_trigger_names() noexcept { return kTriggerNamesJson; }

std::string_view tag_stats_tables() noexcept { return kTablesJson; }

std::string tree_depth_message() {
  return fmt::format(
      "A tag tree can be at most {} levels deep, and this change would leave a branch deeper than "
      "that, "
      "so it was refused. If a branch is already deeper than {} levels, delete the unused "
      "categories at "
      "its bottom first.",
      MAX_TREE_DEPTH, MAX_TREE_DEPTH);
}

bool is_tree_depth_refusal(const AppError& error) {
  return error.kind() == ErrorKind::ValidationError && error.detail() == ErrorDetail::TreeTooDeep;
}

namespace {

TagStatsState read_state(Connection& executor) {
  TagStatsState state;
  const std::string_view triggers = tag_stats_trigger_names();
  const std::string_view tables = tag_stats_tables();
  bool state_table = false;
  {
    Statement counts = executor.prepare(kSchemaCountsSql);
    counts.bind(1, triggers).bind(2, tables);
    counts.step();
    state.triggers_present = static_cast<unsigned>(counts.column<std::int64_t>(0));
    state.tables_present = static_cast<unsigned>(counts.column<std::int64_t>(1));
    state_table = counts.column<std::int64_t>(2) != 0;
  }
  if (!state_table) return state;

  Statement row = executor.prepare(kStateRowSql);
  if (!row.step() || row.column<std::int64_t>(4) == 0) return state;
  state.row_present = true;
  state.valid = row.column<std::int64_t>(0) == 1;
  state.tree_dirty = row.column<std::int64_t>(1) != 0;
  state.fill_after = row.column<std::optional<std::string>>(2);
  state.patients_total = row.column<std::int64_t>(3);
  return state;
}

}  // namespace

TagStatsState read_tag_stats_state(Connection& executor) {
  return with_database_site("tag_stats::read_tag_stats_state",
                            [&] { return read_state(executor); });
}

namespace tag_stats {

void invalidate(Connection& executor) {
  with_database_site("tag_stats::invalidate", [&] {
    executor.execute("UPDATE tag_stats_state SET valid = 0 WHERE id = 1");
  });
}

std::pair<std::int64_t, std::int64_t> node_totals(Connection& executor, std::string_view node_id) {
  return with_database_site(
      "tag_stats::node_totals", [&]() -> std::pair<std::int64_t, std::int64_t> {
        Statement statement = executor.prepare(
            "SELECT document_count, patient_count FROM tag_node_totals WHERE node_id = ?");
        statement.bind(1, node_id);
        if (!statement.step()) return {0, 0};
        return {statement.column<std::int64_t>(0), statement.column<std::int64_t>(1)};
      });
}

bool read_tree_dirty(Connection& executor) {
  return with_database_site("tag_stats::read_tree_dirty", [&] {
    return executor.query_optional<std::int64_t>(kTreeDirtySql).value_or(0) != 0;
  });
}

ClosureMap load_closure(Connection& executor) {
  return with_database_site("tag_stats::load_closure", [&] {
    ClosureMap closure;
    Statement statement =
        executor.prepare("SELECT ancestor_id, descendant_id FROM taxonomy_closure");
    while (statement.step()) {
      closure[statement.column<std::string>(0)].insert(statement.column<std::string>(1));
    }
    return closure;
  });
}

ClosureChange rebuild_closure(Connection& transaction) {
  return with_database_site("tag_stats::rebuild_closure", [&] {
    if (transaction.query_one<std::int64_t>(
            kDeepestLevelSql, static_cast<std::int64_t>(MAX_TREE_DEPTH)) > MAX_TREE_DEPTH) {
      throw AppError::validation(tree_depth_message()).with_detail(ErrorDetail::TreeTooDeep);
    }

    ClosureChange change;
    change.valid_before = transaction.query_optional<std::int64_t>(kValidSql).value_or(0);
    const ClosureMap before = load_closure(transaction);
    transaction.execute("UPDATE tag_stats_state SET valid = 0, tree_dirty = 1 WHERE id = 1");
    transaction.execute("DELETE FROM taxonomy_closure");
    transaction.execute(kInsertClosureSql);
    const ClosureMap after = load_closure(transaction);

    static const std::set<std::string> kNone;
    auto compare = [&](const std::string& ancestor) {
      auto old_entry = before.find(ancestor);
      auto new_entry = after.find(ancestor);
      const std::set<std::string>& old_set = old_entry == before.end() ? kNone : old_entry->second;
      const std::set<std::string>& new_set = new_entry == after.end() ? kNone : new_entry->second;
      if (old_set == new_set) return;
      std::set<std::string> delta;
      std::set_symmetric_difference(old_set.begin(), old_set.end(), new_set.begin(), new_set.end(),
                                    std::inserter(delta, delta.end()));
      change.changed.insert_or_assign(ancestor, std::move(delta));
    };
    for (const auto& entry : before) compare(entry.first);
    for (const auto& entry : after) compare(entry.first);
    return change;
  });
}

std::optional<SettleOutcome> settle_if_dirty(Connection& transaction) {
  return with_database_site("tag_stats::settle_if_dirty", [&]() -> std::optional<SettleOutcome> {
    if (!read_tree_dirty(transaction)) return std::nullopt;
    return rebuild_taxonomy_closure(transaction, SETTLE_RECOUNT_BUDGET);
  });
}

std::optional<SettleOutcome> settle_tree(Pool& pool) {
  return with_database_site("tag_stats::settle_tree", [&]() -> std::optional<SettleOutcome> {
    {
      Connection probe = pool.acquire();
      if (!read_tree_dirty(probe)) return std::nullopt;
    }
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    // Another writer may have settled between the two looks.
    std::optional<SettleOutcome> outcome = settle_if_dirty(connection);
    transaction.commit();
    return outcome;
  });
}

}  // namespace tag_stats

SettleOutcome rebuild_taxonomy_closure(Connection& transaction, std::int64_t budget) {
  return with_database_site("tag_stats::rebuild_taxonomy_closure", [&] {
    const ClosureChange change = tag_stats::rebuild_closure(transaction);
    SettleOutcome outcome;

    std::vector<std::string> recount;
    for (const auto& [node_id, delta] : change.changed) {
      outcome.changed_nodes.push_back(node_id);
      // Ids are text the writer escapes whatever their bytes, so only memory can run out
      // here, and that is no database error.
      const std::string delta_json = json_text_array(delta);
      const bool tagged = transaction.query_one<bool>(kTaggedAnyOfSql, delta_json);
      const bool exists = transaction.query_one<bool>(kNodeExistsSql, node_id);
      if (!exists) {
        transaction.execute(kDeletePatientCountsSql, node_id);
        transaction.execute(kDeleteTotalsSql, node_id);
      } else if (tagged) {
        recount.push_back(node_id);
      }
      // An existing category whose gained or lost categories carry no tag keeps exact counts.
    }

    for (const std::string& node_id : recount) {
      if (budget - outcome.estimated_rows <= 0) break;
      outcome.estimated_rows +=
          count_limited(transaction, kTagsBelowSql, node_id, budget - outcome.estimated_rows);
      if (budget - outcome.estimated_rows <= 0) break;
      outcome.estimated_rows +=
          count_limited(transaction, kStoredRowsSql, node_id, budget - outcome.estimated_rows);
    }

    if (!recount.empty() && outcome.estimated_rows >= budget) {
      // A running fill starts again from the first patient.
      transaction.execute(
          "UPDATE tag_stats_state SET valid = 0, fill_after = NULL, tree_dirty = 0 WHERE id = 1");
      outcome.switched_off = true;
      return outcome;
    }

    for (const std::string& node_id : recount) {
      transaction.execute(kDeletePatientCountsSql, node_id);
      transaction.execute(kRecountPatientsSql, node_id);
      transaction.execute(kDeleteTotalsSql, node_id);
      transaction.execute(kRecountTotalsSql, node_id);
      outcome.recounted_nodes.push_back(node_id);
    }
    // Restores what was there: a running fill keeps its run number and can still complete.
    transaction.execute("UPDATE tag_stats_state SET valid = ?1, tree_dirty = 0 WHERE id = 1",
                        change.valid_before);
    return outcome;
  });
}

}  // namespace keldrin::db
