// The host's certificate and sealed key in a real data folder, with the real seal.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/server/tls.hpp"
#include "temp_dir.hpp"

namespace keldrin::server {
namespace {

namespace fs = std::filesystem;
const std::vector<std::string> kNames = {"localhost", "127.0.0.1"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class HostTlsTest : public ::testing::Test {
 protected:
  testing::TempDir dir{"keldrin-tls"};
  testing::ScopedEnv seal_dir{"KELDRIN_SEAL_DIR", (dir / "seal").string()};
  fs::path data = dir / "data";
  fs::path cert = data / "tls" / "host_cert.pem";
  fs::path key = data / "tls" / "host_key.pem";

  void SetUp() override { fs::create_directories(data); }
};

TEST_F(HostTlsTest, FirstStartWritesSealedKeyAndCertificateNamingBothSubjects) {
  const HostTls tls = load_or_create_host_tls(data, kNames);
  const std::string key_file = read_text(key);
  ASSERT_GE(key_file.size(), kSealedKeyTag.size());
  EXPECT_EQ(key_file.substr(0, 8), kSealedKeyTag);
  EXPECT_EQ(key_file.find("PRIVATE KEY"), std::string::npos) << "the key is sealed at rest";

  const std::string pem = read_text(cert);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x509, nullptr);
  unsigned char* der = nullptr;
  const int der_length = i2d_X509(x509, &der);
  std::array<std::uint8_t, 32> digest{};
  SHA256(der, static_cast<std::size_t>(der_length), digest.data());
  OPENSSL_free(der);
  EXPECT_EQ(tls.fingerprint, digest);
  EXPECT_EQ(tls.certificate_der.size(), static_cast<std::size_t>(der_length));
  EXPECT_EQ(X509_check_host(x509, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(x509, "127.0.0.1", 0), 1);
  EVP_PKEY* public_key = X509_get0_pubkey(x509);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char group[32] = {};
  EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  X509_free(x509);
}

TEST_F(HostTlsTest, SecondStartKeepsTheFingerprintAndBothFiles) {
  const auto first = load_or_create_host_tls(data, kNames);
  const auto cert_before = read_text(cert);
  const auto key_before = read_text(key);
  const auto second = load_or_create_host_tls(data, kNames);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(read_text(cert), cert_before);
  EXPECT_EQ(read_text(key), key_before);
}

TEST_F(HostTlsTest, PlaintextKeyIsSealedWithoutChangingTheCertificate) {
  // An older installation's pair: generate one, then put the key back in plain PEM.
  fs::create_directories(data / "tls");
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 7);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
  X509_set_pubkey(x509, pkey);
  X509_set_issuer_name(x509, X509_get_subject_name(x509));
  X509_sign(x509, pkey, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, x509);
  PEM_write_bio_PrivateKey(key_bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(cert_bio, &p);
  write_text(cert, std::string_view(p, static_cast<std::size_t>(n)));
  n = BIO_get_mem_data(key_bio, &p);
  const std::string plain_key(p, static_cast<std::size_t>(n));
  write_text(key, plain_key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  const auto cert_before = read_text(cert);

  const auto tls = load_or_create_host_tls(data, kNames);
  EXPECT_EQ(read_text(cert), cert_before);
  const auto sealed = read_text(key);
  EXPECT_EQ(sealed.substr(0, 8), kSealedKeyTag);
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  // The sealed key still belongs to the same certificate.
  EXPECT_EQ(load_or_create_host_tls(data, kNames).fingerprint, tls.fingerprint);
}

TEST_F(HostTlsTest, UnreadableOrUnsealableKeyStopsTheStartAndTouchesNothing) {
  load_or_create_host_tls(data, kNames);
  const auto cert_before = read_text(cert);

  // A key that exists but cannot be read (a folder in its place).
  const auto key_before = read_text(key);
  fs::remove(key);
  fs::create_directory(key);
  try {
    load_or_create_host_tls(data, kNames);
    FAIL() << "an unreadable key must stop the start";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_NE(error.message().find("exists but could not be read"), std::string::npos);
  }
  EXPECT_EQ(read_text(cert), cert_before);
  EXPECT_TRUE(fs::is_directory(key));
  fs::remove(key);

  // A sealed key whose blob was damaged.
  std::string damaged = key_before;
  damaged.back() = static_cast<char>(damaged.back() ^ 0x55);
  write_text(key, damaged);
  try {
    load_or_create_host_tls(data, kNames);
    FAIL() << "a key that cannot be unsealed must stop the start";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
    EXPECT_NE(error.message().find("could not be unsealed"), std::string::npos);
  }
  EXPECT_EQ(read_text(cert), cert_before);
  EXPECT_EQ(read_text(key), damaged);
}

TEST_F(HostTlsTest, UnusablePairIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& cert, const fs::path& key)> spoil;
  };
  const std::vector<Case> cases = {
      {"cert missing", [](const fs::path& c, const fs::path&) { fs::remove(c); }},
      {"key missing", [](const fs::path&, const fs::path& k) { fs::remove(k); }},
      {"key of 5 bytes", [](const fs::path&, const fs::path& k) { write_text(k, "KDTLS"); }},
      {"no certificate block",
       [](const fs::path& c, const fs::path&) { write_text(c, "not a certificate\n"); }},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const auto before = load_or_create_host_tls(data, kNames);
    test_case.spoil(cert, key);
    const auto after = load_or_create_host_tls(data, kNames);
    EXPECT_NE(after.fingerprint, before.fingerprint);
    EXPECT_EQ(read_text(key).substr(0, 8), kSealedKeyTag);
    EXPECT_EQ(load_or_create_host_tls(data, kNames).fingerprint, after.fingerprint);
  }
}

}  // namespace
}  // namespace keldrin::server
