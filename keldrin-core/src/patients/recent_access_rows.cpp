#include "keldrin/core/patients/recent_access_rows.hpp"

#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::db {
namespace {

std::string text_or_empty(const ResultRow& row, std::string_view column) {
  std::string text = row.optional_text(column).value_or(std::string());
  if (!util::is_valid_utf8(text)) {
    throw AppError::database("result column `" + std::string(column) +
                             "` holds text that is not valid UTF-8");
  }
  return text;
}

}  // namespace

records::RecentPatientAccess decode_recent_patient_access_row(const ResultRow& row) {
  records::RecentPatientAccess access;
  access.patient_id = text_or_empty(row, "patient_id");
  access.last_name = text_or_empty(row, "last_name");
  access.first_name = text_or_empty(row, "first_name");
  access.accessed_at = text_or_empty(row, "accessed_at");
  return access;
}

}  // namespace keldrin::db
