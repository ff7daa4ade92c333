// Matching an incoming patient by identity, the duplicate summary, the target position, the
// delta plan check and the duplicate policy.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/transfer/patient_matching.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::transfer {
namespace {

using records::AmbiguousTarget;
using records::DuplicatePolicy;
using records::TargetPosition;

class PatientMatching : public ::testing::Test {
 protected:
  testing::TempVault vault;

  void add(const std::string& id, const std::string& last, const std::string& created) {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth, created_at, updated_at) "
        "VALUES (?, ?, 'Ann', '1990-04-01', ?, ?)",
        id, last, created, created);
  }
};

TEST_F(PatientMatching, MatchesExactTextsOldestFirstWithIdsBreakingTies) {
  add("p-c", "Cousin", "2024-01-03T00:00:00.000Z");
  add("p-b", "Cousin", "2024-01-01T00:00:00.000Z");
  add("p-a", "Cousin", "2024-01-03T00:00:00.000Z");
  add("p-x", "cousin", "2023-01-01T00:00:00.000Z");
  add("p-y", " Cousin ", "2023-01-01T00:00:00.000Z");
  {
    db::Connection c = vault.pool()->acquire();
    c.execute(
        "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
        "mime_type, file_size, document_date, import_date, created_at, updated_at) VALUES "
        "('d', 'p-b', 'a.jpg', 'd.jpg', 'jpg', 'image/jpeg', 1, 'x', 'x', 'x', 'x')");
  }
  const auto candidates = find_matching_patient(*vault.pool(), {"Cousin", "Ann", "1990-04-01"});
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0].id, "p-b");
  EXPECT_EQ(candidates[0].document_count, 1u);
  EXPECT_EQ(candidates[1].id, "p-a");
  EXPECT_EQ(candidates[2].id, "p-c");

  const DuplicateSummary summary =
      summarize_duplicates(*vault.pool(), {"Cousin", "Ann", "1990-04-01"});
  EXPECT_EQ(summary.count, 3u);
  EXPECT_EQ(summary.oldest->id, "p-b");
  EXPECT_EQ(summary.newest->id, "p-c");

  EXPECT_EQ(classify_target_position(candidates, "p-b"), TargetPosition::Oldest);
  EXPECT_EQ(classify_target_position(candidates, "p-a"), TargetPosition::Middle);
  EXPECT_EQ(classify_target_position(candidates, "p-c"), TargetPosition::Newest);
  EXPECT_EQ(classify_target_position({candidates[0]}, "p-b"), TargetPosition::Only);

  const DuplicateSummary one = summarize_duplicates(*vault.pool(), {"cousin", "Ann", "1990-04-01"});
  EXPECT_EQ(one.count, 1u);
  EXPECT_EQ(one.oldest->id, "p-x");
  EXPECT_FALSE(one.newest);
  const DuplicateSummary none =
      summarize_duplicates(*vault.pool(), {"COUSIN", "Ann", "1990-04-01"});
  EXPECT_EQ(none.count, 0u);
  EXPECT_FALSE(none.oldest);
}

TEST(DeltaPatientPlan, AnyDifferenceBetweenThePlansIsAConflict) {
  const PatientIdentityKey a{"A", "B", "2000-01-01"};
  const PatientIdentityKey b{"C", "D", "2000-01-01"};
  using Plan = std::map<PatientIdentityKey, std::optional<std::string>>;
  struct Case {
    std::vector<PatientIdentityKey> keys;
    std::vector<std::optional<std::string>> chosen;
    Plan inside;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, true},
      {{a, b}, {"p1", std::nullopt}, {{a, "p1"}, {b, std::nullopt}}, true},
      {{a, b}, {"p1", std::nullopt}, {{a, "p1"}, {b, "p9"}}, false},  // a patient appeared
      {{a}, {"p1"}, {{a, "p2"}}, false},
      {{a, b}, {"p1"}, {{a, "p1"}}, false},
      {{a}, {"p1"}, {{b, "p1"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(testing::outcome([&] { verify_delta_patient_plan(c.keys, c.chosen, c.inside); }),
              c.passes ? "ok"
                       : "Conflict: the patient records changed while the import was being "
                         "prepared; run the import again")
        << i;
  }
}

TEST(DuplicatePolicy, DecidesFromPolicyCandidatesAndChoice) {
  const DuplicateCandidate oldest{"old", "L", "F", "D", "c1", 0};
  const DuplicateCandidate newest{"new", "L", "F", "D", "c2", 0};
  const auto describe = [](const DuplicateDecision& d) -> std::string {
    if (std::holds_alternative<CreateNew>(d)) return "create";
    if (const auto* s = std::get_if<Skip>(&d)) return "skip " + s->oldest.id;
    return "merge " + std::get<Merge>(d).patient_id;
  };
  struct Case {
    DuplicatePolicy policy;
    std::optional<DuplicateCandidate> oldest, newest;
    std::optional<AmbiguousTarget> choice;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {DuplicatePolicy::Merge, std::nullopt, std::nullopt, std::nullopt, "create"},
      {DuplicatePolicy::CreateNew, oldest, newest, AmbiguousTarget::Oldest, "create"},
      {DuplicatePolicy::Skip, oldest, newest, std::nullopt, "skip old"},
      {DuplicatePolicy::Merge, oldest, newest, std::nullopt, "merge new"},
      {DuplicatePolicy::Merge, oldest, newest, AmbiguousTarget::Newest, "merge new"},
      {DuplicatePolicy::Merge, oldest, newest, AmbiguousTarget::Oldest, "merge old"},
      {DuplicatePolicy::Merge, oldest, std::nullopt, AmbiguousTarget::Newest, "merge old"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(choose_duplicate_target(c.policy, c.oldest, c.newest, c.choice)),
              c.expected);
  }
}

}  // namespace
}  // namespace keldrin::transfer
