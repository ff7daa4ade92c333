// Document records, their deletion with the stored files, paged lists and the audit search,
// on a real encrypted vault.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::make_patient;
using testing::outcome;
using testing::ServiceVault;
using testing::store_document;

const std::vector<std::uint8_t> kBytes{'s', 'c', 'a', 'n'};

std::vector<std::string> partial_audit_details(ServiceVault& vault) {
  auto connection = vault.vault().pool()->acquire();
  auto statement = connection.prepare(
      "SELECT details FROM audit_log WHERE action = 'delete' AND entity_type = 'document' AND "
      "details LIKE 'PARTIAL:%'");
  std::vector<std::string> details;
  while (statement.step()) details.push_back(statement.column<std::string>(0));
  return details;
}

TEST(LocalDocuments, DeleteRemovesRowAndStoredFiles) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto document = store_document(vault, patient.id, "a.pdf", kBytes, "a_thumb.jpg");
  const fs::path folder = vault.data_folder() / "patients" / patient.id;

  // Wrong owner, stale token and a foreign id change nothing.
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  EXPECT_EQ(outcome([&] { vault.service().delete_document(document.id, other.id, std::nullopt); }),
            "ValidationError: patient_id does not match document owner");
  EXPECT_EQ(outcome([&] {
              vault.service().delete_document(document.id, patient.id, "2000-01-01T00:00:00.000Z");
            }),
            "Conflict: Document was modified by another session. Please reload and try again.");
  EXPECT_EQ(outcome([&] { vault.service().delete_document(document.id, "../x", std::nullopt); }),
            "ValidationError: Invalid patient_id: contains path traversal characters");
  EXPECT_TRUE(fs::exists(folder / "originals" / "a.pdf"));

  std::string upper = document.id;
  for (char& c : upper) c = static_cast<char>(::toupper(c));
  vault.service().delete_document(upper, patient.id, document.updated_at);
  EXPECT_FALSE(fs::exists(folder / "originals" / "a.pdf"));
  EXPECT_FALSE(fs::exists(folder / "thumbnails" / "a_thumb.jpg"));
  EXPECT_TRUE(vault.service().list_documents(patient.id).empty());
  EXPECT_TRUE(partial_audit_details(vault).empty());
}

TEST(LocalDocuments, FilesThatStayAreRecordedAsPartialDeletion) {
  struct Case {
    int faults;  // removal faults, each failing one attempt of the first file tried
    std::size_t audited;
    const char* details;
  };
  const std::vector<Case> cases{
      {4, 0, ""},
      {5, 1,
       "PARTIAL: document record deleted but 1 of its files could not be removed (ResourceBusy "
       "after 5 attempts); they remain on disk and are no longer reachable from the app"},
      {10, 1,
       "PARTIAL: document record deleted but 2 of its files could not be removed (ResourceBusy "
       "after 5 attempts); they remain on disk and are no longer reachable from the app"},
  };
  for (const Case& c : cases) {
    ServiceVault vault;
    const auto patient = make_patient(vault.service());
    const auto document = store_document(vault, patient.id, "a.pdf", kBytes);
    {
      platform::ScopedFsFaults faults(platform::FsOp::Remove, c.faults);
      vault.service().delete_document(document.id, patient.id, std::nullopt);
    }
    EXPECT_EQ(outcome([&] { vault.service().delete_document(document.id, patient.id, {}); }),
              "NotFound: Document not found: " + document.id);
    const auto details = partial_audit_details(vault);
    ASSERT_EQ(details.size(), c.audited) << c.faults;
    if (c.audited > 0) {
      EXPECT_EQ(details.front(), c.details);
    }
    EXPECT_EQ(fs::exists(vault.data_folder() / "patients" / patient.id / "originals" / "a.pdf"),
              c.audited > 0);
  }
}

TEST(LocalDocuments, BackupAnswerNeedsTheOwner) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const auto other = make_patient(vault.service(), "Berg", "Ola");
  const auto document = store_document(vault, patient.id, "a.jpg", kBytes);
  EXPECT_FALSE(vault.service().document_has_backup(patient.id, document.id));
  testing::write_sealed_file(
      vault, vault.data_folder() / "patients" / patient.id / "originals" / ".backup" / "a.jpg",
      kBytes);
  EXPECT_TRUE(vault.service().document_has_backup(patient.id, document.id));
  EXPECT_EQ(outcome([&] { vault.service().document_has_backup(other.id, document.id); }),
            "ValidationError: patient_id does not match document owner");
  EXPECT_EQ(outcome([&] { vault.service().document_has_backup(patient.id, "12"); }),
            "ValidationError: Invalid UUID: invalid length: expected length 32 for simple "
            "format, found 2");
}

TEST(LocalDocuments, PagesOfEqualDatesNeitherRepeatNorSkip) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  std::set<std::string> stored;
  for (int i = 0; i < 250; ++i) {
    // The clock stands still: every row shares document date and creation time.
    stored.insert(store_document(vault, patient.id, "d" + std::to_string(i) + ".pdf", kBytes).id);
  }
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  std::vector<std::size_t> sizes;
  do {
    const auto page = vault.service().list_documents_page(patient.id, cursor, std::nullopt);
    EXPECT_EQ(page.total.has_value(), !cursor.has_value());
    if (!cursor) {
      EXPECT_EQ(page.total, 250u);
    }
    sizes.push_back(page.items.size());
    for (const auto& document : page.items) seen.push_back(document.id);
    cursor = page.next_cursor;
  } while (cursor);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), stored);

  EXPECT_EQ(vault.service().list_documents_page(patient.id, std::nullopt, 0).items.size(), 100u);
  EXPECT_EQ(vault.service().list_documents_page(patient.id, std::nullopt, 100000).items.size(),
            250u);
  EXPECT_EQ(error_of([&] {
              vault.service().list_documents_page(patient.id, "e30", std::nullopt);
            }).kind(),
            ErrorKind::ValidationError);
  EXPECT_TRUE(vault.service().list_documents_page("unknown", std::nullopt, 10).items.empty());
}

TEST(LocalAuditSearch, PagesByCursorAndRefusesAnInvertedRange) {
  ServiceVault vault;
  for (int i = 0; i < 25; ++i) {
    audit::log_action(*vault.vault().pool(), {"create", "patient", std::nullopt, std::nullopt,
                                              "p" + std::to_string(i), std::nullopt, std::nullopt});
  }
  records::AuditSearchRequest request;
  request.action = "create";
  request.limit = 10;
  std::vector<std::string> ids;
  std::vector<std::size_t> sizes;
  do {
    const auto page = vault.service().search_audit_log(request);
    if (!request.cursor) {
      EXPECT_EQ(page.total, 25);
    }
    sizes.push_back(page.entries.size());
    for (const auto& entry : page.entries) ids.push_back(entry.id);
    request.cursor = page.next_cursor;
    request.offset = 3;  // ignored once a cursor is given
  } while (request.cursor);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 25u);

  struct Case {
    const char* from;
    const char* to;
    std::string expected;
  };
  for (const Case& c : {Case{"2025-02", "2025-01-31",
                             "ValidationError: Invalid date range: dateFrom (2025-02) is "
                             "after dateTo (2025-01-31)"},
                        Case{"2025-01-31", "2025-01-31", "ok"}}) {
    records::AuditSearchRequest range;
    range.date_from = c.from;
    range.date_to = c.to;
    EXPECT_EQ(outcome([&] { vault.service().search_audit_log(range); }), c.expected);
  }
  const auto patient = make_patient(vault.service());
  store_document(vault, patient.id, "a.pdf", kBytes);
  store_document(vault, patient.id, "b.pdf", kBytes);
  records::AuditSearchRequest foreign;
  foreign.cursor = vault.service().list_documents_page(patient.id, std::nullopt, 1).next_cursor;
  ASSERT_TRUE(foreign.cursor.has_value());
  EXPECT_EQ(outcome([&] { vault.service().search_audit_log(foreign); }),
            "ValidationError: The page cursor is not valid for this list. Reload the list from "
            "the start.");
}

TEST(LocalSearch, PatientAndDocumentSearchesRunOnTheVault) {
  ServiceVault vault;
  const auto lind = make_patient(vault.service(), "Lindqvist", "Ada");
  const auto berg = make_patient(vault.service(), "Berg", "Ola");
  store_document(vault, lind.id, "a.pdf", kBytes);
  store_document(vault, berg.id, "b.pdf", kBytes);
  store_document(vault, berg.id, "c.pdf", kBytes);

  struct Case {
    std::string name;
    std::vector<std::string> patients;
    std::size_t documents;
  };
  for (const Case& c :
       {Case{"lindq", {lind.id}, 1}, Case{"berg", {berg.id}, 2}, Case{"nobody", {}, 0}}) {
    records::SearchRequest request;
    request.patient_name = c.name;
    std::vector<std::string> found;
    for (const auto& result : vault.service().search_patients(request).patients) {
      found.push_back(result.patient_id);
    }
    EXPECT_EQ(found, c.patients) << c.name;
    EXPECT_EQ(vault.service().search_documents(request).documents.size(), c.documents) << c.name;
  }
}

}  // namespace
}  // namespace keldrin::service
