#include "keldrin/server/tls.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/util/sha256.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

// The seal's per-purpose label. Keys sealed with it open only under it: never change it.
constexpr std::string_view kSealLabel = "keldrin-host-tls-key-v1";
constexpr std::size_t kMaxTlsFileBytes = 1 << 20;
constexpr long kValidityDays = 3650;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

bool is_sealed(std::span<const std::uint8_t> content) {
  return content.size() >= kSealedKeyTag.size() &&
         std::equal(kSealedKeyTag.begin(), kSealedKeyTag.end(), content.begin());
}

std::string unseal_key(std::span<const std::uint8_t> content) {
  auto opened = platform::unseal(content.subspan(kSealedKeyTag.size()), kSealLabel);
  if (!opened) throw AppError::crypto("unseal host key: the sealed key could not be opened");
  return std::string(opened->begin(), opened->end());
}

std::vector<std::uint8_t> read_tls_file(const fs::path& path) {
  return platform::read_file(path, kMaxTlsFileBytes);
}

void replace_tls_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  platform::write_file_atomic(target, bytes);
}

void replace_tls_file(const fs::path& target, std::string_view text) {
  replace_tls_file(target,
                   std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// A new ECDSA P-256 key and a self-signed SHA-256 certificate naming `subject_names`.
std::pair<std::string, std::string> generate_pair(const std::vector<std::string>& subject_names) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) throw AppError::crypto("generate host key: " + openssl_error_text());
  X509Ptr cert(X509_new());
  if (!cert) throw AppError::crypto("generate host certificate: " + openssl_error_text());
  X509_set_version(cert.get(), 2);
  std::uint8_t serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    throw AppError::crypto("generate host certificate: " + openssl_error_text());
  }
  serial_bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidityDays, 0, nullptr);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("keldrin host"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& subject : subject_names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(subject, ec);
    if (!san.empty()) san += ',';
    san += (ec ? "DNS:" : "IP:") + subject;
  }
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (!ext) throw AppError::crypto("generate host certificate: " + openssl_error_text());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw AppError::crypto("generate host certificate: " + openssl_error_text());
  }
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    throw AppError::crypto("generate host certificate: " + openssl_error_text());
  }
  return {bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

HostTls build_host_tls(std::string_view cert_pem, std::string_view key_pem,
                       const fs::path& cert_path, const fs::path& key_path) {
  ERR_clear_error();
  BioPtr cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    unsigned long code = ERR_peek_last_error();
    if (code == 0 || ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      throw AppError::crypto(fmt::format("no certificate in {}", cert_path.string()));
    }
    throw AppError::crypto(fmt::format("parse {}: {}", cert_path.string(), openssl_error_text()));
  }
  BioPtr key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    unsigned long code = ERR_peek_last_error();
    if (code == 0 || ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
      ERR_clear_error();
      throw AppError::crypto(fmt::format("no private key in {}", key_path.string()));
    }
    throw AppError::crypto(fmt::format("parse {}: {}", key_path.string(), openssl_error_text()));
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(native, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(native, key.get()) != 1 || SSL_CTX_check_private_key(native) != 1) {
    throw AppError::crypto("host TLS configuration: " + openssl_error_text());
  }
  HostTls tls;
  int der_length = i2d_X509(cert.get(), nullptr);
  if (der_length <= 0) throw AppError::crypto("host TLS configuration: " + openssl_error_text());
  tls.certificate_der.resize(static_cast<std::size_t>(der_length));
  unsigned char* out = tls.certificate_der.data();
  i2d_X509(cert.get(), &out);
  SHA256(tls.certificate_der.data(), tls.certificate_der.size(), tls.fingerprint.data());
  tls.server_config = std::move(context);
  return tls;
}

}  // namespace

std::vector<std::uint8_t> seal_host_key(std::string_view pem_key) {
  std::vector<std::uint8_t> sealed;
  try {
    sealed = platform::seal(
        std::span(reinterpret_cast<const std::uint8_t*>(pem_key.data()), pem_key.size()),
        kSealLabel);
  } catch (const AppError& error) {
    throw AppError::crypto("seal host key: " + error.message());
  }
  std::vector<std::uint8_t> file(kSealedKeyTag.size() + sealed.size());
  std::copy(kSealedKeyTag.begin(), kSealedKeyTag.end(), file.begin());
  std::copy(sealed.begin(), sealed.end(), file.begin() + kSealedKeyTag.size());
  return file;
}

HostTls load_host_tls_files(const fs::path& cert_path, const fs::path& key_path) {
  auto cert = read_tls_file(cert_path);
  auto key = read_tls_file(key_path);
  std::string key_pem = is_sealed(key) ? unseal_key(key) : std::string(key.begin(), key.end());
  return build_host_tls(std::string_view(reinterpret_cast<const char*>(cert.data()), cert.size()),
                        key_pem, cert_path, key_path);
}

HostTls load_or_create_host_tls(const fs::path& data_folder,
                                const std::vector<std::string>& subject_names) {
  const fs::path dir = data_folder / "tls";
  const fs::path cert_path = dir / "host_cert.pem";
  const fs::path key_path = dir / "host_key.pem";
  std::error_code ec;
  if (fs::exists(cert_path, ec) && fs::exists(key_path, ec)) {
    std::vector<std::uint8_t> key;
    try {
      key = read_tls_file(key_path);
    } catch (const std::exception& error) {
      throw AppError::io(fmt::format(
          "the host TLS private key exists but could not be read ({}); refusing to regenerate "
          "the certificate, which would break every pinned client. Resolve the file lock or "
          "permissions on the tls directory and relaunch.",
          error.what()));
    }
    if (is_sealed(key) &&
        !platform::unseal(std::span(key).subspan(kSealedKeyTag.size()), kSealLabel)) {
      throw AppError::crypto(
          "the host TLS private key is sealed but could not be unsealed (the data dir was opened "
          "by a different OS user account or machine, or host_key.pem is corrupt/tampered). "
          "Restore the original data directory and open it using the account that sealed the "
          "key.");
    }
    std::optional<HostTls> loaded;
    try {
      loaded = load_host_tls_files(cert_path, key_path);
    } catch (const AppError& error) {
      spdlog::warn(
          "persisted tls certificate is unusable; regenerating (clients must re-pin) "
          "error_kind={}",
          app_error_kind(error));
    }
    if (loaded) {
      std::vector<std::uint8_t> again;
      try {
        again = read_tls_file(key_path);
      } catch (const std::exception&) {
        return std::move(*loaded);
      }
      if (is_sealed(again)) return std::move(*loaded);
      auto sealed = seal_host_key(
          std::string_view(reinterpret_cast<const char*>(again.data()), again.size()));
      replace_tls_file(key_path, sealed);
      spdlog::info("host tls key sealed at rest (migrated from plaintext)");
      return std::move(*loaded);
    }
  }
  auto [cert_pem, key_pem] = generate_pair(subject_names);
  fs::create_directories(dir, ec);
  if (ec) throw AppError::io("create the tls folder: " + ec.message());
  // The key first: a crash between the two writes leaves a pair that does not match, which the
  // next start replaces, never a new certificate beside a key that no longer fits it.
  auto sealed = seal_host_key(key_pem);
  replace_tls_file(key_path, sealed);
  replace_tls_file(cert_path, cert_pem);
  return load_host_tls_files(cert_path, key_path);
}

std::string fingerprint_hex(const HostTls& tls) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : tls.fingerprint) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

}  // namespace keldrin::server
