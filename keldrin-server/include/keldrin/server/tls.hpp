#pragma once
// The host's TLS material: a self-signed ECDSA P-256 certificate that client workstations pin
// by the SHA-256 of its DER form, and its private key, kept in the data folder's "tls" folder
// as "host_cert.pem" and "host_key.pem". The key file holds the tag "KDTLSK1\n" followed by the
// platform seal of the PEM key; a plain PEM key left by an older installation is accepted and
// sealed on the next load. A usable certificate is never replaced, and a key file that exists
// but cannot be read or unsealed stops the start without touching either file: a new
// certificate would break every pinned client.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace keldrin::server {

inline constexpr std::string_view kSealedKeyTag = "KDTLSK1\n";

struct HostTls {
  std::vector<std::uint8_t> certificate_der;
  // TLS 1.2 and 1.3, no client certificates, the one certificate and its key.
  std::shared_ptr<boost::asio::ssl::context> server_config;
  std::array<std::uint8_t, 32> fingerprint{};
};

// Loads the pair, making a new one when either file is missing or the pair cannot be used.
// `subject_names` become the certificate's alternative names (IP entries for those that
// parse as addresses). Throws AppError: IoError for file failures and for a key file that
// exists but cannot be read, CryptoError for a key that cannot be unsealed or sealed and
// for TLS library refusals.
HostTls load_or_create_host_tls(const std::filesystem::path& data_folder,
                                const std::vector<std::string>& subject_names);

// Loads the two files as they are (a sealed key is unsealed first). Throws AppError.
HostTls load_host_tls_files(const std::filesystem::path& cert_path,
                            const std::filesystem::path& key_path);

// The tag followed by the sealed PEM key. Throws CryptoError "seal host key: ...".
std::vector<std::uint8_t> seal_host_key(std::string_view pem_key);

// Lower-case hexadecimal of the fingerprint, the form clients are shown.
std::string fingerprint_hex(const HostTls& tls);

}  // namespace keldrin::server
