#include "keldrin/core/audit/audit_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "audit_test_helpers.hpp"
#include "keldrin/core/db/page.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/util/encoding.hpp"

namespace keldrin::audit {
namespace {

using records::AuditEntry;
using records::AuditSearchRequest;
using records::AuditSearchResponse;

struct Row {
  Row(std::string id_, std::string created_at_, std::string action_ = "read",
      std::optional<std::string> user_id_ = std::nullopt,
      std::optional<std::string> username_ = std::nullopt,
      std::optional<std::string> patient_id_ = std::nullopt,
      std::optional<std::string> details_ = std::nullopt)
      : id(std::move(id_)),
        created_at(std::move(created_at_)),
        action(std::move(action_)),
        user_id(std::move(user_id_)),
        username(std::move(username_)),
        patient_id(std::move(patient_id_)),
        details(std::move(details_)) {}

  std::string id;
  std::string created_at;
  std::string action;
  std::optional<std::string> user_id;
  std::optional<std::string> username;
  std::optional<std::string> patient_id;
  std::optional<std::string> details;
};

void insert_rows(audittest::Vault& vault, const std::vector<Row>& rows) {
  db::Connection connection = vault.pool().acquire();
  db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
  db::Statement insert = connection.prepare(
      "INSERT INTO audit_log (id, user_id, username, action, entity_type, patient_id, details, "
      "created_at) VALUES (?, ?, ?, ?, 'patient', ?, ?, ?)");
  for (const Row& row : rows) {
    insert.reset();
    insert.bind_all(row.id, row.user_id, row.username, row.action, row.patient_id, row.details,
                    row.created_at);
    insert.execute();
  }
  transaction.commit();
}

// "2026-03-01T10:00:00.000Z" plus `millis`.
std::string stamp(int millis) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "2026-03-01T10:%02d:%02d.%03dZ", millis / 60000,
                (millis / 1000) % 60, millis % 1000);
  return buffer;
}

// `count` rows in groups of `tie` rows sharing one created_at; ids zero-padded so that
// text order equals number order.
std::vector<Row> rows_with_ties(int count, int tie) {
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "id-%06d", i);
    rows.push_back(Row{id, stamp(i / tie)});
  }
  return rows;
}

// Ids newest first: created_at descending, then id descending.
std::vector<std::string> expected_order(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
  });
  std::vector<std::string> ids;
  for (const Row& row : rows) ids.push_back(row.id);
  return ids;
}

std::vector<std::string> ids_of(const AuditSearchResponse& page) {
  std::vector<std::string> ids;
  for (const AuditEntry& entry : page.entries) ids.push_back(entry.id);
  return ids;
}

std::string validation_message(const std::function<void()>& body) {
  try {
    body();
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
    return error.message();
  }
  return "no error";
}

TEST(AuditSearch, CsvLineQuotesDoublesAndNeutralisesFormulas) {
  struct Case {
    std::vector<std::string_view> fields;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"a", "b"}, "\"a\",\"b\"\r\n"},
      {{""}, "\"\"\r\n"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
      {{"=SUM(A1:A9)"}, "\"'=SUM(A1:A9)\"\r\n"},
      {{"+1", "-1", "@cmd", "\tx", "\rx"}, "\"'+1\",\"'-1\",\"'@cmd\",\"'\tx\",\"'\rx\"\r\n"},
      {{"a=b", " =x"}, "\"a=b\",\" =x\"\r\n"},
      {{"\xC3\x89tienne"}, "\"\xC3\x89tienne\"\r\n"},  // a letter outside ASCII
      {{"=\"x\""}, "\"'=\"\"x\"\"\"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(csv_line(c.fields), c.expected);
  EXPECT_EQ(audit_csv_header(),
            "\xEF\xBB\xBF\"created_at\",\"username\",\"user_id\",\"action\",\"entity_type\","
            "\"entity_id\",\"patient_id\",\"details\",\"id\"\r\n");
}

TEST(AuditSearch, ExportWritesBomHeaderCrlfAndEveryRowOnce) {
  audittest::Vault vault;
  // Groups of three equal created_at values, so that ties straddle the 1000-row pages.
  std::vector<Row> rows = rows_with_ties(2500, 3);
  rows[10].details = "=HYPERLINK(\"http://x\")";
  rows[11].username = "@admin";
  rows[12].details = "ok, \"quoted\"";
  rows[13].user_id = "u-13";
  insert_rows(vault, rows);

  std::vector<AuditSearchRequest> asked;
  const AuditSearchFunction search = [&](const AuditSearchRequest& request) {
    asked.push_back(request);
    return search_audit_log(vault.pool(), request);
  };
  std::string csv;
  AuditSearchRequest filters;
  filters.limit = 5;  // the user's paging is not used by an export
  filters.offset = 7;
  const AuditCsvExport result =
      write_audit_csv_export(filters, search, [&](std::string_view text) { csv += text; });

  EXPECT_EQ(result.exported, 2500u);
  EXPECT_EQ(result.total, 2500);
  ASSERT_EQ(asked.size(), 3u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].limit, 1000);
    EXPECT_FALSE(asked[i].offset);
    EXPECT_TRUE(asked[i].for_export);
    EXPECT_EQ(asked[i].cursor.has_value(), i > 0);
  }

  ASSERT_TRUE(csv.starts_with(audit_csv_header()));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2501);
  std::size_t crlf = 0;
  for (std::size_t at = csv.find("\r\n"); at != std::string::npos; at = csv.find("\r\n", at + 2))
    ++crlf;
  EXPECT_EQ(crlf, 2501u);
  EXPECT_TRUE(csv.ends_with("\r\n"));

  // Every id exactly once, in the list's order.
  std::vector<std::string> ids;
  std::size_t line_start = audit_csv_header().size();
  while (line_start < csv.size()) {
    const std::size_t end = csv.find("\r\n", line_start);
    const std::string line = csv.substr(line_start, end - line_start);
    const std::size_t last_field = line.rfind(",\"");
    ids.push_back(line.substr(last_field + 2, line.size() - last_field - 3));
    line_start = end + 2;
  }
  EXPECT_EQ(ids, expected_order(rows));

  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"http://x\"\")\","), std::string::npos);
  EXPECT_NE(csv.find(",\"'@admin\","), std::string::npos);
  EXPECT_NE(csv.find(",\"ok, \"\"quoted\"\"\","), std::string::npos);
  EXPECT_NE(csv.find("\"" + rows[13].created_at +
                     "\",\"\",\"u-13\",\"read\",\"patient\",\"\",\"\",\"\",\"id-000013\"\r\n"),
            std::string::npos);
}

TEST(AuditSearch, ExportOfNoMatchWritesTheHeaderOnly) {
  audittest::Vault vault;
  insert_rows(vault, rows_with_ties(5, 1));
  AuditSearchRequest filters;
  filters.action = "export";
  std::string csv;
  const AuditCsvExport result = write_audit_csv_export(
      filters, [&](const AuditSearchRequest& r) { return search_audit_log(vault.pool(), r); },
      [&](std::string_view text) { csv += text; });
  EXPECT_EQ(result.exported, 0u);
  EXPECT_EQ(result.total, 0);
  EXPECT_EQ(csv, audit_csv_header());
}

TEST(AuditSearch, PageSizeAndOffsetRules) {
  audittest::Vault vault;
  const std::vector<Row> rows = rows_with_ties(10'001, 1);
  insert_rows(vault, rows);
  const std::vector<std::string> order = expected_order(rows);

  struct Case {
    const char* name;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::size_t size;
    std::size_t first;  // position of the first row in the full order
    bool cursor;
  };
  const std::vector<Case> cases = {
      {"no limit", std::nullopt, std::nullopt, 1000, 0, true},
      {"limit above the cap", 20'000, std::nullopt, 10'000, 0, true},
      {"limit 0", 0, std::nullopt, 1000, 0, true},
      {"negative limit", -5, std::nullopt, 1000, 0, true},
      {"negative offset", 5, -3, 5, 0, true},
      {"offset", 5, 2, 5, 2, true},
      {"last partial page", 1000, 10'000, 1, 10'000, false},
  };
  for (const Case& c : cases) {
    AuditSearchRequest request;
    request.limit = c.limit;
    request.offset = c.offset;
    const AuditSearchResponse page = search_audit_log(vault.pool(), request);
    EXPECT_EQ(page.total, 10'001) << c.name;
    ASSERT_EQ(page.entries.size(), c.size) << c.name;
    EXPECT_EQ(page.entries.front().id, order[c.first]) << c.name;
    EXPECT_EQ(page.next_cursor.has_value(), c.cursor) << c.name;
  }
}

TEST(AuditSearch, KeysetPagesReturnTiesOnceAndAFullLastPageLeadsToAnEmptyOne) {
  audittest::Vault vault;
  const std::vector<Row> rows = rows_with_ties(12, 5);  // 5 + 5 + 2 rows per created_at
  insert_rows(vault, rows);

  AuditSearchRequest request;
  request.limit = 4;
  std::vector<std::string> seen;
  std::vector<std::size_t> sizes;
  for (int guard = 0; guard < 10; ++guard) {
    const AuditSearchResponse page = search_audit_log(vault.pool(), request);
    EXPECT_EQ(page.total, request.cursor ? 0 : 12);
    sizes.push_back(page.entries.size());
    for (const std::string& id : ids_of(page)) seen.push_back(id);
    if (!page.next_cursor) break;
    request.cursor = page.next_cursor;
    request.offset = 3;  // ignored once a cursor is given
  }
  EXPECT_EQ(seen, expected_order(rows));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 4, 0}));

  // A row appended after a cursor was made sorts before it and does not disturb later pages.
  AuditSearchRequest first;
  first.limit = 4;
  const AuditSearchResponse page1 = search_audit_log(vault.pool(), first);
  insert_rows(vault, {Row{"id-999999", stamp(100)}});
  first.cursor = page1.next_cursor;
  const AuditSearchResponse page2 = search_audit_log(vault.pool(), first);
  EXPECT_EQ(ids_of(page2), std::vector<std::string>(seen.begin() + 4, seen.begin() + 8));
}

TEST(AuditSearch, FiltersAndDateRange) {
  audittest::Vault vault;
  insert_rows(vault, {
                         Row{"a", "2026-03-01T09:00:00.000Z", "read", "u1", "ann", "p1"},
                         Row{"b", "2026-03-01T10:00:00.000Z", "update", "u1", "ann", "p2"},
                         Row{"c", "2026-03-02T00:00:00.000Z", "read", "u2", "bob", "p1"},
                         Row{"d", "2026-03-03T12:00:00.000Z", "read", "u1", "ann", "p1"},
                     });
  struct Case {
    const char* name;
    AuditSearchRequest request;
    std::vector<std::string> ids;
  };
  const auto req = [](auto&& fill) {
    AuditSearchRequest r;
    fill(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"user", req([](auto& r) { r.user_id = "u1"; }), {"d", "b", "a"}},
      {"user and action",
       req([](auto& r) {
         r.user_id = "u1";
         r.action = "read";
       }),
       {"d", "a"}},
      {"patient", req([](auto& r) { r.patient_id = "p1"; }), {"d", "c", "a"}},
      {"equal bounds",
       req([](auto& r) {
         r.date_from = "2026-03-01T10:00:00.000Z";
         r.date_to = "2026-03-01T10:00:00.000Z";
       }),
       {"b"}},
      // A date alone as the upper bound sorts before every stamp of that day.
      {"date-only upper bound", req([](auto& r) { r.date_to = "2026-03-02"; }), {"b", "a"}},
      {"date-only lower bound", req([](auto& r) { r.date_from = "2026-03-02"; }), {"d", "c"}},
  };
  for (const Case& c : cases) {
    const AuditSearchResponse page = search_audit_log(vault.pool(), c.request);
    EXPECT_EQ(ids_of(page), c.ids) << c.name;
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.ids.size())) << c.name;
  }

  AuditSearchRequest inverted;
  inverted.date_from = "2026-03-02";
  inverted.date_to = "2026-03-01";
  EXPECT_EQ(validation_message([&] { search_audit_log(vault.pool(), inverted); }),
            "Invalid date range: dateFrom (2026-03-02) is after dateTo (2026-03-01)");
}

TEST(AuditSearch, InvalidCursorsAreRefused) {
  audittest::Vault vault;
  const auto b64 = [](std::string_view json) {
    return util::base64url_encode(util::as_bytes(json));
  };
  const std::string good = encode_audit_cursor("2026-03-01T10:00:00.000Z", "id-1");
  struct Case {
    const char* name;
    std::string cursor;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"too long", std::string(4097, 'A')},
      {"not base64", "!!!"},
      {"padded", good + "="},
      {"other list", b64(R"({"v":1,"k":"documents:date:desc","vals":["a","b"]})")},
      {"number for a text", b64(R"({"v":1,"k":"audit:createdAt:desc","vals":["a",5]})")},
      {"one value", b64(R"({"v":1,"k":"audit:createdAt:desc","vals":["a"]})")},
      {"version 2", b64(R"({"v":2,"k":"audit:createdAt:desc","vals":["a","b"]})")},
      {"not an object", b64(R"("audit")")},
      {"not JSON", b64("v=1")},
  };
  for (const Case& c : cases) {
    AuditSearchRequest request;
    request.cursor = c.cursor;
    EXPECT_EQ(validation_message([&] { search_audit_log(vault.pool(), request); }),
              db::kInvalidPageCursorText)
        << c.name;
  }
  // The cursor the list makes reads back.
  AuditSearchRequest request;
  request.cursor = good;
  EXPECT_NO_THROW(search_audit_log(vault.pool(), request));
  EXPECT_EQ(
      util::base64url_decode(good).value(),
      std::vector<std::uint8_t>(
          util::as_bytes(
              R"({"v":1,"k":"audit:createdAt:desc","vals":["2026-03-01T10:00:00.000Z","id-1"]})")
              .begin(),
          util::as_bytes(
              R"({"v":1,"k":"audit:createdAt:desc","vals":["2026-03-01T10:00:00.000Z","id-1"]})")
              .end()));
}

TEST(AuditSearch, FailedSignInUnderAnUnknownNameHidesTheTypedName) {
  audittest::Vault vault;
  insert_rows(
      vault,
      {
          Row{"a", stamp(1), "login_failed", std::nullopt, "hunter2", std::nullopt,
              "unknown username"},
          Row{"b", stamp(2), "login_failed", "u1", "ann", std::nullopt, "wrong password"},
          Row{"c", stamp(3), "login", "u1", "ann", std::nullopt, "unknown username"},
          Row{"d", stamp(4), "login_failed", std::nullopt, "x", std::nullopt, "Unknown username"},
      });
  const AuditSearchResponse page = search_audit_log(vault.pool(), AuditSearchRequest{});
  std::map<std::string, std::optional<std::string>> names;
  for (const AuditEntry& entry : page.entries) names[entry.id] = entry.username;
  EXPECT_EQ(names["a"], std::nullopt);
  EXPECT_EQ(names["b"], "ann");
  EXPECT_EQ(names["c"], "ann");
  EXPECT_EQ(names["d"], "x");
  // The stored row keeps its value.
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM audit_log WHERE username = 'hunter2'"), 1);
}

}  // namespace
}  // namespace keldrin::audit

namespace keldrin::records {
namespace {

TEST(AuditSearchRecords, WireFormsWriteEveryKeyInOrderAndReadBack) {
  AuditSearchResponse response;
  response.entries.push_back({"e1", std::nullopt, std::nullopt, "login_failed", "user",
                              std::nullopt, std::nullopt, "unknown username",
                              "2024-03-05T14:07:09.042Z"});
  response.total = 1;
  const std::string text = json::to_json_text(response);
  EXPECT_EQ(text,
            R"({"entries":[{"id":"e1","userId":null,"username":null,"action":"login_failed",)"
            R"("entityType":"user","entityId":null,"patientId":null,"details":"unknown username",)"
            R"("createdAt":"2024-03-05T14:07:09.042Z"}],"total":1,"nextCursor":null})");
  EXPECT_EQ(json::to_json_text(json::from_json_text<AuditSearchResponse>(text)), text);

  auto request = json::from_json_text<AuditSearchRequest>(R"({"action":"login","limit":5})");
  EXPECT_FALSE(request.for_export);
  EXPECT_EQ(json::to_json_text(request),
            R"({"userId":null,"patientId":null,"action":"login","dateFrom":null,"dateTo":null,)"
            R"("limit":5,"offset":null,"forExport":false,"cursor":null})");
}

}  // namespace
}  // namespace keldrin::records
