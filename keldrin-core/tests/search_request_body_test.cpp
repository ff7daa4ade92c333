// The search request as a host body or command argument carries it in its array form and
// with values out of range.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

std::string read_back(const std::string& body) {
  try {
    const SearchRequest request =
        json::read_record_from_bytes<SearchRequest>(body, json::ReadMode::Host);
    return request == SearchRequest{} ? "empty" : json::to_json_text(request);
  } catch (const AppError& error) {
    return "refused: " + error.message();
  }
}

TEST(SearchRequestBody, ArrayFormReachesTheDateRangeAndValuesKeepTheirWidth) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"{}", "empty"},
      {"[]",
       "refused: invalid length 0, expected struct SearchRequest with 34 elements at line 1 "
       "column 2"},
      // The name given, every defaulted position left off: the array still ends before the
      // required place of `dateFrom`.
      {R"(["Doe"])",
       "refused: invalid length 27, expected struct SearchRequest with 34 elements at line 1 "
       "column 7"},
      {R"({"limit":-1})",
       "refused: limit: invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"({"limit":4294967296})",
       "refused: limit: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
      {R"({"customFieldFilters":[{"fieldId":"f"}]})",
       "refused: customFieldFilters[0]: missing field `value` at line 1 column 38"},
      {R"({"timeBefAft":null})",
       "refused: timeBefAft: invalid type: null, expected a boolean at line 1 column 18"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.body), c.expected) << c.body;

  // Every position up to `dateTo` given (lists as [], flags as false): the rest may be left off.
  const std::string through_dates =
      R"(["Doe",null,null,null,null,null,null,null,null,null,null,)"
      R"([],[],[],[],[],[],[],[],[],null,null,[],null,false,null,null,)"
      R"("2020-01-01")";
  EXPECT_EQ(read_back(through_dates + "]"),
            "refused: invalid length 28, expected struct SearchRequest with 34 elements at line 1 "
            "column " +
                std::to_string(through_dates.size() + 1));
  const SearchRequest request =
      json::read_record_from_bytes<SearchRequest>(through_dates + ",null]", json::ReadMode::Host);
  EXPECT_EQ(request.patient_name, "Doe");
  EXPECT_EQ(request.date_from, "2020-01-01");
  EXPECT_EQ(request.date_to, std::nullopt);
  EXPECT_EQ(request.patient_name_words, std::nullopt);
}

}  // namespace
}  // namespace keldrin::records
