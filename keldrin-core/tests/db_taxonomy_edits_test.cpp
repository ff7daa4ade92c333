#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "outcome.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
using keldrin::testing::outcome;
namespace repo = taxonomy_node_repository;

std::int64_t version_of(Connection& c, const std::string& id) {
  return c.query_one<std::int64_t>("SELECT version FROM taxonomy_nodes WHERE id = ?", id);
}
std::int64_t count(Connection& c, const std::string& sql) { return c.query_one<std::int64_t>(sql); }

// Every column of every node, to show that a refused edit changed nothing.
std::string tree_text(Connection& c) {
  std::string out;
  Statement s = c.prepare(
      "SELECT id || '|' || name || '|' || IFNULL(parent_id, '-') || '|' || fdi_enabled || '|' || "
      "display_order || "
      "'|' || version FROM taxonomy_nodes ORDER BY id");
  while (s.step()) out += s.column<std::string>(0) + "\n";
  return out;
}

// A chain of `levels` nodes below the Documents root: c1 (level 1) … c<levels>.
void build_chain(Connection& c, int levels) {
  std::string parent = kDocumentsRoot;
  for (int level = 1; level <= levels; ++level) {
    const std::string id = "c" + std::to_string(level);
    insert_node(c, id, std::string_view(parent));
    parent = id;
  }
}

TEST(TaxonomyEdits, CreateAtTheDepthLimitAndItsRefusals) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  build_chain(c, 32);
  const records::TaxNode deepest = repo::create(pool, "c31", "  Level 32  ", true);
  EXPECT_EQ(deepest.name, "Level 32");
  EXPECT_EQ(deepest.parent_id, "c31");
  EXPECT_EQ(deepest.root, kDocumentsRoot);
  EXPECT_EQ(deepest.scope, "document");
  EXPECT_TRUE(deepest.fdi_enabled);
  EXPECT_EQ(deepest.display_order, 1);  // c32 holds position 0
  EXPECT_EQ(deepest.version, 0);
  EXPECT_EQ(version_of(c, deepest.id), 0);
  EXPECT_EQ(
      count(c, "SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id = '" + deepest.id + "'"),
      33);

  const std::string before = tree_text(c);
  struct Case {
    std::string parent;
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"c32", "Too deep",
       "ValidationError: A tag tree can be at most 32 levels deep; a category cannot be created "
       "deeper than that."},
      {"c30", "c31", "Conflict: A sibling with this name already exists"},
      {"c30", " C31 ", "Conflict: A sibling with this name already exists"},
      {"c30", " \t ", "ValidationError: Catalog names must not be empty"},
      {"nowhere", "x", "NotFound: node nowhere"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.parent + "/" + k.name);
    EXPECT_EQ(outcome([&] { repo::create(pool, k.parent, k.name, false); }), k.expected);
  }
  EXPECT_EQ(tree_text(c), before);
  // The same name under another parent is no clash.
  EXPECT_EQ(repo::create(pool, "c29", "C31", false).display_order, 1);
}

TEST(TaxonomyEdits, CreateGoesLastAndSettlesAnUnsettledTree) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  insert_node(c, "p", std::string_view(kDocumentsRoot));
  EXPECT_EQ(repo::create(pool, "p", "first", false).display_order, 0);
  c.execute("UPDATE taxonomy_nodes SET display_order = 7 WHERE parent_id = 'p'");
  EXPECT_EQ(repo::create(pool, "p", "second", false).display_order, 8);

  c.execute("UPDATE tag_stats_state SET tree_dirty = 1 WHERE id = 1");
  const records::TaxNode made = repo::create(pool, "p", "third", false);
  EXPECT_EQ(read_state(c).tree_dirty, 0);
  EXPECT_EQ(stored_counts(c).closure, full_recount(c).closure);

  // A settle that fails takes the new node with it: a direct re-parenting left a branch of
  // 33 levels, which only marks the tree dirty.
  build_chain(c, 30);
  insert_node(c, "x", std::string_view(kDocumentsRoot));
  insert_node(c, "x1", std::string_view("x"));
  insert_node(c, "x2", std::string_view("x1"));
  c.execute("UPDATE taxonomy_nodes SET parent_id = 'c30' WHERE id = 'x'");
  EXPECT_EQ(read_state(c).tree_dirty, 1);
  EXPECT_EQ(outcome([&] { repo::create(pool, "p", "fourth", false); }),
            "ValidationError: " + tree_depth_message());
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE name = 'fourth'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE id = '" + made.id + "'"), 1);
}

TEST(TaxonomyEdits, CreateRootIsAUserRootWithItsOwnScope) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  const records::TaxNode root = repo::create_root(pool, " Implants ", "library");
  EXPECT_EQ(root.name, "Implants");
  EXPECT_FALSE(root.parent_id.has_value());
  EXPECT_EQ(root.root, root.id);
  EXPECT_EQ(root.scope, "library");
  EXPECT_FALSE(root.is_system);
  EXPECT_EQ(root.display_order, 3);  // after the three seeded roots
  EXPECT_EQ(repo::create(pool, root.id, "Screws", false).scope, "library");

  const std::string before = tree_text(c);
  EXPECT_EQ(outcome([&] { repo::create_root(pool, "implants", "patient"); }),
            "Conflict: A sibling with this name already exists");
  EXPECT_EQ(outcome([&] { repo::create_root(pool, "Other", "Patient"); }),
            "ValidationError: Invalid taxonomy scope: Patient");
  EXPECT_EQ(outcome([&] { repo::create_root(pool, "", "patient"); }),
            "ValidationError: Catalog names must not be empty");
  EXPECT_EQ(tree_text(c), before);
  // Renamable, never movable.
  repo::rename(pool, root.id, "Implant parts", 0);
  insert_node(c, "elsewhere", std::string_view(kDocumentsRoot));
  EXPECT_EQ(outcome([&] { repo::move(pool, root.id, "elsewhere", 1); }),
            "Conflict: A root category cannot be moved");
}

TEST(TaxonomyEdits, RenameAndToothNumberingUnderTheVersion) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  const records::TaxNode crown = repo::create(pool, kDiagnosticRoot, "Crown", false);
  repo::create(pool, kDiagnosticRoot, "Bridge", false);

  repo::rename(pool, crown.id, " crown ", 0);  // its own name in other letter case
  EXPECT_EQ(version_of(c, crown.id), 1);
  struct Case {
    std::string what;
    std::function<void()> run;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"stale rename", [&] { repo::rename(pool, crown.id, "Onlay", 0); },
       "Conflict: Taxonomy node was modified by another session. Please reload and try again."},
      {"stale fdi", [&] { repo::set_fdi(pool, crown.id, true, 0); },
       "Conflict: Taxonomy node was modified by another session. Please reload and try again."},
      {"sibling clash", [&] { repo::rename(pool, crown.id, "BRIDGE", 1); },
       "Conflict: A sibling with this name already exists"},
      {"empty", [&] { repo::rename(pool, crown.id, "  ", 1); },
       "ValidationError: Catalog names must not be empty"},
      {"unknown rename", [&] { repo::rename(pool, "ghost", "x", 0); }, "NotFound: node ghost"},
      {"unknown fdi", [&] { repo::set_fdi(pool, "ghost", true, 0); }, "NotFound: node ghost"},
      {"system root fdi", [&] { repo::set_fdi(pool, kDiagnosticRoot, true, 0); },
       "Conflict: The root categories cannot record tooth numbers"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string before = tree_text(c);
    EXPECT_EQ(outcome(k.run), k.expected);
    EXPECT_EQ(tree_text(c), before);
  }
  EXPECT_EQ(c.query_one<std::string>("SELECT name FROM taxonomy_nodes WHERE id = ?", crown.id),
            "crown");
  repo::rename(pool, kDiagnosticRoot, "Findings", 0);  // a default root may be renamed

  // Switching off drops the teeth, keeps the tagging and makes the patients' saved sets stale.
  repo::set_fdi(pool, crown.id, true, 1);
  for (const char* patient : {"p1", "p2", "p3"}) insert_patient(c, patient);
  c.execute("INSERT INTO patient_taxonomy (patient_id, node_id) VALUES ('p1', ?1), ('p2', ?1)",
            crown.id);
  c.execute(
      "INSERT INTO patient_taxonomy_teeth (patient_id, node_id, fdi) VALUES ('p1', ?1, 11), ('p1', "
      "?1, 12), "
      "('p2', ?1, 21)",
      crown.id);
  repo::set_fdi(pool, crown.id, true, 2);  // on again: no patient is touched
  EXPECT_EQ(count(c, "SELECT SUM(tagging_version) FROM patients"), 0);
  repo::set_fdi(pool, crown.id, false, 3);
  EXPECT_EQ(count(c, "SELECT tagging_version FROM patients WHERE id = 'p1'"), 1);
  EXPECT_EQ(count(c, "SELECT tagging_version FROM patients WHERE id = 'p2'"), 1);
  EXPECT_EQ(count(c, "SELECT tagging_version FROM patients WHERE id = 'p3'"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM patient_taxonomy_teeth"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM patient_taxonomy"), 2);
  repo::set_fdi(pool, crown.id, false, 4);
  EXPECT_EQ(count(c, "SELECT SUM(tagging_version) FROM patients"), 2);
  EXPECT_EQ(version_of(c, crown.id), 5);
}

TEST(TaxonomyEdits, MoveRefusalsChangeNothing) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  insert_node(c, "a", std::string_view(kDocumentsRoot));
  insert_node(c, "child", std::string_view("a"));
  insert_node(c, "grandchild", std::string_view("child"));
  insert_node(c, "b", std::string_view(kDocumentsRoot));
  insert_node(c, "same", std::string_view("b"), "document", false, "A");
  insert_node(c, "foreign", std::string_view(kTreatmentRoot), "patient");
  insert_node(c, "user-root", std::nullopt);
  struct Case {
    std::string node;
    std::string parent;
    std::int64_t version;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a", "a", 0, "ValidationError: A node cannot be its own parent"},
      {"a", "grandchild", 0, "ValidationError: A node cannot be moved under its own descendant"},
      {"a", "child", 0, "ValidationError: A node cannot be moved under its own descendant"},
      {"a", "foreign", 0, "Conflict: A node cannot move to a different root category"},
      {"a", "b", 3,
       "Conflict: Taxonomy node was modified by another session. Please reload and try again."},
      {"ghost", "b", 0, "NotFound: Taxonomy node not found"},
      {"a", "ghost", 0, "NotFound: node ghost"},
      {kDocumentsRoot, "b", 0, "Conflict: A root category cannot be moved"},
      {"user-root", "b", 0, "Conflict: A root category cannot be moved"},
  };
  const std::string before = tree_text(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.node + " -> " + k.parent);
    EXPECT_EQ(outcome([&] { repo::move(pool, k.node, k.parent, k.version); }), k.expected);
    EXPECT_EQ(tree_text(c), before);
  }
  // A sibling of the same name under the new parent is the database's refusal.
  const AppError clash = testing::error_of([&] { repo::move(pool, "a", "b", 0); });
  EXPECT_EQ(clash.kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(tree_text(c), before);
}

TEST(TaxonomyEdits, MoveGoesLastSettlesAndRefusesAnOverDeepResult) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  build_chain(c, 30);
  insert_node(c, "x", std::string_view(kDocumentsRoot));
  insert_node(c, "x1", std::string_view("x"));
  insert_node(c, "x2", std::string_view("x1"));
  insert_patient(c, "p");
  insert_document(c, "d", "p");
  tag_document(c, "d", "x2");

  // Under c29: x lands at level 30, x2 at 32. Allowed, exact afterwards.
  repo::move(pool, "x", "c29", 0);
  EXPECT_EQ(version_of(c, "x"), 1);
  EXPECT_EQ(count(c, "SELECT display_order FROM taxonomy_nodes WHERE id = 'x'"), 1);
  EXPECT_EQ(read_state(c).tree_dirty, 0);
  EXPECT_EQ(read_state(c).valid, 1);
  EXPECT_EQ(stored_counts(c), full_recount(c));

  // Under c30: x2 would be at level 33.
  const std::string before = tree_text(c);
  EXPECT_EQ(outcome([&] { repo::move(pool, "x", "c30", 1); }),
            "ValidationError: " + tree_depth_message());
  EXPECT_EQ(tree_text(c), before);
  EXPECT_EQ(stored_counts(c), full_recount(c));

  // Under its current parent: raises the version and goes last.
  insert_node(c, "late", std::string_view("c29"), "document", false, std::nullopt, 5);
  repo::move(pool, "x", "c29", 1);
  EXPECT_EQ(version_of(c, "x"), 2);
  EXPECT_EQ(count(c, "SELECT display_order FROM taxonomy_nodes WHERE id = 'x'"), 6);
}

TEST(TaxonomyEdits, MoveRefusesAStoredLoopAboveTheNewParent) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  insert_node(c, "n", std::string_view(kDocumentsRoot));
  c.execute_batch("PRAGMA foreign_keys = OFF");
  c.execute(
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) VALUES "
      "('l1', 'l1', 'l2', ?1, 'document'), ('l2', 'l2', 'l1', ?1, 'document')",
      std::string(kDocumentsRoot));
  c.execute_batch("PRAGMA foreign_keys = ON");
  EXPECT_EQ(outcome([&] { repo::move(pool, "n", "l1", 0); }),
            "Conflict: " + std::string(kParentLoopText));
  EXPECT_EQ(version_of(c, "n"), 0);
}

TEST(TaxonomyEdits, ReorderListsExactlyTheChildren) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  insert_node(c, "p", std::string_view(kDocumentsRoot));
  insert_node(c, "a", std::string_view("p"), "document", false, std::nullopt, 0);
  insert_node(c, "b", std::string_view("p"), "document", false, std::nullopt, 1);
  insert_node(c, "c", std::string_view("p"), "document", false, std::nullopt, 2);
  insert_node(c, "other", std::string_view(kDocumentsRoot));
  using Ids = std::vector<std::string>;
  struct Case {
    std::string parent;
    Ids ids;
    std::int64_t version;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"p", {"a", "b", "a"}, 0, "ValidationError: node a listed more than once"},
      {"p",
       {"a", "b"},
       0,
       "ValidationError: reorder must list exactly the children of the given parent"},
      {"p",
       {"a", "b", "other"},
       0,
       "ValidationError: reorder must list exactly the children of the given parent"},
      {"p",
       {"a", "b", "c", "other"},
       0,
       "ValidationError: reorder must list exactly the children of the given parent"},
      {"p",
       {"c", "b", "a"},
       4,
       "Conflict: Taxonomy node was modified by another session. Please reload and try again."},
      {"ghost", {}, 0, "NotFound: Taxonomy node not found"},
  };
  const std::string before = tree_text(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    EXPECT_EQ(outcome([&] { repo::reorder(pool, k.parent, k.ids, k.version); }), k.expected);
    EXPECT_EQ(tree_text(c), before);
  }
  repo::reorder(pool, "p", Ids{"c", "a", "b"}, 0);
  EXPECT_EQ(
      c.query_one<std::string>(
          "SELECT group_concat(id, ',') FROM (SELECT id FROM taxonomy_nodes WHERE parent_id = 'p' "
          "ORDER BY display_order)"),
      "c,a,b");
  EXPECT_EQ(version_of(c, "p"), 1);
  EXPECT_EQ(count(c, "SELECT SUM(version) FROM taxonomy_nodes WHERE parent_id = 'p'"), 0);
  repo::reorder(pool, "other", Ids{}, 0);  // a parent without children
  EXPECT_EQ(version_of(c, "other"), 1);
}

TEST(TaxonomyEdits, DeleteCountsEveryUseOfTheSubtree) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  insert_node(c, "n", std::string_view(kTreatmentRoot), "patient");
  insert_node(c, "child", std::string_view("n"), "patient");
  insert_node(c, "grandchild", std::string_view("child"), "patient");
  insert_node(c, "doc", std::string_view(kDocumentsRoot));
  insert_node(c, "doc-child", std::string_view("doc"));
  insert_node(c, "doc-grandchild", std::string_view("doc-child"));
  insert_patient(c, "p");
  insert_document(c, "d", "p");
  tag_document(c, "d", "doc-grandchild");
  c.execute(
      "INSERT INTO patient_taxonomy (patient_id, node_id) VALUES ('p', 'grandchild'), ('p', "
      "'child')");
  c.execute(
      "INSERT INTO patient_taxonomy_teeth (patient_id, node_id, fdi) VALUES ('p', 'grandchild', "
      "11)");
  c.execute(
      "INSERT INTO document_milestone_override (patient_id, node_id, role, document_id) "
      "VALUES ('p', 'n', 'initial', NULL), ('p', 'n', 'last', 'd')");

  const std::string before = tree_text(c);
  EXPECT_EQ(outcome([&] { repo::delete_node(pool, "doc", 0); }),
            "Conflict: " + node_in_use_message(1));
  EXPECT_EQ(outcome([&] { repo::delete_node(pool, "n", 0); }),
            "Conflict: " + node_in_use_message(4));
  EXPECT_EQ(outcome([&] { repo::delete_node(pool, kDocumentsRoot, 0); }),
            "Conflict: The default root categories cannot be deleted");
  EXPECT_EQ(outcome([&] { repo::delete_node(pool, "ghost", 0); }), "NotFound: node ghost");
  EXPECT_EQ(
      outcome([&] { repo::delete_node(pool, "doc", 7); }),
      "Conflict: Taxonomy node was modified by another session. Please reload and try again.");
  EXPECT_EQ(tree_text(c), before);

  // Only a photo pin is left: it goes with the node.
  c.execute("DELETE FROM patient_taxonomy");
  c.execute("DELETE FROM patient_taxonomy_teeth");
  c.execute("DELETE FROM document_milestone_override WHERE document_id IS NULL");
  repo::delete_node(pool, "n", 0);
  EXPECT_EQ(
      count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE id IN ('n', 'child', 'grandchild')"), 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM document_milestone_override"), 0);

  c.execute("DELETE FROM document_taxonomy");
  repo::delete_node(pool, "doc", 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE id LIKE 'doc%'"), 0);
  EXPECT_EQ(stored_counts(c), full_recount(c));

  const records::TaxNode user_root = repo::create_root(pool, "Mine", "document");
  repo::delete_node(pool, user_root.id, 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE id = '" + user_root.id + "'"), 0);
}

TEST(TaxonomyEdits, DeleteOfASubtreeBeyondTheVariableLimit) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  // 7 lists of 5000 ids would be 35,000 variables in one statement, past SQLite's 32,766.
  constexpr int kChildren = 5000;
  insert_node(c, "wide", std::string_view(kDocumentsRoot));
  c.execute_batch("BEGIN");
  c.execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) "
      "SELECT 'w' || i, 'w' || i, 'wide', ?1, 'document' FROM n",
      std::string(kDocumentsRoot), kChildren);
  c.execute_batch("COMMIT");
  insert_patient(c, "p");
  insert_document(c, "d", "p");
  tag_document(c, "d", "w" + std::to_string(kChildren));  // in the last chunk

  EXPECT_EQ(outcome([&] { repo::delete_node(pool, "wide", 0); }),
            "Conflict: " + node_in_use_message(1));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE parent_id = 'wide'"), kChildren);
  c.execute("DELETE FROM document_taxonomy");
  repo::delete_node(pool, "wide", 0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_nodes WHERE id = 'wide' OR parent_id = 'wide'"),
            0);
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM taxonomy_closure WHERE descendant_id LIKE 'w%'"), 0);
}

TEST(TagCreation, RefusalsAndTheStoredTag) {
  testing::TempVault vault;
  Pool& pool = *vault.pool();
  Connection c = pool.acquire();
  const records::Tag made = tag_repository::create(pool, "  X  ", "patient");
  EXPECT_EQ(made.name, "X");
  EXPECT_EQ(made.tag_type, "patient");
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.created_at,
            c.query_one<std::string>("SELECT created_at FROM tags WHERE id = ?", made.id));
  const std::int64_t tags_before = count(c, "SELECT COUNT(*) FROM tags");
  struct Case {
    std::string name;
    std::string type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {" x ", "patient", "ValidationError: Tag already exists"},
      {"x", "document_type", "ValidationError: Tag already exists"},
      {"Y", "smart", "ValidationError: Smart tags cannot be created manually"},
      {"Y", "Patient", "ValidationError: Invalid tag type: Patient"},
      {"Y", "", "ValidationError: Invalid tag type: "},
      {" ", "smart", "ValidationError: Catalog names must not be empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + "/" + k.type);
    EXPECT_EQ(outcome([&] { tag_repository::create(pool, k.name, k.type); }), k.expected);
  }
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM tags"), tags_before);
  EXPECT_EQ(tag_repository::create(pool, "Y", "document_type").tag_type, "document_type");
}

}  // namespace
}  // namespace keldrin::db
