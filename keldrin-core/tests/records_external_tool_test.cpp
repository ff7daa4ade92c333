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

TEST(ExternalToolRecord, NormalizeTrimsAndLowerCasesAndKeepsTheOrder) {
  struct Case {
    ExternalTool in;
    ExternalTool out;  // an empty out.id asks for a fresh UUID
  };
  const std::vector<Case> cases = {
      {{"  ABC  ", " Viewer ", " /usr/bin/view ", " {file} ", true},
       {"abc", "Viewer", "/usr/bin/view", "{file}", true}},
      {{"Mixed-Id_1", "x", "p", "", false}, {"mixed-id_1", "x", "p", "", false}},
      {{" \t\n ", "\tNamed\n", "p", "a", false}, {"", "Named", "p", "a", false}},
      {{"", "n", "p", "a", true}, {"", "n", "p", "a", true}},
  };
  std::vector<ExternalTool> in;
  for (const Case& c : cases) in.push_back(c.in);
  const std::vector<ExternalTool> out = normalize_tools(in);
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ExternalTool expected = cases[i].out;
    if (expected.id.empty()) {
      ASSERT_EQ(out[i].id.size(), 36u);
      EXPECT_EQ(out[i].id[14], '4');
      EXPECT_EQ(out[i].id.find_first_of("ABCDEF"), std::string::npos);
      expected.id = out[i].id;
    }
    EXPECT_EQ(out[i], expected);
  }
  EXPECT_NE(out[2].id, out[3].id);
}

}  // namespace
}  // namespace keldrin::records
