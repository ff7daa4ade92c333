// The catalog merge of a patient file, on a real vault inside an immediate transaction.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/transfer/catalog_merge.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::transfer {
namespace {

using records::CustomFieldPayload;
using records::TagPayload;
using records::TaxNodePayload;
using records::TimeCategoryPayload;

constexpr char kDiagnosticRoot[] = "a0000000-0000-0000-0000-0000000000d1";
constexpr char kLastAppointment[] = "b0000000-0000-0000-0000-000000000002";

class CatalogMerge : public ::testing::Test {
 protected:
  testing::TempVault vault;
  db::Connection connection = vault.pool()->acquire();

  std::int64_t count(const std::string& sql) { return connection.query_one<std::int64_t>(sql); }
  std::string node_name(const std::string& id) {
    return connection.query_one<std::string>("SELECT name FROM taxonomy_nodes WHERE id = ?", id);
  }
};

TEST_F(CatalogMerge, TagsMatchByTrimmedAsciiCaseAndSmartTagsOnlyByBuiltInName) {
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  std::uint64_t created = 0;
  const IdMap map =
      merge_import_tags(connection,
                        {TagPayload{"t1", "  Braces ", "patient", "independent"},
                         TagPayload{"t2", "BRACES", "document_type", "associated"},
                         TagPayload{"t3", "Éclat", "patient", "independent"},
                         TagPayload{"t4", "éclat", "patient", "independent"},
                         TagPayload{"t5", "LAST Appointment", "smart", "independent"}},
                        created);
  // Only A-Z fold: the accented pair stays two tags.
  EXPECT_EQ(created, 3u);
  EXPECT_EQ(map.at("t1"), map.at("t2"));
  EXPECT_NE(map.at("t3"), map.at("t4"));
  EXPECT_EQ(map.at("t5"), kLastAppointment);
  EXPECT_EQ(connection.query_one<std::string>("SELECT name || '|' || tag_type || '|' || role "
                                              "FROM tags WHERE id = ?",
                                              map.at("t1")),
            "Braces|patient|independent");

  std::uint64_t more = 0;
  EXPECT_EQ(testing::outcome([&] {
              merge_import_tags(connection, {TagPayload{"s", "favourites", "smart", "independent"}},
                                more);
            }),
            "ValidationError: the import file contains a 'smart' tag that is not a built-in one");
}

TEST_F(CatalogMerge, RefusedCatalogsWriteNothing) {
  struct Case {
    const char* name;
    std::vector<TagPayload> tags;
    std::vector<TaxNodePayload> nodes;
    std::string expected;
  };
  std::vector<std::string> deep;
  for (int i = 0; i < 34; ++i) deep.push_back("level" + std::to_string(i));
  std::vector<std::string> deepest(deep.begin(), deep.end() - 1);
  const std::vector<Case> cases = {
      {"34 path names",
       {TagPayload{"t", "new tag", "patient", "independent"}},
       {TaxNodePayload{"n", "r", "patient", deep, false}},
       "ValidationError: " + db::import_depth_message()},
      {"cross-scope root clash",
       {TagPayload{"t", "new tag", "patient", "independent"}},
       {TaxNodePayload{"n", "unknown-root", "document", {"diagnostic", "child"}, false}},
       "ValidationError: The destination catalog conflicts with the import"},
      {"tag type in another case",
       {TagPayload{"t", "new tag", "Patient", "independent"}},
       {},
       "ValidationError: The import catalog is invalid"},
  };
  for (const Case& c : cases) {
    const std::int64_t tags_before = count("SELECT COUNT(*) FROM tags");
    const std::int64_t nodes_before = count("SELECT COUNT(*) FROM taxonomy_nodes");
    {
      db::Transaction tx(connection, db::TransactionBehavior::Immediate);
      records::Manifest manifest;
      manifest.tags = c.tags;
      manifest.taxonomy_nodes = c.nodes;
      EXPECT_EQ(testing::outcome([&] { merge_import_catalog(connection, manifest); }), c.expected)
          << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM tags"), tags_before) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM taxonomy_nodes"), nodes_before) << c.name;
  }
  // 33 names is the deepest tree the vault holds: it merges.
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  std::uint64_t created = 0;
  merge_import_taxonomy(connection, {TaxNodePayload{"n", "r", "patient", deepest, false}}, created);
  EXPECT_EQ(created, 33u);
}

TEST_F(CatalogMerge, TaxonomyFindsRootsByIdThenScopeAndNameAndBuildsPathsShortestFirst) {
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  std::uint64_t created = 0;
  const IdMap map = merge_import_taxonomy(
      connection,
      {
          TaxNodePayload{"deep", "x-root", "document", {"Ortho", " Stage ", "Final"}, true},
          TaxNodePayload{"root", "x-root", "document", {"ortho"}, true},
          TaxNodePayload{"mid", "x-root", "document", {"Ortho", "stage"}, false},
          // The system root is found by its id whatever scope and name the file gives it.
          TaxNodePayload{"diag", kDiagnosticRoot, "library", {"Whatever", "Caries"}, true},
      },
      created);
  // Ortho, Stage, Final and Caries: the second and third Ortho entries reuse the first.
  EXPECT_EQ(created, 4u);
  EXPECT_EQ(node_name(map.at("root")), "ortho");  // the shortest path ran first
  EXPECT_EQ(node_name(map.at("mid")), "stage");   // before the 3-name entry named it " Stage "
  EXPECT_EQ(connection.query_one<std::string>("SELECT parent_id FROM taxonomy_nodes WHERE id = ?",
                                              map.at("diag")),
            kDiagnosticRoot);
  // fdiEnabled applies to the last name of a created path only; a reused node keeps its own.
  const auto fdi = [&](const std::string& id) {
    return connection.query_one<std::int64_t>("SELECT fdi_enabled FROM taxonomy_nodes WHERE id = ?",
                                              id);
  };
  EXPECT_EQ(fdi(map.at("root")), 0);
  EXPECT_EQ(fdi(map.at("mid")), 0);
  EXPECT_EQ(fdi(map.at("deep")), 1);
  EXPECT_EQ(fdi(map.at("diag")), 1);
}

TEST_F(CatalogMerge, MissingMiddleNodeIsCreatedWithoutToothNumbering) {
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  std::uint64_t created = 0;
  const IdMap map = merge_import_taxonomy(
      connection,
      {TaxNodePayload{"leaf", "new-root", "patient", {"Perio", "Gums", "Pocket"}, true}}, created);
  EXPECT_EQ(created, 3u);
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT fdi_enabled FROM taxonomy_nodes WHERE id = ?", map.at("leaf")),
            1);
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT fdi_enabled FROM taxonomy_nodes WHERE name = 'Gums'"),
            0);
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT p.root = r.id FROM taxonomy_nodes p JOIN taxonomy_nodes r "
                "ON r.name = 'Perio' AND r.parent_id IS NULL WHERE p.id = ?",
                map.at("leaf")),
            1);
}

TEST_F(CatalogMerge, CustomFieldsMatchWithinTheirScopeAndStoreNormalisedChoices) {
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  std::uint64_t created = 0;
  const IdMap first = merge_import_custom_fields(
      connection,
      {CustomFieldPayload{"f1", " Insurer ", "select", "patient",
                          std::vector<std::string>{" Alpha ", "", "Beta"}},
       CustomFieldPayload{"f2", "Remarks", "text", "patient", std::vector<std::string>{"x"}}},
      created);
  ASSERT_EQ(created, 2u);
  EXPECT_EQ(connection.query_one<std::string>(
                "SELECT options FROM custom_field_definitions WHERE id = ?", first.at("f1")),
            R"(["Alpha","Beta"])");
  EXPECT_FALSE(connection
                   .query_optional<std::optional<std::string>>(
                       "SELECT options FROM custom_field_definitions WHERE id = ?", first.at("f2"))
                   .value());

  const IdMap second = merge_import_custom_fields(
      connection,
      {CustomFieldPayload{"g1", "INSURER", "text", "patient", std::nullopt},
       CustomFieldPayload{"g2", "insurer", "text", "document", std::nullopt}},
      created);
  EXPECT_EQ(created, 3u);
  EXPECT_EQ(second.at("g1"), first.at("f1"));
  EXPECT_NE(second.at("g2"), first.at("f1"));
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT display_order FROM custom_field_definitions WHERE id = ?", second.at("g2")),
            0);
}

TEST_F(CatalogMerge, TimeCategoriesMatchUntrimmedAndOnlyNewOnesGetNodeLinks) {
  connection.execute(
      "INSERT INTO time_categories (id, name, display_order) VALUES ('tc', 'Visit', 0)");
  db::Transaction tx(connection, db::TransactionBehavior::Immediate);
  const IdMap nodes = {{"n1", kDiagnosticRoot}};
  const IdMap map =
      merge_import_time_categories(connection,
                                   {TimeCategoryPayload{"c1", "VISIT", {"n1"}},
                                    TimeCategoryPayload{"c2", " Visit", {"n1", "n1", "unknown"}}},
                                   nodes);
  EXPECT_EQ(map.at("c1"), "tc");
  EXPECT_NE(map.at("c2"), "tc");
  EXPECT_EQ(count("SELECT COUNT(*) FROM time_category_nodes WHERE category_id = 'tc'"), 0);
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM time_category_nodes WHERE category_id = ?", map.at("c2")),
            1);
}

}  // namespace
}  // namespace keldrin::transfer
