#include "keldrin/core/taxonomy/taxonomy_snapshots.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/record.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
namespace snapshots = taxonomy_snapshot_repository;

std::vector<std::string> payloads(Connection& c) {
  std::vector<std::string> out;
  Statement s =
      c.prepare("SELECT payload FROM taxonomy_snapshots ORDER BY created_at DESC, id DESC");
  while (s.step()) out.push_back(s.column<std::string>(0));
  return out;
}

TEST(TaxonomySnapshots, PayloadIsTheStructureInIdOrder) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "n-1", kDiagnosticRoot, "patient", /*fdi_enabled=*/true,
              "Quote \" and \\ and \xc3\xa9", 3);
  snapshots::create(*vault.pool(), std::string("first"), std::nullopt);

  const std::vector<records::SnapshotSummary> list = snapshots::list(*vault.pool());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, std::optional<std::string>("first"));
  EXPECT_EQ(list[0].created_by, std::nullopt);
  EXPECT_EQ(list[0].node_count, 4);
  EXPECT_EQ(list[0].id.size(), 36u);
  EXPECT_EQ(list[0].created_at.size(), 24u);  // 2026-06-11T14:03:05.123Z
  EXPECT_EQ(
      payloads(c)[0],
      R"([{"id":"a0000000-0000-0000-0000-0000000000d1","name":"Diagnostic","parent_id":null,)"
      R"("root":"a0000000-0000-0000-0000-0000000000d1","scope":"patient","is_system":true,)"
      R"("fdi_enabled":false,"display_order":0},)"
      R"({"id":"a0000000-0000-0000-0000-0000000000d2","name":"Treatment","parent_id":null,)"
      R"("root":"a0000000-0000-0000-0000-0000000000d2","scope":"patient","is_system":true,)"
      R"("fdi_enabled":false,"display_order":1},)"
      R"({"id":"a0000000-0000-0000-0000-0000000000d3","name":"Documents","parent_id":null,)"
      R"("root":"a0000000-0000-0000-0000-0000000000d3","scope":"document","is_system":true,)"
      R"("fdi_enabled":false,"display_order":2},)"
      R"({"id":"n-1","name":"Quote \" and \\ and é","parent_id":"a0000000-0000-0000-0000-0000000000d1",)"
      R"("root":"a0000000-0000-0000-0000-0000000000d1","scope":"patient","is_system":false,)"
      R"("fdi_enabled":true,"display_order":3}])");
  EXPECT_EQ(json::to_json_text(list[0]).find(
                R"("label":"first","createdBy":null,"nodeCount":4})") != std::string::npos,
            true);
}

TEST(TaxonomySnapshots, OnlyAChangedStructureAddsASnapshot) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  Pool& pool = *vault.pool();
  insert_patient(c, "p1");
  insert_node(c, "n-1", kDiagnosticRoot, "patient");

  snapshots::create(pool, std::string("a"), std::string("alice"));
  // Same tree: no row, whatever the label; neither edit counters nor tagging are structure.
  c.execute("UPDATE taxonomy_nodes SET version = version + 1 WHERE id = 'n-1'");
  taxonomy_tagging_repository::set_patient_nodes(
      pool, "p1", std::vector<records::NodeSelection>{{"n-1", {}}}, 0);
  snapshots::create(pool, std::string("b"), std::string("bob"));
  ASSERT_EQ(snapshots::list(pool).size(), 1u);
  EXPECT_EQ(snapshots::list(pool)[0].created_by, std::optional<std::string>("alice"));

  // A -> B -> A: only the latest is compared, so the third equals the first.
  c.execute("UPDATE taxonomy_nodes SET name = 'Renamed' WHERE id = 'n-1'");
  snapshots::create(pool, std::string(""), std::nullopt);
  c.execute("UPDATE taxonomy_nodes SET name = 'n-1' WHERE id = 'n-1'");
  snapshots::create(pool, std::nullopt, std::nullopt);
  const std::vector<std::string> stored = payloads(c);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0], stored[2]);
  EXPECT_NE(stored[0], stored[1]);
  // The empty label is stored as an empty text, not as null.
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_snapshots WHERE label = ''"),
            1);
}

TEST(TaxonomySnapshots, EmptyTreeIsAnEmptyArrayOnce) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  c.execute_batch("DROP TRIGGER trg_block_delete_root_node; DELETE FROM taxonomy_nodes");
  EXPECT_TRUE(snapshots::list(*vault.pool()).empty());
  snapshots::create(*vault.pool(), std::nullopt, std::nullopt);
  snapshots::create(*vault.pool(), std::nullopt, std::nullopt);
  EXPECT_EQ(payloads(c), std::vector<std::string>{"[]"});
  EXPECT_EQ(snapshots::list(*vault.pool())[0].node_count, 0);
}

TEST(TaxonomySnapshots, ListOrdersEqualTimesByDescendingId) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  c.execute(
      "INSERT INTO taxonomy_snapshots (id, created_at, node_count, payload) VALUES "
      "('a', '2024-01-01T00:00:00.000Z', 0, '[]'), ('c', '2024-01-01T00:00:00.000Z', 0, '[x]'), "
      "('b', '2024-01-02T00:00:00.000Z', 0, '[]')");
  std::vector<std::string> ids;
  for (const auto& s : snapshots::list(*vault.pool())) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
}

}  // namespace
}  // namespace keldrin::db
