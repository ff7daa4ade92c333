#pragma once
// Trust in a clinic host. Hosts serve a self-signed certificate, so no authority can vouch
// for them: a workstation trusts exactly one certificate, named by the SHA-256 of its DER
// form and saved with the connection profile. Only the discovery probes, which carry no token,
// password or patient data, look at a host without a pin.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace keldrin::client {

// Accepts whatever certificate the host presents; the handshake signatures are still checked,
// so the host must hold the key of the certificate it showed. Discovery probes only.
struct AnyCert {};

// Accepts only the certificate whose DER bytes hash to `fingerprint`; chain, validity dates and
// names are not examined (a host keeps its certificate for years and is reached by any address).
struct PinnedCert {
  std::array<std::uint8_t, 32> fingerprint{};
};

using HostTlsTrust = std::variant<AnyCert, PinnedCert>;

// A client TLS configuration (TLS 1.2 at least, 1.3 offered, no client certificate) with its
// verifier; shared by every connection made with it. Defined in the library's sources.
class TlsClientConfig;

// The text a refused pin reads with, after "tls handshake failed: ".
inline constexpr std::string_view kFingerprintNotPinned = "certificate fingerprint not pinned";

// 64 hexadecimal digits (either case, white space around allowed) to 32 bytes. Throws
// ValidationError "cert fingerprint must be 64 hex chars (SHA-256)".
std::array<std::uint8_t, 32> parse_cert_fingerprint(std::string_view text);

// Throws CryptoError "tls config: …" when the TLS library refuses the configuration.
std::shared_ptr<TlsClientConfig> build_tls_config(const HostTlsTrust& trust);

// The name the handshake announces: the host itself when it is a DNS name or an IP address in
// text form, else "localhost" (a bracketed IPv6 address, an empty host). Neither verifier
// compares it with the certificate.
std::string tls_server_name_for(std::string_view host);

// `base` times 0.5 + r / 65536 with r a 16-bit value from the system's random source, so that
// workstations retrying after a host restart do not arrive together.
std::chrono::nanoseconds retry_backoff_jitter(std::chrono::nanoseconds base);
// The same with a given r, to the nearest nanosecond.
std::chrono::nanoseconds scale_by_jitter(std::chrono::nanoseconds base, std::uint16_t r);

}  // namespace keldrin::client
