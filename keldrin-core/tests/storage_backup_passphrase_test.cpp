#include "keldrin/core/storage/backup_passphrase.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/platform/seal.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

class BackupPassphrase : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path seal_dir_ = dir_.path() / "seal-me";
  testing::ScopedEnv seal_env_{"KELDRIN_SEAL_DIR", seal_dir_.string()};
  fs::path data_ = dir_.path() / "data";
};

TEST_F(BackupPassphrase, WrittenPassphraseReadsBackAndReplacesTheOldOne) {
  EXPECT_FALSE(has_scheduled_backup_passphrase(data_));
  EXPECT_EQ(read_scheduled_backup_passphrase(data_), std::nullopt);
  write_scheduled_backup_passphrase(data_, "Zähne putzen 2x");  // creates secure/
  EXPECT_EQ(read_scheduled_backup_passphrase(data_), "Zähne putzen 2x");
  write_scheduled_backup_passphrase(data_, "second");
  EXPECT_EQ(read_scheduled_backup_passphrase(data_), "second");
  EXPECT_TRUE(has_scheduled_backup_passphrase(data_));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data_ / "secure"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"backup-passphrase.bin"});
}

TEST_F(BackupPassphrase, FilesThatDoNotOpenCountAsNoPassphrase) {
  const fs::path file = backup_passphrase_path(data_);
  fs::create_directories(file.parent_path());
  auto put = [&](const std::vector<std::uint8_t>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  };
  const std::vector<std::uint8_t> secret = {'p', 'w'};
  struct Case {
    std::string what;
    std::vector<std::uint8_t> content;
  };
  std::vector<std::uint8_t> other_user;
  {
    testing::ScopedEnv other("KELDRIN_SEAL_DIR", (dir_.path() / "other-user").string());
    other_user = platform::seal(secret, kBackupPassphraseLabel);
  }
  const std::vector<std::uint8_t> not_utf8 = {0xff, 0xfe};
  const std::vector<Case> cases = {
      {"another label", platform::seal(secret, "keldrin.some-other-secret")},
      {"another user", other_user},
      {"damaged", {1, 2, 3}},
      {"empty", {}},
      {"not UTF-8", platform::seal(not_utf8, kBackupPassphraseLabel)},
  };
  for (const Case& c : cases) {
    put(c.content);
    EXPECT_EQ(read_scheduled_backup_passphrase(data_), std::nullopt) << c.what;
    EXPECT_FALSE(has_scheduled_backup_passphrase(data_)) << c.what;
  }
}

TEST_F(BackupPassphrase, FailedWriteKeepsThePreviousFile) {
  write_scheduled_backup_passphrase(data_, "first");
  EXPECT_EQ(testing::outcome([&] { write_scheduled_backup_passphrase(data_, ""); }).substr(0, 12),
            "CryptoError:");
  EXPECT_EQ(read_scheduled_backup_passphrase(data_), "first");

  const fs::path blocked = dir_.path() / "blocked";
  std::ofstream(blocked) << "a file where the data folder should be";
  EXPECT_EQ(testing::outcome([&] {
              write_scheduled_backup_passphrase(blocked, "x");
            }).rfind("IoError: create secure dir: ", 0),
            0u);
}

}  // namespace
}  // namespace keldrin::storage
