#include "keldrin/core/audit/audit_chain.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "audit/audit_internal.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::audit {
namespace detail {
namespace {

// Fetched once per process; an EVP_MAC may be shared by any number of contexts and threads.
EVP_MAC* hmac_algorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw AppError::crypto("HMAC-SHA256 is not available from OpenSSL");
  return mac;
}

[[noreturn]] void hmac_failed() { throw AppError::crypto("HMAC-SHA256 computation failed"); }

}  // namespace

std::shared_ptr<spdlog::logger> audit_logger() { return util::get_logger("keldrin_core::audit"); }

HmacSha256::HmacSha256(const db::Key32& key) {
  ctx_ = EVP_MAC_CTX_new(hmac_algorithm());
  if (ctx_ == nullptr) hmac_failed();
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx_, key.data(), db::Key32::kSize, params) != 1) {
    EVP_MAC_CTX_free(ctx_);
    hmac_failed();
  }
}

HmacSha256::~HmacSha256() { EVP_MAC_CTX_free(ctx_); }

void HmacSha256::reset() {
  // A null key re-initialises with the key given at construction.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) hmac_failed();
}

void HmacSha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_MAC_update(ctx_, bytes.data(), bytes.size()) != 1) hmac_failed();
}

void HmacSha256::update(std::string_view text) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size()));
}

Digest32 HmacSha256::finish() {
  Digest32 out{};
  std::size_t written = 0;
  if (EVP_MAC_final(ctx_, out.data(), &written, out.size()) != 1 || written != out.size()) {
    hmac_failed();
  }
  reset();
  return out;
}

void append_canonical_field(std::vector<std::uint8_t>& out, std::optional<std::string_view> value) {
  if (!value) {
    out.push_back(0x00);
    return;
  }
  out.push_back(0x01);
  const auto length = static_cast<std::uint64_t>(value->size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>((length >> shift) & 0xff));
  }
  out.insert(out.end(), value->begin(), value->end());
}

std::string chained_row_mac(HmacSha256& hmac, std::string_view genesis_label,
                            const std::optional<std::string>& prev_mac,
                            std::span<const std::uint8_t> message) {
  hmac.update(prev_mac ? std::string_view(*prev_mac) : genesis_label);
  hmac.update(message);
  const Digest32 digest = hmac.finish();
  return mac_hex(digest);
}

bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace detail

std::string mac_hex(std::span<const std::uint8_t, 32> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(kMacHexLength, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::vector<std::uint8_t> audit_mac_message(std::string_view id,
                                            const std::optional<std::string>& user_id,
                                            const std::optional<std::string>& username,
                                            std::string_view action, std::string_view entity_type,
                                            const std::optional<std::string>& entity_id,
                                            const std::optional<std::string>& patient_id,
                                            const std::optional<std::string>& details,
                                            std::string_view created_at) {
  using detail::append_canonical_field;
  using detail::view_of;
  std::vector<std::uint8_t> out;
  out.reserve(9 + 8 * 9 + id.size() + action.size() + entity_type.size() + created_at.size() + 64);
  append_canonical_field(out, id);
  append_canonical_field(out, view_of(user_id));
  append_canonical_field(out, view_of(username));
  append_canonical_field(out, action);
  append_canonical_field(out, entity_type);
  append_canonical_field(out, view_of(entity_id));
  append_canonical_field(out, view_of(patient_id));
  append_canonical_field(out, view_of(details));
  append_canonical_field(out, created_at);
  return out;
}

std::string audit_row_mac(const db::Key32& key, const std::optional<std::string>& prev_mac,
                          std::span<const std::uint8_t> message) {
  detail::HmacSha256 hmac(key);
  return detail::chained_row_mac(hmac, kAuditGenesisLabel, prev_mac, message);
}

std::string audit_anchor_mac(const db::Key32& key, std::int64_t legacy_count,
                             std::int64_t chained_count, std::string_view last_mac) {
  std::string text = std::to_string(legacy_count);
  text += ':';
  text += std::to_string(chained_count);
  text += ':';
  text += last_mac;
  detail::HmacSha256 hmac(key);
  hmac.update(text);
  return mac_hex(hmac.finish());
}

}  // namespace keldrin::audit
