// Relations of an imported patient: finding the relation type, ordering symmetric pairs, never
// writing a relation twice, and partners that vanished after they were looked up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/transfer/import_relations.hpp"
#include "temp_vault.hpp"

namespace keldrin::transfer {
namespace {

using records::RelationStubPayload;

// Ids chosen so that the imported patient sorts after its partner.
constexpr char kPatient[] = "ffffffff-0000-4000-8000-000000000001";
constexpr char kPartner[] = "00000000-0000-4000-8000-000000000002";
constexpr char kSibling[] = "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a40";

RelationStubPayload stub(std::optional<std::string> key, std::optional<std::string> forward,
                         std::optional<std::string> reverse, bool symmetric,
                         bool patient_is_source) {
  return RelationStubPayload{std::move(key), std::move(forward), std::move(reverse),
                             symmetric,      patient_is_source,  "Other",
                             "Pat",          "2000-01-01"};
}

class ImportRelations : public ::testing::Test {
 protected:
  testing::TempVault vault;
  db::Connection c = vault.pool()->acquire();

  void SetUp() override {
    for (const char* id : {kPatient, kPartner}) {
      c.execute(
          "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'X', 'Y', "
          "'2000-01-01')",
          std::string(id));
    }
  }
  std::int64_t scalar(const std::string& sql) { return c.query_one<std::int64_t>(sql); }
  std::string pairs() {
    std::string out;
    db::Statement s = c.prepare(
        "SELECT t.builtin_key, r.source_patient_id, r.target_patient_id FROM patient_relations r "
        "JOIN relation_types t ON t.id = r.relation_type_id ORDER BY 1, 2");
    while (s.step()) {
      out += s.column<std::string>(0) + ":" + s.column<std::string>(1).substr(0, 2) + ">" +
             s.column<std::string>(2).substr(0, 2) + " ";
    }
    return out;
  }
};

TEST_F(ImportRelations, SymmetricPairsAreStoredSmallerIdFirstAndNeverTwice) {
  db::Transaction tx(c, db::TransactionBehavior::Immediate);
  const std::vector<RelationStubPayload> stubs = {
      // The stub's own isSymmetric does not matter for a built-in type.
      stub("sibling", std::nullopt, std::nullopt, false, true),
      stub("sibling", std::nullopt, std::nullopt, false, false),
      stub("parent", std::nullopt, std::nullopt, false, true),
      stub("parent", std::nullopt, std::nullopt, false, false),
      stub("parent", std::nullopt, std::nullopt, false, false),
  };
  const std::vector<std::optional<std::string>> partners(stubs.size(), std::string(kPartner));
  EXPECT_EQ(import_patient_relations(c, stubs, partners, kPatient), 3u);
  // Parent runs one way per row, so both directions are kept; sibling is one row.
  EXPECT_EQ(pairs(), "parent:00>ff parent:ff>00 sibling:00>ff ");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_relations WHERE relation_type_id = '" +
                   std::string(kSibling) + "'"),
            1);
  // A second import of the same stubs adds nothing.
  EXPECT_EQ(import_patient_relations(c, stubs, partners, kPatient), 0u);
}

TEST_F(ImportRelations, TypesAreFoundByKeyThenTrimmedLabelOrCreatedOnce) {
  c.execute(
      "INSERT INTO relation_types (id, forward_label, reverse_label, is_symmetric, display_order) "
      "VALUES ('cousin-type', ' cousin ', ' cousin ', 1, 9)");
  db::Transaction tx(c, db::TransactionBehavior::Immediate);
  const std::int64_t types_before = scalar("SELECT COUNT(*) FROM relation_types");
  struct Case {
    RelationStubPayload stub;
    std::optional<std::string> expected_type;  // "new" for a created one
  };
  const std::vector<Case> cases = {
      {stub("unknown-key", "Cousin", std::nullopt, false, true), "cousin-type"},
      {stub(std::nullopt, "   ", "x", true, true), std::nullopt},
      {stub(std::nullopt, "Mentor", std::nullopt, false, true), std::nullopt},
      {stub(std::nullopt, "Mentor", "  ", false, true), std::nullopt},
      {stub(std::nullopt, " Twin ", "Other twin", true, true), "new"},
      {stub(std::nullopt, "twin", std::nullopt, false, true), "same"},
      {stub("spouse", "Ignored", std::nullopt, false, true),
       "0a91b2c3-1d4e-4f56-8a7b-9c0d1e2f3a42"},
  };
  std::string created;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto type = resolve_relation_type(c, cases[i].stub);
    if (!cases[i].expected_type) {
      EXPECT_FALSE(type) << i;
      continue;
    }
    ASSERT_TRUE(type) << i;
    if (*cases[i].expected_type == "new") {
      created = type->id;
      EXPECT_TRUE(type->is_symmetric);
    } else if (*cases[i].expected_type == "same") {
      EXPECT_EQ(type->id, created) << i;
    } else {
      EXPECT_EQ(type->id, *cases[i].expected_type) << i;
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM relation_types"), types_before + 1);
  EXPECT_EQ(
      c.query_one<std::string>(
          "SELECT forward_label || '|' || reverse_label FROM relation_types WHERE id = ?", created),
      "Twin|Twin");
}

TEST_F(ImportRelations, MissingVanishedOrSelfPartnersAreSkippedButTypesStay) {
  db::Transaction tx(c, db::TransactionBehavior::Immediate);
  const std::vector<RelationStubPayload> stubs = {
      stub(std::nullopt, "Buddy", "Buddy of", false, true),
      stub("sibling", std::nullopt, std::nullopt, true, true),
      stub("sibling", std::nullopt, std::nullopt, true, true),
  };
  // No partner; a partner deleted after the lookup; the patient itself.
  const std::vector<std::optional<std::string>> partners = {
      std::nullopt, std::string("deleted-since-lookup"), std::string(kPatient)};
  EXPECT_EQ(import_patient_relations(c, stubs, partners, kPatient), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM patient_relations"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM relation_types WHERE forward_label = 'Buddy'"), 1);
}

TEST(RelationIdOrder, ComparesBytesThenLength) {
  EXPECT_TRUE(id_less("a", "b"));
  EXPECT_TRUE(id_less("ab", "abc"));
  EXPECT_FALSE(id_less("abc", "ab"));
  EXPECT_FALSE(id_less("a", "a"));
  EXPECT_TRUE(id_less("Z", "a"));
  EXPECT_TRUE(id_less("", "a"));
}

}  // namespace
}  // namespace keldrin::transfer
