#include "keldrin/core/storage/file_envelope.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "storage/gcm_cipher.hpp"

namespace keldrin::storage {
namespace {

constexpr std::array<std::string_view, 3> kStoreRoots = {"patients", "library", "templates"};
constexpr std::string_view kInnerChunkLabel = "KDEFv3";
constexpr std::string_view kFinalChunkLabel = "KDEFv3-final";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opens a one-shot body (nonce, ciphertext, tag) under one key; nullopt on any failure.
std::optional<std::vector<std::uint8_t>> open_one_shot(std::span<const std::uint8_t> body,
                                                       const db::Key32& key,
                                                       std::span<const std::uint8_t> aad) {
  std::vector<std::uint8_t> plain(body.begin() + kOneShotNonceSize, body.end() - kEnvelopeTagSize);
  std::array<std::uint8_t, kEnvelopeTagSize> tag{};
  std::copy(body.end() - kEnvelopeTagSize, body.end(), tag.begin());
  detail::GcmCipher cipher(key.bytes(), detail::GcmCipher::Direction::Decrypt);
  if (!cipher.open(std::span<const std::uint8_t, 12>(body.data(), 12), aad, plain, tag))
    return std::nullopt;
  return plain;
}

}  // namespace

std::string clinic_relative_path(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const std::filesystem::path& component : path.relative_path()) {
    const std::string& name = component.native();
    if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) continue;
    names.push_back(name);
  }
  std::size_t root = names.size();
  for (std::size_t i = names.size(); i-- > 0;) {
    if (std::find(kStoreRoots.begin(), kStoreRoots.end(), names[i]) != kStoreRoots.end()) {
      root = i;
      break;
    }
  }
  if (names.empty()) return {};
  if (root + 1 >= names.size()) return names.back();  // no root, or the root is the last component
  std::string context;
  for (std::size_t i = root + 1; i < names.size(); ++i) {
    if (!context.empty()) context.push_back('/');
    context += names[i];
  }
  return context;
}

std::vector<std::uint8_t> build_chunk_header(std::uint32_t chunk_size, bool final,
                                             std::uint64_t total, std::string_view context) {
  const std::string_view label = final ? kFinalChunkLabel : kInnerChunkLabel;
  std::vector<std::uint8_t> aad(label.size() + 4 + (final ? 8 : 0) + context.size());
  std::memcpy(aad.data(), label.data(), label.size());
  detail::put_u32_le(aad.data() + label.size(), chunk_size);
  std::size_t at = label.size() + 4;
  if (final) {
    detail::put_u64_le(aad.data() + at, total);
    at += 8;
  }
  if (!context.empty()) std::memcpy(aad.data() + at, context.data(), context.size());
  return aad;
}

std::uint16_t detect_envelope_version_in(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() < kEnvelopePrefixSize ||
      std::memcmp(bytes.data(), kEnvelopeMagic.data(), 4) != 0)
    return 0;
  const std::uint16_t version = static_cast<std::uint16_t>(bytes[4] | (bytes[5] << 8));
  return version >= kLegacyEnvelopeVersion && version <= kChunkedEnvelopeVersion ? version : 0;
}

std::vector<std::uint8_t> seal_whole_file(const db::Key32& file_key,
                                          std::span<const std::uint8_t> bytes,
                                          std::string_view context) {
  constexpr std::size_t kHeader = kEnvelopePrefixSize + kOneShotNonceSize;
  std::vector<std::uint8_t> sealed(bytes.size() + kOneShotEnvelopeOverhead);
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), sealed.begin());
  sealed[4] = static_cast<std::uint8_t>(kOneShotEnvelopeVersion & 0xFF);
  sealed[5] = static_cast<std::uint8_t>(kOneShotEnvelopeVersion >> 8);
  std::span<std::uint8_t, 12> nonce(sealed.data() + kEnvelopePrefixSize, 12);
  util::fill_random(nonce);
  if (!bytes.empty()) std::memcpy(sealed.data() + kHeader, bytes.data(), bytes.size());
  detail::GcmCipher cipher(file_key.bytes(), detail::GcmCipher::Direction::Encrypt);
  cipher.seal(nonce, bytes_of(context),
              std::span<std::uint8_t>(sealed.data() + kHeader, bytes.size()),
              std::span<std::uint8_t, 16>(sealed.data() + kHeader + bytes.size(), 16));
  return sealed;
}

std::vector<std::uint8_t> seal_one_shot_envelope(const FileKeySet& keys,
                                                 std::span<const std::uint8_t> plaintext,
                                                 std::string_view context) {
  return seal_whole_file(keys.current, plaintext, context);
}

std::vector<std::uint8_t> encode_for_storage(std::span<const std::uint8_t> plaintext,
                                             const FileKeySet* keys,
                                             const std::filesystem::path& destination) {
  if (keys == nullptr) return {plaintext.begin(), plaintext.end()};
  return seal_one_shot_envelope(*keys, plaintext, clinic_relative_path(destination));
}

std::vector<std::uint8_t> decode_stored_bytes(std::vector<std::uint8_t> bytes,
                                              const FileKeySet* keys,
                                              const std::filesystem::path& path) {
  const std::uint16_t version = detect_envelope_version_in(bytes);
  if (keys == nullptr) {
    // Without the key an envelope's bytes are ciphertext, never the document.
    if (version != 0) throw AppError::crypto(std::string(kDecryptionFailed));
    return bytes;
  }
  if (version == kChunkedEnvelopeVersion) {
    throw AppError::crypto(
        "this document is stored in the chunked (streaming) envelope and cannot be read into "
        "memory. This "
        "operation has to be performed by a streaming reader.");
  }
  if (version == 0) {
    if (keys->envelope_required) {
      throw AppError::crypto(
          "stored file lacks the encryption envelope on an install whose at-rest migration is "
          "complete — likely "
          "on-disk corruption (failing drive?). Refusing to serve the raw bytes as a document; "
          "restore this file "
          "from a backup.");
    }
    if (bytes.size() > kPlaintextPassthroughLimit) {
      throw AppError::crypto(
          "a stored file above the streaming threshold lacks the encryption envelope — refusing "
          "the legacy "
          "plaintext passthrough. Restore this file from a backup.");
    }
    return bytes;
  }
  const std::span<const std::uint8_t> body =
      std::span<const std::uint8_t>(bytes).subspan(kEnvelopePrefixSize);
  if (body.size() < kOneShotNonceSize) throw AppError::crypto("Encrypted data too short");
  if (body.size() < kOneShotNonceSize + kEnvelopeTagSize)
    throw AppError::crypto(std::string(kDecryptionFailed));
  const std::string context =
      version == kOneShotEnvelopeVersion ? clinic_relative_path(path) : std::string();
  const std::span<const std::uint8_t> aad = bytes_of(context);
  if (auto plain = open_one_shot(body, keys->current, aad)) return std::move(*plain);
  if (keys->previous) {
    if (auto plain = open_one_shot(body, *keys->previous, aad)) return std::move(*plain);
  }
  throw AppError::crypto(std::string(kDecryptionFailed));
}

}  // namespace keldrin::storage
