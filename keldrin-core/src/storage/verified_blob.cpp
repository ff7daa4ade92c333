#include "keldrin/core/storage/verified_blob.hpp"

#include <algorithm>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/storage/envelope_writer.hpp"
#include "keldrin/core/storage/stored_file.hpp"

namespace keldrin::storage {
namespace {

constexpr std::string_view kChanged =
    "the file changed while it was being imported, so nothing was stored";
constexpr std::size_t kInitialCapacity = 4'194'304;

}  // namespace

DigestCheckingReader::DigestCheckingReader(ByteSource& inner, std::uint64_t declared,
                                           std::string expected_hex)
    : inner_(inner), declared_(declared), expected_(std::move(expected_hex)) {
  digest_.emplace();
}

std::size_t DigestCheckingReader::read(std::span<std::uint8_t> out) {
  std::size_t placed = 0;
  while (placed < out.size()) {
    if (read_ < declared_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - placed, declared_ - read_));
      const std::size_t n = inner_.read(out.subspan(placed, want));
      if (n == 0) return placed;
      digest_->write(out.subspan(placed, n));
      read_ += n;
      placed += n;
      continue;
    }
    if (!checked_) {
      checked_ = true;
      const std::string actual = digest_->finish_hex();
      digest_.reset();
      if (actual != expected_) throw AppError::io(std::string(kChanged));
    }
    const std::size_t n = inner_.read(out.subspan(placed));
    if (n == 0) return placed;
    placed += n;
  }
  return placed;
}

void store_verified_blob(const std::filesystem::path& destination, ByteSource& source,
                         std::uint64_t declared_length, const std::string& expected_sha256_hex,
                         const FileKeySet* keys) {
  if (keys != nullptr && declared_length >= kStreamedBlobThreshold) {
    DigestCheckingReader reader(source, declared_length, expected_sha256_hex);
    encrypt_and_commit_file(destination, reader, declared_length, *keys, kImportChunkSize);
    return;
  }
  // Read at most one byte past the declared length: enough to see that the blob is longer.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(declared_length, kInitialCapacity)));
  LimitedSource limited(source, declared_length + 1);
  std::vector<std::uint8_t> piece(
      static_cast<std::size_t>(std::min<std::uint64_t>(declared_length + 1, 1 << 20)));
  for (;;) {
    std::size_t n = 0;
    try {
      n = limited.read(piece);
    } catch (const AppError& error) {
      throw AppError::io("read payload: " + error.message());
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (bytes.size() != declared_length || sha256_hex(bytes) != expected_sha256_hex) {
    throw AppError::validation(std::string(kChanged));
  }
  write_stored_file_bytes(destination, bytes, keys);
}

}  // namespace keldrin::storage
