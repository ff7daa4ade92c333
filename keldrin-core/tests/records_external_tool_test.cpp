#include "keldrin/core/records/external_tool.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outcome.hpp"

namespace keldrin::records {
namespace {

using keldrin::testing::outcome;

TEST(ExternalToolRecord, ReadsEntriesAndRefusesBrokenOnes) {
  struct Case {
    std::string json;
    std::string expected;  // "ok" or the failure's start
  };
  const std::vector<Case> cases = {
      {R"({"name":"Viewer","exePath":"/usr/bin/viewer"})", "ok"},
      {R"({"name":"Viewer","exePath":"/usr/bin/viewer","note":"added by hand"})", "ok"},
      {R"({"exePath":"/usr/bin/viewer"})", "ValidationError: missing field `name`"},
      {R"({})", "ValidationError: missing field `name`"},
      {R"({"name":"Viewer"})", "ValidationError: missing field `exePath`"},
      {R"({"id":null,"name":"Viewer","exePath":"/x"})", "ValidationError: invalid type: null"},
      {R"({"name":"Viewer","exePath":"/x","sendIdentity":"yes"})",
       "ValidationError: invalid type: string"},
      {R"({"name":"Viewer","exePath":"/x","sendIdentity":1})",
       "ValidationError: invalid type: integer"},
      {R"({"name":"Viewer","exePath":"/x","argsTemplate":null})",
       "ValidationError: invalid type: null"},
  };
  for (const Case& c : cases) {
    const std::string got = outcome([&] { json::from_json_text<ExternalTool>(c.json); });
    EXPECT_TRUE(got.starts_with(c.expected)) << c.json << " -> " << got;
  }
  EXPECT_EQ(json::from_json_text<ExternalTool>(R"({"name":"Viewer","exePath":"/usr/bin/viewer"})"),
            (ExternalTool{"", "Viewer", "/usr/bin/viewer", "", false}));
}

TEST(ExternalToolRecord, ListDropsFailingEntriesAndKeepsTheOrderOfTheRest) {
  const json::Value list = json::parse(
      R"([{"id":"a","name":"A","exePath":"/a","sendIdentity":true},{"name":"B"},{"id":"c","name":"C","exePath":"/c"}])");
  const std::vector<ExternalTool> tools = parse_external_tools(list.items());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0], (ExternalTool{"a", "A", "/a", "", true}));
  EXPECT_EQ(tools[1].id, "c");
}

}  // namespace
}  // namespace keldrin::records
