#include "keldrin/core/jobs/store_verify.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/platform/unique_fd.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::jobs {
namespace {

constexpr std::size_t kReadBuffer = 4'194'304;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = util::get_logger("keldrin_core::jobs::import");
  return logger;
}

class Sha256 final : public storage::ByteSink {
 public:
  Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw AppError::crypto("SHA-256 is not available");
    }
  }
  std::size_t write(std::span<const std::uint8_t> bytes) override {
    EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
    return bytes.size();
  }
  std::string hex() {
    std::array<unsigned char, 32> bytes{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context_.get(), bytes.data(), &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned char b : bytes) {
      text += kHex[b >> 4];
      text += kHex[b & 0x0f];
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The bytes as they lie on the disk: a vault without file keys stores plaintext.
void hash_raw_file(const std::filesystem::path& path, Sha256& digest) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw AppError::io("read file: " + platform::OsError(errno).message());
  std::vector<std::uint8_t> buffer(kReadBuffer, 0);
  for (;;) {
    std::size_t read = 0;
    try {
      read = platform::read_up_to(fd.get(), buffer);
    } catch (const AppError& error) {
      throw AppError::io("read file: " + error.message());
    }
    if (read == 0) break;
    digest.write(std::span<const std::uint8_t>(buffer.data(), read));
  }
}

// The plaintext the store hands back: a chunked file decrypted chunk by chunk (large
// originals never sit in memory whole), anything else through the store's whole-file read.
void hash_stored_plaintext(const std::filesystem::path& path, const storage::FileKeySet& keys,
                           Sha256& digest) {
  if (storage::is_chunked_envelope_file(path)) {
    storage::decrypt_stored_file_to(path, keys, digest);
    return;
  }
  const std::vector<std::uint8_t> plaintext = storage::read_stored_file(path, &keys);
  digest.write(plaintext);
}

const char* reason_text(StoreVerifyFailure kind) {
  return kind == StoreVerifyFailure::VerifyReadFailed ? "verification read failed"
                                                      : "verification hash mismatched";
}

}  // namespace

std::string StoreVerifyError::reason() const {
  switch (kind) {
    case StoreVerifyFailure::VerifyReadFailed:
      return "the stored file could not be read back";
    case StoreVerifyFailure::HashMismatch:
      return "the stored file does not match the imported file";
    case StoreVerifyFailure::CleanupFailed:
      return "the stored file failed its check and could not be removed";
  }
  return "the stored file failed its check";
}

std::optional<StoreVerifyError> verify_stored_file(const std::filesystem::path& stored_path,
                                                   std::string_view expected_sha256,
                                                   const storage::FileKeySet* keys) {
  Sha256 digest;
  std::optional<AppError> read_error;
  try {
    if (keys) {
      hash_stored_plaintext(stored_path, *keys, digest);
    } else {
      hash_raw_file(stored_path, digest);
    }
  } catch (const AppError& error) {
    read_error = error;
  }
  const std::string actual = digest.hex();
  if (read_error) {
    StoreVerifyError error;
    error.kind = StoreVerifyFailure::VerifyReadFailed;
    error.read_error = std::move(read_error);
    return discard_failed_store(stored_path, std::move(error));
  }
  if (actual != expected_sha256) {
    StoreVerifyError error;
    error.kind = StoreVerifyFailure::HashMismatch;
    return discard_failed_store(stored_path, std::move(error));
  }
  return std::nullopt;
}

StoreVerifyError discard_failed_store(const std::filesystem::path& stored_path,
                                      StoreVerifyError error) {
  try {
    platform::remove_file(stored_path);  // false (no file) is as good as deleted
    return error;
  } catch (const AppError& deletion) {
    // The path stays out of the log: it names a patient's folder.
    log()->error("import store-verify cleanup failed after {}: {}", reason_text(error.kind),
                 deletion.message());
    StoreVerifyError cleanup;
    cleanup.kind = StoreVerifyFailure::CleanupFailed;
    cleanup.cause = error.kind;
    cleanup.read_error = std::move(error.read_error);
    cleanup.cleanup_error = AppError::io("delete failed stored file: " + deletion.message());
    return cleanup;
  }
}

}  // namespace keldrin::jobs
