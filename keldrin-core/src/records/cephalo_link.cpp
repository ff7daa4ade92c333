#include "keldrin/core/records/cephalo_link.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(CephaloLink, "CephaloLink", req("patientId", &CephaloLink::patient_id),
                    req("cephaloPatientId", &CephaloLink::cephalo_patient_id),
                    req("createdAt", &CephaloLink::created_at),
                    req("updatedAt", &CephaloLink::updated_at))

}  // namespace keldrin::records
