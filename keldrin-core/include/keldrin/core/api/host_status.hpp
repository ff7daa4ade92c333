#pragma once
// What a host tells workstations about itself: that it is alive, which interface contract it
// speaks, which program update it offers. Workstations refuse to work with a host whose
// contract differs from their own, so the number changes only with an incompatible change of
// the host interface.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// The interface contract of this build, announced by GET /health and /version and in the
// update manifest.
inline constexpr std::uint32_t kContractVersion = 24;

// GET /health.
struct HostHealth {
  std::string status = "ok";
  std::uint64_t uptime_seconds = 0;  // since the host's server started, monotonic clock
  std::uint32_t contract_version = kContractVersion;

  bool operator==(const HostHealth&) const = default;
};
KELDRIN_JSON_DECLARE(HostHealth)

// GET /version. The key `serverName` is left out when the host has no usable name.
struct HostVersion {
  std::uint32_t contract_version = kContractVersion;
  std::optional<std::string> server_name;

  bool operator==(const HostVersion&) const = default;
};
KELDRIN_JSON_DECLARE(HostVersion)

// GET /update/manifest, while the host offers an update. Every key is written; `notes` as
// null when the update has none.
struct HostUpdateManifest {
  std::string version;  // program version of the offered update
  std::optional<std::string> notes;
  std::string installer_name;
  std::uint32_t contract_version = 0;  // of the offered build, not necessarily this one
  std::string kdu_sha256;              // of the package GET /update/kdu serves
  std::uint64_t kdu_size = 0;

  bool operator==(const HostUpdateManifest&) const = default;
};
KELDRIN_JSON_DECLARE(HostUpdateManifest)

// Longest host name shown to workstations, in characters; longer ones are cut.
inline constexpr std::size_t kServerNameMaxChars = 64;

// The host name as workstations display it, from the raw name the host was given (its
// computer name): trimmed of white space, control characters removed, cut to its first 64
// characters and trimmed again. No name when `raw` is missing, not valid UTF-8 or empty after
// these steps.
std::optional<std::string> host_server_name(std::optional<std::string_view> raw);

}  // namespace keldrin::api
