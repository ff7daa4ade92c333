#include "keldrin/core/util/record.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <locale>
#include <map>
#include <variant>

namespace keldrin::recordtest {

enum class Align { Left, Center, Right };
KELDRIN_JSON_ENUM(Align, {Align::Left, "left"}, {Align::Center, "center"}, {Align::Right, "right"})

struct Box {
  double x = 0;
  double y = 0;
  std::optional<std::uint8_t> order;
};
KELDRIN_JSON_RECORD(Box, "Box", req("x", &Box::x), req("y", &Box::y), opt("order", &Box::order))

struct Layout {
  std::string id;
  std::optional<std::string> title;
  std::string color;
  bool visible = true;
  Align align = Align::Center;
  std::vector<Box> boxes;
  std::optional<std::vector<Box>> cells;
  std::optional<Box> logo;
};
KELDRIN_JSON_RECORD(Layout, "Layout", req("id", &Layout::id), opt("title", &Layout::title),
                    req("color", &Layout::color), def("visible", &Layout::visible, true),
                    def("align", &Layout::align, Align::Center), def("boxes", &Layout::boxes),
                    opt("cells", &Layout::cells), opt("logo", &Layout::logo))

struct Strict {
  std::string name;
  std::optional<std::int64_t> count;
};
KELDRIN_JSON_RECORD(Strict, "Strict", refuse_unknown(), req("name", &Strict::name),
                    opt_skip("count", &Strict::count))

std::string read_error(std::string_view text) {
  try {
    json::from_json_text<Layout>(text);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "no error";
}

TEST(Record, MinimalObjectTakesDefaultsAndWritesEveryKeyInOrder) {
  auto layout = json::from_json_text<Layout>(R"({"id":"a","color":"#000000"})");
  EXPECT_FALSE(layout.title);
  EXPECT_TRUE(layout.visible);
  EXPECT_EQ(layout.align, Align::Center);
  EXPECT_TRUE(layout.boxes.empty());
  EXPECT_FALSE(layout.cells);
  EXPECT_EQ(json::to_json_text(layout),
            R"({"id":"a","title":null,"color":"#000000","visible":true,"align":"center",)"
            R"("boxes":[],"cells":null,"logo":null})");
}

TEST(Record, WrittenRecordReadsBackToTheSameBytes) {
  Layout layout;
  layout.id = "tpl:1";
  layout.title = "Tab\there \"quoted\" \x01 Röntgen";
  layout.color = "#ffffff";
  layout.visible = false;
  layout.align = Align::Right;
  layout.boxes = {{1, 0.1, 255}, {1e21, -1.5e-7, std::nullopt}};
  layout.cells = std::vector<Box>{};
  layout.logo = Box{0.25, 0.75, 0};
  std::string first = json::to_json_text(layout);
  EXPECT_NE(first.find(R"("x":1.0,"y":0.1,"order":255)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("x":1e21,"y":-1.5e-7)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"(Tab\there \"quoted\" \u0001 Röntgen)"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("cells":[])"), std::string::npos);
  std::string second = json::to_json_text(json::from_json_text<Layout>(first));
  EXPECT_EQ(first, second);
}

TEST(Record, NumbersUseTheShortestRoundTripFormWithAFraction) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{1, "1.0"},
                        {0.1, "0.1"},
                        {-0.0, "-0.0"},
                        {100, "100.0"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},
                        {0.0001, "0.0001"},
                        {1e-5, "0.00001"},
                        {1e-6, "1e-6"},
                        {123.456, "123.456"},
                        {5e-324, "5e-324"},
                        {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json::format_double(c.value), c.text);
    EXPECT_EQ(json::parse(c.text).as_double(), c.value) << c.text;
  }
  Box b{std::numeric_limits<double>::infinity(), NAN, std::nullopt};
  EXPECT_EQ(json::to_json_text(b), R"({"x":null,"y":null,"order":null})");
}

TEST(Record, ReadingFailuresCarryTheirMessages) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {R"({"id":"a","color":"c","id":"a"})", "duplicate field `id`"},
      {R"({"color":"c"})", "missing field `id`"},
      {R"({"ID":"a","color":"c"})", "missing field `id`"},
      {R"({"id":5,"color":"c"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","color":"c","visible":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"a","color":"c","boxes":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","color":"c","boxes":[{"x":1}]})", "missing field `y`"},
      {R"({"id":"a","color":"c","logo":"left"})",
       R"(invalid type: string "left", expected struct Box)"},
      {R"({"id":"a","color":"c","align":"LEFT"})",
       "unknown variant `LEFT`, expected one of `left`, `center`, `right`"},
      {R"({"id":"a","color":"c","cells":[{"x":1,"y":2,"order":256}]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"id":"a","color":"c","cells":[{"x":1,"y":2,"order":-1}]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"id":"a","color":"c","cells":[{"x":1,"y":2,"order":1.5}]})",
       "invalid type: floating point `1.5`, expected u8"},
      {R"({"id":"a","color":"c","cells":[{"x":1,"y":2,"order":1e0}]})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"("text")", R"(invalid type: string "text", expected struct Layout)"},
      {R"(["a",null])", "invalid length 2, expected struct Layout with 8 elements"},
      {R"(["a"])", "invalid length 2, expected struct Layout with 8 elements"},
      {R"([])", "invalid length 0, expected struct Layout with 8 elements"},
      {R"(["a",null,"c",true,"left",[],null,null,1])",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.input), c.message) << c.input;
  }
}

TEST(Record, TextInputAddsLineAndColumn) {
  try {
    json::from_json_text<Layout>("{\n  \"id\": \"a\",\n  \"id\": \"b\"\n}");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(e.message(), "duplicate field `id` at line 3 column 6");
  }
  // The same failure from an already parsed tree carries no position.
  auto tree = json::Value::object();
  tree.members().push_back({"color", json::Value::string("c"), {}});
  try {
    json::from_value<Layout>(tree);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "missing field `id`");
  }
}

TEST(Record, UnknownKeysAreSkippedOrRefusedPerRecord) {
  auto layout = json::from_json_text<Layout>(
      R"({"extra":{"deep":[1,{"x":2}]},"id":"a","extra":1,"color":"c"})");
  EXPECT_EQ(layout.id, "a");
  try {
    json::from_json_text<Strict>(R"({"name":"n","other":1})");
    FAIL();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.bare_message(), "unknown field `other`, expected `name` or `count`");
  }
  Strict s{"n", std::nullopt};
  EXPECT_EQ(json::to_json_text(s), R"({"name":"n"})");
  s.count = -3;
  EXPECT_EQ(json::to_json_text(s), R"({"name":"n","count":-3})");
}

TEST(Record, PositionalFormFillsDefaultsAfterTheLastRequiredMember) {
  auto layout = json::from_json_text<Layout>(R"(["a",null,"#fff"])");
  EXPECT_EQ(layout.color, "#fff");
  EXPECT_TRUE(layout.visible);
  auto box = json::from_json_text<Box>("[1,2,3]");
  EXPECT_EQ(box.order, 3);
}

TEST(Record, PrettyFormIndentsByTwoSpaces) {
  Strict s{"n", 2};
  EXPECT_EQ(json::to_json_text(s, true), "{\n  \"name\": \"n\",\n  \"count\": 2\n}");
  Layout l{"a", std::nullopt, "c", true, Align::Left, {}, std::nullopt, std::nullopt};
  EXPECT_NE(json::to_json_text(l, true).find("\"boxes\": [],"), std::string::npos);
}

TEST(JsonParser, RefusesMalformedText) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) {
    try {
      json::parse(c.input);
      ADD_FAILURE() << "accepted " << c.input;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.message) << c.input;
    }
  }
  EXPECT_THROW(json::parse(std::string(200, '[') + std::string(200, ']')), json::ReadError);
}

TEST(JsonParser, KeepsNumberKindsAndEscapes) {
  auto v = json::parse(
      R"([18446744073709551615,-9223372036854775808,18446744073709551616,"\ud83d\ude00\u00e9"])");
  EXPECT_EQ(v.items()[0].number_kind(), json::NumberKind::Unsigned);
  EXPECT_EQ(v.items()[0].as_unsigned(), 18446744073709551615ull);
  EXPECT_EQ(v.items()[1].as_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(v.items()[2].number_kind(), json::NumberKind::Float);
  EXPECT_EQ(v.items()[3].as_string(), "\xF0\x9F\x98\x80\xC3\xA9");
  try {
    json::from_value<std::int64_t>(json::parse("9223372036854775808"));
    FAIL();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.bare_message(), "invalid value: integer `9223372036854775808`, expected i64");
  }
}

// Switches the process to a German locale (decimal comma) for one test, as the desktop does
// for a German user, and back afterwards.
class GermanLocale {
 public:
  GermanLocale() {
    previous_ = std::setlocale(LC_ALL, nullptr);
    usable_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    if (usable_) std::locale::global(std::locale("de_DE.UTF-8"));
  }
  ~GermanLocale() {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, previous_.c_str());
  }
  bool usable() const { return usable_; }

 private:
  std::string previous_;
  bool usable_ = false;
};

TEST(JsonNumbers, ReadAndWriteTheSameUnderAGermanLocale) {
  GermanLocale german;
  ASSERT_TRUE(german.usable()) << "locale de_DE.UTF-8 missing: run scripts/install-deps.sh";
  // The locale really is in force: the C library now writes a decimal comma.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 1.5);
  ASSERT_STREQ(probe, "1,5");

  struct Case {
    const char* text;
    double value;
    const char* written;
  };
  const Case cases[] = {
      {"1.5", 1.5, "1.5"},
      {"-0.25", -0.25, "-0.25"},
      {"2.5e-3", 0.0025, "0.0025"},
      {"1E3", 1000.0, "1000.0"},
      {"18446744073709551616", 18446744073709551616.0, "1.8446744073709552e19"},
      {"1e-400", 0.0, "0.0"},
      {"-1e-400", -0.0, "-0.0"},
      {"123456.789e-3", 123.456789, "123.456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const json::Value v = json::parse(c.text);
    EXPECT_EQ(v.number_kind(), json::NumberKind::Float);
    EXPECT_EQ(v.as_double(), c.value);
    EXPECT_EQ(std::signbit(v.as_double()), std::signbit(c.value));
    EXPECT_EQ(json::to_json_text(v.as_double()), c.written);
  }
  for (const char* too_large : {"1e309", "-1e400", "1000000000e300", "0.000001e315"}) {
    try {
      json::parse(too_large);
      ADD_FAILURE() << "accepted " << too_large;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.bare_message(), "number out of range") << too_large;
    }
  }
  const Box box = json::from_json_text<Box>(R"({"x":1.5,"y":-2.75})");
  EXPECT_EQ(box.x, 1.5);
  EXPECT_EQ(box.y, -2.75);
  EXPECT_EQ(json::to_json_text(box), R"({"x":1.5,"y":-2.75,"order":null})");
}

TEST(Record, MapsRefuseARepeatedKey) {
  using Gates = std::map<std::string, bool>;
  EXPECT_EQ(json::from_json_text<Gates>(R"({"b":true,"a":false})"),
            (Gates{{"a", false}, {"b", true}}));
  for (const char* text : {R"({"a":true,"a":true})", R"({"a":false,"b":true,"a":true})"}) {
    try {
      json::from_json_text<Gates>(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.bare_message(), "duplicate field `a`") << text;
    }
  }
  try {
    json::from_json_text<Gates>("{\"a\":true,\n \"a\":true}");
    ADD_FAILURE();
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "duplicate field `a` at line 2 column 4");
  }
}

TEST(Record, TolerantListsDropWhatDoesNotReadAndSayWhy) {
  struct Case {
    const char* text;
    std::vector<std::int64_t> items;
    std::size_t dropped;
    bool not_a_list;
  };
  const Case cases[] = {
      {"[1,2,3]", {1, 2, 3}, 0, false},
      {R"([1,"two",3.5,null,-4,[5]])", {1, -4}, 4, false},
      {"[]", {}, 0, false},
      {"{}", {}, 0, true},
      {"5", {}, 0, true},
      {"null", {}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto list = json::from_json_text<json::TolerantList<std::int64_t>>(c.text);
    EXPECT_EQ(list.items, c.items);
    EXPECT_EQ(list.dropped, c.dropped);
    EXPECT_EQ(list.not_a_list, c.not_a_list);
  }
  // Written as the plain list of what was kept.
  EXPECT_EQ(
      json::to_json_text(json::from_json_text<json::TolerantList<std::int64_t>>(R"([1,"x",2])")),
      "[1,2]");
  // A tolerant value that does not read holds none.
  EXPECT_EQ(json::from_json_text<json::Tolerant<std::uint8_t>>("300").value, std::nullopt);
  EXPECT_EQ(json::from_json_text<json::Tolerant<std::uint8_t>>("30").value,
            std::optional<std::uint8_t>(30));
}

}  // namespace keldrin::recordtest
