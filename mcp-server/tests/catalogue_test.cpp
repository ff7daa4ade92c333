#include "catalogue.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/mcp/mcp_permissions.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

// One line per tool, in catalogue order: name, description and the input schema written
// with its keys in byte order, as tools/list answers them with every gate open.
std::vector<std::string> golden_lines() {
  std::ifstream in(std::string(KELDRIN_MCP_GOLDEN_DIR) + "/tools_list.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(McpCatalogue, SchemasMatchTheGoldenFileByteForByte) {
  const std::vector<std::string> lines = golden_lines();
  ASSERT_EQ(lines.size(), kMcpToolCount);
  for (std::size_t i = 0; i < kMcpToolCount; ++i) {
    const McpToolEntry& entry = kMcpToolTable[i];
    const json golden = json::parse(lines[i]);
    EXPECT_EQ(golden["name"], entry.name) << i;
    EXPECT_EQ(golden["description"], entry.description) << entry.name;
    EXPECT_EQ(tool_schemas(entry.name).dump(), golden["inputSchema"].dump()) << entry.name;
  }
}

TEST(McpCatalogue, EveryKeyIsAPermissionOfTheFileAndNamesAreUnique) {
  const std::set<std::string_view> keys(mcp::kMcpPermissionKeys.begin(),
                                        mcp::kMcpPermissionKeys.end());
  std::set<std::string_view> names;
  std::set<std::string_view> used;
  for (const McpToolEntry& entry : kMcpToolTable) {
    EXPECT_TRUE(keys.count(entry.permission_key)) << entry.name;
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    used.insert(entry.permission_key);
    EXPECT_EQ(find_tool(entry.name), &entry);
  }
  EXPECT_EQ(used.size(), 21u);
}

TEST(McpCatalogue, NamesAreMatchedExactly) {
  for (const char* name : {"Get_patient", "get_patient ", "get_patien", "get_patientx", ""}) {
    EXPECT_EQ(find_tool(name), nullptr) << name;
    EXPECT_EQ(tool_schemas(name), json::object()) << name;
  }
}

TEST(McpCatalogue, EachCallBuildsAnIndependentSchema) {
  json first = tool_schemas("update_patient");
  first["properties"].erase("id");
  EXPECT_TRUE(tool_schemas("update_patient")["properties"].contains("id"));
}

TEST(McpCatalogue, WrittenKeysComeInByteOrder) {
  EXPECT_EQ(tool_schemas("search_audit_log").dump().substr(0, 25), R"({"properties":{"action":{)");
  const json schema = tool_schemas("create_taxonomy_node");
  std::vector<std::string> order;
  for (const auto& [key, value] : schema["properties"].items()) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"fdiEnabled", "name", "parentId"}));
  EXPECT_EQ(schema["required"], json::array({"parentId", "name", "fdiEnabled"}));
}

}  // namespace
}  // namespace keldrin::mcp_server
