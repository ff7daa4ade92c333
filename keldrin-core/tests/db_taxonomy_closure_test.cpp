#include "keldrin/core/taxonomy/taxonomy_closure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;

// Runs a move the way the category move does: re-parent and settle in one BEGIN IMMEDIATE
// transaction.
SettleOutcome move_and_settle(Connection& c, const std::string& node,
                              const std::string& new_parent) {
  Transaction transaction(c, TransactionBehavior::Immediate);
  c.execute("UPDATE taxonomy_nodes SET parent_id = ? WHERE id = ?", new_parent, node);
  SettleOutcome outcome = rebuild_taxonomy_closure(c, SETTLE_RECOUNT_BUDGET);
  transaction.commit();
  return outcome;
}

std::map<std::pair<std::string, std::string>, std::int64_t> rows_of(const CountTables& t,
                                                                    const std::string& node) {
  std::map<std::pair<std::string, std::string>, std::int64_t> rows;
  for (const auto& [key, count] : t.patient_documents) {
    if (key.first == node) rows[key] = count;
  }
  return rows;
}

TEST(TaxonomyClosure, MovedTaggedSubtreeRecountsExactlyTheChangedAncestors) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  // documents root D3 -> a -> a1 -> x -> x1 ; D3 -> b -> b1
  insert_node(c, "n-a", kDocumentsRoot);
  insert_node(c, "n-a1", std::string_view("n-a"));
  insert_node(c, "n-x", std::string_view("n-a1"));
  insert_node(c, "n-x1", std::string_view("n-x"));
  insert_node(c, "n-b", kDocumentsRoot);
  insert_node(c, "n-b1", std::string_view("n-b"));
  for (const char* p : {"p1", "p2"}) insert_patient(c, p);
  insert_document(c, "d1", "p1");
  insert_document(c, "d2", "p1");
  insert_document(c, "d3", "p2");
  insert_document(c, "d4", "p2");
  tag_document(c, "d1", "n-x");
  tag_document(c, "d1", "n-x1");  // one document, two tags below a: counted once
  tag_document(c, "d2", "n-x1");
  tag_document(c, "d3", "n-x");
  tag_document(c, "d4", "n-b1");  // b already counts p2 once before the move
  tag_document(c, "d4", "n-a");
  ASSERT_EQ(stored_counts(c), full_recount(c));
  const CountTables before = stored_counts(c);

  const SettleOutcome outcome = move_and_settle(c, "n-x", "n-b1");

  // a and a1 lose x's subtree, b and b1 gain it; D3 (common ancestor), x and x1 keep theirs.
  const std::vector<std::string> changed = {"n-a", "n-a1", "n-b", "n-b1"};
  EXPECT_EQ(outcome.changed_nodes, changed);
  EXPECT_EQ(outcome.recounted_nodes, changed);
  EXPECT_FALSE(outcome.switched_off);
  EXPECT_GT(outcome.estimated_rows, 0);
  const CountTables after = stored_counts(c);
  EXPECT_EQ(after, full_recount(c));
  for (const char* untouched : {kDocumentsRoot, "n-x", "n-x1"}) {
    EXPECT_EQ(rows_of(after, untouched), rows_of(before, untouched)) << untouched;
    EXPECT_EQ(after.totals.at(untouched), before.totals.at(untouched)) << untouched;
  }
  EXPECT_EQ(after.totals.at("n-b"), std::make_pair(std::int64_t{4}, std::int64_t{2}));
  EXPECT_EQ(after.totals.at("n-a"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_FALSE(after.totals.contains("n-a1"));  // nothing tagged below it any more
  EXPECT_EQ(read_state(c), (StateRow{1, 0, std::nullopt}));
}

TEST(TaxonomyClosure, MoveWithoutTagsOrBackAgainRecountsNothing) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "n-a", kDocumentsRoot);
  insert_node(c, "n-b", kDocumentsRoot);
  insert_node(c, "n-x", std::string_view("n-a"));
  insert_patient(c, "p1");
  insert_document(c, "d1", "p1");
  tag_document(c, "d1", "n-b");

  // Untagged subtree moved: the changed categories are listed, none is recounted.
  SettleOutcome outcome = move_and_settle(c, "n-x", "n-b");
  EXPECT_EQ(outcome.changed_nodes, (std::vector<std::string>{"n-a", "n-b"}));
  EXPECT_TRUE(outcome.recounted_nodes.empty());
  EXPECT_EQ(outcome.estimated_rows, 0);
  EXPECT_EQ(read_state(c), (StateRow{1, 0, std::nullopt}));
  EXPECT_EQ(stored_counts(c), full_recount(c));

  // Moved away and back before a settle: same shape, nothing changed, dirty flag cleared,
  // and a valid that was 0 stays 0 (a settle never raises it).
  c.execute("UPDATE tag_stats_state SET valid = 0");
  c.execute("UPDATE taxonomy_nodes SET parent_id = 'n-a' WHERE id = 'n-x'");
  c.execute("UPDATE taxonomy_nodes SET parent_id = 'n-b' WHERE id = 'n-x'");
  ASSERT_EQ(read_state(c).tree_dirty, 1);
  const std::optional<SettleOutcome> settled = tag_stats::settle_tree(*vault.pool());
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(settled->changed_nodes.empty());
  EXPECT_EQ(read_state(c), (StateRow{0, 0, std::nullopt}));
}

TEST(TaxonomyClosure, RecountSkipsDocumentsWhosePatientIsMissing) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "n-a", kDocumentsRoot);
  insert_node(c, "n-b", kDocumentsRoot);
  insert_node(c, "n-x", std::string_view("n-a"));
  insert_patient(c, "p1");
  insert_document(c, "d1", "p1");
  tag_document(c, "d1", "n-x");
  c.execute_batch("PRAGMA foreign_keys = OFF");
  insert_document(c, "stray", "no-such-patient");
  tag_document(c, "stray", "n-x");  // switches the counts off: the triggers cannot count it
  c.execute_batch("PRAGMA foreign_keys = ON");
  ASSERT_EQ(read_state(c).valid, 0);

  const SettleOutcome outcome = move_and_settle(c, "n-x", "n-b");
  EXPECT_EQ(outcome.recounted_nodes, (std::vector<std::string>{"n-a", "n-b"}));
  const CountTables stored = stored_counts(c);
  const CountTables expected = full_recount(c);
  for (const char* node : {"n-a", "n-b"}) {
    EXPECT_EQ(rows_of(stored, node), rows_of(expected, node)) << node;
  }
  EXPECT_EQ(stored.totals.at("n-b"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_EQ(read_state(c), (StateRow{0, 0, std::nullopt}));  // restored, never raised
}

// The estimate counts the tag rows now below each recounted category plus its stored rows:
// after moving x (n tagged documents of one patient) from a to b, that is 0 + 1 for a and
// n + 0 for b.
TEST(TaxonomyClosure, RecountBudgetSwitchesOffAtFiveThousandRows) {
  struct Case {
    int tagged_documents;
    bool switched_off;
    std::int64_t estimate;
  };
  const std::vector<Case> cases = {{4998, false, 4999}, {4999, true, 5000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tagged_documents);
    testing::TempVault vault;
    Connection c = vault.pool()->acquire();
    insert_node(c, "n-a", kDocumentsRoot);
    insert_node(c, "n-b", kDocumentsRoot);
    insert_node(c, "n-x", std::string_view("n-a"));
    insert_node(c, "n-y", kDocumentsRoot);
    insert_patient(c, "p1");
    insert_patient(c, "p2");
    {
      Transaction t(c, TransactionBehavior::Immediate);
      for (int i = 0; i < k.tagged_documents; ++i) {
        const std::string id = "d" + std::to_string(i);
        insert_document(c, id, "p1");
        tag_document(c, id, "n-x");
      }
      insert_document(c, "other", "p2");
      tag_document(c, "other", "n-y");
      t.commit();
    }
    c.execute("UPDATE tag_stats_state SET fill_after = 'p0'");
    const CountTables before = stored_counts(c);

    const SettleOutcome outcome = move_and_settle(c, "n-x", "n-b");

    EXPECT_EQ(outcome.switched_off, k.switched_off);
    EXPECT_EQ(outcome.estimated_rows, k.estimate);
    EXPECT_EQ(outcome.changed_nodes, (std::vector<std::string>{"n-a", "n-b"}));
    if (k.switched_off) {
      EXPECT_TRUE(outcome.recounted_nodes.empty());
      EXPECT_EQ(read_state(c), (StateRow{0, 0, std::nullopt}));
      CountTables after = stored_counts(c);
      EXPECT_EQ(after.patient_documents, before.patient_documents);
      EXPECT_EQ(after.totals, before.totals);
    } else {
      EXPECT_EQ(outcome.recounted_nodes, (std::vector<std::string>{"n-a", "n-b"}));
      EXPECT_EQ(read_state(c), (StateRow{1, 0, std::string("p0")}));
      EXPECT_EQ(stored_counts(c), full_recount(c));
    }
  }
}

// Builds root -> c1 -> … -> c<levels> with one tagged document at the bottom.
void build_chain(Connection& c, int levels) {
  std::string parent = kDocumentsRoot;
  for (int level = 1; level <= levels; ++level) {
    const std::string id = "c" + std::to_string(level);
    insert_node(c, id, std::string_view(parent));
    parent = id;
  }
}

TEST(TaxonomyClosure, BranchDeeperThanTheLimitIsRefusedAndChangesNothing) {
  struct Case {
    std::string new_parent;  // the moved node ends one level below it
    bool refused;
  };
  // c31 is at level 31 (a child lands at 32, allowed); c32 at level 32 (child at 33).
  const std::vector<Case> cases = {{"c32", true}, {"c31", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.new_parent);
    testing::TempVault vault;
    Connection c = vault.pool()->acquire();
    build_chain(c, 32);
    // The insert trigger refuses a node below level 32 outright …
    try {
      insert_node(c, "too-deep", std::string_view("c32"));
      ADD_FAILURE() << "insert below level 32 was accepted";
    } catch (const AppError& error) {
      EXPECT_NE(error.message().find("tag tree deeper than 32 levels"), std::string::npos)
          << error.message();
    }
    // … so the deep branch is made by a move, which only marks the tree dirty.
    insert_node(c, "mover", kDocumentsRoot);
    insert_patient(c, "p1");
    insert_document(c, "d1", "p1");
    tag_document(c, "d1", "mover");
    c.execute("UPDATE taxonomy_nodes SET parent_id = ? WHERE id = 'mover'", k.new_parent);
    const CountTables before = stored_counts(c);
    const StateRow state_before = read_state(c);
    ASSERT_EQ(state_before.tree_dirty, 1);

    if (k.refused) {
      try {
        tag_stats::settle_tree(*vault.pool());
        ADD_FAILURE() << "settle accepted a branch deeper than the limit";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
        EXPECT_EQ(error.message(),
                  "A tag tree can be at most 32 levels deep, and this change would leave a branch "
                  "deeper than "
                  "that, so it was refused. If a branch is already deeper than 32 levels, delete "
                  "the unused "
                  "categories at its bottom first.");
        EXPECT_EQ(error.detail(), ErrorDetail::TreeTooDeep);
        EXPECT_TRUE(is_tree_depth_refusal(error));
        // The same words without the detail are some other refusal.
        EXPECT_FALSE(is_tree_depth_refusal(AppError::validation(error.message())));
      }
      EXPECT_EQ(stored_counts(c), before);
      EXPECT_EQ(read_state(c), state_before);
    } else {
      const std::optional<SettleOutcome> outcome = tag_stats::settle_tree(*vault.pool());
      ASSERT_TRUE(outcome.has_value());
      EXPECT_FALSE(outcome->switched_off);
      EXPECT_EQ(read_state(c), (StateRow{1, 0, std::nullopt}));
      EXPECT_EQ(stored_counts(c), full_recount(c));
      const auto deepest = c.query_one<std::int64_t>(
          "SELECT MAX(depth) FROM taxonomy_closure WHERE descendant_id = 'mover'");
      EXPECT_EQ(deepest, 32);
    }
  }
}

TEST(TaxonomyClosure, SettleTreeOnACleanTreeNeverTakesTheWriteLock) {
  testing::TempVault vault;
  Connection writer = vault.pool()->acquire();
  Transaction hold(writer, TransactionBehavior::Immediate);
  // BEGIN IMMEDIATE would wait for `hold` and then fail busy; a clean tree answers at once.
  EXPECT_FALSE(tag_stats::settle_tree(*vault.pool()).has_value());
  EXPECT_FALSE(tag_stats::settle_if_dirty(writer).has_value());
}

TEST(TaxonomyClosure, ChangedCategoriesThatNoLongerExistLoseTheirCountRows) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "n-a", kDocumentsRoot);
  insert_node(c, "n-leaf", std::string_view("n-a"));
  // Count rows left for the leaf by a writer that bypassed the triggers.
  c.execute("INSERT INTO tag_patient_documents VALUES ('n-leaf', 'p-gone', 2)");
  c.execute("INSERT INTO tag_node_totals VALUES ('n-leaf', 2, 1)");
  c.execute("UPDATE taxonomy_nodes SET id = 'n-leaf2' WHERE id = 'n-leaf'");
  ASSERT_EQ(read_state(c).tree_dirty, 1);

  const std::optional<SettleOutcome> outcome = tag_stats::settle_tree(*vault.pool());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->changed_nodes,
            (std::vector<std::string>{kDocumentsRoot, "n-a", "n-leaf", "n-leaf2"}));
  EXPECT_TRUE(outcome->recounted_nodes.empty());
  EXPECT_FALSE(outcome->switched_off);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM tag_patient_documents"), 0);
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM tag_node_totals"), 0);
  EXPECT_EQ(read_state(c), (StateRow{1, 0, std::nullopt}));
  EXPECT_EQ(stored_counts(c), full_recount(c));
}

TEST(TaxonomyClosure, RebuildOverAStoredCycleEndsAndPairsBothNodes) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  c.execute_batch("PRAGMA foreign_keys = OFF");
  insert_node(c, "cy-a", std::string_view("cy-b"));
  insert_node(c, "cy-b", std::string_view("cy-a"));
  c.execute_batch("PRAGMA foreign_keys = ON");
  Transaction t(c, TransactionBehavior::Immediate);
  const ClosureChange change = tag_stats::rebuild_closure(c);
  const ClosureMap closure = tag_stats::load_closure(c);
  EXPECT_EQ(closure.at("cy-a"), (std::set<std::string>{"cy-a", "cy-b"}));
  EXPECT_EQ(closure.at("cy-b"), (std::set<std::string>{"cy-a", "cy-b"}));
  EXPECT_EQ(closure.at(kDocumentsRoot), (std::set<std::string>{kDocumentsRoot}));
  // cy-a already held cy-b through the insert trigger; cy-b gains cy-a.
  EXPECT_FALSE(change.changed.contains("cy-a"));
  EXPECT_EQ(change.changed.at("cy-b"), (std::set<std::string>{"cy-a"}));
  EXPECT_EQ(read_state(c).tree_dirty, 1);  // resolved by the caller's settle
}

TEST(TaxonomyClosure, StateReadReportsWhatExistsAndNeverFailsOnABadRow) {
  struct Case {
    const char* name;
    const char* damage;
    bool row_present;
    bool valid;
    unsigned tables;
    unsigned triggers;
  };
  const std::vector<Case> cases = {
      {"fresh vault", "", true, true, 4, 10},
      {"a fill's run number", "UPDATE tag_stats_state SET valid = 2", true, false, 4, 10},
      {"unreadable valid", "UPDATE tag_stats_state SET valid = 'abc'", false, false, 4, 10},
      {"trigger on the wrong table",
       "DROP TRIGGER trg_tagstats_pat_ai; "
       "CREATE TRIGGER trg_tagstats_pat_ai AFTER INSERT ON tags BEGIN SELECT 1; END",
       true, true, 4, 9},
      {"state table dropped", "DROP TABLE tag_stats_state", false, false, 3, 10},
      {"no state row", "DELETE FROM tag_stats_state", false, false, 4, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::TempVault vault;
    Connection c = vault.pool()->acquire();
    if (*k.damage) c.execute_batch(k.damage);
    const TagStatsState state = read_tag_stats_state(c);
    EXPECT_EQ(state.row_present, k.row_present);
    EXPECT_EQ(state.valid, k.valid);
    EXPECT_EQ(state.tables_present, k.tables);
    EXPECT_EQ(state.triggers_present, k.triggers);
    EXPECT_FALSE(state.tree_dirty);
    EXPECT_FALSE(state.fill_after.has_value());
    if (!k.row_present) {
      EXPECT_EQ(state.patients_total, 0);
    }
  }
}

TEST(TaxonomyClosure, PresenceListsNameTheTenTriggersAndFourTables) {
  EXPECT_EQ(tag_stats_tables(),
            R"(["taxonomy_closure","tag_patient_documents","tag_node_totals","tag_stats_state"])");
  EXPECT_EQ(
      tag_stats_trigger_names(),
      R"(["trg_tagstats_dt_ai|document_taxonomy","trg_tagstats_dt_ad|document_taxonomy",)"
      R"("trg_tagstats_dt_au|document_taxonomy","trg_tagstats_doc_bd|documents",)"
      R"("trg_tagstats_doc_au|documents","trg_tagstats_pat_ai|patients","trg_tagstats_pat_ad|patients",)"
      R"("trg_tagstats_node_ai|taxonomy_nodes","trg_tagstats_node_ad|taxonomy_nodes",)"
      R"("trg_tagstats_node_au|taxonomy_nodes"])");
}

TEST(TaxonomyClosure, NodeTotalsAndInvalidate) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "n-a", kDocumentsRoot);
  insert_patient(c, "p1");
  insert_document(c, "d1", "p1");
  insert_document(c, "d2", "p1");
  tag_document(c, "d1", "n-a");
  tag_document(c, "d2", "n-a");
  EXPECT_EQ(tag_stats::node_totals(c, "n-a"), std::make_pair(std::int64_t{2}, std::int64_t{1}));
  EXPECT_EQ(tag_stats::node_totals(c, "no-such-node"),
            std::make_pair(std::int64_t{0}, std::int64_t{0}));
  tag_stats::invalidate(c);
  EXPECT_EQ(read_state(c).valid, 0);
  c.execute("DELETE FROM tag_stats_state");
  EXPECT_NO_THROW(tag_stats::invalidate(c));
  EXPECT_FALSE(tag_stats::read_tree_dirty(c));
}

// Random inserts, deletes, moves (settled as the category move settles), tag changes and
// document and patient deletes: whenever the state says the counts are valid and the tree
// is clean, the stored counts equal a full recount from the base tables.
TEST(TaxonomyClosure, RandomChangesKeepStoredCountsEqualToAFullRecount) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    testing::TempVault vault;
    Connection c = vault.pool()->acquire();
    std::mt19937 random(seed);
    auto pick = [&](const auto& items) { return items[random() % items.size()]; };
    auto ids_of = [&](const char* sql) {
      std::vector<std::string> ids;
      Statement s = c.prepare(sql);
      while (s.step()) ids.push_back(s.column<std::string>(0));
      return ids;
    };
    int next = 0;
    for (int i = 0; i < 4; ++i) insert_patient(c, "p" + std::to_string(i));
    int compared = 0;
    std::int64_t most_count_rows = 0;

    for (int step = 0; step < 150; ++step) {
      const std::vector<std::string> nodes =
          ids_of("SELECT id FROM taxonomy_nodes WHERE scope = 'document' ORDER BY id");
      const std::vector<std::string> movable = ids_of(
          "SELECT id FROM taxonomy_nodes WHERE scope = 'document' AND is_system = 0 ORDER BY id");
      const std::vector<std::string> documents = ids_of("SELECT id FROM documents ORDER BY id");
      const std::vector<std::string> patients = ids_of("SELECT id FROM patients ORDER BY id");
      const std::string id = "r" + std::to_string(next++);
      switch (random() % 9) {
        case 0:
        case 1:
          insert_node(c, id, std::string_view(pick(nodes)));
          break;
        case 2:
          if (!movable.empty()) c.execute("DELETE FROM taxonomy_nodes WHERE id = ?", pick(movable));
          break;
        case 3:
        case 4:
          if (!movable.empty()) {
            const std::string node = pick(movable);
            const std::string target = pick(nodes);
            // Never below itself: that would make a cycle.
            const bool below = c.query_one<bool>(
                "SELECT EXISTS (SELECT 1 FROM taxonomy_closure WHERE ancestor_id = ? AND "
                "descendant_id = ?)",
                node, target);
            if (!below) move_and_settle(c, node, target);
          }
          break;
        case 5:
          if (!patients.empty()) insert_document(c, id, pick(patients));
          break;
        case 6:
          if (!documents.empty()) {
            // Drawn one at a time: argument order is unspecified, and the walk must be the
            // same whichever compiler built it.
            const std::string node = pick(nodes);
            const std::string document = pick(documents);
            c.execute(
                "INSERT OR IGNORE INTO document_taxonomy (document_id, node_id) VALUES (?, ?)",
                document, node);
          }
          break;
        case 7:
          if (!documents.empty()) {
            c.execute(
                "DELETE FROM document_taxonomy WHERE rowid IN "
                "(SELECT rowid FROM document_taxonomy WHERE document_id = ? LIMIT 1)",
                pick(documents));
          }
          break;
        case 8:
          if (random() % 4 == 0 && !patients.empty()) {
            c.execute("DELETE FROM patients WHERE id = ?", pick(patients));
            insert_patient(c, id);
          } else if (!documents.empty()) {
            c.execute("DELETE FROM documents WHERE id = ?", pick(documents));
          }
          break;
      }
      const StateRow state = read_state(c);
      ASSERT_EQ(state.valid, 1) << "step " << step;
      if (state.valid == 1 && state.tree_dirty == 0) {
        const CountTables stored = stored_counts(c);
        ASSERT_EQ(stored, full_recount(c)) << "step " << step;
        most_count_rows =
            std::max(most_count_rows, static_cast<std::int64_t>(stored.patient_documents.size()));
        ++compared;
      }
    }
    EXPECT_EQ(compared, 150);
    EXPECT_GT(most_count_rows, 5);  // the comparisons covered real counts
  }
}

}  // namespace
}  // namespace keldrin::db
