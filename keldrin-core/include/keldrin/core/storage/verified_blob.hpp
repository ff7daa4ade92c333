#pragma once
// Turning a blob from a patient file into a stored file, only when the bytes that arrive have
// exactly the declared length and SHA-256. Until the check has passed the destination is not
// touched; a blob that fails leaves no new file and no temporary file behind.
// Blocking; shares nothing; run on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

// Blobs from this size on stream into a version 3 envelope (with a key set); smaller ones,
// and every blob without a key set, are checked in memory and stored as version 2 (or plain).
inline constexpr std::uint64_t kStreamedBlobThreshold = 268'435'456;

// The reader of the streamed path: hashes exactly `declared` bytes and, at the first read
// past them, compares the digest; a mismatch fails the read with "the file changed while it
// was being imported, so nothing was stored". Bytes after the check pass through unhashed.
class DigestCheckingReader final : public ByteSource {
 public:
  DigestCheckingReader(ByteSource& inner, std::uint64_t declared, std::string expected_hex);
  std::size_t read(std::span<std::uint8_t> out) override;

 private:
  ByteSource& inner_;
  std::uint64_t declared_;
  std::string expected_;
  std::optional<Sha256Sink> digest_;
  std::uint64_t read_ = 0;
  bool checked_ = false;
};

// `source` is limited by the caller to the blob's bytes. Errors: ValidationError "the file
// changed while it was being imported, so nothing was stored" (in memory); IoError "read
// payload: …"; on the streamed path the envelope writer's errors, a wrong digest being
// IoError "read source file: the file changed while it was being imported, so nothing was
// stored".
void store_verified_blob(const std::filesystem::path& destination, ByteSource& source,
                         std::uint64_t declared_length, const std::string& expected_sha256_hex,
                         const FileKeySet* keys);

}  // namespace keldrin::storage
