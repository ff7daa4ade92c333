#include "keldrin/core/records/versioned.hpp"

#include <gtest/gtest.h>

#include <string>

#include "keldrin/core/records/template_records.hpp"

namespace keldrin::records {
namespace {

std::string refusal(std::string_view text) {
  try {
    json::read_record_from_bytes<Versioned<std::string>>(text, json::ReadMode::Client);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "ok";
}

TEST(VersionedRecord, WritesItemsThenVersionAndReadsBothForms) {
  const Versioned<std::string> nodes{{"n1", "n2"}, 7};
  EXPECT_EQ(json::to_json_text(nodes), R"({"items":["n1","n2"],"version":7})");
  EXPECT_EQ(json::to_json_text(Versioned<std::string>{}), R"({"items":[],"version":0})");
  // The workstation reads the host's answer: any key order, unknown keys skipped, both forms.
  for (const char* answer :
       {R"([["n1","n2"],7])", R"({"version":7,"other":[[1]],"items":["n1","n2"]} )"}) {
    EXPECT_EQ(json::read_record_from_bytes<Versioned<std::string>>(answer, json::ReadMode::Client),
              nodes);
  }
}

TEST(VersionedRecord, RefusesWhatIsNotAVersionedSet) {
  const struct {
    const char* text;
    const char* outcome;
  } cases[] = {
      {R"({"items":[]})", "missing field `version`"},
      {R"({"version":1})", "missing field `items`"},
      {R"({"items":[],"version":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"items":[1],"version":1})", "invalid type: integer `1`, expected a string"},
      {R"([[]])", "invalid length 1, expected struct Versioned with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct Versioned"},
      // An answer is its value and nothing else.
      {R"({"items":[],"version":1} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.outcome);
  }
}

}  // namespace
}  // namespace keldrin::records
