#include "keldrin/core/storage/envelope_writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/temp_files.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/redacted.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

// Creates the temporary sibling, writes the envelope into it and flushes it; the caller
// commits or removes it.
void write_chunked(const fs::path& temp, ByteSource& source, std::uint64_t expected,
                   const FileKeySet& keys, std::uint32_t chunk_size, const std::string& context) {
  std::unique_ptr<FileSink> out;
  try {
    out = std::make_unique<FileSink>(temp, FileSink::Mode::CreateNew);
  } catch (const AppError& error) {
    throw write_file_error("write file", error.message());
  }
  detail::GcmCipher cipher(keys.current.bytes(), detail::GcmCipher::Direction::Encrypt);

  std::array<std::uint8_t, kChunkedHeaderSize> header{};
  std::memcpy(header.data(), kEnvelopeMagic.data(), 4);
  header[4] = kChunkedEnvelopeVersion;
  header[5] = 0;
  detail::put_u32_le(header.data() + 6, chunk_size);
  const std::span<std::uint8_t, kChunkNoncePrefixSize> prefix(header.data() + 10,
                                                              kChunkNoncePrefixSize);
  util::fill_random(prefix);
  auto put = [&](std::span<const std::uint8_t> bytes) {
    try {
      write_all(*out, bytes, "");
    } catch (const AppError& error) {
      throw write_file_error("write file", error.message());
    }
  };
  put(header);

  // Chunk plaintext then its tag, so that each chunk goes out in one write.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk_size) + kEnvelopeTagSize);
  std::uint64_t total = 0;
  std::uint32_t counter = 0;
  std::array<std::uint8_t, 12> nonce{};
  for (;;) {
    std::size_t filled = 0;
    try {
      filled = read_full(source, std::span<std::uint8_t>(buffer.data(), chunk_size));
    } catch (const AppError& error) {
      throw read_source_error(error.message());
    }
    total += filled;
    bool final = false;
    if (total > expected) throw source_changed_error();
    if (total == expected) {
      std::uint8_t probe = 0;
      std::size_t extra = 0;
      try {
        extra = source.read(std::span<std::uint8_t>(&probe, 1));
      } catch (const AppError& error) {
        throw read_source_error(error.message());
      }
      if (extra != 0) throw source_changed_error();
      final = true;
    } else if (filled < chunk_size) {
      throw source_changed_error();
    }
    const std::vector<std::uint8_t> aad = build_chunk_header(chunk_size, final, expected, context);
    detail::chunk_nonce(prefix, counter, final, nonce);
    cipher.seal(nonce, aad, std::span<std::uint8_t>(buffer.data(), filled),
                std::span<std::uint8_t, 16>(buffer.data() + filled, 16));
    put(std::span<const std::uint8_t>(buffer.data(), filled + kEnvelopeTagSize));
    if (final) break;
    if (counter == UINT32_MAX) throw counter_wrap_error();
    ++counter;
  }
  try {
    out->flush_and_close();
  } catch (const AppError& error) {
    throw write_file_error("write file", error.message());
  }
}

}  // namespace

AppError source_changed_error() {
  return AppError::io(
      "the source file changed while it was being imported, so nothing was stored. Make sure it is "
      "not being "
      "written to, then try again.");
}

AppError counter_wrap_error() {
  return AppError::crypto(
      "the chunk counter would wrap, which would reuse an encryption nonce. Refusing to store this "
      "file.");
}

AppError read_source_error(std::string_view error_text) {
  return AppError::io(fmt::format("read source file: {}", error_text));
}

AppError write_file_error(std::string_view action, std::string_view error_text) {
  return AppError::io(fmt::format("{} {}: {}", action, util::Redacted{}, error_text));
}

void encrypt_and_commit_file(const fs::path& destination, ByteSource& source,
                             std::uint64_t expected_length, const FileKeySet& keys,
                             std::uint32_t chunk_size) {
  const fs::path temp =
      encrypt_to_temp_sibling(destination, source, expected_length, keys, chunk_size);
  commit_with_retry(temp, destination);  // removes the temporary file itself when it fails
}

fs::path encrypt_to_temp_sibling(const fs::path& destination, ByteSource& source,
                                 std::uint64_t expected_length, const FileKeySet& keys,
                                 std::uint32_t chunk_size) {
  const std::string context = clinic_relative_path(destination);
  if (chunk_size < kMinChunkSize || chunk_size > kMaxChunkSize) {
    throw AppError::validation("the chunk length is outside the envelope's bounds");
  }
  const fs::path temp = temp_sibling_path(destination);
  try {
    write_chunked(temp, source, expected_length, keys, chunk_size, context);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return temp;
}

void encrypt_and_commit_bytes(const fs::path& destination, std::span<const std::uint8_t> bytes,
                              std::size_t& position, const FileKeySet& keys,
                              std::uint32_t chunk_size) {
  SpanSource source(bytes.subspan(std::min(position, bytes.size())));
  try {
    encrypt_and_commit_file(destination, source, bytes.size() - std::min(position, bytes.size()),
                            keys, chunk_size);
  } catch (...) {
    position += source.position();
    throw;
  }
  position += source.position();
}

void refuse_clear_write_in_encrypted_vault(const fs::path& destination) {
  fs::path folder = destination.parent_path();
  for (int depth = 0; depth < 64 && !folder.empty(); ++depth) {
    struct stat info {};
    if (::lstat((folder / "secure" / "file-key.bin").c_str(), &info) == 0) {
      throw AppError::crypto(
          "this vault encrypts its stored files, but no file-encryption key was supplied; refusing "
          "to write "
          "the file unencrypted");
    }
    const fs::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = parent;
  }
}

}  // namespace keldrin::storage
