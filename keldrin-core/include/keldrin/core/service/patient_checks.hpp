#pragma once
// The checks of the three patient writes (create, update, delete) and the two-stage run that
// puts them in front of the patient repository. The check is the one place where patient
// fields are judged before anything touches the database, so every caller (the local
// service, the desktop commands, the update path) gets the same verdicts and messages.
// Pure functions; safe on any thread.

#include <string>
#include <string_view>
#include <utility>

#include "keldrin/core/records/patient.hpp"

namespace keldrin::service {

inline constexpr char kLastNameRequired[] = "Last name is required";
inline constexpr char kFirstNameRequired[] = "First name is required";
inline constexpr char kLastNameEmpty[] = "Last name cannot be empty";
inline constexpr char kFirstNameEmpty[] = "First name cannot be empty";
inline constexpr char kDateOfBirthInvalid[] =
    "Date of birth must be a valid date in YYYY-MM-DD format";
inline constexpr char kInvalidPatientIdPrefix[] = "Invalid patient ID: ";

// True when `text`, exactly as given, is a calendar date written year-month-day: a year of
// one to four decimal digits, a month and a day of one or two digits each, separated by "-",
// naming a day that exists (2024-02-29 and 2024-2-9 pass; 2023-02-29, " 2024-02-29",
// 2024-02-29T00:00 and 29.02.2024 do not).
bool is_valid_date_of_birth(std::string_view text);

// Throws AppError::validation(kDateOfBirthInvalid) unless is_valid_date_of_birth(text).
void validate_date_of_birth(std::string_view text);

// First failure wins: a last name empty after trimming White_Space (kLastNameRequired), a
// first name likewise (kFirstNameRequired), then a date of birth that is neither blank nor a
// valid date (kDateOfBirthInvalid). A blank date passes: the repository stores the default
// date of birth. The optional contact fields are not judged.
void validate_create_patient(const records::CreatePatientRequest& request);

// First failure wins: an `id` that is not a UUID in one of its standard text forms
// (kInvalidPatientIdPrefix followed by the UUID reader's description of the fault); a present
// last or first name that is blank (kLastNameEmpty, kFirstNameEmpty); a present date of birth
// that is neither blank nor valid (kDateOfBirthInvalid). `updatedAt` and the clearable fields
// are left to the repository.
void validate_update_patient(const records::UpdatePatientRequest& request);

// The write commands. Each has a check (validate) and the repository operation it guards
// (execute). The repository is whatever the caller hands to run_patient_command: it must
// offer create(request), update(request) and remove(id) with the patient repository's
// results and errors.
struct CreatePatientCommand {
  records::CreatePatientRequest request;

  void validate() const { validate_create_patient(request); }
  template <class Repository>
  decltype(auto) execute(Repository& repository) const {
    return repository.create(request);
  }
};

struct UpdatePatientCommand {
  records::UpdatePatientRequest request;

  void validate() const { validate_update_patient(request); }
  template <class Repository>
  decltype(auto) execute(Repository& repository) const {
    return repository.update(request);
  }
};

struct DeletePatientCommand {
  std::string id;

  // A delete carries nothing to judge; an unknown id is the repository's NotFound.
  void validate() const noexcept {}
  template <class Repository>
  decltype(auto) execute(Repository& repository) const {
    return repository.remove(id);
  }
};

// Runs the command's check and, only when it passes, the repository operation with the
// caller's context. A failed check throws its ValidationError before anything is read or
// written; the operation's result and errors come back unchanged.
template <class Command, class Context>
decltype(auto) run_patient_command(const Command& command, Context& context) {
  command.validate();
  return command.execute(context);
}

}  // namespace keldrin::service
