#include "keldrin/core/jobs/store_verify.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "keldrin/core/jobs/staging.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/random.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"

namespace keldrin::jobs {
namespace {

storage::FileKeySet random_keys() {
  std::array<std::uint8_t, db::Key32::kSize> raw{};
  util::fill_random(raw);
  storage::FileKeySet keys;
  keys.current = db::Key32(raw);
  return keys;
}

class StoreVerify : public ::testing::Test {
 protected:
  testing::TempVault vault;
  storage::FileKeySet keys = random_keys();
  storage::FileKeySet other_keys = random_keys();
  const std::string content = "radiograph bytes of tooth 36";
  std::vector<std::uint8_t> plaintext{content.begin(), content.end()};
  std::filesystem::path originals = vault.data_folder() / "patients" / "p1" / "originals";
  std::filesystem::path stored = originals / "doc.jpg";

  void SetUp() override { std::filesystem::create_directories(originals); }

  // The digest of the plaintext, taken by the staging's own hasher from a plain copy.
  std::string digest_of_plaintext() {
    const auto plain = vault.data_folder() / "plain";
    std::ofstream(plain, std::ios::binary) << content;
    return hash_file_sha256(plain).sha256;
  }
  std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }
};

TEST_F(StoreVerify, OutcomesOfReadingTheStoredFileBack) {
  const std::string good = digest_of_plaintext();
  struct Case {
    const char* name;
    bool write_sealed;      // sealed with `keys`, or plaintext
    bool verify_with_keys;  // verify with `keys`, `other_keys` or none
    bool verify_with_other_keys;
    bool remove_first;  // the stored file is gone before the check
    std::string expected;
    std::optional<StoreVerifyFailure> failure;
  };
  const Case cases[] = {
      {"sealed, right digest", true, true, false, false, good, std::nullopt},
      {"plain vault, right digest", false, false, false, false, good, std::nullopt},
      {"upper-case digest never matches", true, true, false, false, upper(good),
       StoreVerifyFailure::HashMismatch},
      {"digest of other bytes", true, true, false, false, std::string(64, '0'),
       StoreVerifyFailure::HashMismatch},
      {"digest one character short", false, false, false, false, good.substr(1),
       StoreVerifyFailure::HashMismatch},
      // The sealed bytes themselves never pass for the plaintext.
      {"sealed file hashed without keys", true, false, false, false, good,
       StoreVerifyFailure::HashMismatch},
      {"sealed under another key", true, false, true, false, good,
       StoreVerifyFailure::VerifyReadFailed},
      {"file missing", false, false, false, true, good, StoreVerifyFailure::VerifyReadFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage::write_stored_file_bytes(stored, plaintext, c.write_sealed ? &keys : nullptr);
    if (c.remove_first) std::filesystem::remove(stored);
    const storage::FileKeySet* verify_keys = c.verify_with_keys         ? &keys
                                             : c.verify_with_other_keys ? &other_keys
                                                                        : nullptr;
    const std::optional<StoreVerifyError> error =
        verify_stored_file(stored, c.expected, verify_keys);
    ASSERT_EQ(error.has_value(), c.failure.has_value());
    if (!error) {
      EXPECT_TRUE(std::filesystem::exists(stored));
      continue;
    }
    EXPECT_EQ(error->kind, *c.failure);
    EXPECT_EQ(error->read_error.has_value(), *c.failure == StoreVerifyFailure::VerifyReadFailed);
    EXPECT_FALSE(std::filesystem::exists(stored))
        << "a stored file that failed its check must be deleted";
    EXPECT_FALSE(error->reason().empty());
  }
}

TEST_F(StoreVerify, AChunkedOriginalIsCheckedByItsPlaintextAndACutOneFails) {
  // Three chunks, the last one short: the streamed form large originals are stored in.
  std::vector<std::uint8_t> big(2 * storage::kMinChunkSize + 100);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const auto plain = vault.data_folder() / "big-plain";
  std::ofstream(plain, std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  const std::string digest = hash_file_sha256(plain).sha256;
  auto seal = [&] {
    std::size_t position = 0;
    storage::encrypt_and_commit_bytes(stored, big, position, keys, storage::kMinChunkSize);
  };

  seal();
  ASSERT_TRUE(storage::is_chunked_envelope_file(stored));
  EXPECT_FALSE(verify_stored_file(stored, digest, &keys));
  EXPECT_TRUE(std::filesystem::exists(stored));

  // Cut at the end of the second chunk: the length is authenticated, so it no longer reads.
  std::filesystem::resize_file(stored,
                               storage::kChunkedHeaderSize + 2 * (storage::kMinChunkSize + 16));
  auto error = verify_stored_file(stored, digest, &keys);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, StoreVerifyFailure::VerifyReadFailed);
  EXPECT_FALSE(std::filesystem::exists(stored));

  seal();
  error = verify_stored_file(stored, digest, &other_keys);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, StoreVerifyFailure::VerifyReadFailed);
  EXPECT_FALSE(std::filesystem::exists(stored));
}

TEST_F(StoreVerify, AMissingPlainFileSaysWhyItCouldNotBeRead) {
  const auto error = verify_stored_file(stored, digest_of_plaintext(), nullptr);
  ASSERT_TRUE(error);
  ASSERT_TRUE(error->read_error);
  EXPECT_EQ(error->read_error->kind(), ErrorKind::IoError);
  EXPECT_EQ(error->read_error->message().rfind("read file: ", 0), 0u)
      << error->read_error->message();
  EXPECT_EQ(error->read_error->message().find(stored.string()), std::string::npos);
}

TEST_F(StoreVerify, AFileThatCannotBeDeletedIsReportedAndLogged) {
  testing::LogCapture log({"keldrin_core::jobs::import"});
  storage::write_stored_file_bytes(stored, plaintext, &keys);
  std::optional<StoreVerifyError> error;
  {
    platform::ScopedFsFaults faults(platform::FsOp::Remove, 1);
    error = verify_stored_file(stored, std::string(64, 'a'), &keys);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, StoreVerifyFailure::CleanupFailed);
  EXPECT_EQ(error->cause, StoreVerifyFailure::HashMismatch);
  ASSERT_TRUE(error->cleanup_error);
  EXPECT_EQ(error->cleanup_error->message().rfind("delete failed stored file: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(stored));
  const auto lines =
      log.matching("import store-verify cleanup failed after verification hash mismatched: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_EQ(log.all_text().find(stored.string()), std::string::npos)
      << "the log must not name the path";

  // The same file, checked again without the fault, is deleted and the plain error stays.
  const auto retried = discard_failed_store(
      stored, StoreVerifyError{StoreVerifyFailure::VerifyReadFailed, {}, {}, {}});
  EXPECT_EQ(retried.kind, StoreVerifyFailure::VerifyReadFailed);
  EXPECT_FALSE(std::filesystem::exists(stored));
}

}  // namespace
}  // namespace keldrin::jobs
