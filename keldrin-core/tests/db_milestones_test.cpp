#include <gtest/gtest.h>

#include "outcome.hpp"

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/milestone_overrides.hpp"
#include "keldrin/core/util/record.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::milestone_override_repository {
namespace {

using taxonomytest::insert_node;

using keldrin::testing::outcome;

// Nodes: DOC (document root) > PHOTO, PHOTO2; PAT (patient root) > PTAG; LIB (library root) > LTAG.
class Milestones : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pool().acquire();
    taxonomytest::insert_patient(c, "p1");
    taxonomytest::insert_patient(c, "p2");
    insert_node(c, "DOC", std::nullopt, "document");
    insert_node(c, "PHOTO", "DOC", "document");
    insert_node(c, "PHOTO2", "DOC", "document");
    insert_node(c, "PAT", std::nullopt, "patient");
    insert_node(c, "PTAG", "PAT", "patient");
    insert_node(c, "LIB", std::nullopt, "library");
    insert_node(c, "LTAG", "LIB", "library");
  }
  Pool& pool() { return *vault_.pool(); }
  void document(const std::string& id, const std::string& date, const std::string& created_at,
                const std::string& patient = "p1", bool tagged = true) {
    auto c = pool().acquire();
    taxonomytest::insert_document(c, id, patient, created_at);
    c.execute("UPDATE documents SET document_date = ? WHERE id = ?", date, id);
    if (tagged) taxonomytest::tag_document(c, id, "PHOTO");
  }
  std::int64_t rows() {
    return pool().acquire().query_one<std::int64_t>(
        "SELECT COUNT(*) FROM document_milestone_override");
  }

  testing::TempVault vault_;
};

TEST_F(Milestones, RolesOutsideTheTwoAreRefusedBeforeAnyStatement) {
  for (const std::string role : {"Initial", "LAST", "first", "", "initial "}) {
    SCOPED_TRACE(role);
    const std::string expected =
        "ValidationError: milestone role must be 'initial' or 'last', got '" + role + "'";
    EXPECT_EQ(outcome([&] { set(pool(), "p1", "PHOTO", role, std::nullopt); }), expected);
    EXPECT_EQ(outcome([&] { clear(pool(), "nobody", "PHOTO", role); }), expected);
    EXPECT_EQ(outcome([&] { resolve(pool(), "p1", "PHOTO", role); }), expected);
  }
  // A closed pool makes any statement fail: the role refusal must come first.
  vault_.pool()->close();
  EXPECT_EQ(outcome([&] { clear(pool(), "p1", "PHOTO", "Last"); }),
            "ValidationError: milestone role must be 'initial' or 'last', got 'Last'");
}

TEST_F(Milestones, SetRefusalsComeInOrderAndWriteNothing) {
  document("mine", "2024-01-01", "2024-01-01T00:00:00.000Z");
  document("theirs", "2024-01-01", "2024-01-01T00:00:00.000Z", "p2");
  const struct {
    std::string patient, node;
    std::optional<std::string> document;
    std::string outcome;
  } cases[] = {
      {"ghost", "ghost-node", "ghost-doc", "NotFound: patient ghost"},
      {"p1", "ghost-node", "ghost-doc", "NotFound: taxonomy node ghost-node"},
      {"p1", "DOC", "ghost-doc",
       "Conflict: A milestone cannot target a root category; pick a specific tag"},
      {"p1", "PAT", std::nullopt,
       "Conflict: A milestone cannot target a root category; pick a specific tag"},
      {"p1", "PTAG", "ghost-doc",
       "Conflict: This tag belongs to a patient-scope category and cannot mark a document "
       "milestone"},
      {"p1", "LTAG", std::nullopt,
       "Conflict: This tag belongs to a patient-scope category and cannot mark a document "
       "milestone"},
      {"p1", "PHOTO", "ghost-doc", "NotFound: document ghost-doc"},
      {"p1", "PHOTO", "theirs", "ValidationError: document does not belong to this patient"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome([&] { set(pool(), c.patient, c.node, kLastRole, c.document); }), c.outcome);
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(Milestones, PinsSuppressionsAndTheAutomaticPick) {
  document("early", "2024-01-01T09:00:00.000Z", "2024-02-01T00:00:00.000Z");
  document("early_twin", "2024-01-01T09:00:00.000Z",
           "2024-03-01T00:00:00.000Z");  // same date, created later
  document("late", "2024-06-01T09:00:00.000Z", "2024-01-01T00:00:00.000Z");
  document("drawing", "2025-01-01T09:00:00.000Z", "2024-01-01T00:00:00.000Z");
  document("untagged", "2023-01-01T09:00:00.000Z", "2024-01-01T00:00:00.000Z", "p1", false);
  document("other", "2020-01-01T09:00:00.000Z", "2024-01-01T00:00:00.000Z", "p2");
  pool().acquire().execute(
      "INSERT INTO document_derivations (document_id, source_document_id, patient_id, origin) "
      "VALUES ('drawing', 'late', 'p1', 'drawing')");

  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kInitialRole), "early");
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kLastRole), "late");  // the drawing is never picked
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO2", kInitialRole), std::nullopt);

  // A pin need not carry the tag; a second set replaces the first.
  set(pool(), "p1", "PHOTO", kInitialRole, std::string("late"));
  set(pool(), "p1", "PHOTO", kInitialRole, std::string("untagged"));
  set(pool(), "p1", "PHOTO", kLastRole, std::nullopt);
  set(pool(), "p1", "PHOTO2", kLastRole, std::string("early"));
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kInitialRole), "untagged");
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kLastRole),
            std::nullopt);  // suppressed, no automatic pick

  const std::vector<records::MilestoneOverride> listed = list(pool(), "p1");
  const std::vector<records::MilestoneOverride> expected = {{"PHOTO", "initial", "untagged"},
                                                            {"PHOTO", "last", std::nullopt},
                                                            {"PHOTO2", "last", "early"}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(json::to_json_text(listed[1]), R"({"nodeId":"PHOTO","role":"last","documentId":null})");
  EXPECT_TRUE(list(pool(), "nobody").empty());

  // Deleting the pinned document removes the row; the automatic pick applies again.
  pool().acquire().execute("DELETE FROM documents WHERE id = 'untagged'");
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kInitialRole), "early");
  clear(pool(), "p1", "PHOTO", kLastRole);
  clear(pool(), "p1", "PHOTO", kLastRole);  // clearing what is not there succeeds
  EXPECT_EQ(resolve(pool(), "p1", "PHOTO", kLastRole), "late");
  EXPECT_EQ(list(pool(), "p1"),
            (std::vector<records::MilestoneOverride>{{"PHOTO2", "last", "early"}}));
}

}  // namespace
}  // namespace keldrin::db::milestone_override_repository
