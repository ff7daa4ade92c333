#include "keldrin/core/audit/mcp_audit.hpp"

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/util/json_codec.hpp"

#include <gtest/gtest.h>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/chain_verification.hpp"
#include "keldrin/core/db/transaction.hpp"

namespace keldrin::audit {
namespace {

struct McpRow {
  std::string id;
  std::string timestamp;
  std::string tool = "list_patients";
  std::string result = "success";
  std::optional<std::string> client_id;
};

void insert_mcp_rows(audittest::Vault& vault, const std::vector<McpRow>& rows) {
  db::Connection connection = vault.pool().acquire();
  db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
  db::Statement insert = connection.prepare(
      "INSERT INTO mcp_audit_log (id, timestamp, client_id, tool_name, parameters, "
      "permission_gate, result, error_message, created_at) VALUES (?, ?, ?, ?, NULL, "
      "'patients:read', ?, NULL, ?)");
  for (const McpRow& row : rows) {
    insert.reset();
    insert.bind_all(row.id, row.timestamp, row.client_id, row.tool, row.result, row.timestamp);
    insert.execute();
  }
  transaction.commit();
}

std::string id_of(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "m-%06d", i);
  return id;
}

std::vector<std::string> ids_of(const McpAuditPage& page) {
  std::vector<std::string> ids;
  for (const McpAuditEntry& entry : page.entries) ids.push_back(entry.id);
  return ids;
}

TEST(McpAudit, QueryIsAlwaysBoundedAndOrderedWithATieBreak) {
  audittest::Vault vault;
  // 10,005 rows, five per timestamp.
  std::vector<McpRow> rows;
  for (int i = 0; i < 10'005; ++i) {
    const int group = i / 5;
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-02-01T%02d:%02d:%02d.000Z", 10 + group / 3600,
                  (group / 60) % 60, group % 60);
    rows.push_back({id_of(i), ts, "list_patients", "success", std::nullopt});
  }
  insert_mcp_rows(vault, rows);

  struct Case {
    const char* name;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::size_t size;
    std::string first;
  };
  // Newest timestamp first, the newest insertion first within one timestamp.
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, std::nullopt, 10'000, id_of(10'004)},
      {"limit above the cap", 50'000, std::nullopt, 10'000, id_of(10'004)},
      {"limit 0 ignores the offset", 0, 3, 10'000, id_of(10'004)},
      {"negative limit", -1, std::nullopt, 10'000, id_of(10'004)},
      {"negative offset", 3, -2, 3, id_of(10'004)},
      {"offset inside a group", 3, 2, 3, id_of(10'002)},
      {"end of the log", 10, 10'000, 5, id_of(4)},
  };
  for (const Case& c : cases) {
    McpAuditFiltersDto filters;
    filters.limit = c.limit;
    filters.offset = c.offset;
    const McpAuditPage page = query_mcp_audit_entries(vault.pool(), filters);
    EXPECT_EQ(page.total_count, 10'005) << c.name;
    ASSERT_EQ(page.entries.size(), c.size) << c.name;
    EXPECT_EQ(page.entries.front().id, c.first) << c.name;
  }

  // Offset pages visit every row once, in one order, whichever index serves the filter.
  // The page size is no multiple of the group size, so page ends fall inside groups.
  for (const bool filtered : {false, true}) {
    std::vector<std::string> seen;
    McpAuditFiltersDto filters;
    filters.limit = 703;
    if (filtered) filters.result = "success";
    for (std::int64_t offset = 0; offset < 10'005; offset += 703) {
      filters.offset = offset;
      for (const std::string& id : ids_of(query_mcp_audit_entries(vault.pool(), filters))) {
        seen.push_back(id);
      }
    }
    ASSERT_EQ(seen.size(), 10'005u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], id_of(static_cast<int>(10'004 - i)))
          << "position " << i << " filtered=" << filtered;
    }
  }
}

TEST(McpAudit, FiltersAndDateRange) {
  audittest::Vault vault;
  insert_mcp_rows(
      vault,
      {
          {"a", "2026-02-01T09:00:00.000Z", "list_patients", "success", std::nullopt},
          {"b", "2026-02-01T10:00:00.000Z", "read_document", "error", "u1"},
          {"c", "2026-02-02T00:00:00.000Z", "list_patients", "permission_denied", std::nullopt},
          {"d", "2026-02-03T00:00:00.000Z", "list_patients", "success", std::nullopt},
      });
  struct Case {
    const char* name;
    McpAuditFiltersDto filters;
    std::vector<std::string> ids;
  };
  const auto make = [](auto&& fill) {
    McpAuditFiltersDto f;
    fill(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"none", {}, {"d", "c", "b", "a"}},
      {"tool", make([](auto& f) { f.tool_name = "list_patients"; }), {"d", "c", "a"}},
      {"tool and result",
       make([](auto& f) {
         f.tool_name = "list_patients";
         f.result = "success";
       }),
       {"d", "a"}},
      {"equal bounds",
       make([](auto& f) {
         f.start_date = "2026-02-01T10:00:00.000Z";
         f.end_date = "2026-02-01T10:00:00.000Z";
       }),
       {"b"}},
      {"bare end date leaves its day out",
       make([](auto& f) { f.end_date = "2026-02-02"; }),
       {"b", "a"}},
      {"start date", make([](auto& f) { f.start_date = "2026-02-02"; }), {"d", "c"}},
      {"page of a filter",
       make([](auto& f) {
         f.tool_name = "list_patients";
         f.limit = 1;
         f.offset = 1;
       }),
       {"c"}},
  };
  for (const Case& c : cases) {
    const McpAuditPage page = query_mcp_audit_entries(vault.pool(), c.filters);
    EXPECT_EQ(ids_of(page), c.ids) << c.name;
    EXPECT_EQ(page.total_count, c.filters.limit ? 3 : static_cast<std::int64_t>(c.ids.size()))
        << c.name;
  }

  McpAuditFiltersDto inverted;
  inverted.start_date = "2026-02-01T10:00:00.001Z";
  inverted.end_date = "2026-02-01T10:00:00.000Z";
  try {
    query_mcp_audit_entries(vault.pool(), inverted);
    ADD_FAILURE() << "inverted range accepted";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(error.message(),
              "Invalid date range: startDate (2026-02-01T10:00:00.001Z) is after endDate "
              "(2026-02-01T10:00:00.000Z)");
  }
}

TEST(McpAudit, EntryJsonAndFilterReading) {
  McpAuditEntry entry{
      "m1",      "t1",         std::nullopt, "list_patients", std::nullopt, "patients:read",
      "success", std::nullopt, "t2"};
  EXPECT_EQ(json::to_json_text(McpAuditPage{{entry}, 1}),
            R"({"entries":[{"id":"m1","timestamp":"t1","clientId":null,"toolName":"list_patients",)"
            R"("parameters":null,"permissionGate":"patients:read","result":"success",)"
            R"("errorMessage":null,"createdAt":"t2"}],"totalCount":1})");

  const auto filters = json::from_json_text<McpAuditFiltersDto>(
      R"({"startDate":null,"toolName":"x","limit":20,"offset":-1})");
  EXPECT_FALSE(filters.start_date);
  EXPECT_EQ(filters.tool_name, "x");
  EXPECT_EQ(filters.limit, 20);
  EXPECT_EQ(filters.offset, -1);
  for (const char* bad :
       {R"({"limit":1.5})", R"({"limit":9223372036854775808})", R"({"offset":"3"})"}) {
    EXPECT_THROW(json::from_json_text<McpAuditFiltersDto>(bad), json::ReadError) << bad;
  }
}

TEST(McpAudit, PlainRowsPrecedeTheChainAndKeepTheCallTime) {
  audittest::Vault vault;
  NewMcpAuditRow row;
  row.timestamp = "2026-01-02T03:04:05.678Z";
  row.created_at = row.timestamp;
  row.tool_name = "get_patient";
  row.permission_gate = "patients:read";
  row.result = "success";
  append_plain_mcp_audit_row(vault.pool(), row);
  append_plain_mcp_audit_row(vault.pool(), row);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM mcp_audit_log WHERE mac IS NULL AND prev_mac IS NULL "
                        "AND created_at = '2026-01-02T03:04:05.678Z'"),
            2);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM mcp_audit_chain_anchor"), 0);

  append_mcp_audit_row(vault.pool(), vault.audit_key(), row);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM mcp_audit_log WHERE mac IS NOT NULL AND prev_mac IS "
                        "NULL AND created_at = timestamp"),
            1);
  EXPECT_EQ(vault.count("SELECT legacy_count * 10 + chained_count FROM mcp_audit_chain_anchor"),
            21);
  const ChainVerification chain =
      verify_mcp_audit_chain_rows(vault.pool().acquire(), vault.audit_key());
  EXPECT_TRUE(chain.intact) << chain.broken_reason.value_or("");
  EXPECT_EQ(chain.legacy_rows, 2u);
  EXPECT_EQ(chain.verified_rows, 1u);

  // Without a given created_at the append stamps its own time.
  row.created_at.reset();
  append_mcp_audit_row(vault.pool(), vault.audit_key(), row);
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM mcp_audit_log WHERE created_at != timestamp"), 1);
}

TEST(McpAuditEntryRow, ColumnsAreReadByNameAndNullOptionalsWriteAsNull) {
  testing::TempVault vault;
  db::Connection c = vault.pool()->acquire();
  const auto read = [&](const std::string& sql) {
    db::Statement statement = c.prepare(sql);
    auto rows = db::read_result_rows(statement);
    EXPECT_EQ(rows.size(), 1u);
    return read_mcp_audit_entry(rows.at(0));
  };
  // The chain columns and the order of the select list do not matter; `result` is as stored.
  const McpAuditEntry entry = read(
      "SELECT 'm2' AS mac, 'm1' AS prev_mac, '2024-05-01T10:00:00.000Z' AS created_at, "
      "NULL AS error_message, 'maybe' AS result, 'tags:read' AS permission_gate, "
      "NULL AS parameters, 'list_tags' AS tool_name, NULL AS client_id, "
      "'2024-05-01T09:59:59.000Z' AS timestamp, 'e1' AS id");
  EXPECT_EQ(entry.id, "e1");
  EXPECT_EQ(entry.timestamp, "2024-05-01T09:59:59.000Z");
  EXPECT_EQ(entry.tool_name, "list_tags");
  EXPECT_EQ(entry.permission_gate, "tags:read");
  EXPECT_EQ(entry.result, "maybe");
  EXPECT_EQ(entry.client_id, std::nullopt);
  EXPECT_EQ(entry.parameters, std::nullopt);
  EXPECT_EQ(entry.error_message, std::nullopt);
  EXPECT_EQ(json::to_json_text(entry),
            R"({"id":"e1","timestamp":"2024-05-01T09:59:59.000Z","clientId":null,)"
            R"("toolName":"list_tags","parameters":null,"permissionGate":"tags:read",)"
            R"("result":"maybe","errorMessage":null,"createdAt":"2024-05-01T10:00:00.000Z"})");

  for (const char* bad : {"SELECT 'e1' AS id, 7 AS timestamp", "SELECT 'e1' AS id"}) {
    SCOPED_TRACE(bad);
    try {
      read(bad);
      ADD_FAILURE() << "read";
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::DatabaseError);
      EXPECT_NE(e.message().find("`timestamp`"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace keldrin::audit
