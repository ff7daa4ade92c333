#include "keldrin/core/records/template_cache_catalog.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace keldrin::records {
namespace {

std::string refusal_of(const std::string& text) {
  try {
    read_cache_catalog(text);
    return "";
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
}

TEST(CacheCatalogRecord, EveryFieldIsDefaulted) {
  for (const char* empty : {"{}", "[]", R"({"version":3,"other":[1,{"x":null}]})"}) {
    EXPECT_EQ(read_cache_catalog(empty), CacheCatalog{}) << empty;
  }
  CacheCatalog fetched;
  fetched.fetched_at_ms = 1700000000123;
  EXPECT_EQ(read_cache_catalog("[1700000000123,[]]"), fetched);
  EXPECT_EQ(read_cache_catalog(R"({"fetchedAtMs":1700000000123,"screenshotDigest":null})"),
            fetched);
}

TEST(CacheCatalogRecord, ReadsAFullCatalogue) {
  const std::string digest(64, 'a');
  const std::string text =
      R"({"fetchedAtMs":5,"documents":[{"id":"11111111-1111-4111-8111-111111111111",)"
      R"("name":"Befund","outputFormat":"docx","config":{},"version":2}],)"
      R"("screenshotDigest":")" +
      digest +
      R"(","backgrounds":["x.png"],"files":{"screenshot/b.json":"d2","documents/a":"d1"}})";
  const CacheCatalog catalog = read_cache_catalog(text);
  EXPECT_EQ(catalog.fetched_at_ms, 5u);
  ASSERT_EQ(catalog.documents.size(), 1u);
  EXPECT_EQ(catalog.documents[0].name, "Befund");
  EXPECT_EQ(catalog.documents[0].version, 2);
  EXPECT_EQ(catalog.screenshot_digest, digest);
  EXPECT_EQ(catalog.backgrounds, std::vector<std::string>{"x.png"});
  // Held in key order, whatever the file's order.
  EXPECT_EQ(catalog.files.begin()->first, "documents/a");
  EXPECT_EQ(read_cache_catalog(json::to_json_text(catalog)), catalog);
  // The same path twice keeps the later digest.
  EXPECT_EQ(read_cache_catalog(R"({"files":{"a":"d1","a":"d2"}})").files,
            (std::map<std::string, std::string>{{"a", "d2"}}));
}

TEST(CacheCatalogRecord, RefusesWrongTypesAndNulls) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {R"({"fetchedAtMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"fetchedAtMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"fetchedAtMs":null})", "invalid type: null, expected u64"},
      {R"({"documents":null})", "invalid type: null, expected a sequence"},
      {R"({"backgrounds":null})", "invalid type: null, expected a sequence"},
      {R"({"files":null})", "invalid type: null, expected a map"},
      {R"({"files":{"a":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"fetchedAtMs":1,"fetchedAtMs":2})", "duplicate field `fetchedAtMs`"},
      {R"({"documents":[{"id":"x"}]})", "missing field `name`"},
      {R"("catalog")", "invalid type: string \"catalog\", expected struct CacheCatalog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal_of(c.text), c.refusal);
  }
}

}  // namespace
}  // namespace keldrin::records
