#include "keldrin/core/service/patient_checks.hpp"

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::service {
namespace {

// Empty after removing White_Space at both ends (a byte order mark is not White_Space).
bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

}  // namespace

bool is_valid_date_of_birth(std::string_view text) { return util::read_ymd_date(text).has_value(); }

void validate_date_of_birth(std::string_view text) {
  if (!is_valid_date_of_birth(text)) throw AppError::validation(kDateOfBirthInvalid);
}

void validate_create_patient(const records::CreatePatientRequest& request) {
  if (is_blank(request.last_name)) throw AppError::validation(kLastNameRequired);
  if (is_blank(request.first_name)) throw AppError::validation(kFirstNameRequired);
  // A blank date of birth is how the caller asks for the default one; a date that is not
  // blank is judged exactly as given, untrimmed.
  if (!is_blank(request.date_of_birth)) validate_date_of_birth(request.date_of_birth);
}

void validate_update_patient(const records::UpdatePatientRequest& request) {
  if (const util::UuidParse id = util::parse_uuid(request.id); !id) {
    throw AppError::validation(kInvalidPatientIdPrefix + id.error);
  }
  if (request.last_name && is_blank(*request.last_name)) throw AppError::validation(kLastNameEmpty);
  if (request.first_name && is_blank(*request.first_name))
    throw AppError::validation(kFirstNameEmpty);
  if (request.date_of_birth && !is_blank(*request.date_of_birth))
    validate_date_of_birth(*request.date_of_birth);
}

}  // namespace keldrin::service
