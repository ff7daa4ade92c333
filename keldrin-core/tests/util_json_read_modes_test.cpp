// The three modes of the one record reader: the stored records' exact mode, the host's reading
// of request bodies and the client's reading of the host's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::readmodestest {

using json::ReadFailure;
using json::ReadMode;

enum class SortDir { Asc, Desc };
KELDRIN_JSON_ENUM(SortDir, {SortDir::Asc, "asc"}, {SortDir::Desc, "desc"})

// A request of one required key.
struct LookupArgs {
  std::string library_document_id;
};
KELDRIN_JSON_RECORD(LookupArgs, "LookupArgs",
                    req("libraryDocumentId", &LookupArgs::library_document_id))

struct Placement {
  std::string id;
  std::int32_t rotation = 0;
};
KELDRIN_JSON_RECORD(Placement, "Placement", def("id", &Placement::id),
                    req("rotation", &Placement::rotation))

struct Arrangement {
  std::vector<Placement> positions;
  std::optional<SortDir> sort;
  std::optional<float> scale;
  std::optional<double> weight;
  std::optional<std::uint64_t> size;
  std::map<std::string, std::int32_t> offsets;
};
KELDRIN_JSON_RECORD(Arrangement, "Arrangement", req("positions", &Arrangement::positions),
                    opt("sort", &Arrangement::sort), opt("scale", &Arrangement::scale),
                    opt("weight", &Arrangement::weight), opt("size", &Arrangement::size),
                    def("offsets", &Arrangement::offsets))

// Two required keys and a refusal of unknown ones.
struct Pair {
  std::string first;
  std::string second;
};
KELDRIN_JSON_RECORD(Pair, "Pair", refuse_unknown(), req("first", &Pair::first),
                    req("second", &Pair::second))

// A record whose list holds records of its own kind: nesting as deep as the text goes.
struct Branch {
  std::vector<Branch> kids;
  std::string id;
};
KELDRIN_JSON_RECORD(Branch, "Branch", def("kids", &Branch::kids), def("id", &Branch::id))

// An adjacently tagged variant: {"type":"reference","path":"…"} or {"type":"data"}.
struct DataSource {
  bool operator==(const DataSource&) const = default;
};
struct ReferenceSource {
  std::string path;
  bool operator==(const ReferenceSource&) const = default;
};
using Source = std::variant<DataSource, ReferenceSource>;
KELDRIN_JSON_ADJACENT(Source, "Source", "type", "path", json::unit_alt<DataSource>("data", "Data"),
                      json::content_alt("reference", &ReferenceSource::path))

struct Sources {
  std::vector<Source> sources;
};
KELDRIN_JSON_RECORD(Sources, "Sources", req("sources", &Sources::sources))

// Counts whose failures name a size.
struct Counts {
  std::uint64_t total = 0;
  std::optional<std::uint64_t> skipped;
  std::uint64_t plain = 0;
};
KELDRIN_JSON_RECORD(Counts, "Counts", req("total", &Counts::total).usize(),
                    opt("skipped", &Counts::skipped).usize(), def("plain", &Counts::plain))

struct Failure {
  std::string message;
  ReadFailure category = ReadFailure::Data;
};

template <class T>
std::optional<Failure> failure_of(std::string_view body, ReadMode mode) {
  try {
    json::read_record_from_bytes<T>(body, mode);
  } catch (const json::ReadError& e) {
    return Failure{e.message(), e.category()};
  }
  return std::nullopt;
}

std::string category_name(ReadFailure c) { return c == ReadFailure::Syntax ? "syntax" : "data"; }

struct Case {
  std::string body;
  std::string message;  // the whole text of the failure
  ReadFailure category;
};

void expect_failures(ReadMode mode, const std::vector<Case>& cases,
                     std::optional<Failure> (*read)(std::string_view, ReadMode)) {
  for (const Case& c : cases) {
    const auto f = read(c.body, mode);
    ASSERT_TRUE(f.has_value()) << c.body;
    EXPECT_EQ(f->message, c.message) << c.body;
    EXPECT_EQ(category_name(f->category), category_name(c.category)) << c.body;
  }
}

TEST(JsonReadModes, HostRequestFailuresNameTheirPlaceAndCategory) {
  const std::vector<Case> cases = {
      {"{}", "missing field `libraryDocumentId` at line 1 column 2", ReadFailure::Data},
      {"[]", "invalid length 0, expected struct LookupArgs with 1 element at line 1 column 2",
       ReadFailure::Data},
      {"", "EOF while parsing a value at line 1 column 0", ReadFailure::Syntax},
      {R"({"libraryDocumentId":"a","libraryDocumentId":)",
       "duplicate field `libraryDocumentId` at line 1 column 44", ReadFailure::Data},
      {R"({"libraryDocumentId":null,"libraryDocumentId":"a"})",
       "libraryDocumentId: invalid type: null, expected a string at line 1 column 25",
       ReadFailure::Data},
      {R"({"libraryDocumentId":5})",
       "libraryDocumentId: invalid type: integer `5`, expected a string at line 1 column 22",
       ReadFailure::Data},
      // Another letter case is another key: skipped, and the real one is then missing.
      {R"({"LibraryDocumentId":"x"})", "missing field `libraryDocumentId` at line 1 column 25",
       ReadFailure::Data},
      {R"({"libraryDocumentId":"x")", "EOF while parsing an object at line 1 column 24",
       ReadFailure::Syntax},
      {R"({"libraryDocumentId":"x)",
       "libraryDocumentId: EOF while parsing a string at line 1 column 23", ReadFailure::Syntax},
      {R"(["x","y"])", "trailing characters at line 1 column 6", ReadFailure::Syntax},
      {R"(["x",])", "trailing comma at line 1 column 6", ReadFailure::Syntax},
      {"\"x\"", "invalid type: string \"x\", expected struct LookupArgs at line 1 column 3",
       ReadFailure::Data},
      {"{\"libraryDocumentId\":\"\xff\"}",
       "libraryDocumentId: invalid unicode code point at line 1 column 24", ReadFailure::Syntax},
  };
  expect_failures(ReadMode::Host, cases, &failure_of<LookupArgs>);
}

TEST(JsonReadModes, EveryFaultOfTheTextIsASyntaxFailure) {
  struct Fault {
    std::string body;
    std::string bare;  // the failure's text without its position
  };
  const std::vector<Fault> faults = {
      {R"({"libraryDocumentId" "x"})", "expected `:`"},
      {R"({"libraryDocumentId":"x" "y":1})", "expected `,` or `}`"},
      {R"({"other":[1 2],"libraryDocumentId":"x"})", "other: expected `,` or `]`"},
      {R"({"other":[1,)", "other: EOF while parsing a value"},
      {R"({"other":[1)", "other: EOF while parsing a list"},
      {R"({"other":nul})", "other: expected ident"},
      {R"({"libraryDocumentId":"\q"})", "libraryDocumentId: invalid escape"},
      {"{\"libraryDocumentId\":\"a\x01\"}",
       "libraryDocumentId: control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"libraryDocumentId":"\udc00"})",
       "libraryDocumentId: lone leading surrogate in hex escape"},
      {R"({"libraryDocumentId":"\ud800x"})", "libraryDocumentId: unexpected end of hex escape"},
      {R"({1:"x"})", "key must be a string"},
      {R"({"other":01})", "other: invalid number"},
      {R"({"other":-})", "other: invalid number"},
      {R"({"other":+1})", "other: expected value"},
  };
  for (const Fault& f : faults) {
    try {
      json::read_record_from_bytes<LookupArgs>(f.body, ReadMode::Host);
      ADD_FAILURE() << "read: " << f.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.bare_message(), f.bare) << f.body;
      EXPECT_TRUE(e.is_syntax()) << f.body;
    }
  }
}

TEST(JsonReadModes, HostPathsReachIntoListsMapsAndEnumerations) {
  const std::vector<Case> cases = {
      {R"({"positions":[{"rotation":0},{"rotation":90},{"rotation":90.5}]})",
       "positions[2].rotation: invalid type: floating point `90.5`, expected i32 at line 1 "
       "column 61",
       ReadFailure::Data},
      // A record's own failure carries the record's place.
      {R"({"positions":[{"rotation":0},{"id":"b"}]})",
       "positions[1]: missing field `rotation` at line 1 column 39", ReadFailure::Data},
      {R"({"positions":[{"rotation":1,"rotation":2}]})",
       "positions[0]: duplicate field `rotation` at line 1 column 38", ReadFailure::Data},
      // The positional form names its elements by index.
      {R"({"positions":[["a",1],["b"]]})",
       "positions[1]: invalid length 1, expected struct Placement with 2 elements at line 1 "
       "column 27",
       ReadFailure::Data},
      {R"({"positions":[["a",1.5]]})",
       "positions[0][1]: invalid type: floating point `1.5`, expected i32 at line 1 column 22",
       ReadFailure::Data},
      {R"({"positions":[],"offsets":{"top":1,"left":"2"}})",
       "offsets.left: invalid type: string \"2\", expected i32 at line 1 column 45",
       ReadFailure::Data},
      {R"({"positions":[],"sort":"up"})",
       "sort: unknown variant `up`, expected `asc` or `desc` at line 1 column 27",
       ReadFailure::Data},
      // An enumeration given neither a string nor an object is no value at all.
      {R"({"positions":[],"sort":5})", "sort: expected value at line 1 column 24",
       ReadFailure::Syntax},
      {R"({"positions":[],"sort":{"asc":1}})",
       "sort.asc: invalid type: integer `1`, expected unit at line 1 column 31", ReadFailure::Data},
      {R"({"positions":[],"sort":{"asc":null,"desc":null}})",
       "sort: expected value at line 1 column 34", ReadFailure::Syntax},
      {R"({"positions":[],"size":-1})",
       "size: invalid value: integer `-1`, expected u64 at line 1 column 25", ReadFailure::Data},
      // Past 64 bits an integer is a floating-point number.
      {R"({"positions":[],"size":18446744073709551616})",
       "size: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
       "column 43",
       ReadFailure::Data},
      {R"({"positions":[{"rotation":1e400}]})",
       "positions[0].rotation: number out of range at line 1 column 31", ReadFailure::Syntax},
  };
  expect_failures(ReadMode::Host, cases, &failure_of<Arrangement>);
}

TEST(JsonReadModes, HostPathsReachIntoTaggedVariants) {
  const std::vector<Case> cases = {
      {R"({"sources":[{"type":"reference","path":5}]})",
       "sources[0].path: invalid type: integer `5`, expected a string at line 1 column 40",
       ReadFailure::Data},
      {R"({"sources":[["reference",5]]})",
       "sources[0][1]: invalid type: integer `5`, expected a string at line 1 column 26",
       ReadFailure::Data},
      {R"({"sources":[{"type":"Reference"}]})",
       "sources[0].type: unknown variant `Reference`, expected `data` or `reference` at line 1 "
       "column 31",
       ReadFailure::Data},
      {R"({"sources":[{"type":"data","path":"x"}]})",
       "sources[0].path: invalid type: string \"x\", expected unit variant Source::Data at line "
       "1 column 37",
       ReadFailure::Data},
  };
  expect_failures(ReadMode::Host, cases, &failure_of<Sources>);
  const auto read = json::read_record_from_bytes<Sources>(
      R"({"sources":[{"path":"/x","type":{"reference":null}},{"type":"data"}]})", ReadMode::Host);
  ASSERT_EQ(read.sources.size(), 2u);
  EXPECT_EQ(read.sources[0], Source(ReferenceSource{"/x"}));
  EXPECT_EQ(read.sources[1], Source(DataSource{}));
}

TEST(JsonReadModes, WirePositionalFormsGiveNullableMembersAsNull) {
  // positions (required), then five nullable members, then a defaulted map.
  for (const ReadMode mode : {ReadMode::Host, ReadMode::Client}) {
    expect_failures(mode,
                    {{"[[]]",
                      "invalid length 1, expected struct Arrangement with 6 elements at line 1 "
                      "column 4",
                      ReadFailure::Data},
                     {"[[],null,null,null]",
                      "invalid length 4, expected struct Arrangement with 6 elements at line 1 "
                      "column 19",
                      ReadFailure::Data}},
                    &failure_of<Arrangement>);
    const auto full = json::read_record_from_bytes<Arrangement>(R"([[],"desc",0.5,null,7])", mode);
    EXPECT_EQ(full.sort, SortDir::Desc);
    EXPECT_EQ(full.scale, 0.5f);
    EXPECT_FALSE(full.weight);
    EXPECT_EQ(full.size, 7u);
    EXPECT_TRUE(full.offsets.empty());
  }
  // A stored record may leave them out.
  EXPECT_FALSE(json::read_record_from_bytes<Arrangement>("[[]]", ReadMode::Exact).sort);
}

TEST(JsonReadModes, FirstFailureInReadingOrderWins) {
  // Each body holds two faults; the one met first is reported.
  const std::vector<Case> cases = {
      // A wrong value before a repeated key.
      {R"({"first":1,"first":"a"})",
       "first: invalid type: integer `1`, expected a string at "
       "line 1 column 10",
       ReadFailure::Data},
      // The repeated key before its bad value, and before the end of the text.
      {R"({"first":"a","first":)", "duplicate field `first` at line 1 column 20",
       ReadFailure::Data},
      // An unknown key is refused at the key, before its broken value.
      {R"({"third":[1,,)",
       "third: unknown field `third`, expected `first` or `second` at line "
       "1 column 8",
       ReadFailure::Data},
      // Missing keys are reported at the closing brace, in declaration order.
      {R"({ })", "missing field `first` at line 1 column 3", ReadFailure::Data},
      {R"({"second":"b"})", "missing field `first` at line 1 column 14", ReadFailure::Data},
      // A syntax fault inside the object comes before the missing keys.
      {R"({"second":"b",})", "trailing comma at line 1 column 15", ReadFailure::Syntax},
  };
  expect_failures(ReadMode::Host, cases, &failure_of<Pair>);
  // The same faults read the same way from the client's side, without the path.
  const auto client = failure_of<Pair>(R"({"first":1,"first":"a"})", ReadMode::Client);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->message, "invalid type: integer `1`, expected a string at line 1 column 10");
}

TEST(JsonReadModes, HostReadsTheFirstValueAndIgnoresWhatFollows) {
  for (const std::string tail :
       {"", " ", "{\"libraryDocumentId\":\"y\"}", "stray words", "\xff]]"}) {
    const std::string body = R"({"libraryDocumentId":"x"})" + tail;
    const auto args = json::read_record_from_bytes<LookupArgs>(body, ReadMode::Host);
    EXPECT_EQ(args.library_document_id, "x") << body;
  }
  EXPECT_EQ(
      json::read_record_from_bytes<LookupArgs>(R"(["x"])", ReadMode::Host).library_document_id,
      "x");
  // Client and exact readers see the same tail as trailing characters.
  for (const ReadMode mode : {ReadMode::Client, ReadMode::Exact}) {
    expect_failures(mode,
                    {{R"({"libraryDocumentId":"x"} x)", "trailing characters at line 1 column 27",
                      ReadFailure::Syntax}},
                    &failure_of<LookupArgs>);
  }
  const auto spaces = json::read_record_from_bytes<LookupArgs>(
      "{\"libraryDocumentId\":\"x\"} \t\r\n", ReadMode::Client);
  EXPECT_EQ(spaces.library_document_id, "x");
}

// A body whose arrays and objects nest `levels` deep: an object around `key` holding
// `levels - 1` nested arrays.
std::string nested_body(std::string_view key, int levels) {
  std::string body = "{\"" + std::string(key) + "\":";
  body.append(static_cast<std::size_t>(levels - 1), '[');
  body.append(static_cast<std::size_t>(levels - 1), ']');
  body += '}';
  return body;
}

int depth_of(const Branch& b) {
  int deepest = 0;
  for (const Branch& k : b.kids) deepest = std::max(deepest, depth_of(k));
  return deepest + 1;
}

TEST(JsonReadModes, NestingBudgetOf127LevelsPerMode) {
  // Read values: 127 levels are read in every mode, the 128th is refused.
  for (const ReadMode mode : {ReadMode::Exact, ReadMode::Host, ReadMode::Client}) {
    const Branch deep = json::read_record_from_bytes<Branch>(nested_body("kids", 127), mode);
    EXPECT_GT(depth_of(deep), 60);
    const auto f = failure_of<Branch>(nested_body("kids", 128), mode);
    ASSERT_TRUE(f);
    EXPECT_NE(f->message.find("recursion limit exceeded at line 1 column 135"), std::string::npos)
        << f->message;
    EXPECT_EQ(f->category, ReadFailure::Syntax);
  }
  // Skipped values: the host counts their levels too, the client and the stored records do
  // not.
  EXPECT_FALSE(failure_of<Branch>(nested_body("other", 127), ReadMode::Host));
  const auto host = failure_of<Branch>(nested_body("other", 128), ReadMode::Host);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->message, "other: recursion limit exceeded at line 1 column 136");
  EXPECT_EQ(host->category, ReadFailure::Syntax);
  for (const ReadMode mode : {ReadMode::Client, ReadMode::Exact}) {
    EXPECT_FALSE(failure_of<Branch>(nested_body("other", 201), mode));
    const auto known = failure_of<Branch>(nested_body("kids", 201), mode);
    ASSERT_TRUE(known);
    EXPECT_NE(known->message.find("recursion limit exceeded"), std::string::npos);
  }
}

TEST(JsonReadModes, ClientRefusesAByteOrderMarkAndChecksOnlyReadTexts) {
  expect_failures(ReadMode::Client,
                  {{"\xEF\xBB\xBF{\"libraryDocumentId\":\"x\"}",
                    "expected value at line 1 column 1", ReadFailure::Syntax},
                   // Bytes that are no UTF-8 fail in a read text ...
                   {"{\"libraryDocumentId\":\"\xC3\x28\"}",
                    "invalid unicode code point at line 1 column 25", ReadFailure::Syntax}},
                  &failure_of<LookupArgs>);
  // ... and pass in a skipped one.
  const auto skipped = json::read_record_from_bytes<LookupArgs>(
      "{\"other\":\"\xC3\x28\",\"libraryDocumentId\":\"x\"}", ReadMode::Client);
  EXPECT_EQ(skipped.library_document_id, "x");

  // A key that only becomes the record's key once its escape is decoded matches it.
  EXPECT_EQ(json::read_record_from_bytes<LookupArgs>(R"({"libraryDocument\u0049d":"x"})",
                                                     ReadMode::Client)
                .library_document_id,
            "x");
}

TEST(JsonReadModes, WireModesReadEveryEnumerationAlsoAsAOneKeyObject) {
  const std::string body = R"({"positions":[],"sort":{"desc":null}})";
  for (const ReadMode mode : {ReadMode::Host, ReadMode::Client}) {
    EXPECT_EQ(json::read_record_from_bytes<Arrangement>(body, mode).sort, SortDir::Desc);
    EXPECT_EQ(
        json::read_record_from_bytes<Arrangement>(R"({"positions":[],"sort":"asc"})", mode).sort,
        SortDir::Asc);
    EXPECT_FALSE(
        json::read_record_from_bytes<Arrangement>(R"({"positions":[],"sort":null})", mode).sort);
  }
  // Stored records keep their own rule: this enumeration is a string there.
  const auto exact = failure_of<Arrangement>(body, ReadMode::Exact);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->message, "invalid type: map, expected variant identifier at line 1 column 23");
}

TEST(JsonReadModes, NumbersByWidthAndKind) {
  const auto big = json::read_record_from_bytes<Arrangement>(
      R"({"positions":[],"size":18446744073709551615,"weight":18446744073709551616})",
      ReadMode::Client);
  EXPECT_EQ(big.size, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(big.weight);
  EXPECT_EQ(*big.weight, 18446744073709551616.0);
  const auto whole =
      json::read_record_from_bytes<Arrangement>(R"({"positions":[],"weight":5})", ReadMode::Client);
  EXPECT_EQ(whole.weight, 5.0);
  for (const std::string number : {"1.0", "1e3"}) {
    const auto f =
        failure_of<Arrangement>(R"({"positions":[{"rotation":)" + number + "}]}", ReadMode::Client);
    ASSERT_TRUE(f) << number;
    EXPECT_NE(f->message.find("invalid type: floating point"), std::string::npos) << f->message;
    EXPECT_NE(f->message.find("expected i32"), std::string::npos) << f->message;
  }
  const auto wide =
      failure_of<Arrangement>(R"({"positions":[{"rotation":2147483648}]})", ReadMode::Client);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->message, "invalid value: integer `2147483648`, expected i32 at line 1 column 36");
}

TEST(JsonReadModes, CountsAndSizesNameThemselvesUsize) {
  const auto read = json::read_record_from_bytes<Counts>(
      R"({"total":18446744073709551615,"skipped":null,"plain":3})", ReadMode::Client);
  EXPECT_EQ(read.total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(read.skipped);
  EXPECT_EQ(json::read_record_from_bytes<Counts>(R"([1,2])", ReadMode::Client).skipped, 2u);
  expect_failures(
      ReadMode::Client,
      {{R"({"total":-1})", "invalid value: integer `-1`, expected usize at line 1 column 11",
        ReadFailure::Data},
       {R"({"total":3.0})",
        "invalid type: floating point `3.0`, expected usize at line 1 column 12",
        ReadFailure::Data},
       {R"({"total":1,"skipped":"2"})",
        "invalid type: string \"2\", expected usize at line 1 column 24", ReadFailure::Data},
       // A plain unsigned member keeps its width's name.
       {R"({"total":1,"plain":-1})",
        "invalid value: integer `-1`, expected u64 at line 1 column 21", ReadFailure::Data}},
      &failure_of<Counts>);
  // The tree reader names it the same way.
  try {
    json::from_json_text<Counts>(R"({"total":-1})");
    ADD_FAILURE() << "read a negative total";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.bare_message(), "invalid value: integer `-1`, expected usize");
  }
}

TEST(JsonReadModes, F32MembersAreWrittenInTheirOwnShortestForm) {
  struct Sample {
    float value;
    std::string text;
  };
  const std::vector<Sample> samples = {
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (const Sample& s : samples) {
    Arrangement a;
    a.scale = s.value;
    const std::string text = json::to_json_text(a);
    EXPECT_NE(text.find("\"scale\":" + s.text + ","), std::string::npos) << text;
    if (std::isfinite(s.value)) {
      // What is written reads back to the same float.
      EXPECT_EQ(json::read_record_from_bytes<Arrangement>(text, ReadMode::Client).scale, s.value);
    }
  }
  // A double keeps its own width.
  Arrangement d;
  d.weight = static_cast<double>(0.1f);
  EXPECT_NE(json::to_json_text(d).find("\"weight\":0.10000000149011612"), std::string::npos);
}

}  // namespace keldrin::readmodestest
