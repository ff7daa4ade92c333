#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/patients/patient_export_selection.hpp"
#include "keldrin/core/patients/patient_name_query.hpp"
#include "keldrin/core/search/search_filters.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using records::CustomFieldFilter;
using records::TaxExpr;
using Texts = std::vector<std::string>;

constexpr char kCorrelated[] =
    "EXISTS (SELECT 1 FROM custom_field_values cfv WHERE cfv.patient_id = p.id AND cfv.field_id = "
    "? AND cfv.value "
    "LIKE ? ESCAPE '\\')";
constexpr char kPlain[] =
    "p.id IN (SELECT patient_id FROM custom_field_values WHERE field_id = ? AND value LIKE ? "
    "ESCAPE '\\')";

TEST(SearchFilters, LikePatternsEscapeBackslashFirst) {
  EXPECT_EQ(escape_like_pattern("a\\b%c_d"), "a\\\\b\\%c\\_d");
  EXPECT_EQ(escape_like_pattern("\\%"), "\\\\\\%");
  EXPECT_EQ(escape_like_pattern("plain text"), "plain text");
}

TEST(SearchFilters, CustomFieldFiltersBuildConditionsAndParameters) {
  struct Case {
    std::string name;
    std::vector<CustomFieldFilter> filters;
    bool correlated;
    Texts conditions, parameters;
  };
  const std::vector<Case> cases = {
      {"plain", {{"f1", "pen"}}, false, {kPlain}, {"f1", "%pen%"}},
      {"correlated", {{"f1", "pen"}}, true, {kCorrelated}, {"f1", "%pen%"}},
      {"trimmed", {{" f1\u00a0", "\u3000a b "}}, false, {kPlain}, {"f1", "%a b%"}},
      {"blank value skipped", {{"f1", "  "}, {"f2", "x"}}, false, {kPlain}, {"f2", "%x%"}},
      {"blank field skipped", {{"\t", "x"}}, true, {}, {}},
      {"wildcards escaped", {{"f1", "50%_off\\"}}, false, {kPlain}, {"f1", "%50\\%\\_off\\\\%"}},
      {"two in order",
       {{"b", "1"}, {"a", "2"}},
       true,
       {kCorrelated, kCorrelated},
       {"b", "%1%", "a", "%2%"}},
      // A hostile id stays a bound value; the SQL text never changes.
      {"hostile id", {{"x') OR 1=1 --", "v"}}, false, {kPlain}, {"x') OR 1=1 --", "%v%"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Texts conditions = {"earlier"};
    Texts parameters = {"p0"};
    build_text_match_filter(c.filters, c.correlated, conditions, parameters);
    Texts want_conditions = {"earlier"};
    want_conditions.insert(want_conditions.end(), c.conditions.begin(), c.conditions.end());
    Texts want_parameters = {"p0"};
    want_parameters.insert(want_parameters.end(), c.parameters.begin(), c.parameters.end());
    EXPECT_EQ(conditions, want_conditions);
    EXPECT_EQ(parameters, want_parameters);
  }
}

class SearchFiltersInVault : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = vault_.pool()->acquire();
    for (const char* p : {"p1", "p2", "p3"}) taxonomytest::insert_patient(c, p);
    c.execute(
        "INSERT INTO custom_field_definitions (id, label) VALUES ('code', 'Code'), ('other', "
        "'Other')");
    c.execute(
        "INSERT INTO custom_field_values (patient_id, field_id, value) VALUES ('p1', 'code', "
        "'A_1'), "
        "('p2', 'code', 'AX1'), ('p3', 'other', 'a_1')");
  }
  // The patients the built condition selects, by id.
  Texts matching(const std::vector<CustomFieldFilter>& filters, bool correlated) {
    Texts conditions, parameters;
    build_text_match_filter(filters, correlated, conditions, parameters);
    std::string sql = "SELECT p.id FROM patients p WHERE 1";
    for (const std::string& condition : conditions) sql += " AND " + condition;
    sql += " ORDER BY p.id";
    auto c = vault_.pool()->acquire();
    Statement s = c.prepare(sql);
    for (std::size_t i = 0; i < parameters.size(); ++i)
      s.bind(static_cast<int>(i + 1), parameters[i]);
    Texts ids;
    while (s.step()) ids.push_back(s.column<std::string>(0));
    return ids;
  }
  testing::TempVault vault_;
};

TEST_F(SearchFiltersInVault, UnderscoreMatchesOnlyItselfAndHostileIdsMatchNobody) {
  for (const bool correlated : {false, true}) {
    SCOPED_TRACE(correlated);
    EXPECT_EQ(matching({{"code", "a_1"}}, correlated),
              Texts{"p1"});  // ASCII case ignored, _ literal
    EXPECT_EQ(matching({{"code", "x"}}, correlated), Texts{"p2"});
    EXPECT_EQ(matching({{"code", "%"}}, correlated), Texts{});
    EXPECT_EQ(matching({{"code", " "}}, correlated), (Texts{"p1", "p2", "p3"}));  // skipped
    EXPECT_EQ(matching({{"code') OR 1=1 OR ('", "1"}}, correlated), Texts{});
    EXPECT_EQ(matching({{"code", "1"}, {"other", "1"}}, correlated), Texts{});
  }
}

TEST_F(SearchFiltersInVault, DocumentCountExcludesTheListedIds) {
  EXPECT_EQ(count_patient_documents(0),
            "SELECT COUNT(*) FROM documents WHERE patient_id = ? AND id NOT IN ()");
  EXPECT_EQ(count_patient_documents(2),
            "SELECT COUNT(*) FROM documents WHERE patient_id = ? AND id NOT IN (?, ?)");
  auto c = vault_.pool()->acquire();
  for (const char* d : {"d1", "d2", "d3"}) taxonomytest::insert_document(c, d, "p1");
  taxonomytest::insert_document(c, "d4", "p2");
  EXPECT_EQ(c.query_one<std::int64_t>(count_patient_documents(0), "p1"), 3);
  EXPECT_EQ(c.query_one<std::int64_t>(count_patient_documents(2), "p1", "d1", "d4"), 2);
}

TEST(SearchFilters, NodeIdsAreCollectedOnceInOrderOfFirstMention) {
  const TaxExpr expression =
      TaxExpr::all_of({TaxExpr::tag("A"), TaxExpr::any_of({TaxExpr::tag("B"), TaxExpr::tag("A")}),
                       TaxExpr::negate(TaxExpr::tag("C"))});
  Texts ids;
  tax_expr_node_ids(expression, ids);
  EXPECT_EQ(ids, (Texts{"A", "B", "C"}));
  tax_expr_node_ids(expression, ids);
  EXPECT_EQ(ids, (Texts{"A", "B", "C"}));
  Texts seeded = {"B", "Z"};
  tax_expr_node_ids(expression, seeded);
  EXPECT_EQ(seeded, (Texts{"B", "Z", "A", "C"}));
}

TEST(SearchFilters, AnchoringNeedsAnExistingNodeOnEveryPath) {
  const TaxonomyExpansion expansion = {{"A", {"A", "A1"}}, {"B", {"B"}}, {"E", {}}};
  const TaxExpr a = TaxExpr::tag("A");
  const TaxExpr b = TaxExpr::tag("B");
  const TaxExpr gone = TaxExpr::tag("deleted");
  const struct {
    std::string name;
    TaxExpr expression;
    TaxonomyExpansion map;
    bool anchored;
  } cases[] = {
      {"tag", a, expansion, true},
      {"tag of a deleted node", gone, expansion, false},
      {"tag with an empty list", TaxExpr::tag("E"), expansion, false},
      {"empty map", a, {}, false},
      {"and of not A and B", TaxExpr::all_of({TaxExpr::negate(a), b}), expansion, true},
      {"and of nots", TaxExpr::all_of({TaxExpr::negate(a), TaxExpr::negate(b)}), expansion, false},
      {"empty and", TaxExpr::all_of({}), expansion, false},
      {"or of B and not A", TaxExpr::any_of({b, TaxExpr::negate(a)}), expansion, false},
      {"or of A and B", TaxExpr::any_of({a, b}), expansion, true},
      {"or with a deleted node", TaxExpr::any_of({a, gone}), expansion, false},
      {"empty or", TaxExpr::any_of({}), expansion, false},
      {"not", TaxExpr::negate(a), expansion, false},
      {"nested", TaxExpr::any_of({TaxExpr::all_of({gone, a}), b}), expansion, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tax_expr_is_anchored(c.expression, c.map), c.anchored);
  }
}

TEST(PatientExportSelection, ClauseAndFileExtensions) {
  EXPECT_EQ(documents_in_selection_clause(3), "WHERE patient_id = ? AND id IN (?, ?, ?)");
  EXPECT_EQ(documents_in_selection_clause(1), "WHERE patient_id = ? AND id IN (?)");
  const struct {
    std::string name, extension;
  } cases[] = {
      {"Scan 01.JPG", "jpg"},
      {"archive.tar.gz", "gz"},
      {"model.St-L", "stl"},
      {"ends with a dot.", ""},
      {"README", ""},
      {".profile", ""},
      {"..", ""},
      {"..profile", "profile"},
      {"C:\\scans\\report.PDF", "pdf"},
      {"dir.v2/notes", ""},
      {"folder\\sub/photo.Png", "png"},
      {"caf\u00e9.\u00e9t\u00e9", "t"},
      {"accent.\u00e9", ""},
      {"tilde.~", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalised_file_extension(c.name), c.extension);
  }
}

}  // namespace
}  // namespace keldrin::db
