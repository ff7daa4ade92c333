// Backup verification through the local service on a real encrypted vault: which passphrase is
// used, which paths are refused before anything is opened, and a damaged backup reported as a
// finding rather than an error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/backup_passphrase.hpp"
#include "keldrin/core/storage/portable_backup.hpp"
#include "outcome.hpp"
#include "service_vault.hpp"
#include "temp_dir.hpp"

namespace keldrin::service {
namespace {

namespace fs = std::filesystem;
using testing::make_patient;
using testing::outcome;

constexpr const char* kNoStored =
    "ValidationError: Enter the backup's passphrase: no scheduled-backup passphrase is stored on "
    "this computer.";
constexpr const char* kChooseFile = "ValidationError: Choose an existing backup file.";
constexpr const char* kWrong =
    "ValidationError: Wrong passphrase \u2014 could not open the backup.";
// Blanks around it are part of this passphrase.
constexpr const char* kPassphrase = "  blue lantern  ";

class LocalBackupVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    make_patient(vault_.service());
    storage::PortableBackupRequest request;
    request.data_folder = vault_.data_folder();
    request.live_pool = vault_.vault().pool();
    request.passphrase = kPassphrase;
    request.destination = backup_;
    request.file_keys = &vault_.keys();
    request.database_key = vault_.vault().key();
    storage::build_portable_backup(request);
  }
  std::string verdict(const std::string& path, std::optional<std::string> passphrase) {
    std::string answer;
    const std::string result = outcome(
        [&] { answer = vault_.service().verify_backup(path, passphrase).ok ? "ok" : "not ok"; });
    return result == "ok" ? answer : result;
  }

  testing::ServiceVault vault_;
  testing::TempDir out_{"keldrin-backups"};
  fs::path backup_ = out_ / "clinic.kdbk";
};

TEST_F(LocalBackupVerify, ThePassphraseGivenOrTheStoredOneIsUsedAsItIs) {
  const std::string path = backup_.string();
  struct Case {
    const char* what;
    std::optional<std::string> passphrase;
    std::string expected;
  };
  const std::vector<Case> without_stored{
      {"given with its blanks", kPassphrase, "ok"},
      {"given trimmed", "blue lantern", kWrong},
      {"none", std::nullopt, kNoStored},
      {"blanks only count as none", " \t\u3000", kNoStored},
  };
  for (const Case& c : without_stored) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verdict(path, c.passphrase), c.expected);
  }
  storage::write_scheduled_backup_passphrase(vault_.data_folder(), kPassphrase);
  EXPECT_EQ(verdict(path, std::nullopt), "ok");
  EXPECT_EQ(verdict(path, "   "), "ok");
  EXPECT_EQ(verdict(path, "something else"), kWrong);
}

TEST_F(LocalBackupVerify, OnlyAnExistingFileNamedByAnAbsolutePathIsOpened) {
  const std::vector<std::string> refused{"clinic.kdbk", out_.path().string(),
                                         (out_ / "missing.kdbk").string()};
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verdict(path, kPassphrase), kChooseFile);
  }
  // The passphrase is settled first: without one, nothing about the path is told.
  EXPECT_EQ(verdict((out_ / "missing.kdbk").string(), std::nullopt), kNoStored);
}

TEST_F(LocalBackupVerify, ADamagedBackupIsAFindingNotAnError) {
  std::string bytes;
  {
    std::ifstream in(backup_, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes[bytes.size() - 200] ^= 1;
  std::ofstream(backup_, std::ios::binary | std::ios::trunc) << bytes;
  const records::RestoreVerificationReport report =
      vault_.service().verify_backup(backup_.string(), kPassphrase);
  EXPECT_FALSE(report.ok);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0].rfind("the backup could not be opened: ", 0), 0u);
  // No scratch folder of the test stays in the data folder.
  const fs::path backups = vault_.data_folder() / "backups";
  if (fs::exists(backups)) {
    for (const auto& entry : fs::directory_iterator(backups)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("__kdbk_verify_"));
    }
  }
}

}  // namespace
}  // namespace keldrin::service
