#include "protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

struct LineCase {
  std::string line;
  int code;  // 0: a message
  json id;
};

TEST(McpProtocol, LinesAreReadOrAnsweredWithTheirError) {
  std::string deep;
  for (int i = 0; i < 10'000; ++i) deep += '[';
  std::string deep_in_string = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":")";
  for (int i = 0; i < 200; ++i) deep_in_string += '[';
  deep_in_string += "\"}}";
  const std::vector<LineCase> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, 1},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", 0, "a"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, nullptr},
      {deep_in_string, 0, 1},
      {"{not json", kParseError, nullptr},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", kParseError, nullptr},
      {deep, kParseError, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalidRequestCode, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", kInvalidRequestCode, nullptr},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":1,"a":1}})", kInvalidRequestCode,
       nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", kInvalidRequestCode, nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalidRequestCode, nullptr},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequestCode, nullptr},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", kInvalidRequestCode, 3},
      {R"({"jsonrpc":"2.0","id":3,"method":7})", kInvalidRequestCode, 3},
      {R"("just a string")", kInvalidRequestCode, nullptr},
  };
  for (const LineCase& c : cases) {
    const auto read = read_message(c.line);
    if (c.code == 0) {
      ASSERT_TRUE(std::holds_alternative<IncomingMessage>(read)) << c.line.substr(0, 80);
      EXPECT_EQ(std::get<IncomingMessage>(read).id, c.id);
    } else {
      ASSERT_TRUE(std::holds_alternative<MessageError>(read)) << c.line.substr(0, 80);
      EXPECT_EQ(std::get<MessageError>(read).code, c.code) << c.line.substr(0, 80);
      EXPECT_EQ(std::get<MessageError>(read).id, c.id) << c.line.substr(0, 80);
    }
  }
}

TEST(McpProtocol, ServerInformationKeepsItsOrder) {
  EXPECT_EQ(server_info_json(),
            R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"keldrin-mcp","version":"0.1.0"},)"
            R"("instructions":"Keldrin MCP server for managing patient records and documents"})");
  EXPECT_EQ(error_line(nullptr, kMethodNotFound, "prompts/get"),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"prompts/get"}})");
}

}  // namespace
}  // namespace keldrin::mcp_server
