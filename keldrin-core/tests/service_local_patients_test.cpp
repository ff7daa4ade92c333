// Patients, their access history and outside-record links on a real encrypted vault.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/config/config_repository.hpp"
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

std::int64_t count_rows(ServiceVault& vault, const std::string& sql) {
  auto connection = vault.vault().pool()->acquire();
  return connection.query_one<std::int64_t>(sql);
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

TEST(LocalPatients, CreateMakesFolderAndAnyUuidFormFindsThePatient) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  EXPECT_TRUE(fs::is_directory(vault.data_folder() / "patients" / patient.id));

  std::string simple = patient.id;
  simple.erase(std::remove(simple.begin(), simple.end(), '-'), simple.end());
  for (const std::string& form :
       {upper(patient.id), "{" + patient.id + "}", "urn:uuid:" + patient.id, simple}) {
    EXPECT_EQ(vault.service().get_patient(form).id, patient.id) << form;
  }
  EXPECT_EQ(outcome([&] { vault.service().get_patient("1234"); }),
            "ValidationError: Invalid patient ID: invalid length: expected length 32 for simple "
            "format, found 4");
}

TEST(LocalPatients, RefusedCreateLeavesNeitherRowNorFolder) {
  ServiceVault vault;
  records::CreatePatientRequest request;
  request.last_name = "Lind";
  request.first_name = "  ";
  EXPECT_EQ(outcome([&] { vault.service().create_patient(request); }),
            "ValidationError: First name is required");
  EXPECT_TRUE(vault.service().list_patients().empty());
  EXPECT_FALSE(fs::exists(vault.data_folder() / "patients") &&
               !fs::is_empty(vault.data_folder() / "patients"));
}

TEST(LocalPatients, FolderFailureRemovesTheNewRowAgain) {
  ServiceVault vault;
  // A plain file where the patients folder belongs: no patient folder can be made below it.
  fs::remove_all(vault.data_folder() / "patients");
  std::ofstream(vault.data_folder() / "patients") << "in the way";

  const AppError error = error_of([&] { make_patient(vault.service()); });
  EXPECT_EQ(error.kind(), ErrorKind::IoError);
  EXPECT_TRUE(vault.service().list_patients().empty());
  EXPECT_EQ(count_rows(vault, "SELECT COUNT(*) FROM patients"), 0);
}

TEST(LocalPatients, UpdateAndDeleteFollowTheVersionToken) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  const fs::path folder = vault.data_folder() / "patients" / patient.id;

  records::UpdatePatientRequest change;
  change.id = patient.id;
  change.first_name = "Ida";
  change.updated_at = patient.updated_at;
  const auto changed = vault.service().update_patient(change);
  EXPECT_EQ(changed.first_name, "Ida");
  EXPECT_EQ(outcome([&] { vault.service().update_patient(change); }),
            "Conflict: Patient was modified by another session. Please reload and try again.");

  EXPECT_EQ(outcome([&] { vault.service().delete_patient(patient.id, patient.updated_at); }),
            "Conflict: Patient was modified by another session. Please reload and try again.");
  EXPECT_TRUE(fs::is_directory(folder));

  vault.service().delete_patient(upper(patient.id), changed.updated_at);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(outcome([&] { vault.service().get_patient(patient.id); }),
            "NotFound: Patient not found: " + patient.id);
  EXPECT_EQ(count_rows(vault, "SELECT COUNT(*) FROM audit_log WHERE details LIKE 'PARTIAL:%'"), 0);
}

TEST(LocalPatients, DeleteWithoutFolderSucceeds) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  fs::remove_all(vault.data_folder() / "patients" / patient.id);
  vault.service().delete_patient(patient.id, std::nullopt);
  EXPECT_TRUE(vault.service().list_patients().empty());
}

TEST(LocalPatients, FolderThatStaysIsRecordedAsPartialDeletion) {
  struct Case {
    int faults;
    bool folder_stays;
  };
  for (const Case& c : {Case{4, false}, Case{5, true}}) {
    ServiceVault vault;
    const auto patient = make_patient(vault.service());
    const fs::path folder = vault.data_folder() / "patients" / patient.id;
    {
      platform::ScopedFsFaults faults(platform::FsOp::Remove, c.faults);
      vault.service().delete_patient(patient.id, std::nullopt);
    }
    EXPECT_EQ(fs::exists(folder), c.folder_stays) << c.faults;
    EXPECT_EQ(count_rows(vault, "SELECT COUNT(*) FROM patients"), 0);
    auto connection = vault.vault().pool()->acquire();
    auto details = connection.query_optional<std::string>(
        "SELECT details FROM audit_log WHERE action = 'delete' AND entity_type = 'patient' AND "
        "entity_id = ?1 AND patient_id = ?1",
        patient.id);
    if (!c.folder_stays) {
      EXPECT_FALSE(details.has_value());
      continue;
    }
    ASSERT_TRUE(details.has_value());
    EXPECT_EQ(*details,
              "PARTIAL: patient record deleted but its file folder could not be removed "
              "(ResourceBusy after 5 attempts); encrypted documents remain on disk and are no "
              "longer reachable from the app");
  }
}

TEST(LocalPatients, AccessHistoryGroupsByClinicDayAndForgetsAfterTwoWeeks) {
  struct Case {
    const char* offset;
    std::size_t listed;
  };
  for (const Case& c : {Case{"120", 2}, Case{"+0", 1}, Case{"abc", 1}}) {
    ServiceVault vault;
    const auto patient = make_patient(vault.service());
    config::set_config_value(*vault.vault().pool(), "clinic_utc_offset_minutes", c.offset);
    // 21:30 and 22:30 UTC: one UTC day, two days at UTC+2.
    const auto day = std::chrono::sys_days(std::chrono::year{2026} / std::chrono::March / 3);
    vault.clock().set(util::UtcMillis(day) + std::chrono::hours(21) + std::chrono::minutes(30));
    vault.service().record_patient_access(patient.id, "user-1");
    vault.clock().advance(std::chrono::hours(1));
    vault.service().record_patient_access(patient.id, "user-1");

    const auto all = vault.service().list_recent_patient_access(std::nullopt);
    ASSERT_EQ(all.size(), c.listed) << c.offset;
    EXPECT_EQ(all.front().accessed_at, vault.clock().text());
    EXPECT_EQ(all.front().last_name, "Lind");
    EXPECT_TRUE(vault.service().list_recent_patient_access("someone-else").empty());

    vault.clock().advance(std::chrono::days(15));
    EXPECT_TRUE(vault.service().list_recent_patient_access(std::nullopt).empty());
    const auto other = make_patient(vault.service(), "Berg", "Ola");
    vault.service().record_patient_access(other.id, std::nullopt);
    EXPECT_EQ(count_rows(vault, "SELECT COUNT(*) FROM patient_access_log"), 1);
  }
}

TEST(LocalPatients, AccessOfUnknownOrMiswrittenPatientIsRefusedByTheDatabase) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  for (const std::string& id :
       {std::string("00000000-0000-4000-8000-000000000000"), upper(patient.id)}) {
    EXPECT_EQ(error_of([&] { vault.service().record_patient_access(id, std::nullopt); }).kind(),
              ErrorKind::DatabaseError)
        << id;
  }
  EXPECT_EQ(count_rows(vault, "SELECT COUNT(*) FROM patient_access_log"), 0);
}

TEST(LocalExternalLinks, FieldsAreCleanedOrRefused) {
  ServiceVault vault;
  const auto patient = make_patient(vault.service());
  struct Case {
    std::string system, instance, external_id;
    std::optional<std::string> label;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"Nexus", "site.example", "A1", "#12",
       "ValidationError: The system of the outside record "
       "is not valid."},
      {"nexus", "site example", "A1", "#12",
       "ValidationError: The site of the outside record is not valid."},
      {"nexus", "site?x", "A1", "#12",
       "ValidationError: The site of the outside record is not valid."},
      {"nexus", "site.example", "A/1", "#12",
       "ValidationError: The id of the outside record is not valid."},
      {"nexus", "site.example", "A1", "#",
       "ValidationError: This outside record has no file number, so it cannot be linked."},
      {"nexus", "site.example", "A1", std::nullopt,
       "ValidationError: This outside record has no file number, so it cannot be linked."},
      {"nexus", "site.example", "A1", std::string(41, '7'),
       "ValidationError: The file number of the outside record is not valid."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] {
                vault.service().link_external_patient(patient.id, c.system, c.instance,
                                                      c.external_id, c.label);
              }),
              c.expected)
        << c.instance << " " << c.external_id;
  }
  EXPECT_TRUE(vault.service().list_external_links(patient.id).empty());

  const auto link = vault.service().link_external_patient(
      patient.id, "nexus", "  Site.Example:8080/Clinic ", "A1", " #12 ");
  EXPECT_EQ(link.instance, "site.example:8080/clinic");
  EXPECT_EQ(link.label, "#12");
  const auto found =
      vault.service().resolve_external_link("nexus", "  Site.Example:8080/Clinic ", "A1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, link.id);
  EXPECT_EQ(found->patient_id, patient.id);
}

TEST(LocalExternalLinks, OneOutsideRecordLinksOnePatientAndGoesWithIt) {
  ServiceVault vault;
  const auto ada = make_patient(vault.service());
  const auto ola = make_patient(vault.service(), "Berg", "Ola");
  const auto link = vault.service().link_external_patient(ada.id, "nexus", "site", "A1", "12");
  for (const auto& id : {ada.id, ola.id}) {
    EXPECT_EQ(
        outcome([&] { vault.service().link_external_patient(id, "nexus", "site", "A1", "12"); }),
        "Conflict: This outside record is already linked to a Keldrin patient. Remove that "
        "link first.");
  }
  EXPECT_EQ(outcome([&] {
              vault.service().link_external_patient("00000000-0000-4000-8000-000000000000", "nexus",
                                                    "site", "B2", "12");
            }),
            "NotFound: Patient not found");
  EXPECT_EQ(outcome([&] { vault.service().unlink_external_patient(ola.id, link.id); }),
            "NotFound: Link not found");
  EXPECT_EQ(vault.service().unlink_external_patient(ada.id, link.id), "nexus");
  const auto again = vault.service().link_external_patient(ada.id, "nexus", "site", "A1", "12");
  EXPECT_NE(again.id, link.id);

  vault.service().delete_patient(ada.id, std::nullopt);
  EXPECT_FALSE(vault.service().resolve_external_link("nexus", "site", "A1").has_value());
}

TEST(LocalRelations, SymmetricPairIsOneRelationAndTypesInUseStay) {
  ServiceVault vault;
  const auto ada = make_patient(vault.service());
  const auto ola = make_patient(vault.service(), "Berg", "Ola");
  records::CreateRelationTypeRequest type_request;
  type_request.forward_label = "cousin";
  type_request.is_symmetric = true;
  const auto cousin = vault.service().create_relation_type(type_request);

  records::CreatePatientRelationRequest relation{cousin.id, ada.id, ola.id};
  vault.service().create_patient_relation(relation);
  EXPECT_EQ(outcome([&] {
              vault.service().create_patient_relation({cousin.id, ola.id, ada.id});
            }),
            "Conflict: these two patients are already linked by this relation type");
  EXPECT_EQ(vault.service().list_patient_relations(ola.id).size(), 1u);
  EXPECT_TRUE(vault.service().list_patient_relations("unknown").empty());
  EXPECT_EQ(outcome([&] { vault.service().delete_relation_type(cousin.id); }),
            "Conflict: This relation type is used by 1 relation(s); deactivate it instead of "
            "deleting it.");
}

}  // namespace
}  // namespace keldrin::service
