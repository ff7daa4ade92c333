// Sealed key files: created once, never replaced, refused with the exact texts when they
// cannot be used.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "temp_dir.hpp"

namespace keldrin::db {
namespace {

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> plaintext_header_file() {
  std::vector<std::uint8_t> bytes(4096, 0);
  const std::string header = "SQLite format 3";
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}

std::set<std::string> folder_entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class DbKeyFile : public ::testing::Test {
 protected:
  testing::TempDir root_{"keldrin-keys"};
  std::filesystem::path data_ = root_ / "data";
  testing::ScopedEnv seal_{"KELDRIN_SEAL_DIR", (root_ / "seal").string()};

  void SetUp() override { std::filesystem::create_directories(data_); }
};

TEST_F(DbKeyFile, CreatedOnceWithoutLeftoversAndReadBackUnchanged) {
  const Key32 first = db_key_file(data_, {});
  EXPECT_EQ(folder_entries(data_ / "secure"), (std::set<std::string>{"db-key.bin"}));
  const auto blob = read_file(db_key_path(data_));
  const Key32 second = db_key_file(data_, {});
  EXPECT_TRUE(first == second);
  EXPECT_EQ(read_file(db_key_path(data_)), blob);
  EXPECT_TRUE(load_db_key(data_).value() == first);
  // The blob is the sealed 33-byte layout under the database label, and nothing else.
  const auto opened = platform::unseal(blob, DB_KEY_LABEL);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->size(), 33u);
  EXPECT_EQ((*opened)[0], 1);
  EXPECT_TRUE(Key32(std::span<const std::uint8_t, 32>(opened->data() + 1, 32)) == first);
  EXPECT_FALSE(platform::unseal(blob, AUDIT_KEY_LABEL).has_value());
}

TEST_F(DbKeyFile, DatabaseStateDecidesWhetherAKeyMayBeCreated) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::uint8_t>> database;
    std::optional<ErrorKind> kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plaintext database", plaintext_header_file(), std::nullopt, ""},
      {"encrypted-looking database", std::vector<std::uint8_t>(4096, 0x5a), ErrorKind::CryptoError,
       "The database key is missing. Recover from the correct Recovery Kit before starting again."},
      {"short database", std::vector<std::uint8_t>(10, 0x5a), ErrorKind::IoError,
       "The database is unreadable or incomplete. Restore it from a backup or contact support."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir folder{"keldrin-keys-case"};
    if (c.database) write_file(vault_database_path(folder.path()), *c.database);
    try {
      db_key_file(folder.path(), {});
      EXPECT_FALSE(c.kind.has_value());
      EXPECT_TRUE(std::filesystem::exists(db_key_path(folder.path())));
    } catch (const AppError& error) {
      ASSERT_TRUE(c.kind.has_value()) << error.message();
      EXPECT_EQ(error.kind(), *c.kind);
      EXPECT_EQ(error.message(), c.message);
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "secure"));
    }
  }
  EXPECT_EQ(database_file_state(data_), DatabaseFileState::Absent);
}

TEST_F(DbKeyFile, UnusableKeyFilesAreRefusedAndNeverReplaced) {
  std::array<std::uint8_t, 33> wrong_version{};
  wrong_version[0] = 2;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> blob;
    std::string message;
  };
  const std::string unseal =
      "the database key could not be unsealed (corrupt, or a different Windows user). Refusing to "
      "regenerate it, which would make the encrypted database unreadable.";
  const std::string format = "the database key blob has an unexpected format or version";
  const std::vector<Case> cases = {
      {"empty file", {}, unseal},
      {"damaged blob", std::vector<std::uint8_t>(61, 0x01), unseal},
      {"audit label", platform::seal(std::vector<std::uint8_t>(33, 1), AUDIT_KEY_LABEL), unseal},
      {"32-byte plaintext", platform::seal(std::vector<std::uint8_t>(32, 1), DB_KEY_LABEL), format},
      {"version 2", platform::seal(wrong_version, DB_KEY_LABEL), format},
      // Far larger than any key blob: refused without being read whole.
      {"oversized file", std::vector<std::uint8_t>(100 * 1024, 0x01), unseal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(db_key_path(data_), c.blob);
    try {
      db_key_file(data_, {});
      FAIL();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
      EXPECT_EQ(error.message(), c.message);
    }
    EXPECT_EQ(read_file(db_key_path(data_)), c.blob);
    EXPECT_EQ(folder_entries(data_ / "secure"), (std::set<std::string>{"db-key.bin"}));
  }

  // A key sealed by another user (another sealing folder) does not open.
  std::filesystem::remove(db_key_path(data_));
  {
    testing::ScopedEnv other{"KELDRIN_SEAL_DIR", (root_ / "other-user").string()};
    db_key_file(data_, {});
  }
  const auto foreign = read_file(db_key_path(data_));
  try {
    db_key_file(data_, {});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), unseal);
  }
  EXPECT_EQ(read_file(db_key_path(data_)), foreign);

  // A key file that cannot be read at all.
  std::filesystem::remove(db_key_path(data_));
  std::filesystem::create_directory(db_key_path(data_));
  try {
    db_key_file(data_, {});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(
        error.message(),
        "Database key read failed: <redacted>. Refusing to create a new one, which would make "
        "the existing encrypted database permanently unreadable. Check antivirus and folder "
        "permissions, then start again.");
  }
}

TEST_F(DbKeyFile, LosingThePublishRaceReadsTheWinnerOrSaysWhyNot) {
  // A dangling link reads as "no key yet" but takes the name, so the publish loses the race
  // and the read-back of the winner's file fails.
  std::filesystem::create_directories(data_ / "secure");
  std::filesystem::create_symlink(root_ / "nowhere", db_key_path(data_));
  try {
    db_key_file(data_, {});
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(error.message(),
              "read db key after a concurrent create: No such file or directory (os error 2)");
  }
  EXPECT_TRUE(std::filesystem::is_symlink(db_key_path(data_)));
  EXPECT_EQ(folder_entries(data_ / "secure"), (std::set<std::string>{"db-key.bin"}));
}

TEST_F(DbKeyFile, AFailedStageOrPublishLeavesNeitherKeyNorStagingFile) {
  struct Case {
    platform::FsOp fault;
    std::string message;
  };
  const Case cases[] = {
      {platform::FsOp::FlushFile, "stage db key: Input/output error (os error 5)"},
      {platform::FsOp::Rename, "publish db key: Device or resource busy (os error 16)"},
  };
  // The user's sealing key exists already (another vault made it), so the faults reach the
  // key file itself.
  db_key_file(data_, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::TempDir folder{"keldrin-keys-fault"};
    {
      platform::ScopedFsFaults fault(c.fault, 1);
      try {
        db_key_file(folder.path(), {});
        ADD_FAILURE() << "the key was created despite the fault";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::IoError);
        EXPECT_EQ(error.message(), c.message);
      }
    }
    EXPECT_TRUE(folder_entries(folder.path() / "secure").empty());
    // The next start creates the key normally.
    const Key32 created = db_key_file(folder.path(), {});
    EXPECT_TRUE(created == load_db_key(folder.path()).value());
  }
}

TEST_F(DbKeyFile, FileStoreRefusalStopsCreation) {
  try {
    db_key_file(data_, [](const std::filesystem::path&) {
      throw AppError::crypto("The file-encryption key is missing");
    });
    FAIL();
  } catch (const AppError& error) {
    EXPECT_EQ(error, AppError::crypto("The file-encryption key is missing"));
  }
  EXPECT_FALSE(std::filesystem::exists(data_ / "secure"));
}

TEST_F(DbKeyFile, RacingProcessesEndWithOneKey) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir folder{"keldrin-keys-race"};
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int out[2];
      ASSERT_EQ(::pipe(out), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(gate[1]);
        char byte;
        // Every child starts when the parent closes the gate.
        (void)::read(gate[0], &byte, 1);
        int status = 0;
        try {
          const Key32 key = db_key_file(folder.path(), {});
          (void)::write(out[1], key.data(), 32);
        } catch (const AppError&) {
          status = 1;
        }
        ::_exit(status);
      }
      ::close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::set<std::vector<std::uint8_t>> keys;
    for (auto [pid, fd] : children) {
      std::vector<std::uint8_t> key(32);
      const ssize_t n = ::read(fd, key.data(), 32);
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      ASSERT_EQ(n, 32);
      keys.insert(key);
    }
    ASSERT_EQ(keys.size(), 1u) << "round " << round;
    const Key32 published = db_key_file(folder.path(), {});
    EXPECT_EQ(std::vector<std::uint8_t>(published.data(), published.data() + 32), *keys.begin());
    EXPECT_EQ(folder_entries(folder.path() / "secure"), (std::set<std::string>{"db-key.bin"}));
  }
}

TEST_F(DbKeyFile, RacingThreadsAllAnswerThePublishedKey) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    testing::TempDir folder{"keldrin-keys-threads"};
    std::vector<std::optional<Key32>> answers(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        try {
          answers[i] = db_key_file(folder.path(), {});
        } catch (const AppError& error) {
          ADD_FAILURE() << "thread " << i << ": " << error.message();
        }
      });
    }
    for (auto& t : threads) t.join();
    const std::optional<Key32> published = load_db_key(folder.path());
    ASSERT_TRUE(published.has_value()) << "round " << round;
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_TRUE(answers[i].has_value() && *answers[i] == *published)
          << "round " << round << " thread " << i;
    }
    ASSERT_EQ(folder_entries(folder.path() / "secure"), (std::set<std::string>{"db-key.bin"}))
        << "round " << round;
  }
}

TEST_F(DbKeyFile, AuditKeyIsReadOnlyUntilTheSetUpCreatesIt) {
  EXPECT_FALSE(load_audit_key(data_).has_value());
  EXPECT_FALSE(std::filesystem::exists(data_ / "secure"));
  const Key32 created = audit_key_file(data_);
  EXPECT_TRUE(audit_key_file(data_) == created);
  EXPECT_TRUE(load_audit_key(data_).value() == created);
  EXPECT_EQ(folder_entries(data_ / "secure"), (std::set<std::string>{"audit-key.bin"}));

  write_file(audit_key_path(data_),
             platform::seal(std::vector<std::uint8_t>(33, 2), AUDIT_KEY_LABEL));
  struct Case {
    std::vector<std::uint8_t> blob;
    std::string message;
  };
  const std::vector<Case> cases = {
      {platform::seal(std::vector<std::uint8_t>(33, 2), AUDIT_KEY_LABEL),
       "the audit-log key blob has an unexpected format or version"},
      {platform::seal(std::vector<std::uint8_t>(33, 1), DB_KEY_LABEL),
       "the audit-log key could not be unsealed (corrupt, or a different Windows user). Refusing "
       "to "
       "regenerate it, which would make the existing audit hash-chain unverifiable."},
  };
  for (const auto& c : cases) {
    write_file(audit_key_path(data_), c.blob);
    for (int reader = 0; reader < 2; ++reader) {
      try {
        if (reader == 0) {
          load_audit_key(data_);
        } else {
          audit_key_file(data_);
        }
        FAIL();
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
        EXPECT_EQ(error.message(), c.message);
      }
      EXPECT_EQ(read_file(audit_key_path(data_)), c.blob);
    }
  }
}

TEST_F(DbKeyFile, FileKeyIsCreatedOnlyWhenTheGuardAllowsAndKeptAfterwards) {
  int guard_calls = 0;
  const EncryptedFilesCheck refuse = [&](const std::filesystem::path&) {
    ++guard_calls;
    throw AppError::crypto("sealed files found");
  };
  // A refusing guard leaves no key and no staging file behind.
  EXPECT_THROW(file_key_file(data_, refuse), AppError);
  EXPECT_EQ(guard_calls, 1);
  EXPECT_EQ(folder_entries(data_ / "secure"), std::set<std::string>{});

  const Key32 first = file_key_file(data_, {});
  const auto blob = read_file(data_ / "secure" / "file-key.bin");
  const auto opened = platform::unseal(blob, FILE_KEY_LABEL);
  ASSERT_TRUE(opened.has_value());
  ASSERT_EQ(opened->size(), 33u);
  EXPECT_TRUE(Key32(std::span<const std::uint8_t, 32>(opened->data() + 1, 32)) == first);
  // Once there, the key is read back and the guard is never asked again.
  EXPECT_TRUE(file_key_file(data_, refuse) == first);
  EXPECT_EQ(guard_calls, 1);
  EXPECT_EQ(read_file(data_ / "secure" / "file-key.bin"), blob);

  // A damaged key file is an error, never a reason to make a new key.
  write_file(data_ / "secure" / "file-key.bin", std::vector<std::uint8_t>(62, 7));
  EXPECT_THROW(file_key_file(data_, {}), AppError);
  EXPECT_EQ(read_file(data_ / "secure" / "file-key.bin"), std::vector<std::uint8_t>(62, 7));
}

}  // namespace
}  // namespace keldrin::db
