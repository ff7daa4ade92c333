#include "tool_results.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

constexpr char kA[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kB[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kC[] = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string batch_message(const std::string& transformed, const std::string& failed,
                          const std::string& ids, const std::string& first_error = "boom") {
  return "batch image transform: " + transformed +
         " image(s) were transformed and REMAIN transformed; " + failed +
         " document(s) failed and were left unchanged: " + ids +
         ". Do not re-run the whole batch (that would double-transform the committed ones) "
         "\xE2\x80\x94 retry only the failed document(s). First error: " +
         first_error;
}

TEST(McpToolErrors, TextIsChosenByKind) {
  struct Case {
    AppError error;
    const char* tool;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {AppError::not_found("Patient not found: 123"), "get_patient", "Patient not found"},
      {AppError::not_found("  no colon here  "), "get_patient", "no colon here"},
      {AppError::not_found(": leading"), "get_patient", ""},
      {AppError::validation(" keeps: blanks "), "get_patient", " keeps: blanks "},
      {AppError::conflict("Patient was modified. Reload."), "update_patient",
       "Patient was modified"},
      {AppError::execution_blocked(), "open_document",
       "This file type cannot be opened for safety reasons"},
      {AppError::database("no such table: secrets"), "get_patient", "Internal error"},
      {AppError::io("/home/x/file"), "get_patient", "Internal error"},
      {AppError::crypto("bad tag"), "get_patient", "Internal error"},
      {AppError::authorization("These patient filters are not available through MCP"),
       "search_patients", "Internal error"},
      // A valid partial-batch report from any other tool stays hidden.
      {AppError::io(batch_message("1", "2", std::string(kB) + ", " + kC)), "export_documents",
       "Internal error"},
  };
  for (const Case& c : cases) {
    const ToolResult result = tool_error_result(c.tool, nullptr, c.error);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, c.expected) << c.error.text();
  }
}

TEST(McpToolErrors, PartialBatchIsReportedOnlyWhenItChecksOut) {
  const json abc = json{{"documentIds", json::array({kA, kB, kC})}};
  const json ab = json{{"documentIds", json::array({kA, kB})}};
  const json a_twice = json{{"documentIds", json::array({kA, kB, kC, kA})}};
  const std::string bc = std::string(kB) + ", " + kC;
  const std::string good =
      std::string(R"({"confirmedModified":1,"failedOrIndeterminateDocumentIds":[")") + kB +
      "\",\"" + kC +
      R"("],"guidance":"Do not rerun the whole batch. Reload and inspect only the listed )"
      R"(documents; retry only those confirmed unchanged.","status":"partial_error"})";
  std::string upper = bc;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string message;
    const json* arguments;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {batch_message("1", "2", bc), &abc, good},
      {batch_message("1", "2", bc), &ab, "Internal error"},  // 1 + 2 > 2 requested
      {batch_message("1", "2", bc), &a_twice, "Internal error"},
      {batch_message("1", "2", bc), nullptr, "Internal error"},
      {batch_message("1", "2", upper), &abc, "Internal error"},
      {batch_message("1", "0", ""), &abc, "Internal error"},
      {batch_message("01", "2", bc), &abc, "Internal error"},
      {batch_message("1", "2", bc, ""), &abc, "Internal error"},
      {batch_message("1", "1", bc), &abc, "Internal error"},  // two ids, one counted
      {batch_message("1", "2", std::string(kB) + ", " + kB), &abc, "Internal error"},
      {batch_message("1", "1", "16fd2706-8baf-433b-82eb-000000000000"), &abc, "Internal error"},
  };
  for (const Case& c : cases) {
    const ToolResult result =
        tool_error_result("transform_images", c.arguments, AppError::io(c.message));
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.text, c.expected) << c.message;
  }
}

records::TaxNode node(const std::string& id, std::size_t children = 0) {
  records::TaxNode n;
  n.id = id;
  for (std::size_t i = 0; i < children; ++i)
    n.children.push_back(node(id + "." + std::to_string(i)));
  return n;
}

TEST(McpToolResults, TreeKeepsTheFirstNodesInPreOrder) {
  // 150 roots, the first with 100 children: the first root whole, then 99 more roots.
  std::vector<records::TaxNode> roots;
  roots.push_back(node("r0", 100));
  for (int i = 1; i < 150; ++i) roots.push_back(node("r" + std::to_string(i)));
  std::size_t budget = 200;
  EXPECT_TRUE(truncate_taxonomy_tree(roots, budget));
  ASSERT_EQ(roots.size(), 100u);
  EXPECT_EQ(roots[0].children.size(), 100u);
  EXPECT_EQ(roots.back().id, "r99");

  // 150 roots of two children each: 66 whole roots, then the 67th with its first child.
  std::vector<records::TaxNode> pairs;
  for (int i = 0; i < 150; ++i) pairs.push_back(node("p" + std::to_string(i), 2));
  budget = 200;
  EXPECT_TRUE(truncate_taxonomy_tree(pairs, budget));
  ASSERT_EQ(pairs.size(), 67u);
  EXPECT_EQ(pairs[65].children.size(), 2u);
  ASSERT_EQ(pairs[66].children.size(), 1u);
  EXPECT_EQ(pairs[66].children[0].id, "p66.0");

  std::vector<records::TaxNode> exact;
  for (int i = 0; i < 2; ++i) exact.push_back(node("e" + std::to_string(i), 99));
  budget = 200;
  EXPECT_FALSE(truncate_taxonomy_tree(exact, budget));
  EXPECT_EQ(budget, 0u);
  EXPECT_EQ(exact[1].children.size(), 99u);
}

TEST(McpToolResults, ListsAreCutAfterTwoHundred) {
  std::vector<int> exact(200, 1);
  EXPECT_FALSE(truncate_list(exact));
  EXPECT_EQ(exact.size(), 200u);
  std::vector<int> over(201);
  for (int i = 0; i < 201; ++i) over[i] = i;
  EXPECT_TRUE(truncate_list(over));
  ASSERT_EQ(over.size(), 200u);
  EXPECT_EQ(over.back(), 199);
}

TEST(McpToolResults, AnswersAreCompactAndKeepTheirOrder) {
  EXPECT_EQ(json_text_result(acknowledgement("x\"y")).text, R"({"id":"x\"y","updated":true})");
  EXPECT_EQ(tool_result_json(ToolResult{"a\nb", true}).dump(),
            R"({"content":[{"type":"text","text":"a\nb"}],"isError":true})");
  // Text that is not UTF-8 cannot be written: an IoError the caller shows as "Internal error".
  EXPECT_THROW(json_text_result(json(std::string("\xff"))), AppError);
}

}  // namespace
}  // namespace keldrin::mcp_server
