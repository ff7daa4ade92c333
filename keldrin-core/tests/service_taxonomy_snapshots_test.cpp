// Restoring a taxonomy snapshot through the local service on a real vault.

#include <gtest/gtest.h>

#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

class SnapshotRestore : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.vault().pool(); }
  LocalService& service() { return vault_.service(); }

  // The structure as a snapshot would store it.
  std::string structure() {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::string>(
        "SELECT COALESCE(json_group_array(json_array(id, name, parent_id, root, scope, is_system, "
        "fdi_enabled, display_order)), '[]') FROM (SELECT * FROM taxonomy_nodes ORDER BY id)");
  }
  std::string latest_snapshot_id() { return service().list_taxonomy_snapshots().front().id; }
  std::string patient_root() {
    for (const auto& root : service().get_taxonomy_tree()) {
      if (root.scope == "patient") return root.id;
    }
    ADD_FAILURE() << "no patient root";
    return {};
  }
  std::int64_t version(const std::string& id) {
    db::Connection connection = pool().acquire();
    return connection.query_one<std::int64_t>("SELECT version FROM taxonomy_nodes WHERE id = ?",
                                              id);
  }
  void add_raw_snapshot(const std::string& id, const std::string& payload) {
    db::Connection connection = pool().acquire();
    connection.execute("INSERT INTO taxonomy_snapshots (id, node_count, payload) VALUES (?, 0, ?)",
                       id, payload);
  }

  testing::ServiceVault vault_;
};

TEST_F(SnapshotRestore, BringsBackTheStructureAndKeepsAssignmentsOfSurvivingNodes) {
  const std::string root = patient_root();
  const auto a = service().create_taxonomy_node(root, "Alpha", false);
  const auto b = service().create_taxonomy_node(a.id, "Beta", true);
  const auto x = service().create_taxonomy_node(root, "X", false);
  const auto y = service().create_taxonomy_node(root, "Y", false);
  const records::Patient patient = testing::make_patient(service());
  service().set_patient_taxonomy(patient.id, {{a.id, {}}}, 0);
  service().create_taxonomy_snapshot(std::string("good"), std::nullopt);
  const std::string snapshot = latest_snapshot_id();
  const std::string before = structure();

  // Edits after the snapshot: a rename, a new branch, a move, a deletion and a name swap.
  service().rename_taxonomy_node(a.id, "Alpha renamed", version(a.id));
  const auto c = service().create_taxonomy_node(a.id, "Gamma", false);
  service().move_taxonomy_node(b.id, x.id, version(b.id));
  service().rename_taxonomy_node(x.id, "Z", version(x.id));
  service().rename_taxonomy_node(y.id, "X", version(y.id));
  service().rename_taxonomy_node(x.id, "Y", version(x.id));
  service().set_patient_taxonomy(patient.id, {{a.id, {}}, {c.id, {}}}, 1);
  const std::int64_t a_version = version(a.id);
  ASSERT_NE(structure(), before);

  service().restore_taxonomy_snapshot(snapshot);
  EXPECT_EQ(structure(), before);
  EXPECT_GT(version(a.id), a_version);
  const auto assigned = service().get_patient_taxonomy(patient.id);
  ASSERT_EQ(assigned.items.size(), 1u);
  EXPECT_EQ(assigned.items[0].node_id, a.id);
  // The tree before the restore was kept as a snapshot of its own.
  EXPECT_EQ(service().list_taxonomy_snapshots().front().label, "before restore");
  {
    db::Connection connection = pool().acquire();
    EXPECT_FALSE(db::tag_stats::read_tree_dirty(connection));
  }
}

TEST_F(SnapshotRestore, RefusalsLeaveTheTreeUnchanged) {
  const std::string root = patient_root();
  service().create_taxonomy_node(root, "Alpha", false);
  const std::string before = structure();

  // A chain 33 levels below its root.
  std::string deep = "[";
  std::string parent = root;
  deep += R"({"id":")" + root + R"(","name":"Root","parent_id":null,"root":")" + root +
          R"(","scope":"patient","is_system":true,"fdi_enabled":false,"display_order":0})";
  for (int level = 1; level <= 33; ++level) {
    const std::string id = "deep-" + std::to_string(level);
    deep += R"(,{"id":")" + id + R"(","name":"n)" + std::to_string(level) + R"(","parent_id":")" +
            parent + R"(","root":")" + root +
            R"(","scope":"patient","is_system":false,"fdi_enabled":false,"display_order":0})";
    parent = id;
  }
  deep += "]";
  add_raw_snapshot("deep", deep);
  const AppError deep_refusal =
      testing::error_of([&] { service().restore_taxonomy_snapshot("deep"); });
  EXPECT_EQ(deep_refusal, AppError::validation(db::tree_depth_message())) << deep_refusal.what();
  EXPECT_EQ(structure(), before);

  const std::string node = R"({"id":"%s","name":"n","parent_id":%s,"root":"%s","scope":"patient",)"
                           R"("is_system":false,"fdi_enabled":false,"display_order":0})";
  const auto make = [&](const std::string& id, const std::string& parent_json,
                        const std::string& node_root) {
    std::string text = node;
    text.replace(text.find("%s"), 2, id);
    text.replace(text.find("%s"), 2, parent_json);
    text.replace(text.find("%s"), 2, node_root);
    return text;
  };
  const struct {
    const char* label;
    std::string payload;
  } damaged[] = {
      {"not JSON", "{"},
      {"a cycle", "[" + make("p", "\"q\"", "p") + "," + make("q", "\"p\"", "p") + "]"},
      {"a missing parent", "[" + make("p", "\"nowhere\"", "p") + "]"},
      {"a root that is not its own", "[" + make("p", "null", "other") + "]"},
      {"a duplicate id", "[" + make("p", "null", "p") + "," + make("p", "null", "p") + "]"},
  };
  int n = 0;
  for (const auto& c : damaged) {
    const std::string id = "damaged-" + std::to_string(n++);
    add_raw_snapshot(id, c.payload);
    EXPECT_EQ(testing::error_of([&] { service().restore_taxonomy_snapshot(id); }).kind(),
              ErrorKind::ValidationError)
        << c.label;
    EXPECT_EQ(structure(), before) << c.label;
  }
  EXPECT_EQ(testing::error_of([&] { service().restore_taxonomy_snapshot("no-such-snapshot"); }),
            AppError::not_found("Taxonomy snapshot not found"));
}

}  // namespace
}  // namespace keldrin::service
