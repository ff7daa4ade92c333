#include "keldrin/core/taxonomy/taxonomy.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <functional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/template_records.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
namespace tagging = taxonomy_tagging_repository;

// "id(child,child)" per node, in listed order: the shape and the order at once.
std::string shape(const std::vector<records::TaxNode>& nodes) {
  std::string out;
  for (const records::TaxNode& node : nodes) {
    if (!out.empty()) out += ",";
    out += node.name;
    if (!node.children.empty()) out += "(" + shape(node.children) + ")";
  }
  return out;
}

using keldrin::testing::error_of;

TEST(TaxonomyTree, SeededRootsListInOrderAsJson) {
  testing::TempVault vault;
  const std::vector<records::TaxNode> tree = taxonomy_node_repository::list(*vault.pool());
  EXPECT_EQ(shape(tree), "Diagnostic,Treatment,Documents");
  EXPECT_EQ(json::to_json_text(tree[2]),
            R"({"id":"a0000000-0000-0000-0000-0000000000d3","name":"Documents","parentId":null,)"
            R"("root":"a0000000-0000-0000-0000-0000000000d3","scope":"document","isSystem":true,)"
            R"("fdiEnabled":false,"displayOrder":2,"version":0,"children":[]})");
  EXPECT_EQ(json::from_json_text<records::TaxNode>(json::to_json_text(tree[2])), tree[2]);
}

TEST(TaxonomyTree, SiblingsSortByDisplayOrderThenNameBytes) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "z", kDocumentsRoot, "document", false, "Zeta", 0);
  insert_node(c, "a", kDocumentsRoot, "document", false, "alpha", 0);
  insert_node(c, "two", kDocumentsRoot, "document", false, "aaa", 2);
  insert_node(c, "one", kDocumentsRoot, "document", false, "zzz", 1);
  insert_node(c, "deep", std::string_view("one"), "document", false, "Deep", 0);
  insert_node(c, "top", std::nullopt, "library", false, "Library", -1);
  EXPECT_EQ(shape(taxonomy_node_repository::list(*vault.pool())),
            "Library,Diagnostic,Treatment,Documents(Zeta,alpha,zzz(Deep),aaa)");
}

TEST(TaxonomyTree, OrphansAndCyclesAreListedNotLost) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  c.execute_batch("PRAGMA foreign_keys = OFF");
  insert_node(c, "orphan", std::string_view("missing-parent"), "document", false, "Orphan");
  insert_node(c, "orphan-child", std::string_view("orphan"), "document", false, "OrphanChild");
  insert_node(c, "cy-a", std::string_view("cy-b"), "document", false, "CycleA", 5);
  insert_node(c, "cy-b", std::string_view("cy-a"), "document", false, "CycleB", 6);
  c.execute_batch("PRAGMA foreign_keys = ON");
  EXPECT_EQ(shape(taxonomy_node_repository::list(*vault.pool())),
            "Diagnostic,Orphan(OrphanChild),Treatment,Documents,CycleB(CycleA)");
}

TEST(TaxonomyTree, SystemRootsAndSiblingNamesAreProtected) {
  testing::TempVault vault;
  Connection c = vault.pool()->acquire();
  insert_node(c, "class-1", kDiagnosticRoot, "patient", false, "Class I");
  insert_node(c, "other", kDiagnosticRoot, "patient", false, "Other");
  struct Case {
    std::string sql;
    std::string text;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"DELETE FROM taxonomy_nodes WHERE id = 'a0000000-0000-0000-0000-0000000000d1'",
       "Cannot delete a root category"},
      {"UPDATE taxonomy_nodes SET parent_id = 'a0000000-0000-0000-0000-0000000000d2' "
       "WHERE id = 'a0000000-0000-0000-0000-0000000000d1'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"UPDATE taxonomy_nodes SET scope = 'document' WHERE id = "
       "'a0000000-0000-0000-0000-0000000000d1'",
       "Cannot move, re-scope, or un-protect a root category"},
      {"INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) "
       "VALUES ('dup', 'CLASS I', 'a0000000-0000-0000-0000-0000000000d1', "
       "'a0000000-0000-0000-0000-0000000000d1', 'patient')",
       "UNIQUE"},
      {"INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope) "
       "VALUES ('ok', 'CLASS I', 'other', 'a0000000-0000-0000-0000-0000000000d1', 'patient')",
       ""},
      {"UPDATE taxonomy_nodes SET name = 'Findings', display_order = 9 "
       "WHERE id = 'a0000000-0000-0000-0000-0000000000d1'",
       ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    if (k.text.empty()) {
      EXPECT_NO_THROW(c.execute(k.sql));
      continue;
    }
    const AppError error = error_of([&] { c.execute(k.sql); });
    EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
    EXPECT_NE(error.message().find(k.text), std::string::npos) << error.message();
  }
  EXPECT_EQ(c.query_one<std::int64_t>("SELECT COUNT(*) FROM taxonomy_nodes WHERE is_system = 1"),
            3);
  EXPECT_EQ(
      c.query_one<std::string>(
          "SELECT name FROM taxonomy_nodes WHERE id = 'a0000000-0000-0000-0000-0000000000d1'"),
      "Findings");
}

TEST(TaxonomyTagging, FdiToothNumbers) {
  struct Case {
    std::int64_t number;
    bool valid;
  };
  const std::vector<Case> cases = {
      {11, true},  {18, true},  {48, true},  {51, true},   {55, true},  {85, true},   {21, true},
      {61, true},  {10, false}, {19, false}, {49, false},  {50, false}, {56, false},  {59, false},
      {86, false}, {90, false}, {0, false},  {-11, false}, {-1, false}, {111, false}, {89, false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_valid_fdi_tooth(k.number), k.valid) << k.number;
}

class TaxonomyTaggingRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection c = vault_.pool()->acquire();
    insert_patient(c, "p1");
    insert_document(c, "d1", "p1");
    insert_library_document(c, "lib1");
    insert_node(c, "pat-a", kDiagnosticRoot, "patient", /*fdi_enabled=*/true);
    insert_node(c, "pat-b", kTreatmentRoot, "patient");
    insert_node(c, "doc-a", kDocumentsRoot, "document");
    insert_node(c, "doc-b", kDocumentsRoot, "document");
    insert_node(c, "lib-root", std::nullopt, "library");
    insert_node(c, "lib-a", std::string_view("lib-root"), "library");
  }
  Pool& pool() { return *vault_.pool(); }
  std::int64_t count(const std::string& sql) {
    return vault_.pool()->acquire().query_one<std::int64_t>(sql);
  }

  testing::TempVault vault_;
};

TEST_F(TaxonomyTaggingRepository, PatientWriteChecksRefuseAndWriteNothing) {
  using Sel = records::NodeSelection;
  struct Case {
    const char* name;
    std::vector<Sel> selections;
    ErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"repeated node",
       {{"pat-a", {}}, {"pat-a", {11}}},
       ErrorKind::ValidationError,
       "node pat-a selected more than once"},
      {"unknown node", {{"pat-a", {}}, {"nope", {}}}, ErrorKind::NotFound, "taxonomy node nope"},
      {"root",
       {{kDiagnosticRoot, {}}},
       ErrorKind::Conflict,
       "A patient cannot be tagged with a root category; pick a specific tag"},
      {"root of another scope: root first",
       {{"lib-root", {}}},
       ErrorKind::Conflict,
       "A patient cannot be tagged with a root category; pick a specific tag"},
      {"document scope",
       {{"doc-a", {}}},
       ErrorKind::Conflict,
       "This tag belongs to a document-scope category and cannot be applied to a patient"},
      {"library scope",
       {{"lib-a", {}}},
       ErrorKind::Conflict,
       "This tag belongs to a document-scope category and cannot be applied to a patient"},
      {"teeth without numbering",
       {{"pat-b", {11}}},
       ErrorKind::ValidationError,
       "node pat-b does not record tooth numbers (enable FDI on it first)"},
      {"bad tooth in the second selection",
       {{"pat-b", {}}, {"pat-a", {11, 19}}},
       ErrorKind::ValidationError,
       "19 is not a valid FDI tooth number"},
      {"negative tooth",
       {{"pat-a", {-11}}},
       ErrorKind::ValidationError,
       "-11 is not a valid FDI tooth number"},
      {"stale version",
       {{"pat-a", {}}},
       ErrorKind::Conflict,
       "Patient tags was modified by another session. Please reload and try again."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t expected = std::string(k.name) == "stale version" ? 7 : 0;
    const AppError error =
        error_of([&] { tagging::set_patient_nodes(pool(), "p1", k.selections, expected); });
    EXPECT_EQ(error.kind(), k.kind);
    EXPECT_EQ(error.message(), k.text);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patient_taxonomy"), 0);
    EXPECT_EQ(count("SELECT tagging_version FROM patients"), 0);
  }
  const AppError missing =
      error_of([&] { tagging::set_patient_nodes(pool(), "no-patient", std::vector<Sel>{}, 0); });
  EXPECT_EQ(missing.kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.message(), "Patient tags not found");
}

TEST_F(TaxonomyTaggingRepository, PatientSelectionsRoundTripWithTeethAndVersion) {
  // Unordered, with a repeated tooth stored once; an empty teeth list on a node without
  // tooth numbering is fine.
  tagging::set_patient_nodes(
      pool(), "p1", std::vector<records::NodeSelection>{{"pat-b", {}}, {"pat-a", {48, 11, 48}}}, 0);
  auto read = tagging::get_patient_nodes(pool(), "p1");
  EXPECT_EQ(read.version, 1);
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0], (records::NodeSelection{"pat-a", {11, 48}}));
  EXPECT_EQ(read.items[1], (records::NodeSelection{"pat-b", {}}));
  EXPECT_EQ(
      json::to_json_text(read),
      R"({"items":[{"nodeId":"pat-a","teeth":[11,48]},{"nodeId":"pat-b","teeth":[]}],"version":1})");

  // Tooth numbering switched off behind the tagging: the teeth are not read, and the next
  // write removes them.
  {
    Connection c = vault_.pool()->acquire();
    c.execute("UPDATE taxonomy_nodes SET fdi_enabled = 0 WHERE id = 'pat-a'");
  }
  EXPECT_EQ(tagging::get_patient_nodes(pool(), "p1").items[0].teeth, std::vector<std::int64_t>{});
  tagging::set_patient_nodes(pool(), "p1", std::vector<records::NodeSelection>{{"pat-a", {}}}, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patient_taxonomy_teeth"), 0);

  // Empty list: clears and still raises the version; an unknown owner reads empty, 0.
  tagging::set_patient_nodes(pool(), "p1", std::vector<records::NodeSelection>{}, 2);
  read = tagging::get_patient_nodes(pool(), "p1");
  EXPECT_TRUE(read.items.empty());
  EXPECT_EQ(read.version, 3);
  EXPECT_EQ(tagging::get_patient_nodes(pool(), "nobody").version, 0);
}

TEST_F(TaxonomyTaggingRepository, DocumentAndLibraryChecks) {
  struct Case {
    const char* name;
    std::function<void()> write;
    ErrorKind kind;
    std::string text;
  };
  using Ids = std::vector<std::string>;
  const std::vector<Case> cases = {
      {"document repeated",
       [&] {
         tagging::set_document_nodes(pool(), "d1", Ids{"doc-a", "doc-a"}, 0);
       },
       ErrorKind::ValidationError, "node doc-a selected more than once"},
      {"document root", [&] { tagging::set_document_nodes(pool(), "d1", Ids{kDocumentsRoot}, 0); },
       ErrorKind::Conflict,
       "A document cannot be tagged with a root category; pick a specific tag"},
      {"document library node", [&] { tagging::set_document_nodes(pool(), "d1", Ids{"lib-a"}, 0); },
       ErrorKind::Conflict,
       "This tag belongs to a patient-scope category and cannot be applied to a document"},
      {"document unknown owner",
       [&] { tagging::set_document_nodes(pool(), "d9", Ids{"doc-a"}, 0); }, ErrorKind::NotFound,
       "Document tags not found"},
      {"library root", [&] { tagging::set_library_nodes(pool(), "lib1", Ids{"lib-root"}, 0); },
       ErrorKind::Conflict,
       "A library document cannot be tagged with a root category; pick a specific tag"},
      {"library patient node", [&] { tagging::set_library_nodes(pool(), "lib1", Ids{"pat-a"}, 0); },
       ErrorKind::Conflict,
       "This tag does not belong to a library-scope category and cannot be applied to a library "
       "document"},
      {"library stale", [&] { tagging::set_library_nodes(pool(), "lib1", Ids{"lib-a"}, 3); },
       ErrorKind::Conflict,
       "Library document tags was modified by another session. Please reload and try again."},
      {"library unknown owner", [&] { tagging::set_library_nodes(pool(), "lib9", Ids{}, 0); },
       ErrorKind::NotFound, "Library document tags not found"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const AppError error = error_of(k.write);
    EXPECT_EQ(error.kind(), k.kind);
    EXPECT_EQ(error.message(), k.text);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM document_taxonomy") +
                count("SELECT COUNT(*) FROM library_document_taxonomy"),
            0);

  tagging::set_library_nodes(pool(), "lib1", std::vector<std::string>{"lib-a"}, 0);
  const auto library = tagging::get_library_nodes(pool(), "lib1");
  EXPECT_EQ(library.items, std::vector<std::string>{"lib-a"});
  EXPECT_EQ(library.version, 1);
}

TEST_F(TaxonomyTaggingRepository, DocumentWriteTouchesOnlyChangedRows) {
  using Ids = std::vector<std::string>;
  tagging::set_document_nodes(pool(), "d1", Ids{"doc-b", "doc-a"}, 0);
  const std::int64_t kept_rowid =
      count("SELECT rowid FROM document_taxonomy WHERE node_id = 'doc-a'");
  // The same set again: the version rises, no row is deleted or re-inserted.
  tagging::set_document_nodes(pool(), "d1", Ids{"doc-a", "doc-b"}, 1);
  EXPECT_EQ(count("SELECT rowid FROM document_taxonomy WHERE node_id = 'doc-a'"), kept_rowid);
  tagging::set_document_nodes(pool(), "d1", Ids{"doc-a"}, 2);
  EXPECT_EQ(count("SELECT rowid FROM document_taxonomy WHERE node_id = 'doc-a'"), kept_rowid);
  const auto read = tagging::get_document_nodes(pool(), "d1");
  EXPECT_EQ(read.items, Ids{"doc-a"});
  EXPECT_EQ(read.version, 3);
  // The stored totals followed each real change.
  Connection c = vault_.pool()->acquire();
  EXPECT_EQ(stored_counts(c), full_recount(c));
  EXPECT_EQ(read_state(c).valid, 1);
  // A second writer with the consumed version loses.
  const AppError stale = error_of([&] { tagging::set_document_nodes(pool(), "d1", Ids{}, 2); });
  EXPECT_EQ(stale.message(),
            "Document tags was modified by another session. Please reload and try again.");
}

TEST_F(TaxonomyTaggingRepository, NodeCheckTakesListsBeyondTheVariableLimit) {
  // 40,000 ids, more than one statement may bind (32766), cycling over three real nodes.
  constexpr std::size_t kMany = 40000;
  const std::vector<std::string> real = {"pat-a", "doc-b", "lib-root"};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kMany; ++i) ids.push_back(real[i % real.size()]);

  const auto found = tagging::check_nodes(pool(), ids);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("pat-a").scope, "patient");
  EXPECT_TRUE(found.at("pat-a").fdi_enabled);
  EXPECT_FALSE(found.at("pat-a").is_root);
  EXPECT_EQ(found.at("doc-b").scope, "document");
  EXPECT_TRUE(found.at("lib-root").is_root);

  // Missing ids far down the list: the first one in list order is named.
  struct Case {
    std::vector<std::pair<std::size_t, std::string>> missing;  // position, id
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{kMany - 1, "gone-last"}}, "taxonomy node gone-last"},
      {{{39000, "gone-b"}, {33000, "gone-a"}}, "taxonomy node gone-a"},
      {{{100, "gone-early"}, {36000, "gone-late"}}, "taxonomy node gone-early"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    std::vector<std::string> list = ids;
    for (const auto& [position, id] : k.missing) list[position] = id;
    const AppError error = error_of([&] { tagging::check_nodes(pool(), list); });
    EXPECT_EQ(error.kind(), ErrorKind::NotFound);
    EXPECT_EQ(error.message(), k.text);
  }
}

TEST(TaxonomyRecords, NodeSelectionTeethDefaultWhenAbsent) {
  EXPECT_EQ(json::from_json_text<records::NodeSelection>(R"({"nodeId":"n"})"),
            (records::NodeSelection{"n", {}}));
  EXPECT_THROW(json::from_json_text<records::NodeSelection>(R"({"nodeId":"n","teeth":null})"),
               AppError);
  const auto args = json::from_json_text<records::SetPatientTaxonomyArgs>(
      R"({"patientId":"p","selections":[{"nodeId":"n","teeth":[11]}],"expectedVersion":4})");
  EXPECT_EQ(args.selections[0].teeth, std::vector<std::int64_t>{11});
  EXPECT_EQ(args.expected_version, 4);
  try {
    json::from_json_text<records::SetDocumentTaxonomyArgs>(R"({"documentId":"d","nodeIds":[]})");
    ADD_FAILURE();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message().rfind("missing field `expectedVersion` at line 1", 0), 0u)
        << error.message();
  }
}

}  // namespace
}  // namespace keldrin::db
