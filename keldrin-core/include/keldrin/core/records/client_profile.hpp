#pragma once
// A client workstation's saved connection to a host, kept in the settings file's list
// `clientProfiles`.

#include <string>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct ClientProfile {
  std::string id;
  std::string label;  // shown to the user
  std::string host;   // the host's network address
  // Fingerprint of the host certificate the profile trusts; empty when none is recorded,
  // and then left out of the written object.
  std::string cert_fingerprint;

  bool operator==(const ClientProfile&) const = default;
};
KELDRIN_JSON_DECLARE(ClientProfile)

}  // namespace keldrin::records
