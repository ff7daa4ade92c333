#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cmath>
#include <cstring>

#include "keldrin/core/app_error.hpp"
#include "tls_config.hpp"

namespace keldrin::client {
namespace {

namespace ssl = boost::asio::ssl;

// Marks, on the connection itself, that the pin refused the certificate: OpenSSL reports the
// refusal only as a generic verify failure, and the user must be told the pin is at fault.
int pin_refused_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Replaces chain verification entirely; OpenSSL still checks the handshake signatures against
// the presented certificate's key whatever this returns.
int verify_server_certificate(X509_STORE_CTX* store, void* arg) {
  const auto* config = static_cast<const TlsClientConfig*>(arg);
  const auto* pinned = std::get_if<PinnedCert>(&config->trust());
  if (pinned == nullptr) return 1;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  bool matches = false;
  if (leaf != nullptr) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    if (length > 0) {
      std::array<std::uint8_t, 32> digest{};
      SHA256(der, static_cast<std::size_t>(length), digest.data());
      matches = digest == pinned->fingerprint;
    }
    OPENSSL_free(der);
  }
  if (matches) return 1;
  auto* ssl_connection =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl_connection != nullptr) {
    SSL_set_ex_data(ssl_connection, pin_refused_index(), reinterpret_cast<void*>(1));
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last_label;
  while (true) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
      if (!ok) return false;
    }
    last_label = label;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  // An all-digit last label reads as a malformed address, not a name.
  return !std::all_of(last_label.begin(), last_label.end(),
                      [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ip_address(std::string_view text) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(text), ec);
  return !ec;
}

}  // namespace

TlsClientConfig::TlsClientConfig(HostTlsTrust trust)
    : trust_(std::move(trust)), context_(ssl::context::tls_client) {
  SSL_CTX* native = context_.native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    throw AppError::crypto("tls config: " + openssl_error_text());
  }
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(native, verify_server_certificate, this);
}

std::shared_ptr<TlsClientConfig> build_tls_config(const HostTlsTrust& trust) {
  try {
    return std::make_shared<TlsClientConfig>(trust);
  } catch (const boost::system::system_error& error) {
    throw AppError::crypto(std::string("tls config: ") + error.what());
  }
}

bool pin_refused(SSL* ssl) { return SSL_get_ex_data(ssl, pin_refused_index()) != nullptr; }

void set_server_name(SSL* ssl, const std::string& server_name) {
  if (!is_ip_address(server_name)) SSL_set_tlsext_host_name(ssl, server_name.c_str());
}

bool is_connection_closed(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::connection_reset || ec == error::connection_aborted ||
         ec == error::broken_pipe || ec == error::eof || ec == ssl::error::stream_truncated;
}

std::array<std::uint8_t, 32> parse_cert_fingerprint(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.size() != 64 || !std::all_of(text.begin(), text.end(), is_hex_digit)) {
    throw AppError::validation("cert fingerprint must be 64 hex chars (SHA-256)");
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return bytes;
}

std::string tls_server_name_for(std::string_view host) {
  if (is_dns_name(host) || is_ip_address(host)) return std::string(host);
  return "localhost";
}

std::chrono::nanoseconds scale_by_jitter(std::chrono::nanoseconds base, std::uint16_t r) {
  const double factor = 0.5 + static_cast<double>(r) / 65536.0;
  const double seconds = static_cast<double>(base.count()) / 1e9 * factor;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

std::chrono::nanoseconds retry_backoff_jitter(std::chrono::nanoseconds base) {
  unsigned char bytes[2];
  // Should the random source ever fail, the plain delay is still a sound wait.
  const std::uint16_t r = RAND_bytes(bytes, sizeof bytes) == 1
                              ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1])
                              : std::uint16_t{32768};
  return scale_by_jitter(base, r);
}

}  // namespace keldrin::client
