#include "keldrin/core/platform/seal.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "temp_dir.hpp"

namespace keldrin::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

class SealTest : public ::testing::Test {
 protected:
  testing::TempDir root_{"keldrin-seal"};
  fs::path key_dir_ = root_.path() / "user-a";
  testing::ScopedEnv env_{"KELDRIN_SEAL_DIR", key_dir_.string()};

  fs::path key_file() const { return key_dir_ / "seal.key"; }
};

TEST_F(SealTest, RoundTripCreatesOnePrivateMasterKey) {
  const Bytes secret = bytes_of("32 bytes of database key material");
  const Bytes blob = seal(secret, "db-key");

  ASSERT_EQ(blob.size(), 1 + 12 + secret.size() + 16);
  EXPECT_EQ(blob[0], 0x01);
  EXPECT_NE(Bytes(blob.begin() + 13, blob.end() - 16), secret);  // not stored in clear
  EXPECT_EQ(unseal(blob, "db-key"), secret);

  struct stat key_stat {};
  ASSERT_EQ(::stat(key_file().c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_size, 32);
  EXPECT_EQ(key_stat.st_mode & 0777, 0600u);
  struct stat dir_stat {};
  ASSERT_EQ(::stat(key_dir_.c_str(), &dir_stat), 0);
  EXPECT_EQ(dir_stat.st_mode & 0777, 0700u);

  // The key is reused, not remade: an earlier blob still opens after more sealing.
  const Bytes key_before = read_all(key_file());
  const Bytes second = seal(bytes_of("other"), "audit-key");
  EXPECT_EQ(read_all(key_file()), key_before);
  EXPECT_EQ(unseal(blob, "db-key"), secret);
  EXPECT_EQ(unseal(second, "audit-key"), bytes_of("other"));
  // Fresh nonce per blob: the same input never seals to the same bytes.
  EXPECT_NE(seal(secret, "db-key"), blob);
}

// Seals with OpenSSL directly, from the documented layout alone: a blob that seal() itself
// refuses to make still has to be refused when it is read.
Bytes seal_by_layout(const Bytes& key, std::string_view label, const Bytes& plaintext) {
  Bytes aad = bytes_of("keldrin-seal-v1");
  aad.push_back(0);
  aad.insert(aad.end(), label.begin(), label.end());
  Bytes blob(1 + 12 + plaintext.size() + 16, 0);
  blob[0] = 0x01;
  for (std::size_t i = 0; i < 12; ++i) blob[1 + i] = static_cast<std::uint8_t>(i * 7 + 3);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 1), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  if (!plaintext.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, blob.data() + 13, &len, plaintext.data(),
                                static_cast<int>(plaintext.size())),
              1);
  }
  unsigned char tail[16];
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, tail, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, blob.data() + 13 + plaintext.size()),
            1);
  EVP_CIPHER_CTX_free(ctx);
  return blob;
}

TEST_F(SealTest, EmptyPlaintextIsNeverASuccess) {
  try {
    seal({}, "label");
    ADD_FAILURE() << "an empty secret was sealed";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
    EXPECT_EQ(e.message(), "there is nothing to seal: the secret is empty");
  }
  // A genuine blob (right key, label and tag) of an empty plaintext is the unseal error.
  seal(bytes_of("makes the master key"), "label");
  const Bytes key = read_all(key_file());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(unseal(seal_by_layout(key, "label", bytes_of("x")), "label"), bytes_of("x"));
  EXPECT_FALSE(unseal(seal_by_layout(key, "label", {}), "label").has_value());
}

// Decrypts a blob with OpenSSL directly, from the documented layout alone, so the stored
// format cannot drift unnoticed.
TEST_F(SealTest, BlobFollowsTheDocumentedLayout) {
  const Bytes secret = bytes_of("layout check");
  const std::string label = "file-key";
  const Bytes blob = seal(secret, label);
  const Bytes key = read_all(key_file());
  ASSERT_EQ(key.size(), 32u);

  Bytes aad = bytes_of("keldrin-seal-v1");
  aad.push_back(0);
  aad.insert(aad.end(), label.begin(), label.end());
  const std::size_t ct_len = blob.size() - 29;
  Bytes tag(blob.end() - 16, blob.end());
  Bytes out(ct_len);
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data() + 1), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())), 1);
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + 13, static_cast<int>(ct_len)),
            1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  unsigned char tail[16];
  const int final_ok = EVP_DecryptFinal_ex(ctx, tail, &len);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(final_ok, 1);
  EXPECT_EQ(out, secret);
}

TEST_F(SealTest, AnotherLabelDoesNotOpen) {
  struct Case {
    std::string sealed_with;
    std::string opened_with;
  };
  const std::vector<Case> cases = {
      {"db-key", "audit-key"},
      {"db-key", ""},
      {"", "db-key"},
      {"db-key", "db-key2"},
      {"db-key", std::string("db-key\0", 7)},
      {"DB-KEY", "db-key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sealed_with + " -> " + c.opened_with);
    const Bytes blob = seal(bytes_of("secret"), c.sealed_with);
    EXPECT_FALSE(unseal(blob, c.opened_with).has_value());
    EXPECT_TRUE(unseal(blob, c.sealed_with).has_value());
  }
}

TEST_F(SealTest, AnotherUsersKeyDoesNotOpen) {
  const Bytes blob = seal(bytes_of("secret"), "db-key");
  const fs::path other_dir = root_.path() / "user-b";
  {
    testing::ScopedEnv other("KELDRIN_SEAL_DIR", other_dir.string());
    // No key there yet: the blob does not open, and opening never makes a key.
    EXPECT_FALSE(unseal(blob, "db-key").has_value());
    EXPECT_FALSE(fs::exists(other_dir / "seal.key"));
    // That user's own key does not open it either.
    const Bytes own = seal(bytes_of("mine"), "db-key");
    EXPECT_TRUE(fs::exists(other_dir / "seal.key"));
    EXPECT_FALSE(unseal(blob, "db-key").has_value());
    EXPECT_EQ(unseal(own, "db-key"), bytes_of("mine"));
  }
  EXPECT_EQ(unseal(blob, "db-key"), bytes_of("secret"));
}

TEST_F(SealTest, DamagedBlobsDoNotOpen) {
  const Bytes good = seal(bytes_of("a sealed secret"), "db-key");
  struct Case {
    const char* what;
    Bytes blob;
  };
  auto flipped = [&](std::size_t index) {
    Bytes b = good;
    b[index] ^= 0x01;
    return b;
  };
  Bytes other_version = good;
  other_version[0] = 0x02;
  Bytes extended = good;
  extended.push_back(0);
  const std::vector<Case> cases = {
      {"empty", {}},
      {"version byte only", {0x01}},
      {"shorter than header and tag", Bytes(good.begin(), good.begin() + 28)},
      {"other version", other_version},
      {"nonce bit flipped", flipped(5)},
      {"ciphertext bit flipped", flipped(14)},
      {"tag bit flipped", flipped(good.size() - 1)},
      {"last byte cut", Bytes(good.begin(), good.end() - 1)},
      {"byte appended", extended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(unseal(c.blob, "db-key").has_value());
  }
}

TEST_F(SealTest, MasterKeyOfWrongSizeIsAnErrorAndIsKept) {
  ASSERT_TRUE(fs::create_directories(key_dir_));
  for (std::size_t size : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const Bytes bad(size, 0xAB);
    write_all(key_file(), bad);
    try {
      seal(bytes_of("secret"), "db-key");
      ADD_FAILURE() << "sealing with a damaged master key succeeded";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
      EXPECT_EQ(e.message(), "the sealing key file has the wrong size");
    }
    EXPECT_EQ(read_all(key_file()), bad);
    EXPECT_FALSE(unseal(Bytes(40, 0x01), "db-key").has_value());
  }
}

TEST_F(SealTest, UnreadableMasterKeyIsAnError) {
  ASSERT_TRUE(fs::create_directories(key_file()));  // a folder where the key should be
  try {
    seal(bytes_of("secret"), "db-key");
    ADD_FAILURE() << "sealing succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CryptoError);
    EXPECT_EQ(e.message().rfind("the sealing key file cannot be read: ", 0), 0u) << e.message();
  }
  EXPECT_TRUE(fs::is_directory(key_file()));
}

TEST_F(SealTest, FailedPublishLeavesNoKeyAndNoStagingFile) {
  ScopedFsFaults faults(FsOp::Rename, 1);
  EXPECT_THROW(seal(bytes_of("secret"), "db-key"), AppError);
  ASSERT_TRUE(fs::exists(key_dir_));
  EXPECT_TRUE(fs::is_empty(key_dir_));
  // The next attempt makes the key normally.
  const Bytes blob = seal(bytes_of("secret"), "db-key");
  EXPECT_EQ(unseal(blob, "db-key"), bytes_of("secret"));
}

TEST_F(SealTest, RacingThreadsEndWithOneKey) {
  constexpr int kThreads = 12;
  std::vector<Bytes> blobs(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      blobs[i] = seal(bytes_of("thread " + std::to_string(i)), "race");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(unseal(blobs[i], "race"), bytes_of("thread " + std::to_string(i))) << i;
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(key_dir_))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"seal.key"});
}

TEST_F(SealTest, RacingProcessesEndWithOneKey) {
  constexpr int kChildren = 6;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // returns when the parent closes the gate
      int code = 0;
      try {
        const Bytes blob = seal(bytes_of("child " + std::to_string(i)), "race");
        write_all(root_.path() / ("blob-" + std::to_string(i)), blob);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);  // open the gate: every child starts sealing at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    const Bytes blob = read_all(root_.path() / ("blob-" + std::to_string(i)));
    EXPECT_EQ(unseal(blob, "race"), bytes_of("child " + std::to_string(i))) << i;
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(key_dir_)) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(SealKeyDir, FollowsSealDirThenConfigHome) {
  {
    testing::ScopedEnv seal_dir("KELDRIN_SEAL_DIR", "/srv/keys");
    EXPECT_EQ(seal_key_dir(), fs::path("/srv/keys"));
  }
  testing::ScopedEnv empty("KELDRIN_SEAL_DIR", "");
  testing::ScopedEnv config("XDG_CONFIG_HOME", "/home/u/.cfg");
  EXPECT_EQ(seal_key_dir(), fs::path("/home/u/.cfg/keldrin"));
}

}  // namespace
}  // namespace keldrin::platform
