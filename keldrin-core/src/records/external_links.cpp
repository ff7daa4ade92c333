#include "keldrin/core/records/external_links.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Every key is written, a link without label with "label":null.
KELDRIN_JSON_RECORD(ExternalLink, "ExternalLink", req("id", &ExternalLink::id),
                    req("system", &ExternalLink::system), req("instance", &ExternalLink::instance),
                    req("externalId", &ExternalLink::external_id),
                    req("patientId", &ExternalLink::patient_id), opt("label", &ExternalLink::label),
                    req("createdAt", &ExternalLink::created_at))

}  // namespace keldrin::records
