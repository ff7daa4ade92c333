#include <gtest/gtest.h>

#include "outcome.hpp"

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::custom_field_repository {
namespace {

using Options = std::optional<std::vector<std::string>>;
using Values = std::vector<records::CustomFieldValue>;

using keldrin::testing::outcome;

class CustomFields : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pool().acquire();
    for (const char* id : {"p1", "p2", "p3"}) {
      c.execute(
          "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
          "'1980-01-01')",
          id);
    }
  }
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return pool().acquire(); }
  std::int64_t definition_count() {
    return connection().query_one<std::int64_t>("SELECT COUNT(*) FROM custom_field_definitions");
  }
  std::string field(std::string label, std::string type = "text", Options options = std::nullopt) {
    return create_definition(pool(), label, type, "patient", options).id;
  }

  testing::TempVault vault_;
};

TEST_F(CustomFields, LabelsClashWithinAScopeWithoutRegardToCase) {
  const records::CustomFieldDefinition allergies =
      create_definition(pool(), "Allergies", "text", "patient", {});
  EXPECT_EQ(outcome([&] { create_definition(pool(), "  allergies ", "number", "patient", {}); }),
            "ValidationError: a \"allergies\" field already exists");
  EXPECT_EQ(outcome([&] { create_definition(pool(), "allergies", "text", "document", {}); }), "ok");

  const records::CustomFieldDefinition notes =
      create_definition(pool(), "Notes", "text", "patient", {});
  EXPECT_EQ(outcome([&] { update_definition(pool(), notes.id, "ALLERGIES", {}, 0, 0); }),
            "ValidationError: a \"ALLERGIES\" field already exists");
  // Its own label in another case is no clash.
  const records::CustomFieldDefinition recased =
      update_definition(pool(), allergies.id, "ALLERGIES", {}, 0, 0);
  EXPECT_EQ(recased.label, "ALLERGIES");
  EXPECT_EQ(recased.version, 1);

  // The unique index stands behind the check: a row written past it is still refused.
  auto c = connection();
  EXPECT_THROW(c.execute("INSERT INTO custom_field_definitions (id, label) VALUES ('x', 'notes')"),
               AppError);
}

TEST_F(CustomFields, CreateValidatesAndNormalisesDefinitions) {
  struct Case {
    std::string label, type, scope;
    Options options;
    std::string outcome;
    std::string stored_label;
    std::optional<std::string> stored_options;
  };
  const std::vector<Case> cases = {
      {"  Insurance no ", "text", "patient", {}, "ok", "Insurance no", {}},
      {"   ", "text", "patient", {}, "ValidationError: Catalog names must not be empty", "", {}},
      {"Weight",
       "Number",
       "patient",
       {},
       "ValidationError: Custom field definition is invalid",
       "",
       {}},
      {"Weight",
       "number",
       "Patient",
       {},
       "ValidationError: Custom field definition is invalid",
       "",
       {}},
      {"Smoker",
       "select",
       "patient",
       Options{{" ", "\u00a0"}},
       "ValidationError: a dropdown field needs at least one choice",
       "",
       {}},
      {"Blood",
       "select",
       "patient",
       {},
       "ValidationError: a dropdown field needs at least one choice",
       "",
       {}},
      {"Choice", "select", "patient", Options{{" A ", "", "B", "A", "say \"hi\""}}, "ok", "Choice",
       R"(["A","B","A","say \"hi\""])"},
      {"Referral date", "date", "document", Options{{"x", "y"}}, "ok", "Referral date", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "/" + c.type);
    const std::int64_t before = definition_count();
    records::CustomFieldDefinition made;
    EXPECT_EQ(
        outcome([&] { made = create_definition(pool(), c.label, c.type, c.scope, c.options); }),
        c.outcome);
    EXPECT_EQ(outcome([&] { validate_definition(c.label, c.type, c.scope, c.options); }),
              c.outcome);
    if (c.outcome != "ok") {
      EXPECT_EQ(definition_count(), before);
      continue;
    }
    EXPECT_EQ(made.label, c.stored_label);
    EXPECT_EQ(made.version, 0);
    EXPECT_FALSE(made.is_system);
    const auto stored = connection().query_optional<std::optional<std::string>>(
        "SELECT options FROM custom_field_definitions WHERE id = ?", made.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, c.stored_options);
    EXPECT_EQ(made.options, parse_options(c.stored_options));
  }
  const auto choice = list_definitions(pool(), "patient");
  ASSERT_EQ(choice.size(), 2u);
  EXPECT_EQ(json::to_json_text(choice[0]),
            R"({"id":")" + choice[0].id +
                R"(","label":"Insurance no","fieldType":"text","scope":"patient","options":null,)"
                R"("displayOrder":0,"isSystem":false,"version":0})");
  EXPECT_EQ(choice[1].options, (std::vector<std::string>{"A", "B", "A", "say \"hi\""}));
}

TEST_F(CustomFields, PositionsPerScopeAndListingOrder) {
  const auto zeta = create_definition(pool(), "zeta", "text", "patient", {});
  const auto alpha = create_definition(pool(), "Alpha", "text", "patient", {});
  const auto doc = create_definition(pool(), "Doc", "text", "document", {});
  EXPECT_EQ(zeta.display_order, 0);
  EXPECT_EQ(alpha.display_order, 1);
  EXPECT_EQ(doc.display_order, 0);  // the scopes count on their own
  const auto beta = create_definition(pool(), "beta", "text", "patient", {});
  EXPECT_EQ(beta.display_order, 2);

  // Positions are stored as given, equal ones ordered by lower-cased label.
  update_definition(pool(), zeta.id, "zeta", {}, 1, 0);
  update_definition(pool(), beta.id, "beta", {}, 1, 0);
  std::vector<std::string> labels;
  for (const auto& d : list_definitions(pool(), "patient")) labels.push_back(d.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_TRUE(list_definitions(pool(), "Patient").empty());
}

TEST_F(CustomFields, UpdateChecksVersionAndChoices) {
  const auto smoker =
      create_definition(pool(), "Smoker", "select", "patient", Options{{"Yes", "No"}});
  const auto notes = create_definition(pool(), "Notes", "text", "patient", {});
  const records::CustomFieldDefinition changed =
      update_definition(pool(), smoker.id, " Smokes ", Options{{"Yes", " No ", "Sometimes"}}, 7, 0);
  EXPECT_EQ(changed, (records::CustomFieldDefinition{
                         smoker.id, "Smokes", "select", "patient",
                         std::vector<std::string>{"Yes", "No", "Sometimes"}, 7, false, 1}));
  EXPECT_EQ(list_definitions(pool(), "patient").back(), changed);

  const struct {
    std::string id, label;
    Options options;
    std::int64_t version;
    std::string outcome;
  } cases[] = {
      {smoker.id, "Smokes", Options{{"Yes"}}, 0,
       "Conflict: This field was modified by another session. Please reload and try again."},
      {"gone", "Smokes", {}, 0, "NotFound: custom field gone not found"},
      {smoker.id, "Smokes", Options{{"  "}}, 1,
       "ValidationError: a dropdown field needs at least one choice"},
      {smoker.id, " ", Options{{"Yes"}}, 1, "ValidationError: Catalog names must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome([&] { update_definition(pool(), c.id, c.label, c.options, 0, c.version); }),
              c.outcome);
  }
  EXPECT_EQ(list_definitions(pool(), "patient").back(), changed);

  // A text field drops choices it is given.
  const auto text = update_definition(pool(), notes.id, "Notes", Options{{"a"}}, 0, 0);
  EXPECT_EQ(text.options, std::nullopt);
  EXPECT_EQ(connection().query_one<std::int64_t>(
                "SELECT COUNT(*) FROM custom_field_definitions WHERE id = ? AND options IS NULL",
                notes.id),
            1);
}

TEST_F(CustomFields, DeleteIsRefusedWhileValuesExistAndNamesTheCount) {
  const std::string id = field("Allergies");
  for (const char* patient : {"p1", "p2", "p3"})
    set_patient_values(pool(), patient, Values{{id, "pollen"}}, 0);
  EXPECT_EQ(
      outcome([&] { delete_definition(pool(), id, 0); }),
      "Conflict: This field is filled in for 3 patient(s); clear those values before deleting it.");
  for (const char* patient : {"p1", "p2", "p3"})
    set_patient_values(pool(), patient, Values{{id, " "}}, 1);
  EXPECT_EQ(outcome([&] { delete_definition(pool(), id, 1); }),
            "Conflict: This field was modified by another session. Please reload and try again.");
  EXPECT_EQ(outcome([&] { delete_definition(pool(), id, 0); }), "ok");
  EXPECT_EQ(outcome([&] { delete_definition(pool(), id, 0); }),
            "NotFound: custom field " + id + " not found");
  EXPECT_EQ(definition_count(), 0);
}

TEST_F(CustomFields, StoredOptionsAreReadStrictly) {
  const std::string id = field("Pick", "select", Options{{"a"}});
  const struct {
    std::optional<std::string> text;
    std::string outcome;
  } cases[] = {
      {std::nullopt, "ok"},
      {" \n ", "ok"},
      {R"( ["x","y"] )", "ok"},
      {R"({"a":1})", "ValidationError: corrupt custom-field options: "},
      {R"(["x",1])", "ValidationError: corrupt custom-field options: "},
      {R"(["x"] tail)", "ValidationError: corrupt custom-field options: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("NULL"));
    connection().execute("UPDATE custom_field_definitions SET options = ? WHERE id = ?", c.text,
                         id);
    const std::string got = outcome([&] { list_definitions(pool(), "patient"); });
    // The reader's own description follows the prefix.
    EXPECT_EQ(got.substr(0, c.outcome.size()), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_GT(got.size(), c.outcome.size());
    }
  }
  EXPECT_EQ(parse_options(std::string(R"( ["x","y"] )")), (std::vector<std::string>{"x", "y"}));
}

TEST_F(CustomFields, ValuesAreCheckedByFieldType) {
  const std::string number = field("Weight", "number");
  const std::string date = field("Seen", "date");
  const std::string choice = field("Smoker", "select", Options{{"Yes", "No"}});
  const std::string text = field("Notes");
  struct Case {
    std::string field_id, value, outcome;
  };
  const std::vector<Case> cases = {
      {number, "1e3", "ok"},
      {number, "-0.5", "ok"},
      {number, ".5", "ok"},
      {number, "+7", "ok"},
      {number, "5.", "ok"},
      {number, "1e-400", "ok"},  // underflows to zero, which is finite
      {number, "  42 ", "ok"},
      {number, "abc", "ValidationError: \"abc\" is not a number"},
      {number, "inf", "ValidationError: \"inf\" is not a number"},
      {number, "NaN", "ValidationError: \"NaN\" is not a number"},
      {number, "Infinity", "ValidationError: \"Infinity\" is not a number"},
      {number, "1e400", "ValidationError: \"1e400\" is not a number"},
      {number, "-1e99999999999999999999",
       "ValidationError: \"-1e99999999999999999999\" is not a number"},
      {number, "0x10", "ValidationError: \"0x10\" is not a number"},
      {number, "1e", "ValidationError: \"1e\" is not a number"},
      {number, ".", "ValidationError: \".\" is not a number"},
      {number, "1 000", "ValidationError: \"1 000\" is not a number"},
      {date, "2024-02-29", "ok"},
      {date, "2023-02-29",
       "ValidationError: \"2023-02-29\" is not a valid date (expected YYYY-MM-DD)"},
      {date, "29.02.2024",
       "ValidationError: \"29.02.2024\" is not a valid date (expected YYYY-MM-DD)"},
      {choice, "Yes", "ok"},
      {choice, "yes", "ValidationError: \"yes\" is not one of the allowed choices"},
      {text, " anything at all ", "ok"},
  };
  std::int64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(outcome([&] {
                set_patient_values(pool(), "p1", Values{{c.field_id, c.value}}, version);
              }),
              c.outcome);
    const auto read = get_patient_values(pool(), "p1");
    if (c.outcome == "ok") {
      ++version;
      ASSERT_EQ(read.items.size(), 1u);
      EXPECT_EQ(read.items[0].value, std::string(util::trim_white_space(c.value)));
    }
    EXPECT_EQ(read.version, version);
  }
  EXPECT_TRUE(is_finite_decimal_number("-0"));
  EXPECT_FALSE(is_finite_decimal_number("+-1"));
  EXPECT_FALSE(is_finite_decimal_number(""));
}

TEST_F(CustomFields, DatesAreStoredZeroPaddedSoTheyOrderChronologically) {
  const std::string date = field("Seen", "date");
  struct Case {
    std::string patient, typed, stored;
  };
  const std::vector<Case> cases = {
      {"p1", "1990-5-3", "1990-05-03"},
      {"p2", " 1990-10-1 ", "1990-10-01"},
      {"p3", "990-12-09", "0990-12-09"},
  };
  for (const Case& c : cases) {
    set_patient_values(pool(), c.patient, Values{{date, c.typed}}, 0);
    const auto read = get_patient_values(pool(), c.patient);
    ASSERT_EQ(read.items.size(), 1u);
    EXPECT_EQ(read.items[0].value, c.stored) << c.typed;
  }
  std::vector<std::string> order;
  Statement s = connection().prepare("SELECT patient_id FROM custom_field_values ORDER BY value");
  while (s.step()) order.push_back(s.column<std::string>(0));
  EXPECT_EQ(order, (std::vector<std::string>{"p3", "p1", "p2"}));
}

TEST_F(CustomFields, SavingReplacesTheWholeSetUnderTheCounter) {
  const std::string b = field("B field");
  const std::string a = field("A field");
  const std::string doc = create_definition(pool(), "Doc only", "text", "document", {}).id;

  auto read = get_patient_values(pool(), "p1");
  EXPECT_TRUE(read.items.empty());
  EXPECT_EQ(read.version, 0);
  EXPECT_EQ(get_patient_values(pool(), "nobody"),
            (records::Versioned<records::CustomFieldValue>{}));

  // Written in input order, read back by field id.
  set_patient_values(pool(), "p1", Values{{b, "  bee "}, {a, "ay"}}, 0);
  read = get_patient_values(pool(), "p1");
  Values by_id = {{a, "ay"}, {b, "bee"}};
  if (b < a) std::swap(by_id[0], by_id[1]);
  EXPECT_EQ(read.items, by_id);
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(json::to_json_text(read.items[0]), R"({"fieldId":")" + read.items[0].field_id +
                                                   R"(","value":")" + read.items[0].value +
                                                   R"("})");

  // Every check runs before the counter is compared (version 0 is stale here).
  struct Refusal {
    Values values;
    std::int64_t version;
    std::string outcome;
  };
  const std::vector<Refusal> refusals = {
      {Values{{a, "x"}, {a, "y"}}, 1, "ValidationError: field " + a + " set more than once"},
      {Values{{"nope", "x"}}, 1, "NotFound: custom field nope"},
      {Values{{doc, "x"}}, 0,
       "Conflict: This field belongs to a document-scope catalog and can't be set on a patient"},
      {Values{{a, "x"}}, 0,
       "Conflict: Patient custom fields was modified by another session. Please reload and try "
       "again."},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome([&] { set_patient_values(pool(), "p1", c.values, c.version); }), c.outcome);
    EXPECT_EQ(get_patient_values(pool(), "p1"), read);
  }
  EXPECT_EQ(outcome([&] {
              set_patient_values(pool(), "nobody", Values{{a, "x"}}, 0);
            }),
            "NotFound: Patient custom fields not found");

  // A field given twice is accepted when one of the two values is blank.
  set_patient_values(pool(), "p1", Values{{a, "   "}, {b, "bee"}, {a, "new"}, {b, ""}}, 1);
  read = get_patient_values(pool(), "p1");
  by_id = {{a, "new"}, {b, "bee"}};
  if (b < a) std::swap(by_id[0], by_id[1]);
  EXPECT_EQ(read.items, by_id);
  EXPECT_EQ(read.version, 2);
  // A blank value, like a field left out, clears it.
  set_patient_values(pool(), "p1", Values{{b, "\u00a0"}, {a, "new"}}, 2);
  read = get_patient_values(pool(), "p1");
  EXPECT_EQ(read.items, (Values{{a, "new"}}));
  EXPECT_EQ(read.version, 3);

  // An empty save clears everything and still counts.
  set_patient_values(pool(), "p1", Values{}, 3);
  read = get_patient_values(pool(), "p1");
  EXPECT_TRUE(read.items.empty());
  EXPECT_EQ(read.version, 4);
  // The patient's own version token is untouched by value saves.
  EXPECT_EQ(
      connection().query_one<std::int64_t>("SELECT tagging_version FROM patients WHERE id = 'p1'"),
      0);
}

TEST_F(CustomFields, ADefinitionDeletedAfterTheChecksIsReportedAndNothingChanges) {
  const std::string a = field("A field");
  const std::string b = field("B field");
  set_patient_values(pool(), "p1", Values{{a, "kept"}}, 0);
  // Stands in for another session deleting the definition between the save's checks and its
  // writes: the counter update is the save's first write.
  connection().execute(
      "CREATE TRIGGER drop_b AFTER UPDATE OF custom_fields_version ON patients BEGIN "
      "DELETE FROM custom_field_definitions WHERE label = 'B field'; END");
  EXPECT_EQ(outcome([&] {
              set_patient_values(pool(), "p1", Values{{b, "x"}}, 1);
            }),
            "NotFound: a custom field was deleted by another session; reload and try again");
  // Rolled back as a whole: the old values, the old counter, and the definition itself.
  const auto read = get_patient_values(pool(), "p1");
  EXPECT_EQ(read.items, (Values{{a, "kept"}}));
  EXPECT_EQ(read.version, 1);
  EXPECT_EQ(definition_count(), 2);
}

}  // namespace
}  // namespace keldrin::db::custom_field_repository
