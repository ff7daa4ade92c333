#include "keldrin/core/import/verified_store.hpp"

#include <system_error>
#include <utility>

#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/jobs/store_verify.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::import {
namespace {

// A failed check must not leave a file that a later import or backup could take for good;
// a removal that fails changes nothing about the error the caller gets.
using platform::remove_quietly;

}  // namespace

std::string digest_stored_plaintext(const std::filesystem::path& path,
                                    const storage::FileKeySet* keys) {
  storage::Sha256Sink digest;
  storage::copy_stored_plaintext(path, keys, digest);
  return digest.finish_hex();
}

bool verify_stored_digest(const std::filesystem::path& path, const std::string& expected_hex,
                          const storage::FileKeySet* keys) {
  // The jobs' check is the one check of stored bytes; here a read failure stays an error.
  const std::optional<jobs::StoreVerifyError> failure =
      jobs::verify_stored_file(path, expected_hex, keys);
  if (!failure) return true;
  if (failure->kind == jobs::StoreVerifyFailure::VerifyReadFailed && failure->read_error) {
    throw *failure->read_error;
  }
  return false;
}

StoredOriginal store_verified_original(StoreOriginalRequest request) {
  const std::string source_sha256 = storage::sha256_hex(request.bytes);
  std::vector<std::uint8_t> to_store;
  if (request.reset_orientation) {
    if (auto changed = request.reset_orientation(request.bytes)) {
      to_store = std::move(*changed);
      std::vector<std::uint8_t>().swap(request.bytes);
    }
  }
  if (to_store.empty() && !request.bytes.empty()) to_store = std::move(request.bytes);
  const std::string stored_sha256 = storage::sha256_hex(to_store);
  const std::uint64_t stored_length = to_store.size();

  if (request.stream_video && request.keys != nullptr) {
    std::size_t position = 0;
    storage::encrypt_and_commit_bytes(request.destination, to_store, position, *request.keys,
                                      storage::kInMemoryVideoChunkSize);
    std::vector<std::uint8_t>().swap(to_store);
    bool matches = false;
    try {
      matches = verify_stored_digest(request.destination, stored_sha256, request.keys);
    } catch (const AppError&) {
      matches = false;
    }
    if (!matches) {
      remove_quietly(request.destination);
      throw AppError::io(kIntegrityCheckFailed);
    }
    return {source_sha256, stored_length};
  }

  storage::write_stored_file_bytes(request.destination, to_store, request.keys);
  std::vector<std::uint8_t>().swap(to_store);
  std::vector<std::uint8_t> read_back;
  try {
    read_back = storage::read_stored_file(request.destination, request.keys);
  } catch (const AppError&) {
    remove_quietly(request.destination);
    throw;
  }
  if (storage::sha256_hex(read_back) != stored_sha256) {
    remove_quietly(request.destination);
    throw AppError::io(kIntegrityCheckFailed);
  }
  return {source_sha256, stored_length};
}

LibraryDigests digest_library_bytes(std::vector<std::uint8_t> bytes,
                                    const OrientationReset& reset_orientation) {
  if (reset_orientation) {
    if (auto changed = reset_orientation(bytes)) {
      LibraryDigests digests{storage::sha256_hex(*changed), storage::sha256_hex(bytes),
                             std::move(*changed)};
      return digests;
    }
  }
  std::string digest = storage::sha256_hex(bytes);
  return {std::move(digest), std::nullopt, std::move(bytes)};
}

std::optional<LibraryStoreFailure> store_and_verify_library_file(LibraryStoreRequest request) {
  try {
    storage::write_stored_file_bytes(request.destination, request.bytes, request.keys);
  } catch (const AppError& error) {
    return LibraryStoreFailure{error, false};
  }
  std::vector<std::uint8_t>().swap(request.bytes);
  std::vector<std::uint8_t> read_back;
  try {
    read_back = storage::read_stored_file(request.destination, request.keys);
  } catch (const AppError& error) {
    return LibraryStoreFailure{error, true};
  }
  if (storage::sha256_hex(read_back) != request.expected_sha256) {
    return LibraryStoreFailure{AppError::io(kChecksumMismatchAfterStore), true};
  }
  return std::nullopt;
}

std::string library_mime_type(std::string_view extension) {
  const std::string lower = util::to_lower_full(extension);
  if (lower == "webm") return "video/webm";
  if (lower == "mp4") return "video/mp4";
  if (lower == "mov") return "video/quicktime";
  if (lower == "mkv") return "video/x-matroska";
  return std::string(jobs::mime_type_for_extension(extension));
}

}  // namespace keldrin::import
