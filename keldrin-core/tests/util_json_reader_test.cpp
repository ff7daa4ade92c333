#include "keldrin/core/util/json_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <variant>

#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/records/client_profile.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::readertest {

struct Sample {
  std::uint16_t port = 0;
  std::optional<std::string> note;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::uint32_t> counts;
  bool flag = false;
  double ratio = 0;
  std::optional<std::int64_t> last;
};
KELDRIN_JSON_RECORD(Sample, "Sample", req("port", &Sample::port),
                    opt("note", &Sample::note).alias("remark"), def("bytes", &Sample::bytes),
                    def("counts", &Sample::counts), def("flag", &Sample::flag, false),
                    def("ratio", &Sample::ratio, 0.0),
                    opt("last", &Sample::last).no_array_default())

struct Closed {
  std::string kind;
  std::int64_t version = 0;
};
KELDRIN_JSON_RECORD(Closed, "Closed", refuse_unknown(), req("kind", &Closed::kind),
                    req("version", &Closed::version))

struct Nothing {};
struct Named {
  std::string name;
};
using Tagged = std::variant<Nothing, Named>;
KELDRIN_JSON_ADJACENT(Tagged, "Tagged", "type", "name", unit_alt<Nothing>("none", "None"),
                      content_alt("named", &Named::name))

using Loose = std::variant<std::int64_t, double, std::string>;

}  // namespace keldrin::readertest

namespace keldrin::json {
KELDRIN_JSON_UNTAGGED(readertest::Loose, "Loose")
}  // namespace keldrin::json

namespace keldrin::readertest {
namespace {

// The display form of the failure (message and position), or "ok".
template <class T>
std::string outcome(std::string_view input) {
  try {
    json::read_record_from_bytes<T>(input);
  } catch (const json::ReadError& e) {
    return e.message();
  }
  return "ok";
}

using records::ClientProfile;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, ReportsTheFirstFaultOfTheTextWithItsPosition) {
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string input;
    std::string expected;
  };
  const std::string profile = R"({"id":"a","label":"b","host":"h"})";
  const Case cases[] = {
      {outcome<ClientProfile>, "", "EOF while parsing a value at line 1 column 0"},
      {outcome<ClientProfile>, "\xEF\xBB\xBF" + profile, "expected value at line 1 column 1"},
      {outcome<ClientProfile>, R"({"id":"a","label":"b"})",
       "missing field `host` at line 1 column 22"},
      {outcome<ClientProfile>, profile + " \n\t\r", "ok"},
      {outcome<ClientProfile>, profile + " x", "trailing characters at line 1 column 35"},
      // A repeated key fails before its (broken) value is looked at.
      {outcome<ClientProfile>, R"({"id":"a","id":)", "duplicate field `id` at line 1 column 14"},
      {outcome<ClientProfile>, R"({"ID":"a","id":"a","label":"b","host":"h"})", "ok"},
      // An error on the third line counts its column from that line's start.
      {outcome<ClientProfile>, "{\n\"id\":\"a\",\n\"label\":5}",
       "invalid type: integer `5`, expected a string at line 3 column 9"},
      // 0xFF is refused in a text that is read, and stepped over in one that is skipped.
      {outcome<ClientProfile>, "{\"id\":\"\xFF\",\"label\":\"b\",\"host\":\"h\"}",
       "invalid unicode code point at line 1 column 9"},
      {outcome<ClientProfile>, "{\"x\":\"\xFF\",\"id\":\"a\",\"label\":\"b\",\"host\":\"h\"}",
       "ok"},
      {outcome<ClientProfile>, R"(["a","b","h","c"])", "ok"},
      {outcome<ClientProfile>, R"(["a","b"])",
       "invalid length 2, expected struct ClientProfile with 4 elements at line 1 column 9"},
      {outcome<ClientProfile>, R"(["a","b","h","c","e"])",
       "trailing characters at line 1 column 18"},
      {outcome<ClientProfile>, R"(["a","b","h",])", "trailing comma at line 1 column 14"},
      {outcome<ClientProfile>, R"("profile")",
       R"(invalid type: string "profile", expected struct ClientProfile at line 1 column 9)"},
      {outcome<ClientProfile>, R"({"id":"a",})", "trailing comma at line 1 column 11"},
      {outcome<ClientProfile>, R"({"id":"a" "label":"b"})",
       "expected `,` or `}` at line 1 column 11"},
      {outcome<ClientProfile>, R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {outcome<ClientProfile>, R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
      {outcome<ClientProfile>, R"({"id":"a",)", "EOF while parsing a value at line 1 column 10"},
      {outcome<ClientProfile>, R"({"id":tru})", "expected ident at line 1 column 10"},
      {outcome<Sample>, R"({"port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 13"},
      {outcome<Sample>, R"({"port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {outcome<Sample>, R"({"port":1.0})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 11"},
      {outcome<Sample>, R"({"port":01})", "invalid number at line 1 column 10"},
      {outcome<Sample>, R"({"port":"5"})",
       R"(invalid type: string "5", expected u16 at line 1 column 11)"},
      {outcome<Sample>, R"({"port":[1]})",
       "invalid type: sequence, expected u16 at line 1 column 8"},
      {outcome<Sample>, R"({"port":1,"ratio":1e400})", "number out of range at line 1 column 23"},
      {outcome<Sample>, R"({"port":1,"flag":null})",
       "invalid type: null, expected a boolean at line 1 column 21"},
      // A member named by its second key is still one member.
      {outcome<Sample>, R"({"port":1,"note":"n","remark":"m"})",
       "duplicate field `note` at line 1 column 29"},
      {outcome<Sample>, R"({"port":1,"bytes":[1,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 24"},
      // Defaulted members may be left out of an array; an optional one without a default not.
      {outcome<Sample>, "[1]",
       "invalid length 6, expected struct Sample with 7 elements at line 1 column 3"},
      {outcome<Sample>, R"([1,null])",
       "invalid length 6, expected struct Sample with 7 elements at line 1 column 8"},
      {outcome<Sample>, R"([1,null,[],{},true,0.5,null])", "ok"},
      {outcome<Closed>, R"({"kind":"k","note":{"deep":[1]},"version":1})",
       "unknown field `note`, expected `kind` or `version` at line 1 column 18"},
      {outcome<Closed>, R"({"kind":"k","version":-0})",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 24"},
      {outcome<config::AccessControlMode>, R"("none")",
       "unknown variant `none`, expected one of `None`, `Password`, `RoleBased` at line 1 column "
       "6"},
      {outcome<config::AccessControlMode>, R"({"Password":null})", "ok"},
      {outcome<config::AccessControlMode>, R"({"Password":null,"None":null})",
       "expected value at line 1 column 16"},
      {outcome<config::AccessControlMode>, R"({"Password":1})",
       "invalid type: integer `1`, expected unit at line 1 column 13"},
      {outcome<config::AccessControlMode>, "null", "expected value at line 1 column 1"},
      {outcome<config::AccessControlMode>, "5", "expected value at line 1 column 1"},
      {outcome<std::string>, "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {outcome<std::string>, R"("a\tb\ud83d\ude00")", "ok"},
      {outcome<std::string>, R"("\ude00")",
       "lone leading surrogate in hex escape at line 1 column 7"},
      {outcome<std::string>, R"("\q")", "invalid escape at line 1 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

TEST(JsonReader, TextInputKeepsWhatByteInputChecks) {
  const std::string text = "{\"id\":\"\xFF\",\"label\":\"b\",\"host\":\"h\"}";
  EXPECT_EQ(json::read_record_from_text<ClientProfile>(text).id, "\xFF");
  EXPECT_THROW(json::read_record_from_bytes<ClientProfile>(text), json::ReadError);
  try {
    json::check_utf8_input(text);
    ADD_FAILURE() << "accepted";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
  }
}

TEST(JsonReader, NestingIsLimitedForTypedValuesOnly) {
  // 127 open containers read; the 128th fails where it opens.
  EXPECT_EQ(outcome<json::Value>(nested(127)), "ok");
  EXPECT_EQ(outcome<json::Value>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // The record itself takes one unit.
  const std::string head = R"({"id":"a","label":"b","host":"h","x":)";
  EXPECT_EQ(outcome<ClientProfile>(head + nested(1'000'000) + "}"), "ok");
  EXPECT_EQ(
      outcome<ClientProfile>(head + nested(1'000'000).substr(1) + "}"),
      "expected `,` or `}` at line 1 column " + std::to_string(head.size() + 2 * 999'999 + 1));
  // A skipped value must still be well-formed.
  EXPECT_EQ(outcome<ClientProfile>(head + "[1,]}"), "trailing comma at line 1 column 41");
  EXPECT_EQ(outcome<ClientProfile>(head + "{\"a\" 1}}"), "expected `:` at line 1 column 43");
}

TEST(JsonReader, MapsAndDocumentTreesKeepTheLastOfARepeatedKey) {
  const Sample s = json::read_record_from_bytes<Sample>(R"({"port":1,"counts":{"a":1,"a":2}})");
  EXPECT_EQ(s.counts, (std::map<std::string, std::uint32_t>{{"a", 2}}));
  const json::Value v = json::read_record_from_bytes<json::Value>(R"({"a":1,"b":2,"a":3})");
  ASSERT_EQ(v.members().size(), 2u);
  EXPECT_EQ(v.members()[0].key, "a");
  EXPECT_EQ(v.members()[0].value.as_unsigned(), 3u);
  EXPECT_EQ(json::parse_document(R"({"a":1,"a":[2]})").members().size(), 1u);
  // The tree that records are read from keeps both, so those records can refuse them.
  EXPECT_EQ(json::parse(R"({"a":1,"a":[2]})").members().size(), 2u);
}

TEST(JsonReader, AdjacentlyTaggedValuesTakeEitherKeyOrderAndTheArrayForm) {
  struct Case {
    std::string input;
    std::string expected;  // "none", "named:<name>" or the error's display form
  };
  const Case cases[] = {
      {R"({"type":"none"})", "none"},
      {R"({"type":"none","name":null})", "none"},
      {R"({"name":"x","other":[1],"type":"named"})", "named:x"},
      {R"({"type":{"named":null},"name":"y"})", "named:y"},
      {R"(["named","z"])", "named:z"},
      {R"("none")",
       R"(invalid type: string "none", expected adjacently tagged enum Tagged at line 1 column 6)"},
      {"null", "invalid type: null, expected adjacently tagged enum Tagged at line 1 column 4"},
      {R"({"type":"none","name":"x"})",
       R"(invalid type: string "x", expected unit variant Tagged::None at line 1 column 25)"},
      {R"({"type":"named"})", "missing field `name` at line 1 column 16"},
      {R"({"name":"x"})", "missing field `type` at line 1 column 12"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"None"})",
       "unknown variant `None`, expected `none` or `named` at line 1 column 14"},
      {R"({"type":"none","type":"none"})", "duplicate field `type` at line 1 column 21"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"type":"named","name":null})",
       "invalid type: null, expected a string at line 1 column 27"},
      {R"(["named"])",
       "invalid length 1, expected adjacently tagged enum Tagged at line 1 column 9"},
      {"[]", "invalid length 0, expected adjacently tagged enum Tagged at line 1 column 2"},
      {R"([{"none":null},null])",
       "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"(["none",null,1])", "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      const Tagged t = json::read_record_from_bytes<Tagged>(c.input);
      got = std::holds_alternative<Nothing>(t) ? "none" : "named:" + std::get<Named>(t).name;
    } catch (const json::ReadError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
  EXPECT_EQ(json::to_json_text(Tagged(Nothing{})), R"({"type":"none"})");
  EXPECT_EQ(json::to_json_text(Tagged(Named{"n"})), R"({"type":"named","name":"n"})");
}

TEST(JsonReader, UntaggedValuesTakeTheFirstAlternativeThatReads) {
  struct Case {
    const char* input;
    std::size_t index;  // of the alternative, or npos when refused
  };
  constexpr std::size_t kRefused = static_cast<std::size_t>(-1);
  const Case cases[] = {{"7", 0},
                        {"-7", 0},
                        {"7.0", 1},
                        {"18446744073709551615", 1},
                        {"-0", 1},
                        {"1e2", 1},
                        {R"("7")", 2},
                        {"null", kRefused},
                        {"true", kRefused},
                        {"[7]", kRefused},
                        {R"({"a":7})", kRefused}};
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(json::read_record_from_bytes<Loose>(c.input).index(), c.index) << c.input;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(c.index, kRefused) << c.input;
      EXPECT_EQ(e.bare_message(), "data did not match any variant of untagged enum Loose");
    }
  }
  EXPECT_EQ(json::to_json_text(std::vector<Loose>{std::int64_t{5}, 5.0, std::string("5")}),
            R"([5,5.0,"5"])");
}

}  // namespace
}  // namespace keldrin::readertest
