#include "keldrin/core/db/page.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/page.hpp"
#include "keldrin/core/records/template_records.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace keldrin::db {
namespace {

std::string invalid_message(std::string_view key, std::string_view cursor,
                            const std::vector<SqlArgKind>& kinds) {
  try {
    page_cursor_decode(key, cursor, kinds);
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    return e.message();
  }
  return "accepted";
}

std::string cursor_of_json(std::string_view json) {
  return util::base64url_encode(util::as_bytes(json));
}

TEST(KeysetPage, ConditionChainsKeysFromTheLastOutwards) {
  std::vector<SortKey> keys{{"d", true}, {"c", true}, {"i", false}};
  auto cond = keyset_page_condition(keys, {SqlArg("D"), SqlArg("C"), SqlArg(std::int64_t{7})});
  EXPECT_EQ(cond.sql, "(d <= ? AND (d < ? OR (d = ? AND (c < ? OR (c = ? AND i > ?)))))");
  std::vector<SqlArg> expected{"D", "D", "D", "C", "C", std::int64_t{7}};
  EXPECT_EQ(cond.args, expected);

  auto single = keyset_page_condition({{"k", false}}, {SqlArg(std::int64_t{3})});
  EXPECT_EQ(single.sql, "(k >= ? AND k > ?)");
  EXPECT_EQ(single.args, (std::vector<SqlArg>{std::int64_t{3}, std::int64_t{3}}));
  EXPECT_EQ(order_by_clause(keys), "d DESC, c DESC, i ASC");
}

TEST(KeysetPage, CursorRoundTripsAndIsBoundToItsList) {
  std::vector<SqlArg> values{"2024-01-01", "2024-01-01T10:00:00.000Z", "x"};
  std::vector<SqlArgKind> kinds(3, SqlArgKind::Text);
  auto cursor = page_cursor_encode("documents:date:desc", values);
  EXPECT_EQ(cursor.find('='), std::string::npos);
  EXPECT_EQ(page_cursor_decode("documents:date:desc", cursor, kinds), values);
  EXPECT_EQ(invalid_message("library:title:asc", cursor, kinds), kInvalidPageCursorText);
}

TEST(KeysetPage, RealsAndIntegersKeepTheirKinds) {
  auto cursor = page_cursor_encode("k", {SqlArg(5.0), SqlArg(std::int64_t{5})});
  auto bytes = util::base64url_decode(cursor);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), R"({"v":1,"k":"k","vals":[5.0,5]})");
  auto values = page_cursor_decode("k", cursor, {SqlArgKind::Real, SqlArgKind::Integer});
  EXPECT_EQ(values[0], SqlArg(5.0));
  EXPECT_EQ(invalid_message("k", cursor, {SqlArgKind::Integer, SqlArgKind::Real}),
            kInvalidPageCursorText);
}

TEST(KeysetPage, DefectiveCursorsAreRefusedWithOneMessage) {
  const std::vector<SqlArgKind> one_text{SqlArgKind::Text};
  auto good = page_cursor_encode("k", {SqlArg("a")});
  const std::string cases[] = {
      "",
      std::string(4097, 'A'),
      good + "=",
      "not base64!",
      cursor_of_json("not json"),
      cursor_of_json(R"({"v":2,"k":"k","vals":["a"]})"),
      cursor_of_json(R"({"v":1,"k":"k","vals":["a","b"]})"),
      cursor_of_json(R"({"v":1,"k":"k","vals":[1]})"),
      cursor_of_json(R"({"v":1,"k":"k","vals":[null]})"),
      cursor_of_json(R"({"v":1,"k":"k","vals":[true]})"),
      cursor_of_json(R"({"v":256,"k":"k","vals":["a"]})"),
      cursor_of_json(R"({"v":-1,"k":"k","vals":["a"]})"),
      cursor_of_json(R"({"v":1.0,"k":"k","vals":["a"]})"),
      cursor_of_json(R"({"v":1,"k":"k"})"),
      cursor_of_json(R"([1,"k"])"),
      cursor_of_json("{\"v\":1,\"k\":\"k\",\"vals\":[\"\xff\"]}"),
  };
  for (const auto& cursor : cases) {
    EXPECT_EQ(invalid_message("k", cursor, one_text), kInvalidPageCursorText) << cursor;
  }
  EXPECT_EQ(
      invalid_message("k", cursor_of_json(R"({"v":1,"k":"k","vals":[1e400]})"), {SqlArgKind::Real}),
      kInvalidPageCursorText);
}

TEST(KeysetPage, BodiesReadInEitherShapeAndSkipKeysTheyDoNotDeclare) {
  struct Case {
    const char* body;
    std::vector<SqlArgKind> kinds;
    std::vector<SqlArg> values;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"k":"k","vals":["a"],"x":{"deep":[1,2]}})", {SqlArgKind::Text}, {SqlArg("a")}},
      {R"({"x":1,"vals":[7,7.0,"7"],"k":"k","v":1})",
       {SqlArgKind::Integer, SqlArgKind::Real, SqlArgKind::Text},
       {SqlArg(std::int64_t{7}), SqlArg(7.0), SqlArg("7")}},
      {R"([1,"k",[-9223372036854775808,18446744073709551615]])",
       {SqlArgKind::Integer, SqlArgKind::Real},
       {SqlArg(std::numeric_limits<std::int64_t>::min()), SqlArg(18446744073709551615.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(page_cursor_decode("k", cursor_of_json(c.body), c.kinds), c.values);
  }
}

TEST(KeysetPage, PageSizeRule) {
  EXPECT_EQ(page_size(std::nullopt, 100, 500), 100u);
  EXPECT_EQ(page_size(0, 100, 500), 100u);
  EXPECT_EQ(page_size(1000, 100, 500), 500u);
  EXPECT_EQ(page_size(42, 100, 500), 42u);
}

TEST(KeysetPage, SortDirReadsOnlyLowerCase) {
  EXPECT_EQ(json::from_json_text<records::SortDir>(R"("asc")"), records::SortDir::Asc);
  EXPECT_THROW(json::from_json_text<records::SortDir>(R"("ASC")"), json::ReadError);
  records::Page<int> page{{1, 2}, std::nullopt, 250};
  EXPECT_EQ(json::to_json_text(page), R"({"items":[1,2],"nextCursor":null,"total":250})");
}

TEST(PageCursor, BodyReadsStraightFromTheDecodedBytes) {
  const std::vector<SqlArgKind> integer{SqlArgKind::Integer};
  struct Case {
    std::string body;
    std::string outcome;  // "accepted" or the message
  };
  const Case cases[] = {
      // A key the body does not declare is skipped, whatever it holds.
      {R"({"v":1,"k":"documents:date:desc","vals":[7],"next":{"a":[[[]]],"b":"\u00e9"}})",
       "accepted"},
      {R"([1,"documents:date:desc",[7]])", "accepted"},
      {R"({"v":2,"k":"documents:date:desc","vals":[7]})", std::string(kInvalidPageCursorText)},
      {R"({"v":256,"k":"documents:date:desc","vals":[7]})", std::string(kInvalidPageCursorText)},
      {R"({"v":1,"k":"documents:date:desc","vals":[7.0]})", std::string(kInvalidPageCursorText)},
      {R"({"v":1,"k":"documents:date:desc","vals":[7],"v":1})",
       std::string(kInvalidPageCursorText)},
      {R"([1,"documents:date:desc",[7],null])", std::string(kInvalidPageCursorText)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invalid_message("documents:date:desc", cursor_of_json(c.body), integer), c.outcome)
        << c.body;
  }
  // A padded text is refused by its decoding.
  const std::string good = cursor_of_json(R"({"v":1,"k":"documents:date:desc","vals":[7]})");
  EXPECT_EQ(invalid_message("documents:date:desc", good, integer), "accepted");
  EXPECT_EQ(invalid_message("documents:date:desc", good + "=", integer), kInvalidPageCursorText);
}

TEST(PageCursor, BodyReaderNamesWhatIsWrong) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {R"({"v":1,"k":"a","vals":[null]})",
       "data did not match any variant of untagged enum SqlArg at line 1 column 27"},
      {R"({"v":1,"k":"a","vals":[1,true]})",
       "data did not match any variant of untagged enum SqlArg at line 1 column 29"},
      {R"({"v":2.0,"k":"a","vals":[]})",
       "invalid type: floating point `2.0`, expected u8 at line 1 column 8"},
      {R"({"v":1,"k":"a"})", "missing field `vals` at line 1 column 15"},
      {R"([1,"a"])",
       "invalid length 2, expected struct CursorBody with 3 elements at line 1 column 7"},
  };
  for (const Case& c : cases) {
    try {
      read_cursor_body(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.message) << c.body;
    }
  }
  const CursorBody body = read_cursor_body(
      R"({"v":1,"k":"a","vals":[7,7.0,"7",18446744073709551615,-9223372036854775808]})");
  ASSERT_EQ(body.vals.size(), 5u);
  const std::vector<SqlArgKind> kinds{SqlArgKind::Integer, SqlArgKind::Real, SqlArgKind::Text,
                                      SqlArgKind::Real, SqlArgKind::Integer};
  for (std::size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kind_of(body.vals[i]), kinds[i]) << i;
  EXPECT_EQ(std::get<std::int64_t>(body.vals[4]), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace keldrin::db

#include "keldrin/core/db/connect_options.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/statement.hpp"

namespace keldrin::db {
namespace {

TEST(KeysetPage, KeyValuesAreReadByKindAndRefusedOfAnotherClass) {
  Connection conn = Connection::open(in_memory_connect_options());
  Statement row = conn.prepare("SELECT 7 AS k0, NULL AS k1, 'x' AS k2, 2.5 AS k3");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(read_page_key_value(row, "k0", SqlArgKind::Integer), SqlArg(std::int64_t{7}));
  EXPECT_EQ(read_page_key_value(row, "k1", SqlArgKind::Text), SqlArg(std::string()));
  EXPECT_EQ(read_page_key_value(row, "k1", SqlArgKind::Real), SqlArg(0.0));
  EXPECT_EQ(read_page_key_value(row, "k3", SqlArgKind::Real), SqlArg(2.5));
  EXPECT_THROW(read_page_key_value(row, "k2", SqlArgKind::Integer), AppError);
  EXPECT_THROW(read_page_key_value(row, "k9", SqlArgKind::Integer), AppError);
}

TEST(KeysetPage, PositionalArgumentsPassOverNamedParameters) {
  Connection conn = Connection::open(in_memory_connect_options());
  struct Case {
    std::string sql;
    bool named;
    std::string answer;
  };
  // A named parameter takes the next index where it first appears, so it may come before,
  // between or after the "?" placeholders.
  const std::vector<Case> cases = {
      {"SELECT :n || ? || :n || ? || ?", true, "NaNbc"},
      {"SELECT ? || :n || ? || ?", true, "aNbc"},
      {"SELECT ? || ? || ? || :n", true, "abcN"},
      {"SELECT ? || ? || ?", false, "abc"},
  };
  for (const Case& c : cases) {
    Statement s = conn.prepare(c.sql);
    const int after = bind_search_arguments(s, 1, {SqlArg("a"), SqlArg("b")});
    s.bind(after, "c");  // a caller binds what follows at the index answered
    if (c.named) s.bind(std::string_view(":n"), std::string("N"));
    ASSERT_TRUE(s.step()) << c.sql;
    EXPECT_EQ(s.column<std::string>(0), c.answer) << c.sql;
  }
}

}  // namespace
}  // namespace keldrin::db
