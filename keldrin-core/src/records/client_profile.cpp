#include "keldrin/core/records/client_profile.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(ClientProfile, "ClientProfile", req("id", &ClientProfile::id),
                    req("label", &ClientProfile::label), req("host", &ClientProfile::host),
                    def_skip("certFingerprint", &ClientProfile::cert_fingerprint))

}  // namespace keldrin::records
