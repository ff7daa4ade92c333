#include "patient_tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_records.hpp"
#include "tool_results.hpp"

namespace keldrin::mcp_server {
namespace {

records::Patient patient(std::string last, std::string first) {
  records::Patient p;
  p.id = last + "-" + first;
  p.last_name = std::move(last);
  p.first_name = std::move(first);
  return p;
}

std::vector<std::string> ids(const std::vector<records::Patient>& patients) {
  std::vector<std::string> out;
  for (const auto& p : patients) out.push_back(p.id);
  return out;
}

TEST(McpPatientFilter, MatchesLastThenFirstNameAndStopsAtTheLimit) {
  const std::vector<records::Patient> all = {patient("Adams", "Zoe"), patient("Berg", "Anna"),
                                             patient("Zoellner", "Max"), patient("Young", "Li")};
  struct Case {
    const char* query;
    std::size_t keep;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"zoe", 100, {"Adams-Zoe", "Zoellner-Max"}},
      {"", 100, {"Adams-Zoe", "Berg-Anna", "Zoellner-Max", "Young-Li"}},
      {"  \xEF\xBB\xBF ", 100, {"Adams-Zoe", "Berg-Anna", "Zoellner-Max", "Young-Li"}},
      {"", 2, {"Adams-Zoe", "Berg-Anna"}},
      {"zoe", 1, {"Adams-Zoe"}},
      {"nobody", 100, {}},
  };
  for (const Case& c : cases) {
    std::vector<records::Patient> patients = all;
    filter_patients_by_name(patients, util::NameMatcher::from_query(c.query), c.keep);
    EXPECT_EQ(ids(patients), c.expected) << c.query;
  }
}

TEST(McpToolRecords, NullsAreWrittenAndKeysKeepTheirOrder) {
  records::Patient p = patient("Lee", "Ann");
  p.date_of_birth = "1990-01-02";
  p.phone = "555";  // never part of the answer
  p.created_at = "c";
  p.updated_at = "u";
  EXPECT_EQ(record_text_result(to_detail(std::move(p), 3)).text,
            R"({"id":"Lee-Ann","firstName":"Ann","lastName":"Lee","dateOfBirth":"1990-01-02",)"
            R"("gender":null,"notes":null,"documentCount":3,"createdAt":"c","updatedAt":"u"})");

  records::DocumentSearchResponse response;
  for (int i = 0; i < 201; ++i) {
    records::DocumentSearchResult hit;
    hit.document_id = std::to_string(i);
    response.documents.push_back(hit);
  }
  response.total_documents = 500;
  const McpDocumentSearchPage page = to_page(std::move(response));
  EXPECT_EQ(page.documents.size(), 200u);
  EXPECT_TRUE(page.truncated);
  EXPECT_EQ(page.total_documents, 500u);
}

}  // namespace
}  // namespace keldrin::mcp_server
