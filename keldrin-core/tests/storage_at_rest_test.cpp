#include "keldrin/core/storage/at_rest_evidence.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/util/logging.hpp"
#include "log_capture.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::outcome;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

const std::string kLead =
    "CryptoError: the file-encryption key is missing but this folder already contains encrypted "
    "files";

std::string found(std::string_view reason) {
  return kLead + " (" + std::string(reason) +
         "). Refusing to create a new key, which would leave every existing document permanently "
         "unreadable. "
         "Restore secure/file-key.bin from a backup, or re-seal it from your Recovery Kit.";
}

TEST(AtRest, MarkerValues) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> value;
  };
  const std::vector<Case> cases = {
      {"2", 2},    {" 2 \n", 2}, {"+2", 2},  {"3", 3},           {"0", 0},
      {"two", {}}, {"", {}},     {"-2", {}}, {"4294967296", {}}, {"4294967295", 4294967295u},
      {"2 2", {}}, {"++2", {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    put(dir / "secure" / "files-at-rest.version", c.text);
    EXPECT_EQ(read_at_rest_marker(dir.path()), c.value) << c.text;
  }
  testing::TempDir empty;
  EXPECT_EQ(read_at_rest_marker(empty.path()), std::nullopt);
}

TEST(AtRest, GuardDecisions) {
  const std::string undetermined_prefix =
      kLead + ", and Keldrin could not verify whether this folder already holds encrypted files (";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> prepare;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"empty folder", [](const fs::path&) {}, "ok"},
      {"marker 2 without any file",
       [](const fs::path& d) { put(d / "secure/files-at-rest.version", " +2\n"); },
       found("the at-rest encryption marker is present")},
      {"marker 3 and plain files only",
       [](const fs::path& d) {
         put(d / "secure/files-at-rest.version", "3");
         put(d / "patients/p-1/a.jpg", "JFIF-plain-bytes");
       },
       "ok"},
      {"unparsable marker and no envelope",
       [](const fs::path& d) { put(d / "secure/files-at-rest.version", "done"); }, "ok"},
      {"marker that is not UTF-8",
       [](const fs::path& d) { put(d / "secure/files-at-rest.version", "\xff\xfe"); },
       found("the at-rest encryption marker exists but could not be read")},
      {"envelope deep in a patient folder",
       [](const fs::path& d) {
         put(d / "patients/p-1/docs/a.txt", "hello world");
         put(d / "patients/p-2/thumbs/t.webp", std::string("KDEF\x03\x00", 6) + "rest");
       },
       found("encrypted files are present")},
      {"five-byte file and version 4 are no evidence",
       [](const fs::path& d) {
         put(d / "a", "KDEF\x02");
         put(d / "b", std::string("KDEF\x04\x00xx", 8));
       },
       "ok"},
      {"a dangling link is a failure",
       [](const fs::path& d) {
         fs::create_directories(d / "patients");
         fs::create_symlink(d / "nowhere", d / "patients" / "ghost");
       },
       undetermined_prefix + "a file disappeared while the folder was being checked). Refusing to "
                             "create a new key, which would be "
                             "irreversible if it does. Check antivirus and folder permissions, "
                             "then start Keldrin again."},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    c.prepare(dir.path());
    EXPECT_EQ(outcome([&] { guard_missing_file_key(dir.path()); }), c.outcome) << c.what;
  }
  EXPECT_EQ(outcome([] { guard_missing_file_key("/nonexistent/keldrin-data"); }), "ok");
}

TEST(AtRest, LinksToFoldersAreNotFollowed) {
  testing::TempDir outside;
  put(outside / "sealed.bin", std::string("KDEF\x02\x00", 6) + "0123456789");
  testing::TempDir dir;
  fs::create_directories(dir / "patients");
  fs::create_directory_symlink(outside.path(), dir / "patients" / "link");
  const AtRestEvidence evidence = scan_for_enveloped_files(dir.path());
  // The envelope behind the link is never seen; the link itself is a failure, so doubt remains.
  EXPECT_EQ(evidence.kind, AtRestEvidence::Kind::Undetermined);
  EXPECT_EQ(evidence.text.rfind("a file could not be read (", 0), 0u) << evidence.text;
}

// Whether this process holds a POSIX lock on the file, as the kernel lists them.
bool process_locks(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino);
  const std::string pid = std::to_string(::getpid());
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "1: POSIX  ADVISORY  READ  1234 08:01:5678 128 128"
    if (words.size() > 5 && words[1] == "POSIX" && words[4] == pid &&
        words[5].size() > inode.size() &&
        words[5].compare(words[5].size() - inode.size(), inode.size(), inode) == 0) {
      return true;
    }
  }
  return false;
}

TEST(AtRest, ScanningAnOpenVaultKeepsTheDatabaseLocks) {
  testing::TempVault vault;
  auto connection = vault.pool()->acquire();
  // An open WAL database keeps a lock on its shared-memory file for as long as it is open.
  const fs::path shm = vault.database_path().string() + "-shm";
  ASSERT_TRUE(process_locks(shm));
  put(vault.data_folder() / "patients/p-1/a.jpg", "plain bytes");
  EXPECT_EQ(scan_for_enveloped_files(vault.data_folder()).kind, AtRestEvidence::Kind::None);
  EXPECT_EQ(outcome([&] { guard_missing_file_key(vault.data_folder()); }), "ok");
  EXPECT_TRUE(process_locks(shm));
}

TEST(AtRest, DatabaseKeyIsNotCreatedOverEncryptedFiles) {
  testing::TempDir seal;
  testing::ScopedEnv env("KELDRIN_SEAL_DIR", (seal / "s").string());
  testing::TempDir dir;
  put(dir / "patients/p-1/a.jpg", std::string("KDEF\x02\x00", 6) + std::string(40, 'x'));
  EXPECT_EQ(outcome([&] { db::db_key_file(dir.path(), ensure_no_encrypted_files); }),
            found("encrypted files are present"));
  EXPECT_FALSE(fs::exists(db::db_key_path(dir.path())));
  fs::remove(dir / "patients/p-1/a.jpg");
  EXPECT_EQ(outcome([&] { db::db_key_file(dir.path(), ensure_no_encrypted_files); }), "ok");
  EXPECT_TRUE(fs::exists(db::db_key_path(dir.path())));
}

}  // namespace
}  // namespace keldrin::storage
