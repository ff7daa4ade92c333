#include "audit_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

constexpr char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

struct SummaryCase {
  const char* tool;
  std::optional<json> arguments;
  std::optional<std::string> expected;
};

TEST(McpAuditSummary, RecordsDeclaredIdentifiersOnly) {
  json seven = json::array();
  json five = json::array();
  for (int i = 1; i <= 7; ++i) seven.push_back(uuid(i));
  for (int i = 1; i <= 5; ++i) five.push_back(uuid(i));
  std::string first_five;
  for (int i = 1; i <= 5; ++i)
    first_five += (i > 1 ? "," : "") + std::string("\"") + uuid(i) + "\"";

  const std::vector<SummaryCase> cases = {
      {"get_patient", std::nullopt, std::nullopt},
      {"get_patient", json::object(), std::nullopt},
      {"get_patient", json{{"id", kA}}, std::string("{\"fieldCount\":1,\"id\":\"") + kA + "\"}"},
      // Upper case, braces, URN and surrounding blanks all come back canonical.
      {"get_patient", json{{"id", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"}},
       std::string("{\"fieldCount\":1,\"id\":\"") + kA + "\"}"},
      {"get_patient", json{{"id", std::string(" urn:uuid:") + kA + "\t"}},
       std::string("{\"fieldCount\":1,\"id\":\"") + kA + "\"}"},
      // Not a UUID: counted, never recorded, no truncation mark.
      {"get_patient", json{{"id", "abc"}}, "{\"fieldCount\":1}"},
      // An identifier the tool's schema does not declare is counted only.
      {"get_patient", json{{"patientId", kA}}, "{\"fieldCount\":1}"},
      // Free text never reaches the summary.
      {"update_patient", json{{"id", kB}, {"notes", "sensitive"}, {"firstName", "Ann"}},
       std::string("{\"fieldCount\":3,\"id\":\"") + kB + "\"}"},
      {"search_documents", json{{"patientName", "Lee"}, {"documentTaxonomyNodeIds", five}},
       "{\"fieldCount\":2}"},
      {"transform_images", json{{"patientId", kA}, {"documentIds", seven}, {"rotation", 90}},
       std::string("{\"documentIds\":[") + first_five +
           "],\"fieldCount\":3,\"idsTruncated\":true," + "\"patientId\":\"" + kA + "\"}"},
      {"transform_images", json{{"documentIds", five}},
       std::string("{\"documentIds\":[") + first_five + "],\"fieldCount\":1}"},
      // Non-UUID elements are skipped without a mark; other kinds are ignored.
      {"transform_images", json{{"documentIds", json::array({1, "x", kA})}, {"patientId", 5}},
       std::string("{\"documentIds\":[\"") + kA + "\"],\"fieldCount\":2}"},
      // A string where the schema declares an array follows the rule of what was sent.
      {"transform_images", json{{"documentIds", kB}},
       std::string("{\"documentIds\":\"") + kB + "\",\"fieldCount\":1}"},
      {"no_such_tool", json{{"id", kA}, {"x", 1}}, "{\"fieldCount\":2}"},
  };
  for (const SummaryCase& c : cases) {
    const json* arguments = c.arguments ? &*c.arguments : nullptr;
    EXPECT_EQ(summarize_audit_parameters(c.tool, arguments), c.expected)
        << c.tool << " " << (c.arguments ? c.arguments->dump() : "none");
  }
}

TEST(McpAuditSummary, CanonicalUuidTextAcceptsTheFourFormsOnly) {
  EXPECT_EQ(canonical_uuid_text("0F8FAD5BD9CB469FA16570867728950E"), kA);
  EXPECT_EQ(canonical_uuid_text(std::string("  ") + kA), kA);
  EXPECT_EQ(canonical_uuid_text(std::string("urn:uuid:") + kA), kA);
  EXPECT_EQ(canonical_uuid_text(std::string("{") + kA), std::nullopt);
  EXPECT_EQ(canonical_uuid_text(std::string(kA) + "0"), std::nullopt);
  EXPECT_EQ(canonical_uuid_text(""), std::nullopt);
}

}  // namespace
}  // namespace keldrin::mcp_server
