#include "keldrin/core/storage/file_envelope.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/random.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

constexpr std::array<std::string_view, 3> kStoreRoots = {"patients", "library", "templates"};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

[[noreturn]] void encryption_failed() { throw AppError::crypto("Encryption failed"); }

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

std::vector<std::uint8_t> seal_whole_file(const db::Key32& file_key, std::span<const std::uint8_t> bytes,
                                          std::string_view context) {
  constexpr std::size_t kHeader = 4 + 2 + kOneShotNonceSize;
  std::vector<std::uint8_t> sealed(bytes.size() + kOneShotEnvelopeOverhead);
  std::copy(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), sealed.begin());
  sealed[4] = static_cast<std::uint8_t>(kOneShotEnvelopeVersion & 0xFF);
  sealed[5] = static_cast<std::uint8_t>(kOneShotEnvelopeVersion >> 8);
  std::uint8_t* nonce = sealed.data() + 6;
  util::fill_random(std::span<std::uint8_t>(nonce, kOneShotNonceSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kOneShotNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, file_key.data(), nonce) != 1) {
    encryption_failed();
  }
  if (!context.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                                            static_cast<int>(context.size())) != 1) {
    encryption_failed();
  }
  // EVP lengths are int: seal in pieces so buffers above 2 GiB work too.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - offset);
    if (EVP_EncryptUpdate(ctx.get(), sealed.data() + kHeader + written, &len, bytes.data() + offset,
                          static_cast<int>(n)) != 1) {
      encryption_failed();
    }
    written += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + kHeader + written, &len) != 1) encryption_failed();
  written += static_cast<std::size_t>(len);
  if (written != bytes.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTagSize),
                          sealed.data() + kHeader + written) != 1) {
    encryption_failed();
  }
  return sealed;
}

}  // namespace keldrin::storage
