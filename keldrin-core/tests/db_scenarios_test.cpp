#include "keldrin/core/documents/scenarios.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
using records::CreatePositionRequest;
using Ids = std::vector<std::string>;

constexpr char kModified[] =
    "Scenario was modified by another session. Please reload and try again.";

using keldrin::testing::error_of;

CreatePositionRequest position(Ids nodes, std::int32_t rotation = 0, bool flip_h = false,
                               bool flip_v = false) {
  return {rotation, flip_h, flip_v, std::move(nodes)};
}

std::vector<std::string> tag_names(const records::ScenarioPosition& p) {
  std::vector<std::string> names;
  for (const auto& tag : p.tags) names.push_back(tag.node_name);
  return names;
}

class Scenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection c = connection();
    insert_node(c, "doc-root", std::nullopt, "document");
    insert_node(c, "n-alpha", "doc-root", "document", false, "alpha");
    insert_node(c, "n-bravo", "doc-root", "document", false, "Bravo");
    insert_node(c, "n-zulu", "doc-root", "document", false, "Zulu");
    insert_node(c, "pat-root", std::nullopt, "patient");
    insert_node(c, "pat-child", "pat-root", "patient");
    insert_node(c, "lib-root", std::nullopt, "library");
    insert_node(c, "lib-child", "lib-root", "library");
  }
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return vault_.pool()->acquire(); }
  std::int64_t count(const char* table) {
    return connection().query_one<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table);
  }

  testing::TempVault vault_;
};

TEST_F(Scenarios, CreateStoresPositionsInOrderWithTagsByName) {
  const auto created =
      scenario_repository::create(pool(), "  Ortho series \n",
                                  {position({"n-alpha", "n-zulu", "n-bravo"}, 90, true),
                                   position({}, 270, false, true), position({"n-alpha"})});
  EXPECT_TRUE(util::is_canonical_uuid(created.id));
  EXPECT_EQ(created.name, "Ortho series");
  EXPECT_EQ(created.position_count, 3);
  EXPECT_FALSE(created.created_by.has_value());
  EXPECT_EQ(created.created_at, created.updated_at);
  ASSERT_EQ(created.positions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(created.positions[i].position_order, i + 1);
    EXPECT_EQ(created.positions[i].scenario_id, created.id);
  }
  EXPECT_EQ(created.positions[0].rotation, 90);
  EXPECT_TRUE(created.positions[0].flip_horizontal);
  EXPECT_FALSE(created.positions[0].flip_vertical);
  EXPECT_TRUE(created.positions[1].flip_vertical);
  // Byte order of the names: upper-case letters before lower-case ones.
  EXPECT_EQ(tag_names(created.positions[0]), (Ids{"Bravo", "Zulu", "alpha"}));
  EXPECT_EQ(created.positions[0].tags[0].node_id, "n-bravo");
  EXPECT_TRUE(created.positions[1].tags.empty());
  // The same node in two positions is stored in both.
  EXPECT_EQ(tag_names(created.positions[2]), (Ids{"alpha"}));
  EXPECT_EQ(scenario_repository::get(pool(), created.id), created);

  const std::string json = json::to_json_text(created);
  EXPECT_NE(json.find(R"("positionCount":3,"createdBy":null,"createdAt":)"), std::string::npos)
      << json;

  const auto empty = scenario_repository::create(pool(), "Nothing", {});
  EXPECT_EQ(empty.position_count, 0);
  EXPECT_TRUE(empty.positions.empty());

  // Renamed nodes show their new names at the next read.
  connection().execute("UPDATE taxonomy_nodes SET name = 'Aardvark' WHERE id = 'n-zulu'");
  EXPECT_EQ(tag_names(scenario_repository::get(pool(), created.id).positions[0]),
            (Ids{"Aardvark", "Bravo", "alpha"}));
}

TEST_F(Scenarios, RefusalsComeInOrderAndWriteNothing) {
  scenario_repository::create(pool(), "Ortho series", {});
  struct Case {
    std::string name;
    std::string scenario_name;
    std::vector<CreatePositionRequest> positions;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"blank name", " \t ", {position({"nope"}, 45)}, "Scenario name cannot be empty"},
      {"rotation 45 in second position",
       "S",
       {position({}), position({"nope"}, 45)},
       "Invalid rotation value: 45. Must be 0, 90, 180, or 270."},
      {"negative rotation",
       "S",
       {position({}, -90)},
       "Invalid rotation value: -90. Must be 0, 90, 180, or 270."},
      {"node twice in a position",
       "S",
       {position({"n-alpha", "nope", "n-alpha"})},
       "Tag n-alpha is selected more than once in a position"},
      {"unknown node", "S", {position({"n-alpha"}), position({"nope"})}, "Tag nope does not exist"},
      {"document root",
       "S",
       {position({"doc-root"})},
       "Tag doc-root is a root category; pick a specific document tag"},
      {"patient root is a root first",
       "S",
       {position({"pat-root"})},
       "Tag pat-root is a root category; pick a specific document tag"},
      {"patient node",
       "S",
       {position({"pat-child"})},
       "Tag pat-child is not a document tag and cannot be applied on import"},
      {"library node",
       "S",
       {position({"lib-child"})},
       "Tag lib-child is not a document tag and cannot be applied on import"},
      {"name in other ASCII case",
       " ORTHO series",
       {position({"n-alpha"})},
       "A scenario with this name already exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error =
        error_of([&] { scenario_repository::create(pool(), c.scenario_name, c.positions); });
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(count("import_scenarios"), 1);
    EXPECT_EQ(count("scenario_positions"), 0);
  }
  // Only ASCII letters are folded: Ä and ä are different names.
  scenario_repository::create(pool(), "Ä", {});
  scenario_repository::create(pool(), "ä", {});
  EXPECT_EQ(count("import_scenarios"), 3);
}

TEST_F(Scenarios, NodeLookupsCoverEveryChunk) {
  Ids nodes;
  {
    Connection c = connection();
    Transaction t(c);
    for (int i = 0; i < 901; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "bulk-%04d", i);
      nodes.emplace_back(id);
      insert_node(c, id, "doc-root");
    }
    t.commit();
  }
  // The one bad id sits in the second chunk.
  Ids with_bad_last = nodes;
  with_bad_last.back() = "bulk-missing";
  const AppError error =
      error_of([&] { scenario_repository::create(pool(), "Big", {position(with_bad_last)}); });
  EXPECT_EQ(error.message(), "Tag bulk-missing does not exist");
  connection().execute("UPDATE taxonomy_nodes SET scope = 'patient' WHERE id = 'bulk-0900'");
  EXPECT_EQ(
      error_of([&] { scenario_repository::create(pool(), "Big", {position(nodes)}); }).message(),
      "Tag bulk-0900 is not a document tag and cannot be applied on import");
  connection().execute("UPDATE taxonomy_nodes SET scope = 'document' WHERE id = 'bulk-0900'");

  const auto created = scenario_repository::create(pool(), "Big", {position(nodes)});
  ASSERT_EQ(created.positions.size(), 1u);
  EXPECT_EQ(created.positions[0].tags.size(), 901u);
}

TEST_F(Scenarios, UpdateReplacesEveryPosition) {
  const auto created =
      scenario_repository::create(pool(), "Series", {position({"n-alpha"}), position({"n-bravo"})});
  const auto updated = scenario_repository::update(
      pool(), created.id, "SERIES",
      {position({"n-zulu"}, 180), position({}), position({"n-alpha"})}, created.updated_at);
  EXPECT_EQ(updated.name, "SERIES");  // its own name in other case is no clash
  EXPECT_EQ(updated.position_count, 3);
  EXPECT_EQ(updated.created_at, created.created_at);
  EXPECT_GT(updated.updated_at, created.updated_at);
  ASSERT_EQ(updated.positions.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(updated.positions[i].position_order, i + 1);
    for (const auto& old : created.positions) EXPECT_NE(updated.positions[i].id, old.id);
  }
  EXPECT_EQ(updated.positions[0].rotation, 180);
  EXPECT_EQ(tag_names(updated.positions[0]), (Ids{"Zulu"}));
  EXPECT_EQ(count("scenario_positions"), 3);
  EXPECT_EQ(count("scenario_position_tags"), 2);
}

TEST_F(Scenarios, UpdateRefusalsLeaveTheScenarioAsItWas) {
  const auto kept = scenario_repository::create(pool(), "Kept", {position({"n-alpha"})});
  scenario_repository::create(pool(), "Other", {});
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  struct Case {
    std::string name;
    std::string id;
    std::string scenario_name;
    std::string expected;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stale token", kept.id, "New", "2001-01-01T00:00:00.000Z", ErrorKind::Conflict, kModified},
      {"unknown id", missing, "New", kept.updated_at, ErrorKind::NotFound,
       "Scenario not found: " + missing},
      {"name of another scenario", kept.id, "other", kept.updated_at, ErrorKind::ValidationError,
       "A scenario with this name already exists"},
      {"input before existence", missing, " ", kept.updated_at, ErrorKind::ValidationError,
       "Scenario name cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of([&] {
      scenario_repository::update(pool(), c.id, c.scenario_name, {position({}), position({})},
                                  c.expected);
    });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(scenario_repository::get(pool(), kept.id), kept);
  }
}

// A token must never come back: an update within the same millisecond, or with a stored
// token ahead of the clock, still gets a later one, so the old token is stale.
TEST_F(Scenarios, UpdateTokensAlwaysMoveForward) {
  const auto created = scenario_repository::create(pool(), "S", {});
  connection().execute("UPDATE import_scenarios SET updated_at = '2999-06-30T23:59:59.999Z'");
  const auto ahead =
      scenario_repository::update(pool(), created.id, "S", {}, "2999-06-30T23:59:59.999Z");
  EXPECT_EQ(ahead.updated_at, "2999-07-01T00:00:00.000Z");
  EXPECT_EQ(error_of([&] {
              scenario_repository::update(pool(), created.id, "S", {}, "2999-06-30T23:59:59.999Z");
            }).kind(),
            ErrorKind::Conflict);

  connection().execute("UPDATE import_scenarios SET updated_at = ?", created.updated_at);
  std::string token = created.updated_at;
  for (int i = 0; i < 25; ++i) {
    const auto next = scenario_repository::update(pool(), created.id, "S", {position({})}, token);
    ASSERT_GT(next.updated_at, token);
    token = next.updated_at;
  }
}

TEST_F(Scenarios, DeleteCases) {
  const std::string missing = "0f0f0f0f-0000-4000-8000-000000000000";
  struct Case {
    std::string name;
    bool existing;
    std::optional<std::string> expected;  // "stored": the scenario's token
    std::optional<ErrorKind> error;
  };
  const std::vector<Case> cases = {
      {"unknown, no token", false, std::nullopt, ErrorKind::NotFound},
      {"unknown, with token", false, "2001-01-01T00:00:00.000Z", ErrorKind::NotFound},
      {"stale token", true, "2001-01-01T00:00:00.000Z", ErrorKind::Conflict},
      {"current token", true, "stored", std::nullopt},
      {"no token", true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connection().execute("DELETE FROM import_scenarios");
    const auto s = scenario_repository::create(
        pool(), "S", {position({"n-alpha", "n-bravo"}), position({"n-zulu"})});
    const std::string id = c.existing ? s.id : missing;
    std::optional<std::string> expected =
        c.expected == "stored" ? std::optional(s.updated_at) : c.expected;
    if (c.error) {
      const AppError error = error_of([&] { scenario_repository::remove(pool(), id, expected); });
      EXPECT_EQ(error.kind(), *c.error);
      EXPECT_EQ(error.message(),
                *c.error == ErrorKind::NotFound ? "Scenario not found: " + id : kModified);
      EXPECT_EQ(count("scenario_position_tags"), 3);
    } else {
      scenario_repository::remove(pool(), id, expected);
      EXPECT_EQ(count("import_scenarios"), 0);
      EXPECT_EQ(count("scenario_positions"), 0);
      EXPECT_EQ(count("scenario_position_tags"), 0);
    }
  }
  EXPECT_EQ(error_of([&] { scenario_repository::get(pool(), missing); }).message(),
            "Scenario not found: " + missing);
}

TEST_F(Scenarios, ListOrdersNamesByBytesAndKeepsEachScenariosPositions) {
  const auto lower =
      scenario_repository::create(pool(), "alpha", {position({"n-zulu", "n-alpha"}), position({})});
  const auto upper = scenario_repository::create(pool(), "Zeta", {position({"n-bravo"})});
  const auto none = scenario_repository::create(pool(), "Mid", {});
  const auto listed = scenario_repository::list(pool());
  EXPECT_EQ(listed, (std::vector<records::ImportScenario>{none, upper, lower}));
}

// Two writers can both pass the name check; the UNIQUE constraint then refuses the second
// with the same answer the check gives, and the transaction leaves nothing behind.
TEST_F(Scenarios, AConcurrentEqualNameIsRefusedByTheConstraint) {
  connection().execute_batch(
      "CREATE TRIGGER test_racer BEFORE INSERT ON import_scenarios WHEN NEW.name = 'Racer' BEGIN "
      "INSERT INTO import_scenarios (id, name) VALUES ('other-writer', 'Racer'); END");
  const AppError error =
      error_of([&] { scenario_repository::create(pool(), "Racer", {position({"n-alpha"})}); });
  EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
  EXPECT_EQ(error.message(), "A scenario with this name already exists");
  EXPECT_EQ(count("import_scenarios"), 0);
  EXPECT_EQ(count("scenario_positions"), 0);
}

// The same race with a name in other letter case passes the constraint; the check made
// again under the write lock refuses it, for a new and for a renamed scenario.
TEST_F(Scenarios, AConcurrentNameInOtherCaseIsRefusedUnderTheWriteLock) {
  const auto renamed = scenario_repository::create(pool(), "Before", {position({"n-alpha"})});
  connection().execute_batch(
      "CREATE TRIGGER test_racer_insert BEFORE INSERT ON import_scenarios WHEN NEW.name = 'Racer' "
      "BEGIN "
      "INSERT INTO import_scenarios (id, name) VALUES ('other-writer', 'RACER'); END;"
      "CREATE TRIGGER test_racer_update BEFORE UPDATE ON import_scenarios WHEN NEW.name = 'Racer' "
      "BEGIN "
      "INSERT INTO import_scenarios (id, name) VALUES ('other-writer', 'racer'); END;");
  const AppError created =
      error_of([&] { scenario_repository::create(pool(), "Racer", {position({"n-alpha"})}); });
  EXPECT_EQ(created.message(), "A scenario with this name already exists");
  const AppError updated = error_of([&] {
    scenario_repository::update(pool(), renamed.id, "Racer", {position({})}, renamed.updated_at);
  });
  EXPECT_EQ(updated.message(), "A scenario with this name already exists");
  EXPECT_EQ(scenario_repository::list(pool()), std::vector<records::ImportScenario>{renamed});
}

TEST_F(Scenarios, RequestRecordsReadTheirKeys) {
  const auto update = json::from_json_text<records::UpdateScenarioArgs>(
      R"({"id":"s","name":"N","positions":[{"rotation":90,"flipHorizontal":true,"flipVertical":false,)"
      R"("nodeIds":["a","b"]}],"expectedUpdatedAt":"t"})");
  EXPECT_EQ(update.positions, (std::vector<CreatePositionRequest>{position({"a", "b"}, 90, true)}));
  EXPECT_EQ(json::from_json_text<records::DeleteScenarioArgs>(R"({"id":"s"})").expected_updated_at,
            std::nullopt);
  const AppError missing = error_of([] {
    json::from_json_text<records::CreateScenarioArgs>(
        R"({"name":"N","positions":[{"rotation":0,"flipHorizontal":true,"flipVertical":false}]})");
  });
  EXPECT_NE(missing.message().find("missing field `nodeIds`"), std::string::npos)
      << missing.message();
}

}  // namespace
}  // namespace keldrin::db
