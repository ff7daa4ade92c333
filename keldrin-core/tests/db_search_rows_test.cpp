#include "keldrin/core/search/search_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/util/record.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

std::vector<ResultRow> rows_of(Connection& c, const char* sql) {
  Statement statement = c.prepare(sql);
  return read_result_rows(statement);
}

TEST(SearchRows, RowsPairWithTheirSortKeyValues) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  std::vector<ResultRow> rows = rows_of(c,
                                        "SELECT 'p1' AS id, 7 AS k0, 'Doe' AS k1, 2.5 AS k2 "
                                        "UNION ALL SELECT 'p2', NULL, NULL, NULL "
                                        "UNION ALL SELECT 'p3', -3, '', 4");
  const std::vector<SortKeyKind> kinds = {0, 2, 1};
  const std::vector<RowWithSortKeys> pairs = pair_rows_with_sort_keys(rows, kinds);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].second, (std::vector<SqlArg>{std::int64_t{7}, std::string("Doe"), 2.5}));
  EXPECT_EQ(pairs[1].second, (std::vector<SqlArg>{std::int64_t{0}, std::string(), 0.0}));
  EXPECT_EQ(pairs[2].second, (std::vector<SqlArg>{std::int64_t{-3}, std::string(), 4.0}));
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(pairs[i].first, rows[i]);  // not dropped, not reordered
  EXPECT_EQ(pairs[1].first.text("id"), "p2");

  // Kinds other than 0 and 1 read text; no kinds, no values.
  EXPECT_EQ(sort_key_values(rows[0], std::vector<SortKeyKind>{0, 7}),
            (std::vector<SqlArg>{std::int64_t{7}, std::string("Doe")}));
  for (const RowWithSortKeys& pair : pair_rows_with_sort_keys(rows, {}))
    EXPECT_TRUE(pair.second.empty());

  // A key of another storage class, or a missing key column, is refused.
  EXPECT_THROW(sort_key_values(rows[0], std::vector<SortKeyKind>{2}),
               AppError);  // k0 integer read as text
  EXPECT_THROW(sort_key_values(rows[0], std::vector<SortKeyKind>{0, 0, 0, 0}), AppError);  // no k3
}

TEST(SearchRows, PatientResultsTakeColumnsAndCopiesOfTheMaps) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  const std::vector<ResultRow> rows = rows_of(
      c,
      "SELECT 'p1' AS id, 'Doe' AS last_name, 'Jo' AS first_name, '1980-01-01' AS date_of_birth, "
      "3 AS doc_count, '2024-05-01' AS last_updated, '555' AS phone "
      "UNION ALL SELECT 'p2', 'Roe', 'Al', '1990-02-02', 0, '2024-01-01', NULL "
      "UNION ALL SELECT 'p1', 'Doe', 'Jo', '1980-01-01', 3, '2024-05-01', '555'");
  const records::Tag tag{"t1", "Class II", "patient", "2024-01-01T00:00:00.000Z"};
  const PatientTagsById tags = {{"p1", {tag}}};
  const PatientNodeIdsById nodes = {{"p1", {"n1", "n2"}}};
  const PatientCustomValuesById custom = {{"p1", {{"f1", "x"}}}};

  const auto results = assemble_patient_search_results(rows, tags, nodes, custom);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], (records::PatientSearchResult{"p1",
                                                      "Doe",
                                                      "Jo",
                                                      "1980-01-01",
                                                      3,
                                                      "2024-05-01",
                                                      {tag},
                                                      {"n1", "n2"},
                                                      "555",
                                                      {{"f1", "x"}}}));
  EXPECT_EQ(results[2], results[0]);  // a repeated patient gets its own copy
  EXPECT_EQ(
      json::to_json_text(results[1]),
      R"({"patientId":"p2","lastName":"Roe","firstName":"Al","dateOfBirth":"1990-02-02","documentCount":0,)"
      R"("lastUpdated":"2024-01-01","patientTags":[],"taxonomyNodeIds":[],"phone":null,"customFieldValues":{}})");
  EXPECT_EQ(assemble_patient_search_results(rows, {}, {}, {})[0].patient_tags.size(), 0u);

  // A row without the columns the patient query always carries is refused, not guessed.
  EXPECT_THROW(assemble_patient_search_results(rows_of(c, "SELECT 'p1' AS id"), {}, {}, {}),
               AppError);
}

TEST(SearchRows, NodeIdGroupsAndKnownNodes) {
  using Ids = std::vector<std::string>;
  std::vector<Ids> groups = {{"earlier"}};
  copy_node_id_list(Ids{"a", "b", "c"}, groups);
  EXPECT_EQ(groups, (std::vector<Ids>{{"earlier"}, {"a"}, {"b"}, {"c"}}));
  copy_node_id_list(Ids{}, groups);
  EXPECT_EQ(groups.size(), 4u);

  struct Case {
    Ids list;
    Ids known;
    Ids kept;
  };
  const std::vector<Case> cases = {
      {{"b", "x", "a", "b"}, {"a", "b"}, {"b", "a", "b"}},
      {{"a", "A"}, {"a"}, {"a"}},
      {{"a"}, {}, {}},
      {{}, {"a"}, {}},
  };
  for (const Case& k : cases) {
    Ids list = k.list;
    retain_known_node_ids(list, k.known);
    EXPECT_EQ(list, k.kept);
  }
}

}  // namespace
}  // namespace keldrin::db
