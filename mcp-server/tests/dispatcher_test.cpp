#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/mcp/mcp_permissions.hpp"
#include "log_capture.hpp"
#include "request_permissions.hpp"
#include "temp_vault.hpp"

namespace keldrin::mcp_server {
namespace {

using nlohmann::json;

struct Row {
  std::string tool;
  std::string gate;
  std::string result;
  std::optional<std::string> error;
  std::optional<std::string> parameters;
  bool chained;
  bool same_times;
};

class Dispatcher : public ::testing::Test {
 protected:
  testing::TempVault vault_;
  McpServerHandler handler_;

  void SetUp() override {
    handler_.pool = vault_.pool();
    handler_.permissions_path = mcp::mcp_permissions_path(vault_.data_folder());
  }

  mcp::McpPermissionConfig gates(std::initializer_list<const char*> open) {
    mcp::McpPermissionConfig config = mcp::default_mcp_permissions();
    for (const char* key : open) config.permissions[key] = true;
    return config;
  }

  std::vector<Row> rows() {
    db::Connection connection = vault_.pool()->acquire();
    db::Statement statement = connection.prepare(
        "SELECT tool_name, permission_gate, result, error_message, parameters, mac IS NOT NULL, "
        "timestamp = created_at FROM mcp_audit_log ORDER BY rowid");
    std::vector<Row> out;
    while (statement.step()) {
      out.push_back(
          {statement.column<std::string>(0), statement.column<std::string>(1),
           statement.column<std::string>(2), statement.column<std::optional<std::string>>(3),
           statement.column<std::optional<std::string>>(4), statement.column<std::int64_t>(5) != 0,
           statement.column<std::int64_t>(6) != 0});
    }
    return out;
  }
};

TEST_F(Dispatcher, EveryCallLeavesOneRowWhateverItsOutcome) {
  const json by_id = {{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}};
  const json bad_id = {{"id", "abc"}};
  const auto view = gates({"patients:read"});

  EXPECT_EQ(std::get<ProtocolError>(handle_tools_call(handler_, view, "GET_PATIENT", &by_id)),
            (ProtocolError{-32600, "Tool not available"}));
  EXPECT_EQ(std::get<ProtocolError>(handle_tools_call(handler_, view, "delete_patient", &by_id)),
            (ProtocolError{-32600, "Tool not available"}));
  EXPECT_EQ(std::get<ToolResult>(handle_tools_call(handler_, view, "get_patient", &by_id)),
            (ToolResult{"Patient not found", true}));
  EXPECT_EQ(std::get<ToolResult>(handle_tools_call(handler_, view, "get_patient", &bad_id))
                .text.rfind("Invalid UUID: ", 0),
            0u);
  EXPECT_EQ(std::get<ToolResult>(handle_tools_call(handler_, view, "search_patients", nullptr)),
            (ToolResult{"[]", false}));

  const std::string id_summary = R"({"fieldCount":1,"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  const std::vector<Row> expected = {
      {"unknown", "unknown", "error", "Tool not available", "{\"fieldCount\":1}", false, true},
      {"delete_patient", "patients:delete", "permission_denied", "-32600: Tool not available",
       id_summary, false, true},
      {"get_patient", "patients:read", "error", "Not found", id_summary, false, true},
      {"get_patient", "patients:read", "error", "Validation error", "{\"fieldCount\":1}", false,
       true},
      {"search_patients", "patients:read", "success", std::nullopt, std::nullopt, false, true},
  };
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(stored[i].tool, expected[i].tool) << i;
    EXPECT_EQ(stored[i].gate, expected[i].gate) << i;
    EXPECT_EQ(stored[i].result, expected[i].result) << i;
    EXPECT_EQ(stored[i].error, expected[i].error) << i;
    EXPECT_EQ(stored[i].parameters, expected[i].parameters) << i;
    EXPECT_EQ(stored[i].chained, expected[i].chained) << i;
    EXPECT_TRUE(stored[i].same_times) << i;
  }
}

TEST_F(Dispatcher, WithTheAuditKeyRowsAreChained) {
  handler_.audit_key = db::audit_key_file(vault_.data_folder());
  handle_tools_call(handler_, gates({}), "get_patient", nullptr);
  handle_tools_call(handler_, gates({"audit:read"}), "query_audit_log", nullptr);
  const std::vector<Row> stored = rows();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0].chained);
  EXPECT_TRUE(stored[1].chained);
}

TEST_F(Dispatcher, AFailedAuditWriteKeepsTheAnswerAndIsLogged) {
  {
    db::Connection connection = vault_.pool()->acquire();
    connection.execute_batch(
        "CREATE TRIGGER refuse_mcp_rows BEFORE INSERT ON mcp_audit_log "
        "BEGIN SELECT RAISE(ABORT, 'writes refused'); END;");
  }
  testing::LogCapture capture({"keldrin_mcp"});
  const ToolAnswer answer =
      handle_tools_call(handler_, gates({"patients:read"}), "search_patients", nullptr);
  EXPECT_EQ(std::get<ToolResult>(answer), (ToolResult{"[]", false}));
  const auto lines = capture.matching("Failed to write audit log entry: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
  EXPECT_NE(lines[0].message.find("writes refused"), std::string::npos) << lines[0].message;
  EXPECT_TRUE(rows().empty());
}

TEST_F(Dispatcher, WriteToolsAnswerTheRecordOnlyWithTheReadKey) {
  const std::string full = "full text";
  const ToolCall with_read{handler_, gates({"patients:read"}), "delete_patient", nullptr};
  const mcp::McpPermissionConfig write_only = gates({"patients:delete"});
  const ToolCall without_read{handler_, write_only, "delete_patient", nullptr};
  EXPECT_EQ(read_gated_text_result(with_read, "patients:read", full, "id-1"),
            (ToolResult{"full text", false}));
  EXPECT_EQ(read_gated_text_result(without_read, "patients:read", full, "id-1"),
            (ToolResult{R"({"id":"id-1","updated":true})", false}));
}

TEST_F(Dispatcher, AnUnreadableOrUnsignedFileShutsEveryGateWithoutANotice) {
  // No file at all.
  EXPECT_FALSE(allows(load_request_permissions(handler_), "patients:read"));
  // An unsigned file: the server never signs, so it stays shut.
  std::filesystem::create_directories(handler_.permissions_path.parent_path());
  std::ofstream(handler_.permissions_path)
      << ::keldrin::json::to_json_text(gates({"patients:read"}));
  EXPECT_FALSE(allows(load_request_permissions(handler_), "patients:read"));
  db::Connection connection = vault_.pool()->acquire();
  EXPECT_EQ(connection.query_one<std::int64_t>(
                "SELECT COUNT(*) FROM audit_log WHERE action = 'access_denied'"),
            0);
}

}  // namespace
}  // namespace keldrin::mcp_server
