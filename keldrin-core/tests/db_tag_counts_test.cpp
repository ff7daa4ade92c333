// The stored tag counts as the schema keeps them by itself: random writes made with plain
// SQL against a real migrated vault, so that only the count triggers (and, after a
// re-parenting, the settle) keep the derived tables current; and the recognition of the
// node insert trigger's depth refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "outcome.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;

using testing::failure_of;

// A chain c1 .. c<levels> below the Documents root; c<n> lies at level n.
void build_chain(Connection& c, int levels) {
  std::string parent = kDocumentsRoot;
  for (int level = 1; level <= levels; ++level) {
    const std::string id = "c" + std::to_string(level);
    insert_node(c, id, std::string_view(parent));
    parent = id;
  }
}

TEST(TagCounts, DepthRefusalIsRecognisedOnlyWhenTheEngineReportsIt) {
  EXPECT_EQ(tag_tree_depth_trigger_text(), "tag tree deeper than 32 levels");

  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  build_chain(c, 32);
  // A node at level 32 itself is allowed …
  EXPECT_EQ(read_state(c), (StateRow{1, 0, std::nullopt}));
  // … one below it is refused by the trigger, whatever the conflict clause.
  const std::optional<AppError> refused =
      failure_of([&] { insert_node(c, "c33", std::string_view("c32")); });
  ASSERT_TRUE(refused.has_value());
  const std::optional<AppError> refused_ignore = failure_of([&] {
    c.execute(
        "INSERT OR IGNORE INTO taxonomy_nodes (id, name, parent_id, root, scope) "
        "VALUES ('c33', 'c33', 'c32', ?, 'document')",
        std::string_view(kDocumentsRoot));
  });
  ASSERT_TRUE(refused_ignore.has_value());
  const std::optional<AppError> unique =
      failure_of([&] { insert_node(c, "c1", std::string_view(kDocumentsRoot)); });
  ASSERT_TRUE(unique.has_value());
  ASSERT_TRUE(is_unique_violation(*unique)) << unique->message();

  struct Case {
    const char* name;
    AppError error;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"trigger refusal", *refused, true},
      {"trigger refusal under INSERT OR IGNORE", *refused_ignore, true},
      {"trigger refusal behind a step prefix",
       AppError::database("import tag tree: " + refused->message()).with_details_of(*refused),
       true},
      {"the trigger's words behind a prefix, without the engine's code",
       AppError::database("import tag tree: " + refused->message()), false},
      {"another engine error", *unique, false},
      {"the words without an engine code", AppError::database("tag tree deeper than 32 levels"),
       false},
      {"the words as a validation error", AppError::validation("tag tree deeper than 32 levels"),
       false},
      {"the settle's refusal", AppError::validation(tree_depth_message()), false},
      {"another limit", database_error(1811, "tag tree deeper than 33 levels"), false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(is_tag_tree_depth_error(k.error), k.expected) << k.name << ": " << k.error.message();
  }
  // Nothing of the refused statements remains.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_nodes WHERE id = 'c33'"), 0);
  EXPECT_EQ(
      c.query_one<std::int64_t>(
          "SELECT COUNT(*) FROM taxonomy_closure WHERE 'c33' IN (ancestor_id, descendant_id)"),
      0);
}

// ------------------------------------------------------------------ random writes

// The tree as the base table holds it, for the test's own choices (levels, cycles), never
// for the expected counts: those come from full_recount.
struct Tree {
  std::map<std::string, std::optional<std::string>> parent;
  std::map<std::string, bool> system;

  static Tree read(Connection& c) {
    Tree tree;
    Statement s =
        c.prepare("SELECT id, parent_id, is_system FROM taxonomy_nodes WHERE scope = 'document'");
    while (s.step()) {
      const std::string id = s.column<std::string>(0);
      tree.parent[id] = s.column<std::optional<std::string>>(1);
      tree.system[id] = s.column<std::int64_t>(2) != 0;
    }
    return tree;
  }
  int level(const std::string& id) const {
    int level = 0;
    for (auto p = parent.at(id); p; p = parent.at(*p)) ++level;
    return level;
  }
  bool is_at_or_below(const std::string& id, const std::string& ancestor) const {
    for (std::optional<std::string> at = id; at; at = parent.at(*at)) {
      if (*at == ancestor) return true;
    }
    return false;
  }
  // Levels from `id` down to its deepest descendant (0 for a leaf).
  int height(const std::string& id) const {
    int height = 0;
    const int base = level(id);
    for (const auto& entry : parent) {
      if (is_at_or_below(entry.first, id)) height = std::max(height, level(entry.first) - base);
    }
    return height;
  }
  std::vector<std::string> ids(bool movable_only) const {
    std::vector<std::string> out;
    for (const auto& entry : parent) {
      if (!movable_only || !system.at(entry.first)) out.push_back(entry.first);
    }
    return out;
  }
};

std::vector<std::string> column_of(Connection& c, const char* sql) {
  std::vector<std::string> out;
  Statement s = c.prepare(sql);
  while (s.step()) out.push_back(s.column<std::string>(0));
  return out;
}

std::int64_t closure_rows_of(Connection& c, const std::string& id) {
  return c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id = ?",
                                   id);
}

struct Tally {
  int compared = 0;
  int rolled_back = 0;
  int refused = 0;
  int placed_at_limit = 0;
  int moves = 0;
  int steps_while_dirty = 0;
  std::size_t most_count_rows = 0;
};

// Random inserts, deletes and moves of categories, tag writes (several rows per statement,
// a category together with one below it), document and patient writes with their cascades,
// tags of library documents (never counted), whole transactions rolled back, re-parentings
// left unsettled for a while, and inserts that run into the depth limit. Whenever the state
// row says the counts may be used, they equal a full recount from the base tables and
// patients_total equals the number of patients.
TEST(TagCounts, RandomWritesKeepStoredCountsEqualToAFullRecountWheneverValid) {
  constexpr int kSteps = 300;
  Tally tally;
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    testing::TempVault vault;
    Connection c = vault.pool()->acquire();
    std::mt19937 random(seed);
    auto chance = [&](int one_in) { return random() % static_cast<unsigned>(one_in) == 0; };
    auto pick = [&](const std::vector<std::string>& items) {
      return items[random() % items.size()];
    };
    int next_id = 0;
    auto new_id = [&](const char* prefix) { return prefix + std::to_string(next_id++); };

    // A branch down to level 31, so that the limit is within reach of short chains.
    build_chain(c, 31);
    for (int i = 0; i < 4; ++i) insert_patient(c, "patient" + std::to_string(i));
    for (int i = 0; i < 3; ++i) insert_library_document(c, "lib" + std::to_string(i));

    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(step);
      const Tree tree = Tree::read(c);
      const std::vector<std::string> nodes = tree.ids(false);
      const std::vector<std::string> movable = tree.ids(true);
      const std::vector<std::string> documents =
          column_of(c, "SELECT id FROM documents ORDER BY id");
      const std::vector<std::string> patients = column_of(c, "SELECT id FROM patients ORDER BY id");
      const bool dirty_before = read_state(c).tree_dirty != 0;
      if (dirty_before) ++tally.steps_while_dirty;

      const CountTables counts_before = stored_counts(c);
      const StateRow state_before = read_state(c);
      const auto patients_total_before =
          c.query_one<std::int64_t>("SELECT patients_total FROM tag_stats_state");

      Transaction transaction(c, TransactionBehavior::Immediate);
      bool must_roll_back = false;
      switch (random() % 12) {
        case 0:
        case 1: {  // a chain of one to three categories in one statement, parent first
          // Half the time below the deepest category, to meet the limit.
          std::string parent = pick(nodes);
          if (chance(2)) {
            parent = *std::max_element(
                nodes.begin(), nodes.end(),
                [&](const auto& a, const auto& b) { return tree.level(a) < tree.level(b); });
          }
          const int length = 1 + static_cast<int>(random() % 3);
          // What the trigger sees: the parent's closure rows, stale or not.
          const int seen_level = static_cast<int>(closure_rows_of(c, parent)) - 1;
          const bool over = seen_level + length > MAX_TREE_DEPTH;
          if (dirty_before && (over || tree.level(parent) + length > MAX_TREE_DEPTH)) break;
          std::string sql = "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES ";
          std::vector<std::string> ids;
          std::string above = parent;
          for (int i = 0; i < length; ++i) {
            ids.push_back(new_id("n"));
            sql += std::string(i ? ", " : "") + "('" + ids.back() + "', '" + ids.back() + "', '" +
                   above + "', '" + kDocumentsRoot + "', 'document')";
            above = ids.back();
          }
          // A harmless write earlier in the same transaction: the refusal undoes only its own
          // statement, so the writer must roll back.
          const std::string earlier = new_id("e");
          insert_node(c, earlier, std::string_view(kDocumentsRoot));
          const std::optional<AppError> error = failure_of([&] { c.execute(sql); });
          ASSERT_EQ(error.has_value(), over) << sql;
          if (error) {
            ++tally.refused;
            EXPECT_TRUE(is_tag_tree_depth_error(*error)) << error->message();
            for (const std::string& id : ids) {
              EXPECT_EQ(c.query_one<std::int64_t>(
                            "SELECT (SELECT COUNT(*) FROM taxonomy_nodes WHERE id = ?1) + "
                            "(SELECT COUNT(*) FROM taxonomy_closure WHERE ?1 IN (ancestor_id, "
                            "descendant_id))",
                            id),
                        0);
            }
            EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_nodes WHERE id = ?",
                                                earlier),
                      1);
            must_roll_back = true;
          } else if (seen_level + length == MAX_TREE_DEPTH) {
            ++tally.placed_at_limit;
          }
          break;
        }
        case 2: {  // one category, or two at once; the cascade takes the branch and its tags
          // The deep branch stays, so that the limit stays within reach.
          std::vector<std::string> deletable;
          for (const std::string& id : movable) {
            if (id[0] != 'c') deletable.push_back(id);
          }
          if (!deletable.empty()) {
            c.execute("DELETE FROM taxonomy_nodes WHERE id IN (?, ?)", pick(deletable),
                      chance(3) ? pick(deletable) : std::string("-"));
          }
          break;
        }
        case 3: {  // re-parent, never below itself and never past the limit
          if (movable.empty()) break;
          const std::string node = pick(movable);
          const std::string target = pick(nodes);
          if (tree.is_at_or_below(target, node) || tree.parent.at(node) == target) break;
          if (tree.level(target) + 1 + tree.height(node) > MAX_TREE_DEPTH) break;
          c.execute("UPDATE taxonomy_nodes SET parent_id = ? WHERE id = ?", target, node);
          ++tally.moves;
          // The counts and the closure stay as they were; only the tree is marked stale.
          EXPECT_EQ(stored_counts(c), counts_before);
          EXPECT_EQ(read_state(c), (StateRow{state_before.valid, 1, state_before.fill_after}));
          // Settled by the writer at once, or left for a later step.
          if (chance(2)) tag_stats::settle_if_dirty(c);
          break;
        }
        case 4:
        case 5: {  // one to four tag rows in one statement
          if (documents.empty()) break;
          std::string sql =
              "INSERT OR IGNORE INTO document_taxonomy (document_id, node_id) VALUES ";
          const int rows = 1 + static_cast<int>(random() % 4);
          std::string document = pick(documents);
          for (int i = 0; i < rows; ++i) {
            std::string node = pick(nodes);
            if (i > 0 && chance(2)) {
              // The same document with a category and one below it.
              for (const auto& [child, parent] : tree.parent) {
                if (parent == node) {
                  node = child;
                  break;
                }
              }
            } else if (i > 0) {
              document = pick(documents);
            }
            sql += std::string(i ? ", " : "") + "('" + document + "', '" + node + "')";
          }
          c.execute(sql);
          break;
        }
        case 6:  // tag rows removed by document, by category, or one at a time
          if (documents.empty()) break;
          switch (random() % 3) {
            case 0:
              c.execute("DELETE FROM document_taxonomy WHERE document_id = ?", pick(documents));
              break;
            case 1:
              c.execute("DELETE FROM document_taxonomy WHERE node_id = ?", pick(nodes));
              break;
            default:
              c.execute(
                  "DELETE FROM document_taxonomy WHERE rowid IN "
                  "(SELECT rowid FROM document_taxonomy WHERE document_id = ? LIMIT 1)",
                  pick(documents));
          }
          break;
        case 7:
          if (!patients.empty()) insert_document(c, new_id("d"), pick(patients));
          if (!patients.empty() && chance(2)) insert_document(c, new_id("d"), pick(patients));
          break;
        case 8:  // documents, alone or all of a patient's at once
          if (chance(3) && !patients.empty()) {
            c.execute("DELETE FROM documents WHERE patient_id = ?", pick(patients));
          } else if (!documents.empty()) {
            c.execute("DELETE FROM documents WHERE id = ?", pick(documents));
          }
          break;
        case 9:
          if (chance(2) && !patients.empty()) {
            c.execute("DELETE FROM patients WHERE id = ?", pick(patients));
          } else {
            insert_patient(c, new_id("q"));
          }
          break;
        case 10:  // library tags are not counted
          c.execute(
              "INSERT OR IGNORE INTO library_document_taxonomy (library_document_id, node_id) "
              "VALUES (?, ?)",
              "lib" + std::to_string(random() % 3), pick(nodes));
          break;
        case 11:  // a reshaped tree left unsettled earlier is settled by a later writer
          if (dirty_before) {
            ASSERT_TRUE(tag_stats::settle_if_dirty(c).has_value());
          }
          break;
      }
      if (!must_roll_back && chance(8)) must_roll_back = true;
      if (must_roll_back) {
        transaction.rollback();
        ++tally.rolled_back;
        EXPECT_EQ(stored_counts(c), counts_before);
        EXPECT_EQ(read_state(c), state_before);
      } else {
        transaction.commit();
      }

      // The tag totals task settles what writers left unsettled.
      if (read_state(c).tree_dirty != 0 && chance(3)) {
        ASSERT_TRUE(tag_stats::settle_tree(*vault.pool()).has_value());
      }

      const StateRow state = read_state(c);
      // Every write above is one the rules allow, so nothing may switch the counts off.
      ASSERT_EQ(state.valid, 1);
      ASSERT_EQ(state.fill_after, std::nullopt);
      if (must_roll_back) {
        EXPECT_EQ(c.query_one<std::int64_t>("SELECT patients_total FROM tag_stats_state"),
                  patients_total_before);
      }
      if (state.tree_dirty == 0) {
        const CountTables stored = stored_counts(c);
        ASSERT_EQ(stored, full_recount(c));
        ASSERT_EQ(c.query_one<std::int64_t>("SELECT patients_total FROM tag_stats_state"),
                  c.query_one<std::int64_t>("SELECT COUNT(*) FROM patients"));
        tally.most_count_rows = std::max(tally.most_count_rows, stored.patient_documents.size());
        ++tally.compared;
      }
    }
  }
  // The run reached what it is meant to cover.
  EXPECT_GT(tally.compared, 3 * kSteps / 2);
  EXPECT_GT(tally.rolled_back, 10);
  EXPECT_GT(tally.refused, 0);
  EXPECT_GT(tally.placed_at_limit, 0);
  EXPECT_GT(tally.moves, 5);
  EXPECT_GT(tally.steps_while_dirty, 0);
  EXPECT_GT(tally.most_count_rows, std::size_t{10});
}

}  // namespace
}  // namespace keldrin::db
