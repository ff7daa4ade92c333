#pragma once
// A client workstation's saved connection to a host, kept in the settings file's list
// `clientProfiles`.

#include <string>

#include "keldrin/core/util/record.hpp"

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
KELDRIN_JSON_RECORD(ClientProfile, "ClientProfile",
                    req("id", &ClientProfile::id),
                    req("label", &ClientProfile::label),
                    req("host", &ClientProfile::host),
                    def_skip("certFingerprint", &ClientProfile::cert_fingerprint))

}  // namespace keldrin::records
