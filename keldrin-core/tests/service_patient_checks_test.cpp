#include "keldrin/core/service/patient_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::service {
namespace {

// The message of the ValidationError `check` throws, or "" when it passes.
template <class Check>
std::string validation_message(Check check) {
  try {
    check();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << error.text();
    return error.message();
  }
  return "";
}

constexpr char kId[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

TEST(PatientChecks, CreateJudgesNamesThenDateFirstFailureWins) {
  struct Case {
    const char* last;
    const char* first;
    const char* dob;
    std::string expected;  // "" = passes
  };
  const std::vector<Case> cases = {
      {"  ", "", "", kLastNameRequired},                      // both names blank: last name first
      {"\u3000\t", "Jane", "2024-02-29", kLastNameRequired},  // ideographic space is White_Space
      {"Doe", " \n", "", kFirstNameRequired},
      {"Doe", "", "not a date", kFirstNameRequired},  // names before the date
      {"Doe", "Jane", "", ""},                        // blank date: repository default
      {"Doe", "Jane", "   ", ""},
      {"Doe", "Jane", "2024-02-29", ""},
      {"Doe", "Jane", "2024-2-9", ""},
      {"Doe", "Jane", "0999-01-01", ""},
      {"Doe", "Jane", "2023-02-29", kDateOfBirthInvalid},  // no such day
      {"Doe", "Jane", "2024-04-31", kDateOfBirthInvalid},
      {"Doe", "Jane", "2024-13-01", kDateOfBirthInvalid},
      {"Doe", "Jane", "2024-00-10", kDateOfBirthInvalid},
      {"Doe", "Jane", "2024-02-29T00:00", kDateOfBirthInvalid},  // text after the day
      {"Doe", "Jane", "29.02.2024", kDateOfBirthInvalid},
      {"Doe", "Jane", " 2024-02-29", kDateOfBirthInvalid},  // judged untrimmed
      {"Doe", "Jane", "2024-02-29 ", kDateOfBirthInvalid},
      {"Doe", "Jane", "2024-002-09", kDateOfBirthInvalid},
      {"Doe", "Jane", "12024-02-09", kDateOfBirthInvalid},
      {"Doe", "Jane", "2024/02/09", kDateOfBirthInvalid},
      {"Doe", "Jane", "-2024-02-09", kDateOfBirthInvalid},
  };
  for (const Case& c : cases) {
    records::CreatePatientRequest request;
    request.last_name = c.last;
    request.first_name = c.first;
    request.date_of_birth = c.dob;
    request.email = "not an address";  // contact fields are not judged
    EXPECT_EQ(validation_message([&] { validate_create_patient(request); }), c.expected)
        << c.last << "|" << c.first << "|" << c.dob;
  }
}

TEST(PatientChecks, UpdateJudgesIdThenPresentNamesThenDate) {
  struct Case {
    std::string id;
    std::optional<std::string> last;
    std::optional<std::string> first;
    std::optional<std::string> dob;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kId, {}, {}, {}, ""},
      {"3F2504E04F8911D39A0C0305E82C3301", {}, {}, {}, ""},
      {std::string("{") + kId + "}", {}, {}, {}, ""},
      {std::string("urn:uuid:") + kId, {}, {}, {}, ""},
      {"abc",
       {},
       {},
       {},
       "Invalid patient ID: invalid length: expected length 32 for simple format, found 3"},
      {"3f2504e0-4f89-11d3",
       {},
       {},
       {},
       "Invalid patient ID: invalid group count: expected 5, found 3"},
      {"",
       "",
       {},
       {},
       "Invalid patient ID: invalid length: expected length 32 for simple format, found 0"},
      {kId, " ", "", "bad", kLastNameEmpty},
      {kId, "Doe", "\t", "bad", kFirstNameEmpty},
      {kId, "Doe", "Jane", "", ""},  // blank: repository stores its default
      {kId, {}, {}, "  ", ""},
      {kId, {}, {}, "2024-2-9", ""},
      {kId, {}, {}, "2023-02-29", kDateOfBirthInvalid},
      {kId, {}, {}, "2024-02-29T00:00", kDateOfBirthInvalid},
  };
  for (const Case& c : cases) {
    records::UpdatePatientRequest request;
    request.id = c.id;
    request.last_name = c.last;
    request.first_name = c.first;
    request.date_of_birth = c.dob;
    request.phone = std::optional<std::string>{};  // clearing a field is not judged here
    request.updated_at = "not a stamp";
    EXPECT_EQ(validation_message([&] { validate_update_patient(request); }), c.expected) << c.id;
  }
}

// Stands in for the patient repository: records what reached it.
struct RecordingRepository {
  std::vector<std::string> calls;
  std::optional<AppError> failure;

  records::Patient create(const records::CreatePatientRequest& request) {
    calls.push_back("create " + request.last_name);
    if (failure) throw *failure;
    records::Patient patient;
    patient.last_name = request.last_name;
    return patient;
  }
  records::Patient update(const records::UpdatePatientRequest& request) {
    calls.push_back("update " + request.id);
    if (failure) throw *failure;
    records::Patient patient;
    patient.id = request.id;
    return patient;
  }
  void remove(const std::string& id) {
    calls.push_back("remove " + id);
    if (failure) throw *failure;
  }
};

TEST(PatientChecks, CommandRunsRepositoryOnlyAfterItsCheckPasses) {
  RecordingRepository repository;

  CreatePatientCommand bad_create;
  bad_create.request.last_name = " ";
  bad_create.request.first_name = "Jane";
  EXPECT_EQ(validation_message([&] { run_patient_command(bad_create, repository); }),
            kLastNameRequired);
  UpdatePatientCommand bad_update;
  bad_update.request.id = "abc";
  EXPECT_NE(validation_message([&] { run_patient_command(bad_update, repository); }), "");
  EXPECT_TRUE(repository.calls.empty()) << "a failed check must not reach the repository";

  CreatePatientCommand create{{.last_name = "Doe", .first_name = "Jane"}};
  EXPECT_EQ(run_patient_command(create, repository).last_name, "Doe");
  UpdatePatientCommand update{{.id = kId, .first_name = "Janet"}};
  EXPECT_EQ(run_patient_command(update, repository).id, kId);
  // A delete has nothing to check, even an id that is no UUID reaches the repository.
  run_patient_command(DeletePatientCommand{"abc"}, repository);
  EXPECT_EQ(repository.calls,
            (std::vector<std::string>{"create Doe", std::string("update ") + kId, "remove abc"}));

  // The repository's own error comes back unchanged.
  repository.failure = AppError::conflict("stale");
  try {
    run_patient_command(update, repository);
    FAIL() << "expected the repository's conflict";
  } catch (const AppError& error) {
    EXPECT_EQ(error, AppError::conflict("stale"));
  }
}

}  // namespace
}  // namespace keldrin::service
