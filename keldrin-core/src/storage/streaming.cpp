#include "keldrin/core/storage/streaming.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void corrupt() { throw AppError::crypto(std::string(kDecryptionFailed)); }

std::uint64_t file_length(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    throw AppError::io("inspect file: " + platform::os_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

std::size_t piece_size(std::uint64_t n) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1), kBulkPiece));
}

template <class Consume>
void move_exact(ByteSource& source, std::uint64_t n, Consume&& consume) {
  std::vector<std::uint8_t> buffer(piece_size(n));
  std::uint64_t remaining = n;
  while (remaining > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
    std::size_t got = 0;
    try {
      got = read_full(source, std::span<std::uint8_t>(buffer.data(), want));
    } catch (const AppError& error) {
      throw AppError::io("read payload: " + error.message());
    }
    if (got == 0) throw AppError::validation("the file is truncated mid-blob");
    consume(std::span<const std::uint8_t>(buffer.data(), got));
    remaining -= got;
  }
}

// The code point of a well-formed UTF-8 sequence at `pos` and its length; nullopt otherwise.
std::optional<char32_t> decode_at(std::string_view t, std::size_t pos, std::size_t& len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(t[pos + i]); };
  const unsigned char lead = b(0);
  len = lead < 0x80             ? 1
        : (lead & 0xE0) == 0xC0 ? 2
        : (lead & 0xF0) == 0xE0 ? 3
        : (lead & 0xF8) == 0xF0 ? 4
                                : 0;
  if (len == 0 || pos + len > t.size()) return std::nullopt;
  char32_t cp = len == 1   ? lead
                : len == 2 ? (lead & 0x1F)
                : len == 3 ? (lead & 0x0F)
                           : (lead & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return cp;
}

// Trims characters with the Unicode White_Space property (only those) from both ends.
std::string_view trim_white(std::string_view text) {
  std::size_t len = 0;
  while (!text.empty()) {
    const auto cp = decode_at(text, 0, len);
    if (!cp || !util::is_unicode_whitespace(*cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const auto cp = decode_at(text, start, len);
    if (!cp || start + len != text.size() || !util::is_unicode_whitespace(*cp)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::uint64_t stored_plaintext_size(const fs::path& path, const FileKeySet* keys) {
  const std::uint64_t length = file_length(path);
  if (keys == nullptr) return length;
  const std::vector<std::uint8_t> head = read_file_head(path, kChunkedHeaderSize);
  const std::uint16_t version = detect_envelope_version_in(head);
  if (version == 0) return length;
  if (version != kChunkedEnvelopeVersion) {
    if (length < kOneShotEnvelopeOverhead) corrupt();
    return length - kOneShotEnvelopeOverhead;
  }
  if (head.size() < kChunkedHeaderSize || length < kChunkedHeaderSize) corrupt();
  const std::uint64_t chunk = detail::get_u32_le(head.data() + 6);
  if (chunk < kMinChunkSize || chunk > kMaxChunkSize) corrupt();
  const std::uint64_t body = length - kChunkedHeaderSize;
  const std::uint64_t stored = chunk + kEnvelopeTagSize;
  const std::uint64_t q = body / stored;
  const std::uint64_t r = body % stored;
  if (body >= stored && r == 0) return q * chunk;
  if (r < kEnvelopeTagSize) corrupt();
  return q * chunk + (r - kEnvelopeTagSize);
}

std::uint64_t verified_plaintext_size(const fs::path& path, const FileKeySet* keys) {
  if (keys != nullptr && detect_envelope_version_in(read_file_head(path, kEnvelopePrefixSize)) ==
                             kChunkedEnvelopeVersion) {
    RandomAccessEnvelopeReader reader(path, *keys, clinic_relative_path(path));
    reader.verify_final_chunk();
    return reader.plaintext_length();
  }
  return stored_plaintext_size(path, keys);
}

std::uint64_t copy_stored_plaintext(const fs::path& path, const FileKeySet* keys, ByteSink& sink) {
  if (keys != nullptr) {
    const std::vector<std::uint8_t> head = read_file_head(path, kEnvelopePrefixSize);
    if (detect_envelope_version_in(head) == kChunkedEnvelopeVersion) {
      return decrypt_stored_file_to(path, *keys, sink);
    }
    const std::vector<std::uint8_t> plain = read_stored_file(path, keys);
    write_all(sink, plain, "write decrypted stream: ");
    return plain.size();
  }
  std::unique_ptr<FileSource> source;
  std::uint64_t length = 0;
  try {
    source = std::make_unique<FileSource>(path);
  } catch (const AppError& error) {
    throw AppError::io("read file: " + error.message());
  }
  try {
    length = source->length();
  } catch (const AppError& error) {
    throw AppError::io("inspect file: " + error.message());
  }
  bool first = true;
  std::uint64_t written = 0;
  move_exact(*source, length, [&](std::span<const std::uint8_t> piece) {
    // Without the key an envelope is ciphertext: refuse it rather than hand it on as content.
    if (first && piece.size() >= kEnvelopePrefixSize && detect_envelope_version_in(piece) != 0)
      corrupt();
    first = false;
    write_all(sink, piece, "write payload: ");
    written += piece.size();
  });
  return written;
}

void copy_exact_payload(ByteSource& source, ByteSink& sink, std::uint64_t n) {
  move_exact(source, n, [&](std::span<const std::uint8_t> piece) {
    write_all(sink, piece, "write payload: ");
  });
}

void hash_exact_payload(ByteSource& source, Sha256Sink& digest, std::uint64_t n) {
  move_exact(source, n, [&](std::span<const std::uint8_t> piece) { digest.write(piece); });
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_byte_range(std::string_view header,
                                                                        std::uint64_t length) {
  std::string_view text = trim_white(header);
  if (text.size() < 6) return std::nullopt;
  static constexpr std::string_view kUnit = "bytes=";
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return std::nullopt;
  }
  const std::string_view rest = trim_white(text.substr(6));
  if (length == 0 || rest.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view start_text = trim_white(rest.substr(0, dash));
  const std::string_view end_text = trim_white(rest.substr(dash + 1));
  if (start_text.empty() && end_text.empty()) return std::nullopt;
  if (start_text.empty()) {
    const auto k = parse_digits(end_text);
    if (!k || *k == 0) return std::nullopt;
    return std::pair{*k >= length ? 0 : length - *k, length - 1};
  }
  const auto n = parse_digits(start_text);
  if (!n) return std::nullopt;
  if (end_text.empty()) {
    if (*n >= length) return std::nullopt;
    return std::pair{*n, length - 1};
  }
  const auto m = parse_digits(end_text);
  if (!m || *m < *n || *n >= length) return std::nullopt;
  return std::pair{*n, std::min(*m, length - 1)};
}

}  // namespace keldrin::storage
