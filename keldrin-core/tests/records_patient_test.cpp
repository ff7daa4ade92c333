#include "keldrin/core/records/patient.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

TEST(PatientRecord, WritesAllFifteenKeysInOrderWithNulls) {
  Patient p;
  p.id = "i";
  p.last_name = "L";
  p.first_name = "F";
  p.date_of_birth = "2000-01-02";
  p.email = "e";
  p.created_at = "c";
  p.updated_at = "u";
  p.document_count = 3;
  p.tags.push_back(Tag{"n1", "Node", "taxonomy", ""});
  EXPECT_EQ(
      json::to_json_text(p),
      R"({"id":"i","lastName":"L","firstName":"F","dateOfBirth":"2000-01-02","phone":null,"email":"e",)"
      R"("address":null,"referringPractitioner":null,"notes":null,"gender":null,"insuranceId":null,)"
      R"("createdAt":"c","updatedAt":"u","documentCount":3,)"
      R"("tags":[{"id":"n1","name":"Node","tagType":"taxonomy","createdAt":""}]})");
  EXPECT_EQ(json::to_json_text(json::from_json_text<Patient>(json::to_json_text(p))),
            json::to_json_text(p));
}

TEST(PatientRecord, UpdateRequestTellsAbsentNullAndTextApart) {
  struct Case {
    std::string phone_json;  // the "phone" member, or empty for none
    ClearableText phone;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {R"(,"phone":null)", std::optional<std::string>()},
      {R"(,"phone":"")", std::optional<std::string>("")},
      {R"(,"phone":"123")", std::optional<std::string>("123")},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"id":"x","updatedAt":"t")" + c.phone_json + "}";
    const auto request = json::from_json_text<UpdatePatientRequest>(text);
    EXPECT_EQ(request.phone, c.phone) << text;
    EXPECT_EQ(request.email, std::nullopt);
    // Writing and reading again keeps each state.
    EXPECT_EQ(json::from_json_text<UpdatePatientRequest>(json::to_json_text(request)).phone,
              c.phone)
        << text;
  }
  try {
    json::from_json_text<UpdatePatientRequest>(R"({"id":"x"})");
    ADD_FAILURE() << "accepted without updatedAt";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "missing field `updatedAt` at line 1 column 10");
  }
}

TEST(PatientRecord, PageRequestReadsSortsAndRefusesOtherSpellings) {
  const auto request = json::from_json_text<PatientPageRequest>(
      R"({"cursor":null,"limit":5,"sort":"documentCount","dir":"desc","quickFilter":"mü"})");
  EXPECT_EQ(request.cursor, std::nullopt);
  EXPECT_EQ(request.limit, 5u);
  EXPECT_EQ(request.sort, PatientSort::DocumentCount);
  EXPECT_EQ(request.dir, SortDir::Desc);
  EXPECT_EQ(request.quick_filter, "mü");
  EXPECT_EQ(json::to_json_text(PatientPageRequest{}),
            R"({"cursor":null,"limit":null,"sort":null,"dir":null,"quickFilter":null})");

  for (const char* text : {R"({"dir":"ASC"})", R"({"sort":"last_name"})", R"({"limit":-1})"}) {
    EXPECT_THROW(json::from_json_text<PatientPageRequest>(text), AppError) << text;
  }
}

}  // namespace
}  // namespace keldrin::records
