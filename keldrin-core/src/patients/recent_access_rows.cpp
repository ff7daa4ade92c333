#include "keldrin/core/patients/recent_access_rows.hpp"

#include <string>

#include "keldrin/core/db/result_row.hpp"

namespace keldrin::db {

records::RecentPatientAccess decode_recent_patient_access_row(const ResultRow& row) {
  records::RecentPatientAccess access;
  access.patient_id = row.decoded_text("patient_id");
  access.last_name = row.decoded_text("last_name");
  access.first_name = row.decoded_text("first_name");
  access.accessed_at = row.decoded_text("accessed_at");
  return access;
}

}  // namespace keldrin::db
