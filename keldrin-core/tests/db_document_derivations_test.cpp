#include "keldrin/core/documents/document_derivations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/documents/documents.hpp"

namespace keldrin::db {
namespace {

namespace links = derivation_repository;
using documenttest::add_patient;
using documenttest::error_of;
using documenttest::FixedClock;
using documenttest::new_document;
using records::DocumentDerivation;

class DbDocumentDerivations : public ::testing::Test {
 protected:
  testing::TempVault vault;
  const std::shared_ptr<Pool>& pool() { return vault.pool(); }
  std::string patient = add_patient(*vault.pool());

  std::string add_document(const std::string& owner) {
    return document_repository::create_with_new_id(pool(), new_document(owner)).id;
  }
  std::int64_t link_rows() {
    Connection c = pool()->acquire();
    return c.query_one<std::int64_t>("SELECT COUNT(*) FROM document_derivations");
  }
};

TEST_F(DbDocumentDerivations, RecordingAgainReplacesTheLink) {
  const std::string radiograph = add_document(patient);
  const std::string photo = add_document(patient);
  const std::string tracing = add_document(patient);
  FixedClock clock("2024-05-01T12:00:00.000Z");

  const DocumentDerivation first =
      links::record(pool(), tracing, radiograph, patient, kDerivationOriginCephalo, clock.clock());
  EXPECT_EQ(first, (DocumentDerivation{tracing, radiograph, patient, "cephalo",
                                       "2024-05-01T12:00:00.000Z"}));

  clock.now += std::chrono::minutes(5);
  const DocumentDerivation second =
      links::record(pool(), tracing, photo, patient, kDerivationOriginDrawing, clock.clock());
  EXPECT_EQ(second,
            (DocumentDerivation{tracing, photo, patient, "drawing", "2024-05-01T12:05:00.000Z"}));
  EXPECT_EQ(links::get(pool(), tracing), second);
  EXPECT_EQ(link_rows(), 1);
  EXPECT_EQ(links::get(pool(), photo), std::nullopt);
}

TEST_F(DbDocumentDerivations, RefusedLinksChangeNothing) {
  const std::string other = add_patient(*pool());
  const std::string source = add_document(patient);
  const std::string derived = add_document(patient);
  const std::string foreign = add_document(other);
  const std::string missing = util::new_uuid_v4();
  const DocumentDerivation existing = links::record(pool(), derived, source, patient, "cephalo");

  struct Case {
    std::string name;
    std::string document_id;
    std::string source_id;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"itself", derived, derived, ErrorKind::ValidationError, kSelfDerivationMessage},
      {"itself, missing", missing, missing, ErrorKind::ValidationError, kSelfDerivationMessage},
      {"both missing: the derived one is named", missing, util::new_uuid_v4(), ErrorKind::NotFound,
       "the document does not exist"},
      {"source missing", derived, missing, ErrorKind::NotFound,
       "the source document does not exist"},
      {"derived of another patient", foreign, source, ErrorKind::ValidationError,
       "the document belongs to a different patient"},
      {"source of another patient", derived, foreign, ErrorKind::ValidationError,
       "the source document belongs to a different patient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error =
        error_of([&] { links::record(pool(), c.document_id, c.source_id, patient, "drawing"); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(links::get(pool(), derived), existing);
    EXPECT_EQ(link_rows(), 1);
  }
}

TEST_F(DbDocumentDerivations, LinkOutlivesItsSourceButNotItsDocument) {
  const std::string source = add_document(patient);
  const std::string derived = add_document(patient);
  links::record(pool(), derived, source, patient, "cephalo");

  document_repository::remove(pool(), source);
  const std::optional<DocumentDerivation> orphan = links::get(pool(), derived);
  ASSERT_TRUE(orphan.has_value());
  EXPECT_EQ(orphan->source_document_id, std::nullopt);
  EXPECT_EQ(json::to_json_text(*orphan).find(R"("sourceDocumentId":null)") != std::string::npos,
            true);

  document_repository::remove(pool(), derived);
  EXPECT_EQ(links::get(pool(), derived), std::nullopt);
  EXPECT_EQ(link_rows(), 0);
}

TEST_F(DbDocumentDerivations, ListIsNewestFirstThenByDocumentId) {
  const std::string other = add_patient(*pool());
  const std::string source = add_document(patient);
  FixedClock clock("2024-05-01T12:00:00.000Z");
  std::vector<std::string> same_instant;
  for (int i = 0; i < 4; ++i) {
    same_instant.push_back(add_document(patient));
    links::record(pool(), same_instant.back(), source, patient, "cephalo", clock.clock());
  }
  std::sort(same_instant.begin(), same_instant.end());
  clock.now += std::chrono::milliseconds(1);
  const std::string newest = add_document(patient);
  links::record(pool(), newest, source, patient, "drawing", clock.clock());
  const std::string theirs = add_document(other);
  links::record(pool(), theirs, add_document(other), other, "drawing", clock.clock());

  std::vector<std::string> listed;
  for (const DocumentDerivation& d : links::list_for_patient(pool(), patient))
    listed.push_back(d.document_id);
  std::vector<std::string> expected = {newest};
  expected.insert(expected.end(), same_instant.begin(), same_instant.end());
  EXPECT_EQ(listed, expected);
  EXPECT_TRUE(links::list_for_patient(pool(), util::new_uuid_v4()).empty());
}

}  // namespace
}  // namespace keldrin::db
