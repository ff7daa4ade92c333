// The configuration, catalogue and backup operations of the local service on a real vault:
// the clinic configuration's readings of stored values, time categories, role listing,
// access-group membership with the scope cache, scenario imports' own refusals and the
// raw-folder backup listing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_passphrase.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;

class LocalCatalog : public ::testing::Test {
 protected:
  db::Pool& pool() { return *vault_.vault().pool(); }
  LocalService& service() { return vault_.service(); }
  void set_config(std::string_view key, const std::optional<std::string>& value) {
    db::Connection connection = pool().acquire();
    connection.execute("DELETE FROM app_config WHERE key = ?", key);
    if (value) config::set_config_value(connection, key, *value);
  }

  testing::ServiceVault vault_;
};

TEST_F(LocalCatalog, ClinicConfigurationReadsStoredValuesAndDegradesToDefaults) {
  struct Case {
    std::optional<std::string> offset;
    std::int64_t minutes;
    bool configured;
  };
  const Case cases[] = {
      {std::nullopt, 0, false},
      {" -60 ", -60, true},
      {"+90", 90, true},
      {"60m", 0, false},
      {"-", 0, false},
      {"", 0, false},
      {"99999999999999999999", 0, false},
  };
  for (const auto& c : cases) {
    set_config(config::kClinicUtcOffsetKey, c.offset);
    const records::ClinicConfig config = service().get_clinic_config();
    EXPECT_EQ(config.utc_offset_minutes, c.minutes) << c.offset.value_or("(none)");
    EXPECT_EQ(config.utc_offset_configured, c.configured) << c.offset.value_or("(none)");
  }
  set_config(config::kCropRatioPresetsKey, std::string("not a list"));
  EXPECT_TRUE(service().get_clinic_config().crop_ratio_presets.empty());
  set_config(config::kCropRatioPresetsKey,
             std::string(R"([{"id":"a","label":"4:3","w":4,"h":3,"showInCrop":true}])"));
  const auto presets = service().get_clinic_config().crop_ratio_presets;
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].label, "4:3");
}

TEST_F(LocalCatalog, TimeCategoriesAreCreatedRenamedAndDeleted) {
  const records::TimeCategory first = service().create_time_category("Visits");
  const records::TimeCategory second = service().create_time_category("Controls");
  EXPECT_TRUE(first.node_ids.empty());
  EXPECT_LT(first.display_order, second.display_order);
  // Names are unique without regard to letter case.
  EXPECT_EQ(testing::error_of([&] { service().create_time_category("visits"); }).kind(),
            ErrorKind::Conflict);
  service().rename_time_category(first.id, "Appointments");
  service().delete_time_category(second.id);
  const auto categories = service().get_time_categories();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].name, "Appointments");
  EXPECT_EQ(testing::error_of([&] { service().delete_time_category(second.id); }).kind(),
            ErrorKind::NotFound);
}

TEST_F(LocalCatalog, RolesListSystemRolesFirstWithTheirEffectiveSettings) {
  const auto roles = service().list_roles();
  std::vector<std::string> ids;
  for (const auto& role : roles) ids.push_back(role.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"admin", "remote_viewer", "dental_assistant", "dentist",
                                           "front_office"}));
  for (const auto& role : roles) {
    ASSERT_TRUE(role.effective_session_settings) << role.id;
    EXPECT_EQ(role.effective_session_settings->duration_source,
              records::SessionSettingsLevel::General);
  }
  auth::init_role_policy(pool(), service().role_policy());
  const auto permissions = service().get_session_permissions("dentist");
  EXPECT_TRUE(std::is_sorted(permissions.begin(), permissions.end()));
  EXPECT_TRUE(service().get_session_permissions("no-such-role").empty());
}

TEST_F(LocalCatalog, MembershipChangesEndCachedScopesWhateverTheirOutcome) {
  const auto user = authtest::add_user(pool(), "ida", "long-password");
  const records::AccessGroup group = service().create_access_group("  North wing ", "  ");
  EXPECT_EQ(group.name, "North wing");
  EXPECT_FALSE(group.description);

  const std::uint64_t epoch = service().role_policy().current_scope_epoch();
  const records::AccessGroup members =
      service().set_group_users(group.id, {user.id, " " + user.id + " "});
  EXPECT_EQ(members.user_ids, std::vector<std::string>{user.id});
  EXPECT_GT(service().role_policy().current_scope_epoch(), epoch);

  const std::uint64_t before_failure = service().role_policy().current_scope_epoch();
  EXPECT_EQ(testing::error_of([&] { service().set_group_users(group.id, {"nobody"}); }),
            AppError::not_found("User not found"));
  EXPECT_GT(service().role_policy().current_scope_epoch(), before_failure);
  EXPECT_EQ(service().list_user_groups(user.id).size(), 1u);

  const std::uint64_t before_delete = service().role_policy().current_scope_epoch();
  service().delete_access_group(group.id);
  EXPECT_GT(service().role_policy().current_scope_epoch(), before_delete);
  EXPECT_TRUE(service().list_user_groups(user.id).empty());
}

TEST_F(LocalCatalog, ScenarioImportsRefuseAnUnsafePatientIdAndAnUnknownScenario) {
  for (const std::string bad : {"..\\x", "a/b", "C:", ""}) {
    EXPECT_EQ(testing::error_of([&] { service().upload_scenario(bad, "s", {"/nonexistent"}, 0); }),
              AppError::validation("Invalid patient_id: contains path traversal characters"))
        << bad;
  }
  const records::Patient patient = testing::make_patient(service());
  const std::string scenario = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(testing::error_of([&] {
              service().import_with_scenario(patient.id, scenario, {"/nonexistent"}, 0,
                                             {{"/nonexistent", -5}});
            }),
            AppError::not_found("Scenario not found: " + scenario));
}

TEST_F(LocalCatalog, RawBackupsAreListedByKindAndNeverRestoredWhileOpen) {
  EXPECT_TRUE(service().list_backups().empty());
  EXPECT_FALSE(fs::exists(vault_.data_folder() / "backups"));

  const fs::path backups = vault_.data_folder() / "backups";
  for (const char* name : {"backup_full_20250101_120000", "backup_diff_x", "nightly-full", "weekly",
                           "__kdbk_work", "__kd_backup_tmp_1"}) {
    fs::create_directories(backups / name);
    std::ofstream(backups / name / "data") << "x";
  }
  std::ofstream(backups / "stray-file") << "x";
  std::map<std::string, std::string> kinds;
  for (const auto& info : service().list_backups()) kinds[info.filename] = info.backup_type;
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"backup_full_20250101_120000", "full"},
                                                       {"backup_diff_x", "differential"},
                                                       {"nightly-full", "full"},
                                                       {"weekly", "differential"}}));
  for (const std::string name : {"backup_full_20250101_120000", ""}) {
    const AppError refusal = testing::error_of([&] { service().restore_backup(name); });
    EXPECT_EQ(refusal.kind(), ErrorKind::ValidationError);
    EXPECT_NE(std::string(refusal.what()).find("keldrin-cli backup restore --name <backup-name>"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace keldrin::service

namespace keldrin::service {
namespace {

TEST_F(LocalCatalog, AssignmentReadsOfUnknownOwnersAreEmptyAtVersionZero) {
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(service().get_document_tags(unknown).items.empty());
  EXPECT_EQ(service().get_document_tags(unknown).version, 0);
  EXPECT_EQ(service().list_patient_tags(unknown).version, 0);
  EXPECT_TRUE(service().get_patient_taxonomy(unknown).items.empty());
  EXPECT_EQ(service().get_document_taxonomy(unknown).version, 0);
  EXPECT_EQ(service().get_library_taxonomy(unknown).version, 0);
  EXPECT_EQ(testing::error_of([&] { service().assign_patient_tags(unknown, {}, 0); }),
            AppError::not_found("Patient tags not found"));
}

TEST_F(LocalCatalog, LibraryUploadsStoreEachContentOnceSealedWithTheVaultKey) {
  const fs::path source = vault_.data_folder() / "incoming";
  fs::create_directories(source);
  std::ofstream(source / "guide.pdf") << "%PDF-1.7 practice guide";
  std::ofstream(source / "copy.pdf") << "%PDF-1.7 practice guide";
  const records::ImportResult result = service().upload_library_stream(
      {(source / "guide.pdf").string(), (source / "copy.pdf").string(),
       (source / "missing.pdf").string()});
  EXPECT_EQ(result.errors,
            (std::vector<std::string>{"copy.pdf: already in the library",
                                      "missing.pdf: could not read the source file"}));
  const auto documents = service().list_library_documents();
  ASSERT_EQ(documents.size(), 1u);
  const fs::path stored =
      vault_.data_folder() / "library" / "originals" / documents[0].stored_filename;
  std::ifstream in(stored, std::ios::binary);
  std::string first(4, '\0');
  in.read(first.data(), 4);
  EXPECT_EQ(first, "KDEF");  // never the plaintext

  // Without its key the service refuses rather than store in the clear.
  const auto keyless = vault_.service_without_keys();
  EXPECT_EQ(testing::error_of([&] {
              keyless->upload_library_stream({(source / "guide.pdf").string()});
            }).kind(),
            ErrorKind::CryptoError);
}

}  // namespace
}  // namespace keldrin::service

namespace keldrin::service {
namespace {

TEST_F(LocalCatalog, BackupVerificationTakesTheGivenOrStoredPassphrase) {
  testing::make_patient(service());
  const fs::path backup = vault_.data_folder().parent_path() / "clinic.kdbk";
  storage::PortableBackupRequest request;
  request.data_folder = vault_.data_folder();
  request.live_pool = vault_.vault().pool();
  request.passphrase = "correct horse battery staple";
  request.destination = backup;
  request.file_keys = &vault_.keys();
  request.database_key = vault_.vault().key();
  storage::build_portable_backup(request);

  EXPECT_EQ(testing::error_of([&] { service().verify_backup(backup.string(), std::nullopt); }),
            AppError::validation(
                "Enter the backup's passphrase: none is stored on this machine for scheduled "
                "backups."));
  EXPECT_EQ(testing::error_of([&] {
              service().verify_backup((backup.string() + ".missing"), request.passphrase);
            }),
            AppError::validation("The backup to verify is not an existing file."));

  const records::RestoreVerificationReport given =
      service().verify_backup(backup.string(), request.passphrase);
  EXPECT_TRUE(given.ok) << (given.problems.empty() ? "" : given.problems.front());
  storage::write_scheduled_backup_passphrase(vault_.data_folder(), request.passphrase);
  EXPECT_TRUE(service().verify_backup(backup.string(), std::nullopt).ok);
  EXPECT_EQ(testing::error_of([&] { service().verify_backup(backup.string(), "wrong"); }).kind(),
            ErrorKind::ValidationError);
}

}  // namespace
}  // namespace keldrin::service
