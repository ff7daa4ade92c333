#include "keldrin/core/documents/cephalo_links.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::db {
namespace {

using namespace keldrin::taxonomytest;
using Ids = std::vector<std::string>;

using keldrin::testing::error_of;

void insert_dated_document(Connection& c, std::string_view id, std::string_view patient_id,
                           std::string_view document_date, std::string_view created_at) {
  c.execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, "
      "file_size, document_date, import_date, created_at, updated_at) "
      "VALUES (?1, ?2, 'x.png', 'stored-' || ?1, 'png', 'image/png', 77, ?3, ?3, ?4, ?4)",
      id, patient_id, document_date, created_at);
}

class CephaloLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection c = connection();
    insert_patient(c, "p1");
    insert_patient(c, "p2");
    for (const char* d : {"d1", "d2", "d3"}) insert_document(c, d, "p1");
    insert_document(c, "e1", "p2");
  }
  Pool& pool() { return *vault_.pool(); }
  Connection connection() { return vault_.pool()->acquire(); }
  std::int64_t count(const std::string& sql) { return connection().query_one<std::int64_t>(sql); }
  Ids pushed(std::string_view patient) {
    Ids ids;
    for (const auto& image : cephalo_repository::list_pushed_images(pool(), patient))
      ids.push_back(image.document_id);
    return ids;
  }

  testing::TempVault vault_;
};

TEST_F(CephaloLinks, LinkingMovesTheExternalIdAndEmptiesBothPushLedgers) {
  cephalo_repository::link_patient(pool(), "p2", 7);
  cephalo_repository::record_pushed_image(pool(), "e1", "p2", 100);
  cephalo_repository::record_pushed_image(pool(), "d1", "p1", 101);

  const auto link = cephalo_repository::link_patient(pool(), "p1", 7);
  EXPECT_EQ(link.patient_id, "p1");
  EXPECT_EQ(link.cephalo_patient_id, 7);
  EXPECT_EQ(link.created_at, link.updated_at);
  EXPECT_EQ(cephalo_repository::get_link(pool(), "p1"), link);
  EXPECT_FALSE(cephalo_repository::get_link(pool(), "p2").has_value());
  EXPECT_TRUE(pushed("p2").empty());
  EXPECT_TRUE(pushed("p1").empty());

  // The same id again keeps the first link time, writes a new one and empties the ledger.
  connection().execute(
      "UPDATE cephalo_links SET created_at = '2001-01-01T00:00:00.000Z', "
      "updated_at = '2001-01-01T00:00:00.000Z'");
  cephalo_repository::record_pushed_image(pool(), "d2", "p1", 102);
  const auto again = cephalo_repository::link_patient(pool(), "p1", 7);
  EXPECT_EQ(again.created_at, "2001-01-01T00:00:00.000Z");
  EXPECT_GT(again.updated_at, "2001-01-01T00:00:00.000Z");
  EXPECT_TRUE(pushed("p1").empty());

  // Another id for the same patient replaces it.
  EXPECT_EQ(cephalo_repository::link_patient(pool(), "p1", 8).cephalo_patient_id, 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cephalo_links"), 1);

  // An unknown patient fails on the foreign key and leaves the other patient's ledger whole.
  cephalo_repository::record_pushed_image(pool(), "d3", "p1", 103);
  const AppError error = error_of([&] { cephalo_repository::link_patient(pool(), "p404", 8); });
  EXPECT_EQ(error.kind(), ErrorKind::DatabaseError);
  EXPECT_NE(error.message().find("FOREIGN KEY"), std::string::npos) << error.message();
  EXPECT_EQ(cephalo_repository::get_link(pool(), "p1")->cephalo_patient_id, 8);
  EXPECT_EQ(pushed("p1"), Ids{"d3"});
}

TEST_F(CephaloLinks, UnlinkKeepsTheImportedExportLedger) {
  cephalo_repository::unlink_patient(pool(), "p1");  // no link: nothing to do
  cephalo_repository::link_patient(pool(), "p1", 7);
  cephalo_repository::link_patient(pool(), "p2", 9);
  cephalo_repository::record_pushed_image(pool(), "d1", "p1", 100);
  cephalo_repository::record_pushed_image(pool(), "e1", "p2", 101);
  cephalo_repository::record_imported_export(pool(), "p1", "ceph_IMG100_20240305-140709.png",
                                             "sha-a", "d2");

  cephalo_repository::unlink_patient(pool(), "p1");
  EXPECT_FALSE(cephalo_repository::get_link(pool(), "p1").has_value());
  EXPECT_TRUE(pushed("p1").empty());
  EXPECT_TRUE(cephalo_repository::find_imported_export(pool(), "p1", "sha-a").has_value());
  EXPECT_TRUE(cephalo_repository::get_link(pool(), "p2").has_value());
  EXPECT_EQ(pushed("p2"), Ids{"e1"});
}

TEST_F(CephaloLinks, PushedImagesAreOnePerDocumentNewestFirst) {
  cephalo_repository::record_pushed_image(pool(), "d1", "p1", 100);
  cephalo_repository::record_pushed_image(pool(), "d2", "p1", 200);
  cephalo_repository::record_pushed_image(pool(), "d3", "p1", 300);
  connection().execute(
      "UPDATE cephalo_pushed_images SET pushed_at = CASE document_id WHEN 'd1' THEN "
      "'2024-03-01T00:00:00.000Z' "
      "WHEN 'd2' THEN '2024-01-01T00:00:00.000Z' ELSE '2024-02-01T00:00:00.000Z' END");
  EXPECT_EQ(pushed("p1"), (Ids{"d1", "d3", "d2"}));

  // A second push of a document replaces its image id and time.
  cephalo_repository::record_pushed_image(pool(), "d2", "p1", 201);
  const auto images = cephalo_repository::list_pushed_images(pool(), "p1");
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images.front().document_id, "d2");
  EXPECT_EQ(images.front().cephalo_image_id, 201);
  EXPECT_GT(images.front().pushed_at, "2024-03-01T00:00:00.000Z");

  connection().execute("DELETE FROM documents WHERE id = 'd2'");
  EXPECT_EQ(pushed("p1"), (Ids{"d1", "d3"}));
  EXPECT_EQ(
      error_of([&] { cephalo_repository::record_pushed_image(pool(), "gone", "p1", 1); }).kind(),
      ErrorKind::DatabaseError);
}

TEST_F(CephaloLinks, AnExportDigestIsRecordedOncePerPatient) {
  EXPECT_FALSE(cephalo_repository::find_imported_export(pool(), "p1", "sha-a").has_value());
  const auto first =
      cephalo_repository::record_imported_export(pool(), "p1", "first.png", "sha-a", "d1");
  EXPECT_TRUE(util::is_canonical_uuid(first.id));
  EXPECT_EQ(first.document_id, "d1");
  EXPECT_EQ(cephalo_repository::find_imported_export(pool(), "p1", "sha-a"), first);

  const auto again =
      cephalo_repository::record_imported_export(pool(), "p1", "second.png", "sha-a", "d2");
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.file_name, "second.png");
  EXPECT_EQ(again.document_id, "d2");
  EXPECT_GE(again.imported_at, first.imported_at);

  // One patient's ledger never hides another's import; the digest compares exactly.
  const auto other =
      cephalo_repository::record_imported_export(pool(), "p2", "first.png", "sha-a", std::nullopt);
  EXPECT_NE(other.id, first.id);
  EXPECT_FALSE(cephalo_repository::find_imported_export(pool(), "p1", "SHA-A").has_value());

  // The pull must still see the file after its document is gone.
  connection().execute("DELETE FROM documents WHERE id = 'd2'");
  const auto orphan = cephalo_repository::find_imported_export(pool(), "p1", "sha-a");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->document_id.has_value());
  EXPECT_EQ(orphan->id, first.id);
}

TEST_F(CephaloLinks, DeletingThePatientEmptiesAllThreeTables) {
  cephalo_repository::link_patient(pool(), "p1", 7);
  cephalo_repository::record_pushed_image(pool(), "d1", "p1", 100);
  cephalo_repository::record_imported_export(pool(), "p1", "f.png", "sha", "d1");
  cephalo_repository::link_patient(pool(), "p2", 9);
  connection().execute("DELETE FROM patients WHERE id = 'p1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM cephalo_links WHERE patient_id = 'p1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cephalo_pushed_images"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cephalo_imported_exports"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cephalo_links"), 1);
}

// The tree: R > Radiographs > Lateral ceph > Tracing, R > Radiographs > PA, R > T0,
// R > Other > Lateral ceph (a second node of that name).
class PushableImages : public CephaloLinks {
 protected:
  void SetUp() override {
    CephaloLinks::SetUp();
    Connection c = connection();
    insert_node(c, "r", std::nullopt, "document", false, "R");
    insert_node(c, "rad", "r", "document", false, "Radiographs");
    insert_node(c, "lat", "rad", "document", false, "Lateral ceph");
    insert_node(c, "trc", "lat", "document", false, "Tracing");
    insert_node(c, "pa", "rad", "document", false, "PA");
    insert_node(c, "t0", "r", "document", false, "T0");
    insert_node(c, "oth", "r", "document", false, "Other");
    insert_node(c, "lat2", "oth", "document", false, "Lateral ceph");
  }

  void document(std::string_view id, const Ids& nodes, std::string_view date = "2024-05-01",
                std::string_view created = "2024-05-01T00:00:00.000Z",
                std::string_view patient = "p1") {
    Connection c = connection();
    insert_dated_document(c, id, patient, date, created);
    for (const std::string& node : nodes) tag_document(c, id, node);
  }

  std::vector<std::pair<std::string, std::string>> candidates(const Ids& chosen) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& c : cephalo_repository::list_pushable_images(pool(), "p1", chosen)) {
      out.emplace_back(c.document_id, c.tag_label);
    }
    return out;
  }
};

TEST_F(PushableImages, ADocumentQualifiesThroughAChosenNodeWithNoChosenChild) {
  document("both", {"rad", "lat"});
  document("parent-only", {"rad"});
  document("grandparent-only", {"r"});
  document("label", {"rad", "lat", "t0"});
  document("twin-names", {"lat", "lat2"});
  document("skip-level", {"rad", "trc"});
  document("other-patient", {"lat"}, "2024-05-01", "2024-05-01T00:00:00.000Z", "p2");
  using Out = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Ids chosen;
    Out want;
  };
  const std::vector<Case> cases = {
      // Choosing a parent with its child makes the parent a mere container.
      {"parent and child",
       {"rad", "lat"},
       {{"both", "Lateral ceph"}, {"label", "Lateral ceph / T0"}, {"twin-names", "Lateral ceph"}}},
      // Only direct children count: a chosen grandchild leaves the grandparent in.
      {"grandparent and grandchild",
       {"r", "lat"},
       {{"both", "Lateral ceph"},
        {"grandparent-only", "R"},
        {"label", "Lateral ceph / T0"},
        {"twin-names", "Lateral ceph"}}},
      // A document carrying Radiographs and Tracing but not Lateral ceph has both as leaves.
      {"skipped level", {"trc"}, {{"skip-level", "Radiographs / Tracing"}}},
      {"no node carried", {"pa"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Same document date and time: ties go by id.
    EXPECT_EQ(candidates(c.chosen), c.want);
  }
  const auto full = cephalo_repository::list_pushable_images(pool(), "p1", Ids{"lat"});
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(full.front().stored_filename, "stored-both");
  EXPECT_EQ(full.front().file_type, "png");
  EXPECT_EQ(full.front().file_size, 77);
}

TEST_F(PushableImages, CandidatesComeByDocumentDateThenCreationThenId) {
  document("c", {"lat"}, "2024-01-02", "2024-01-01T00:00:00.000Z");
  document("b", {"lat"}, "2024-01-01", "2024-01-03T00:00:00.000Z");
  document("a", {"lat"}, "2024-01-01", "2024-01-03T00:00:00.000Z");
  document("z", {"lat"}, "2024-01-01", "2024-01-02T00:00:00.000Z");
  Ids order;
  for (const auto& [id, label] : candidates({"lat"})) order.push_back(id);
  EXPECT_EQ(order, (Ids{"z", "a", "b", "c"}));

  // An empty choice answers without a statement: it works even on a closed pool.
  pool().close();
  EXPECT_TRUE(cephalo_repository::list_pushable_images(pool(), "p1", {}).empty());
  EXPECT_EQ(error_of([&] { candidates({"lat"}); }).kind(), ErrorKind::DatabaseError);
}

TEST(CephaloTagLabel, LeavesSortedByBytesEachNameOnce) {
  struct Case {
    std::string name;
    std::vector<CephaloNodeRef> nodes;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"example",
       {{"rad", std::nullopt, "Radiographs"}, {"lat", "rad", "Lateral ceph"}, {"t0", "x", "T0"}},
       "Lateral ceph / T0"},
      {"prefix first, bytes not letters",
       {{"1", std::nullopt, "abc"},
        {"2", std::nullopt, "ab"},
        {"3", std::nullopt, "Zz"},
        {"4", std::nullopt, "\xC3\xA9"}},
       "Zz / ab / abc / \xC3\xA9"},
      {"same name once",
       {{"1", std::nullopt, "Lateral"}, {"2", std::nullopt, "Lateral"}},
       "Lateral"},
      {"only direct parents are dropped", {{"a", std::nullopt, "A"}, {"c", "b", "C"}}, "A / C"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cephalo_tag_label(c.nodes), c.label) << c.name;
  }
}

TEST(CephaloLinkRecord, WritesFourKeysOrNull) {
  const records::CephaloLink link{"p1", 42, "2024-01-01T00:00:00.000Z", "2024-01-02T00:00:00.000Z"};
  EXPECT_EQ(json::to_json_text(link),
            R"({"patientId":"p1","cephaloPatientId":42,"createdAt":"2024-01-01T00:00:00.000Z",)"
            R"("updatedAt":"2024-01-02T00:00:00.000Z"})");
  EXPECT_EQ(json::to_json_text(std::optional<records::CephaloLink>()), "null");
}

}  // namespace
}  // namespace keldrin::db
