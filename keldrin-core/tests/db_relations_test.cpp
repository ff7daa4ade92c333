#include <gtest/gtest.h>

#include "outcome.hpp"

#include <regex>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/patient_relations.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/patients/relation_types.hpp"
#include "keldrin/core/util/record.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::patient_relation_repository {
namespace {

using keldrin::testing::outcome;

// Ids chosen so that their byte order is known: A < B < C.
constexpr char kA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kC[] = "cccccccc-0000-4000-8000-000000000003";

class Relations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pool().acquire();
    for (const auto& [id, last, dob] :
         {std::tuple{kA, "Adams", "1980-01-01"}, std::tuple{kB, "Brown", "1990-02-02"},
          std::tuple{kC, "Clark", "2000-03-03"}}) {
      c.execute(
          "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, ?, 'Jo', ?)",
          id, last, dob);
    }
  }
  Pool& pool() { return *vault_.pool(); }
  std::int64_t count(std::string_view table) {
    auto c = pool().acquire();
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM " + std::string(table));
  }
  records::RelationType user_type(std::string forward, std::string reverse,
                                  bool symmetric = false) {
    return create_type(pool(), records::CreateRelationTypeRequest{std::move(forward),
                                                                  std::move(reverse), symmetric});
  }
  records::PatientRelation relate(std::string type, std::string source, std::string target) {
    return create(pool(), records::CreatePatientRelationRequest{std::move(type), std::move(source),
                                                                std::move(target)});
  }

  testing::TempVault vault_;
};

TEST_F(Relations, FreshVaultListsTheFiveSeededTypesInOrder) {
  const std::vector<records::RelationType> types = list_types(pool());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {kSiblingTypeId, "sibling"},
      {kParentTypeId, "parent"},
      {kSpouseTypeId, "spouse"},
      {kReferredTypeId, "referred"},
      {kGuarantorTypeId, "guarantor"}};
  ASSERT_EQ(types.size(), expected.size());
  const std::regex sqlite_now(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(expected[i].second);
    EXPECT_EQ(types[i].id, expected[i].first);
    EXPECT_EQ(types[i].builtin_key, expected[i].second);
    EXPECT_EQ(types[i].forward_label, std::nullopt);
    EXPECT_EQ(types[i].reverse_label, std::nullopt);
    EXPECT_EQ(types[i].is_symmetric,
              expected[i].second == "sibling" || expected[i].second == "spouse");
    EXPECT_TRUE(types[i].is_active);
    EXPECT_EQ(types[i].display_order, static_cast<std::int64_t>(i));
    EXPECT_EQ(types[i].version, 1);
    EXPECT_TRUE(std::regex_match(types[i].created_at, sqlite_now)) << types[i].created_at;
  }
  // Every key is written, absent ones as null.
  const std::string json = json::to_json_text(types[1]);
  EXPECT_EQ(
      json.substr(0, json.find(",\"createdAt\"")),
      R"({"id":"0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a41","builtinKey":"parent","forwardLabel":null,)"
      R"("reverseLabel":null,"isSymmetric":false,"isActive":true,"displayOrder":1,)"
      R"("sourceEntityType":"patient","targetEntityType":"patient","version":1)");

  // The first user type goes after the seeds, with stamps in the millisecond form.
  const records::RelationType added = user_type("Dentist of", "Patient of");
  EXPECT_EQ(added.display_order, 5);
  EXPECT_EQ(added.version, 1);
  EXPECT_EQ(added.builtin_key, std::nullopt);
  EXPECT_TRUE(
      std::regex_match(added.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(added.created_at, added.updated_at);
  EXPECT_EQ(list_types(pool()).back(), added);
}

TEST_F(Relations, CreateTrimsLabelsAndRefusesBlankOnes) {
  struct Case {
    std::string forward, reverse;
    bool symmetric;
    std::string outcome;
    std::optional<std::string> stored_forward, stored_reverse;
  };
  const std::vector<Case> cases = {
      {"  Twin \u00a0", "", true, "ok", "Twin", "Twin"},  // reverse not looked at
      {"Cousin", "ignored", true, "ok", "Cousin", "Cousin"},
      {"\tParent of ", " Child of\u3000", false, "ok", "Parent of", "Child of"},
      {"Referrer", "    ", false, "ValidationError: a relation type needs a reverse label", {}, {}},
      {"\u2003",
       "Child of",
       false,
       "ValidationError: a relation type needs a forward label",
       {},
       {}},
      {"", "", true, "ValidationError: a relation type needs a forward label", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forward + "/" + c.reverse);
    const std::int64_t before = count("relation_types");
    records::RelationType made;
    EXPECT_EQ(outcome([&] { made = user_type(c.forward, c.reverse, c.symmetric); }), c.outcome);
    if (c.outcome != "ok") {
      EXPECT_EQ(count("relation_types"), before);
      continue;
    }
    EXPECT_EQ(made.forward_label, c.stored_forward);
    EXPECT_EQ(made.reverse_label, c.stored_reverse);
    EXPECT_EQ(made.is_symmetric, c.symmetric);
    EXPECT_EQ(get_type(pool(), made.id), made);
  }
}

TEST_F(Relations, UpdateChecksVersionExistenceAndSymmetryInUse) {
  const records::RelationType guardian = user_type("Guardian of", "Ward of");
  records::UpdateRelationTypeRequest relabel{
      guardian.id, guardian.version, " Carer of ", {}, {}, {}, 9};
  const records::RelationType updated = update_type(pool(), relabel);
  EXPECT_EQ(updated.version, 2);
  EXPECT_EQ(updated.forward_label, "Carer of");
  EXPECT_EQ(updated.reverse_label, "Ward of");  // not given: kept
  EXPECT_EQ(updated.display_order, 9);
  EXPECT_TRUE(updated.is_active);
  EXPECT_GE(updated.updated_at, guardian.updated_at);

  // The same request again carries a stale version.
  EXPECT_EQ(
      outcome([&] { update_type(pool(), relabel); }),
      "Conflict: This relation type was modified by another session. Please reload and try again.");
  // An unknown id is reported before any version check.
  EXPECT_EQ(outcome([&] {
              update_type(pool(), {"no-such-type", 99, {}, {}, {}, {}, {}});
            }),
            "NotFound: Relation type not found: no-such-type");
  EXPECT_EQ(outcome([&] {
              update_type(pool(), {guardian.id, 2, "  ", {}, {}, {}, {}});
            }),
            "ValidationError: a relation type needs a forward label");

  // In use: symmetry is locked, relabelling and deactivating are not.
  relate(guardian.id, kA, kB);
  EXPECT_EQ(outcome([&] {
              update_type(pool(), {guardian.id, 2, {}, {}, true, {}, {}});
            }),
            "Conflict: cannot change symmetry of a relation type that is in use by existing links");
  EXPECT_EQ(get_type(pool(), guardian.id).version, 2);
  const records::RelationType retired =
      update_type(pool(), {guardian.id, 2, {}, "Cared for by", {}, false, {}});
  EXPECT_EQ(retired.reverse_label, "Cared for by");
  EXPECT_FALSE(retired.is_active);
  EXPECT_EQ(retired.version, 3);

  // Becoming symmetric copies the forward label; a seed without labels keeps both null.
  const records::RelationType pair = user_type("Partner of", "Partnered with");
  const records::RelationType symmetric =
      update_type(pool(), {pair.id, 1, {}, "ignored", true, {}, {}});
  EXPECT_EQ(symmetric.reverse_label, "Partner of");
  const records::RelationType seed = update_type(pool(), {kParentTypeId, 1, {}, {}, true, {}, {}});
  EXPECT_EQ(seed.forward_label, std::nullopt);
  EXPECT_EQ(seed.reverse_label, std::nullopt);
  EXPECT_TRUE(seed.is_symmetric);
  // Labels of the caller's own are how a seeded type is renamed; its key stays.
  const records::RelationType renamed =
      update_type(pool(), {kGuarantorTypeId, 1, "Pays for", "Paid by", {}, {}, {}});
  EXPECT_EQ(renamed.builtin_key, "guarantor");
  EXPECT_EQ(renamed.forward_label, "Pays for");
}

TEST_F(Relations, DeleteRefusesSeededAndUsedTypes) {
  const records::RelationType type = user_type("Mentor of", "Mentee of");
  relate(type.id, kA, kB);
  relate(type.id, kB, kC);
  relate(type.id, kC, kA);
  const struct {
    std::string id;
    std::string outcome;
  } cases[] = {
      {kSpouseTypeId,
       "Conflict: built-in relation types cannot be deleted; deactivate them instead"},
      {type.id,
       "Conflict: This relation type is used by 3 relation(s); deactivate it instead of deleting "
       "it."},
      {"missing", "NotFound: Relation type not found: missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(outcome([&] { delete_type(pool(), c.id); }), c.outcome);
  }
  EXPECT_EQ(count("relation_types"), 6);

  for (const auto& view : list_for_patient(pool(), kA)) remove(pool(), view.id);
  remove(pool(), list_for_patient(pool(), kB).at(0).id);
  EXPECT_EQ(outcome([&] { delete_type(pool(), type.id); }), "ok");
  EXPECT_EQ(count("relation_types"), 5);
}

TEST_F(Relations, EqualDisplayOrdersListByCreationTime) {
  const records::RelationType first = user_type("First", "First back");
  const records::RelationType second = user_type("Second", "Second back");
  {
    auto c = pool().acquire();
    c.execute(
        "UPDATE relation_types SET display_order = -1, created_at = '2030-01-01T00:00:00.000Z' "
        "WHERE id = ?",
        first.id);
    c.execute(
        "UPDATE relation_types SET display_order = -1, created_at = '2029-01-01T00:00:00.000Z' "
        "WHERE id = ?",
        second.id);
  }
  const auto types = list_types(pool());
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0].id, second.id);
  EXPECT_EQ(types[1].id, first.id);
}

TEST_F(Relations, SymmetricPairsAreStoredInByteOrderAndFoundEitherWay) {
  const records::PatientRelation stored = relate(kSiblingTypeId, kB, kA);
  EXPECT_EQ(stored.source_patient_id, kA);
  EXPECT_EQ(stored.target_patient_id, kB);
  EXPECT_EQ(stored.relation_type_id, kSiblingTypeId);

  const auto views = list_for_patient(pool(), kB);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].id, stored.id);
  EXPECT_EQ(views[0].other_patient_id, kA);
  EXPECT_EQ(views[0].other_last_name, "Adams");
  EXPECT_EQ(views[0].other_date_of_birth, "1980-01-01");
  EXPECT_EQ(views[0].source_patient_id, kA);
  EXPECT_EQ(views[0].target_patient_id, kB);
  EXPECT_EQ(views[0].builtin_key, "sibling");
  EXPECT_TRUE(views[0].is_symmetric);
  EXPECT_EQ(views[0].created_at, stored.created_at);
  EXPECT_EQ(list_for_patient(pool(), kA).at(0).other_patient_id, kB);

  for (const auto& pair : {std::pair{kA, kB}, std::pair{kB, kA}}) {
    EXPECT_EQ(outcome([&] { relate(kSiblingTypeId, pair.first, pair.second); }),
              "Conflict: these two patients are already linked by this relation type");
  }
  // A row written the other way round by another writer is found as well.
  {
    auto c = pool().acquire();
    c.execute(
        "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, "
        "target_patient_id) "
        "VALUES ('legacy', ?, ?, ?)",
        kSpouseTypeId, kC, kA);
  }
  EXPECT_EQ(outcome([&] { relate(kSpouseTypeId, kA, kC); }),
            "Conflict: these two patients are already linked by this relation type");
  EXPECT_EQ(count("patient_relations"), 2);
}

TEST_F(Relations, DirectionalPairsAreDistinctPerDirection) {
  EXPECT_EQ(relate(kParentTypeId, kB, kA).source_patient_id, kB);  // never swapped
  EXPECT_EQ(relate(kParentTypeId, kA, kB).source_patient_id, kA);
  EXPECT_EQ(outcome([&] { relate(kParentTypeId, kB, kA); }),
            "Conflict: these two patients are already linked by this relation type");
  EXPECT_EQ(count("patient_relations"), 2);
}

TEST_F(Relations, CreateRefusalsComeInOrderAndWriteNothing) {
  const records::RelationType retired = user_type("Old", "Old back");
  update_type(pool(), {retired.id, 1, {}, {}, {}, false, {}});
  const struct {
    std::string type, source, target, outcome;
  } cases[] = {
      {"no-such-type", kA, kA, "ValidationError: a patient cannot be related to themselves"},
      {"no-such-type", "ghost", "ghost2",
       "ValidationError: the selected relation type does not exist"},
      {retired.id, "ghost", kA, "ValidationError: the selected relation type is inactive"},
      {kParentTypeId, "ghost", "ghost2", "NotFound: Patient not found: ghost"},
      {kParentTypeId, kA, "ghost2", "NotFound: Patient not found: ghost2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome([&] { relate(c.type, c.source, c.target); }), c.outcome);
  }
  EXPECT_EQ(count("patient_relations"), 0);
}

TEST_F(Relations, ListingFollowsTypesPatientsAndOrder) {
  const records::RelationType type = user_type("Friend of", "Befriended by");
  const records::PatientRelation ab = relate(type.id, kA, kB);
  const records::PatientRelation ac = relate(kReferredTypeId, kA, kC);
  const records::PatientRelation cb = relate(kSiblingTypeId, kC, kB);
  {
    auto c = pool().acquire();
    // ab and ac share a time (ties by id ascending); cb is newest.
    c.execute(
        "UPDATE patient_relations SET created_at = '2024-01-01T00:00:00.000Z' WHERE id IN (?, ?)",
        ab.id, ac.id);
    c.execute("UPDATE patient_relations SET created_at = '2024-06-01T00:00:00.000Z' WHERE id = ?",
              cb.id);
  }
  // A deactivated type is still listed.
  update_type(pool(), {type.id, 1, {}, {}, {}, false, {}});
  std::vector<std::string> ids;
  for (const auto& view : list_for_patient(pool(), kA)) ids.push_back(view.id);
  EXPECT_EQ(ids, (std::vector<std::string>{std::min(ab.id, ac.id), std::max(ab.id, ac.id)}));

  ids.clear();
  for (const auto& view : list_for_patient(pool(), kB)) ids.push_back(view.id);
  EXPECT_EQ(ids, (std::vector<std::string>{cb.id, ab.id}));

  // Deleting a patient takes its relations out of the other patients' listings.
  patient_repository::remove(vault_.pool(), kC);
  ASSERT_EQ(list_for_patient(pool(), kB).size(), 1u);
  EXPECT_EQ(list_for_patient(pool(), kB)[0].id, ab.id);
  EXPECT_TRUE(list_for_patient(pool(), kC).empty());
  EXPECT_TRUE(list_for_patient(pool(), "nobody").empty());

  remove(pool(), ab.id);
  EXPECT_EQ(outcome([&] { remove(pool(), ab.id); }),
            "NotFound: Patient relation not found: " + ab.id);
}

}  // namespace
}  // namespace keldrin::db::patient_relation_repository
