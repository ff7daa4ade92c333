#include <gtest/gtest.h>

#include "outcome.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/time_tags.hpp"
#include "keldrin/core/util/record.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db::time_repository {
namespace {

using taxonomytest::insert_node;
using taxonomytest::tag_document;

using keldrin::testing::outcome;

// The tree: R (root) > X > Y, and R > Z; P is a root of patient scope. Category C covers X.
class TimeTags : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = pool().acquire();
    for (const char* patient : {"p1", "p2"}) taxonomytest::insert_patient(c, patient);
    insert_node(c, "R", std::nullopt);
    insert_node(c, "X", "R");
    insert_node(c, "Y", "X");
    insert_node(c, "Z", "R");
    insert_node(c, "P", std::nullopt, "patient");
    category_ = create_category(pool(), "Visits").id;
    set_category_nodes(pool(), category_, std::vector<std::string>{"X"});
  }
  Pool& pool() { return *vault_.pool(); }

  void document(const std::string& id, const std::string& date,
                std::vector<std::string> nodes = {"Y"}, const std::string& patient = "p1") {
    auto c = pool().acquire();
    taxonomytest::insert_document(c, id, patient);
    c.execute("UPDATE documents SET document_date = ? WHERE id = ?", date, id);
    for (const std::string& node : nodes) tag_document(c, id, node);
  }
  void redate(const std::string& id, const std::string& date) {
    pool().acquire().execute("UPDATE documents SET document_date = ? WHERE id = ?", date, id);
  }
  std::map<std::string, std::int64_t> numbers(const std::string& category = {}) {
    std::map<std::string, std::int64_t> out;
    auto c = pool().acquire();
    Statement s =
        c.prepare("SELECT document_id, number FROM document_time_tags WHERE category_id = ?");
    s.bind(1, category.empty() ? category_ : category);
    while (s.step()) out[s.column<std::string>(0)] = s.column<std::int64_t>(1);
    return out;
  }
  records::TimeAssignResult renumber(bool reinitialize = false) {
    return renumber_patient(pool(), "p1", category_, reinitialize);
  }

  testing::TempVault vault_;
  std::string category_;
};

TEST(TimeModifier, WritesAnExplicitSign) {
  EXPECT_EQ(clinic_time_modifier(60), "+60 minutes");
  EXPECT_EQ(clinic_time_modifier(-300), "-300 minutes");
  EXPECT_EQ(clinic_time_modifier(0), "+0 minutes");
}

TEST_F(TimeTags, DaysAreTakenInClinicTimeByTheStoredOffset) {
  struct Case {
    std::optional<std::string> offset;  // the stored setting; none: no row
    std::string date;
    bool same_day_as_april_30;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "2024-05-01T02:00:00.000Z", false},
      {"-300", "2024-05-01T02:00:00.000Z", true},
      {" -300 ", "2024-05-01T02:00:00.000Z", true},
      {"abc", "2024-05-01T02:00:00.000Z", false},
      {"-", "2024-05-01T02:00:00.000Z", false},
      {"0", "2024-05-01T02:00:00.000Z", false},
      {"+120", "2024-04-30T21:59:59.999Z", true},
      {"+120", "2024-04-30T22:00:00.000Z", false},
      {"-60", "2024-05-01", true},  // a bare date is midnight UTC
      {std::nullopt, "2024-05-01", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset.value_or("no row") + " / " + c.date);
    {
      auto conn = pool().acquire();
      conn.execute("DELETE FROM document_time_tags");
      conn.execute("DELETE FROM documents");
      if (c.offset) {
        config::set_config_value(conn, config::kClinicUtcOffsetKey, *c.offset);
      } else {
        conn.execute("DELETE FROM app_config WHERE key = ?", config::kClinicUtcOffsetKey);
      }
    }
    const std::string reference = "ref" + std::to_string(n);
    const std::string probe = "doc" + std::to_string(n++);
    document(reference, "2024-04-30T12:00:00.000Z");
    document(probe, c.date);
    const records::TimeAssignResult result = renumber(true);
    EXPECT_EQ(result.documents, 2);
    EXPECT_EQ(result.appointments, c.same_day_as_april_30 ? 1 : 2);
    const auto got = numbers();
    EXPECT_EQ(got.at(reference), 1);
    EXPECT_EQ(got.at(probe), c.same_day_as_april_30 ? 1 : 2);
  }
}

TEST_F(TimeTags, UnreadableDatesUseTheirTextAndAnEmptyDateSortsFirst) {
  document("late", "2024-01-01T10:00:00.000Z");
  document("odd", "someday-soon");
  document("odd2", "someday-sooner");  // the same first ten characters: the same day
  document("empty", "");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{3, 4}));
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{
                           {"empty", 1}, {"late", 2}, {"odd", 3}, {"odd2", 3}}));
}

TEST_F(TimeTags, AppendingKeepsNumberedDaysAndReinitializingRestoresOrder) {
  document("a", "2024-03-01T09:00:00.000Z");
  document("b", "2024-03-01T15:00:00.000Z", {"X", "Y"});  // two covered nodes, numbered once
  document("c", "2024-03-05T09:00:00.000Z");
  document("uncovered", "2024-02-01T09:00:00.000Z", {"Z"});
  document("other", "2024-01-01T09:00:00.000Z", {"Y"}, "p2");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{2, 3}));
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}, {"c", 2}}));

  // A newly covered earlier day goes after the highest number; reinitializing puts it first.
  document("e", "2024-02-01T09:00:00.000Z");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{3, 4}));
  EXPECT_EQ(numbers(),
            (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 1}, {"c", 2}, {"e", 3}}));
  EXPECT_EQ(renumber(true), (records::TimeAssignResult{3, 4}));
  EXPECT_EQ(numbers(),
            (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 2}, {"c", 3}, {"e", 1}}));

  // Re-dated onto a day that holds a larger number: both take the smaller one.
  redate("e", "2024-03-05T18:00:00.000Z");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{2, 4}));
  EXPECT_EQ(numbers(),
            (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 2}, {"c", 1}, {"e", 1}}));

  // Re-dated away from a day that keeps other documents, to a day without a number: it
  // takes its number along, so two days carry the same number.
  redate("a", "2024-04-01T09:00:00.000Z");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{3, 4}));
  EXPECT_EQ(numbers(),
            (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 2}, {"c", 1}, {"e", 1}}));

  // Losing the covering tag loses the number, in both modes.
  pool().acquire().execute("DELETE FROM document_taxonomy WHERE document_id = 'c'");
  EXPECT_EQ(renumber(), (records::TimeAssignResult{3, 3}));
  EXPECT_FALSE(numbers().contains("c"));
  EXPECT_EQ(renumber(true), (records::TimeAssignResult{3, 3}));
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 1}, {"e", 2}}));

  // The other patient's document was never touched.
  EXPECT_FALSE(numbers().contains("other"));
  EXPECT_EQ(renumber_patient(pool(), "p2", category_, false), (records::TimeAssignResult{1, 1}));
  EXPECT_EQ(numbers().at("other"), 1);
  EXPECT_EQ(numbers().at("a"), 3);

  // Without links nothing is covered: the patient's numbers in the category go.
  set_category_nodes(pool(), category_, std::vector<std::string>{});
  EXPECT_EQ(renumber(), (records::TimeAssignResult{0, 0}));
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{{"other", 1}}));
  EXPECT_EQ(renumber_patient(pool(), "nobody", "no-category", true),
            (records::TimeAssignResult{0, 0}));
}

TEST_F(TimeTags, NumbersMoreCoveredNodesAndDocumentsThanOneStatementMayBind) {
  // 40,000 is above the 32766 variables one statement may bind.
  constexpr int kMany = 40000;
  constexpr int kDays = 40;
  auto c = pool().acquire();

  // 40,000 covered nodes: the children of X. Documents carrying nodes far down the list are
  // covered, one carrying nodes of the first and the last chunk is numbered once.
  c.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, fdi_enabled, display_order) "
      "SELECT printf('n-%05d', i), printf('n-%05d', i), 'X', 'R', 'document', 0, 0 FROM n",
      kMany);
  document("first", "2024-01-01T08:00:00.000Z", {"n-00000"});
  document("late", "2024-01-03T08:00:00.000Z", {"n-33000"});
  document("last", "2024-01-02T08:00:00.000Z", {"n-39999"});
  document("twice", "2024-01-03T09:00:00.000Z", {"n-00000", "n-39999"});
  EXPECT_EQ(renumber(), (records::TimeAssignResult{3, 4}));
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{
                           {"first", 1}, {"last", 2}, {"late", 3}, {"twice", 3}}));

  // 40,000 covered documents of p2 under a category that covers Z; document i falls on day
  // i % 40. One uncovered document holding a number loses it.
  const std::string sessions = create_category(pool(), "Sessions").id;
  set_category_nodes(pool(), sessions, std::vector<std::string>{"Z"});
  c.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?) "
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) "
      "SELECT printf('d-%05d', i), 'p2', 'a.jpg', printf('d-%05d', i), 'jpg', 'image/jpeg', 1, "
      "date('2024-01-01', printf('+%d days', i % ?)) || 'T12:00:00.000Z', '2024-01-01', "
      "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n",
      kMany, kDays);
  c.execute(
      "INSERT INTO document_taxonomy (document_id, node_id) SELECT id, 'Z' FROM documents WHERE "
      "patient_id = 'p2'");
  document("stale", "2024-01-01T08:00:00.000Z", {"Y"}, "p2");
  c.execute(
      "INSERT INTO document_time_tags (document_id, category_id, number) VALUES ('stale', ?, 7)",
      sessions);

  EXPECT_EQ(renumber_patient(pool(), "p2", sessions, false),
            (records::TimeAssignResult{kDays, kMany}));
  std::map<std::string, std::int64_t> expected;
  char id[16];
  for (int i = 0; i < kMany; ++i) {
    std::snprintf(id, sizeof id, "d-%05d", i);
    expected[id] = i % kDays + 1;
  }
  EXPECT_TRUE(numbers(sessions) == expected) << numbers(sessions).size() << " numbers stored";

  // One more loses its tag and its number; the others keep theirs.
  c.execute("DELETE FROM document_taxonomy WHERE document_id = 'd-39999'");
  EXPECT_EQ(renumber_patient(pool(), "p2", sessions, false),
            (records::TimeAssignResult{kDays, kMany - 1}));
  expected.erase("d-39999");
  EXPECT_TRUE(numbers(sessions) == expected) << numbers(sessions).size() << " numbers stored";
}

TEST_F(TimeTags, ListingsFollowTheCatalogAndItsCascades) {
  const records::TimeCategory zeta = create_category(pool(), "  Zeta ");
  const records::TimeCategory alpha = create_category(pool(), "alpha");
  EXPECT_EQ(zeta.name, "Zeta");
  EXPECT_EQ(zeta.display_order, 1);
  EXPECT_EQ(alpha.display_order, 2);
  pool().acquire().execute("UPDATE time_categories SET display_order = 1");
  set_category_nodes(pool(), zeta.id, std::vector<std::string>{"Z", "Y", "Z"});

  auto categories = list_categories(pool());
  ASSERT_EQ(categories.size(), 3u);
  // Equal positions: byte order of the name, so upper case first.
  EXPECT_EQ(categories[0].name, "Visits");
  EXPECT_EQ(categories[1].name, "Zeta");
  EXPECT_EQ(categories[2].name, "alpha");
  EXPECT_EQ(categories[0].node_ids, (std::vector<std::string>{"X"}));
  std::vector<std::string> zeta_nodes = categories[1].node_ids;
  std::sort(zeta_nodes.begin(), zeta_nodes.end());
  EXPECT_EQ(zeta_nodes, (std::vector<std::string>{"Y", "Z"}));
  EXPECT_TRUE(categories[2].node_ids.empty());
  EXPECT_EQ(json::to_json_text(categories[2]),
            R"({"id":")" + alpha.id + R"(","name":"alpha","displayOrder":1,"nodeIds":[]})");

  document("d1", "2024-01-02T00:00:00.000Z", {"Y"});
  document("d2", "2024-01-01T00:00:00.000Z", {"Y"});
  renumber();
  renumber_patient(pool(), "p1", zeta.id, false);
  const auto tags = list_document_time_tags(pool(), "p1");
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0], (records::DocumentTimeTag{"d2", category_, "Visits", 1}));
  EXPECT_EQ(tags[1], (records::DocumentTimeTag{"d1", category_, "Visits", 2}));
  EXPECT_EQ(tags[2].category_name, "Zeta");
  EXPECT_EQ(json::to_json_text(tags[0]), R"({"documentId":"d2","categoryId":")" + category_ +
                                             R"(","categoryName":"Visits","number":1})");
  EXPECT_TRUE(list_document_time_tags(pool(), "nobody").empty());

  // Deleting a document leaves the others' numbers (and the gap); deleting a node removes
  // its links; deleting a category removes its links and numbers.
  pool().acquire().execute("DELETE FROM documents WHERE id = 'd2'");
  EXPECT_EQ(numbers(), (std::map<std::string, std::int64_t>{{"d1", 2}}));
  pool().acquire().execute("DELETE FROM taxonomy_nodes WHERE id = 'Z'");
  EXPECT_EQ(list_categories(pool())[1].node_ids, (std::vector<std::string>{"Y"}));
  delete_category(pool(), zeta.id);
  EXPECT_TRUE(numbers(zeta.id).empty());
  EXPECT_EQ(pool().acquire().query_one<std::int64_t>(
                "SELECT COUNT(*) FROM time_category_nodes WHERE category_id = ?", zeta.id),
            0);
}

TEST_F(TimeTags, CatalogChangesAreChecked) {
  const struct {
    std::function<void()> run;
    std::string outcome;
  } cases[] = {
      {[&] { create_category(pool(), "\u00a0 "); },
       "ValidationError: Catalog names must not be empty"},
      {[&] { create_category(pool(), "VISITS"); },
       "Conflict: a time category named \"VISITS\" already exists"},
      {[&] { rename_category(pool(), "missing", "New"); },
       "NotFound: Time category not found: missing"},
      {[&] { delete_category(pool(), "missing"); }, "NotFound: Time category not found: missing"},
      {[&] { set_category_nodes(pool(), "missing", std::vector<std::string>{"X"}); },
       "NotFound: Time category not found: missing"},
      {[&] {
         set_category_nodes(pool(), category_, std::vector<std::string>{"Y", "ghost"});
       },
       "NotFound: taxonomy node ghost"},
      {[&] { set_category_nodes(pool(), category_, std::vector<std::string>{"P"}); },
       "ValidationError: a time category can only cover document tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    EXPECT_EQ(outcome(c.run), c.outcome);
  }
  // Refused link changes left the links as they were.
  EXPECT_EQ(list_categories(pool())[0].node_ids, (std::vector<std::string>{"X"}));

  const records::TimeCategory other = create_category(pool(), "Other");
  EXPECT_EQ(outcome([&] { rename_category(pool(), other.id, " visits"); }),
            "Conflict: a time category named \"visits\" already exists");
  EXPECT_EQ(outcome([&] { rename_category(pool(), category_, "VISITS"); }),
            "ok");  // its own name in another case
  EXPECT_EQ(list_categories(pool())[0].name, "VISITS");
}

}  // namespace
}  // namespace keldrin::db::time_repository
