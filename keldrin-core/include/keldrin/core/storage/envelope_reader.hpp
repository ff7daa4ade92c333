#pragma once
// Reads stored files back: the version 3 header check, a sequential chunk reader (a whole
// file in order), a random-access chunk reader (byte ranges), envelope probes, and the
// whole-file, range and copy operations the rest of the system calls. Every reader derives
// nothing from the path but the file itself; the context (clinic-relative path) is given.
//
// Key fallback: a reader starts with the current key. While it has decrypted no chunk yet, a
// chunk that fails is tried once under the previous key; if that opens it, the previous key
// is kept for the rest of the file. Once a chunk has opened, no other key is tried.
//
// Blocking file work; a reader belongs to one task. Several readers may read one file at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::storage {

namespace detail {
class GcmCipher;
}

struct EnvelopeHeader {
  std::uint64_t body_length = 0;  // file length - 17
  std::uint32_t chunk_size = 0;
  std::array<std::uint8_t, kChunkNoncePrefixSize> nonce_prefix{};
};

// Shared by both readers: the open file, the keys and the fallback.
class EnvelopeReaderBase {
 public:
  EnvelopeReaderBase(const EnvelopeReaderBase&) = delete;
  EnvelopeReaderBase& operator=(const EnvelopeReaderBase&) = delete;
  EnvelopeReaderBase(EnvelopeReaderBase&&) noexcept;
  EnvelopeReaderBase& operator=(EnvelopeReaderBase&&) noexcept;
  ~EnvelopeReaderBase();

  std::uint32_t chunk_size() const noexcept { return header_.chunk_size; }
  // Chunks decrypted so far (successful or not), for cost accounting.
  std::uint64_t decryptions() const noexcept { return decryptions_; }

 protected:
  EnvelopeReaderBase(const std::filesystem::path& path, const FileKeySet& keys,
                     std::string context);
  // Reads n bytes at offset into the buffer (CryptoError on a short file), decrypts them.
  std::span<std::uint8_t> read_and_open(std::uint64_t offset, std::size_t n, std::uint64_t index,
                                        bool final, std::uint64_t total, bool fallback_allowed);

  int fd_ = -1;
  std::string context_;
  EnvelopeHeader header_;
  std::unique_ptr<detail::GcmCipher> cipher_;
  std::optional<db::Key32> previous_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t decryptions_ = 0;
};

// open_envelope_file / decrypt_envelope_chunk.
class SequentialEnvelopeReader : public EnvelopeReaderBase {
 public:
  // Throws IoError "read file <redacted>: …" when the file cannot be opened or read,
  // CryptoError kDecryptionFailed for a header no version 3 file has.
  SequentialEnvelopeReader(const std::filesystem::path& path, const FileKeySet& keys,
                           std::string context);
  // The next chunk's plaintext (valid until the next call), or nullopt once finished.
  // A failure leaves the reader unusable.
  std::optional<std::span<const std::uint8_t>> next();
  std::uint64_t plaintext_so_far() const noexcept { return plaintext_so_far_; }

 private:
  std::uint64_t remaining_ = 0;
  std::uint64_t plaintext_so_far_ = 0;
  std::uint32_t counter_ = 0;
  bool finished_ = false;
};

// open_envelope_reader / read_envelope_chunk.
class RandomAccessEnvelopeReader : public EnvelopeReaderBase {
 public:
  RandomAccessEnvelopeReader(const std::filesystem::path& path, const FileKeySet& keys,
                             std::string context);
  std::uint64_t chunk_count() const noexcept { return chunk_count_; }
  // Taken from the file length; trusted only after verify_final_chunk().
  std::uint64_t plaintext_length() const noexcept { return plaintext_length_; }
  // Chunk i's plaintext, valid until the next call. The final chunk is decrypted once and
  // then served from a cache.
  std::span<const std::uint8_t> read_chunk(std::uint64_t index);
  // Authenticates the final chunk, and with it plaintext_length().
  void verify_final_chunk() { read_chunk(chunk_count_ - 1); }

 private:
  std::uint64_t chunk_count_ = 0;
  std::uint64_t plaintext_length_ = 0;
  bool key_settled_ = false;
  std::optional<std::vector<std::uint8_t>> final_cache_;
};

// The first min(n, length) bytes of a file. Throws IoError "read file: <error>".
std::vector<std::uint8_t> read_file_head(const std::filesystem::path& path, std::size_t n);
// 0..3 by the first six bytes. Throws platform::OsError.
std::uint16_t detect_envelope_version(const std::filesystem::path& path);
// detect_envelope_version == 3; false on any error.
bool is_chunked_envelope_file(const std::filesystem::path& path) noexcept;

// The whole plaintext (decode_stored_bytes over the file's bytes). Throws IoError
// "read file <redacted>: …" or the decoder's CryptoError.
std::vector<std::uint8_t> read_stored_file(const std::filesystem::path& path,
                                           const FileKeySet* keys);

// Appends the plaintext bytes first..last (inclusive) to `out` and answers the file's
// plaintext length. A version 3 file decrypts its final chunk first (authenticating the
// length) and then only the chunks the range touches. ValidationError "the requested range
// is not satisfiable" when first > last or last >= length. `chunks_decrypted`, when given,
// receives the number of chunk decryptions it took.
std::uint64_t read_stored_range(const std::filesystem::path& path, const FileKeySet* keys,
                                std::uint64_t first, std::uint64_t last,
                                std::vector<std::uint8_t>& out,
                                std::uint64_t* chunks_decrypted = nullptr);

// Writes a version 3 file's whole plaintext to `sink`; answers the byte count. A sink
// failure is IoError "write decrypted stream: …".
std::uint64_t decrypt_stored_file_to(const std::filesystem::path& path, const FileKeySet& keys,
                                     ByteSink& sink);

}  // namespace keldrin::storage
