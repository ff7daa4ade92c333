// The library operations of the local service on a real vault with real stored files.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/library_documents.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "outcome.hpp"
#include "temp_vault.hpp"

namespace keldrin::service {
namespace {

using authtest::audit_rows;
using authtest::scalar;

class LocalLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = LocalService::create(vault_.pool(), vault_.data_folder());
    std::filesystem::create_directories(originals());
    std::filesystem::create_directories(thumbnails());
  }

  std::filesystem::path originals() const { return vault_.data_folder() / "library/originals"; }
  std::filesystem::path thumbnails() const { return vault_.data_folder() / "library/thumbnails"; }

  records::LibraryDocument add_document(const std::string& stored,
                                        std::optional<std::string> thumbnail) {
    std::ofstream(originals() / stored) << "content of " << stored;
    if (thumbnail) std::ofstream(thumbnails() / *thumbnail) << "thumb";
    db::NewLibraryDocument document;
    document.title = stored;
    document.original_filename = stored;
    document.stored_filename = stored;
    document.file_type = "pdf";
    document.mime_type = "application/pdf";
    document.file_size = 10;
    document.content_hash = std::string(64, static_cast<char>('a' + counter_++));
    document.thumbnail_filename = thumbnail;
    return db::library_repository::create(*vault_.pool(), document);
  }

  std::vector<authtest::AuditRow> partial_entries() {
    std::vector<authtest::AuditRow> rows;
    for (auto& row : audit_rows(*vault_.pool())) {
      if (row.action == "library_delete") rows.push_back(row);
    }
    return rows;
  }

  testing::TempVault vault_;
  std::shared_ptr<LocalService> service_;
  int counter_ = 0;
};

TEST_F(LocalLibrary, DeleteRemovesRowAndFilesAndAStaleVersionChangesNothing) {
  const auto doc = add_document("paper.pdf", "paper_thumb.jpg");
  EXPECT_EQ(testing::error_of(
                [&] { service_->delete_library_document(doc.id, "2000-01-01T00:00:00.000Z"); }),
            AppError::conflict(
                "Library document was modified by another session. Please reload and try again."));
  EXPECT_TRUE(std::filesystem::exists(originals() / "paper.pdf"));

  service_->delete_library_document(doc.id, doc.updated_at);
  EXPECT_FALSE(std::filesystem::exists(originals() / "paper.pdf"));
  EXPECT_FALSE(std::filesystem::exists(thumbnails() / "paper_thumb.jpg"));
  EXPECT_EQ(scalar<std::int64_t>(*vault_.pool(), "SELECT COUNT(*) FROM library_documents"), 0);
  EXPECT_TRUE(partial_entries().empty());
  EXPECT_EQ(testing::error_of([&] { service_->delete_library_document(doc.id, std::nullopt); }),
            AppError::not_found("Library document not found: " + doc.id));
  EXPECT_EQ(
      testing::error_of([&] { service_->delete_library_document("nope", std::nullopt); }).kind(),
      ErrorKind::ValidationError);
}

TEST_F(LocalLibrary, AFileThatStaysIsReportedAsAPartialDeletion) {
  const auto doc = add_document("held.pdf", std::nullopt);
  {
    // Five refused attempts: the file is held for longer than the retries last.
    platform::ScopedFsFaults held(platform::FsOp::Remove, 5);
    service_->delete_library_document(doc.id, std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(originals() / "held.pdf"));
  EXPECT_EQ(scalar<std::int64_t>(*vault_.pool(), "SELECT COUNT(*) FROM library_documents"), 0);
  const auto rows = partial_entries();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].entity_type, "library_document");
  EXPECT_EQ(rows[0].entity_id, doc.id);
  EXPECT_FALSE(rows[0].user_id);
  EXPECT_EQ(rows[0].details,
            "PARTIAL: library document record deleted but 1 of its files could not be removed "
            "(ResourceBusy "
            "after 5 attempts); they remain on disk and are no longer reachable from the app");

  // Four refusals are outlasted by the fifth attempt: a complete deletion, no entry.
  const auto second = add_document("brief.pdf", std::nullopt);
  {
    platform::ScopedFsFaults held(platform::FsOp::Remove, 4);
    service_->delete_library_document(second.id, std::nullopt);
  }
  EXPECT_FALSE(std::filesystem::exists(originals() / "brief.pdf"));
  EXPECT_EQ(partial_entries().size(), 1u);
}

TEST_F(LocalLibrary, LinkingTwiceKeepsOneLinkAndTheIdIsCheckedFirst) {
  const auto doc = add_document("guide.pdf", std::nullopt);
  records::CreatePatientRequest request;
  request.last_name = "Doe";
  request.first_name = "Jane";
  const records::Patient patient = db::patient_repository::create(vault_.pool(), request);

  service_->link_library_document(doc.id, patient.id);
  service_->link_library_document(doc.id, patient.id);
  EXPECT_EQ(service_->list_library_documents().at(0).link_count, 1);
  EXPECT_EQ(service_->list_patient_library_documents(patient.id).size(), 1u);
  EXPECT_EQ(testing::error_of([&] { service_->link_library_document("1234", patient.id); }).kind(),
            ErrorKind::ValidationError);
  EXPECT_EQ(testing::error_of([&] { service_->link_library_document(doc.id, "no-patient"); }),
            AppError::not_found("Patient not found: no-patient"));
  service_->unlink_library_document(doc.id, patient.id);
  service_->unlink_library_document(doc.id, patient.id);
  EXPECT_TRUE(service_->list_patient_library_documents(patient.id).empty());
}

}  // namespace
}  // namespace keldrin::service
