#include "readers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"

namespace keldrin::mcp_server {
namespace {

using keldrin::testing::outcome;
using nlohmann::json;

// Arguments are raw lines as an assistant might send them, so numbers keep the form they
// were written in (a JavaScript client would already have turned 90.0 into 90).
json args(const std::string& text) { return json::parse(text); }

struct ReaderCase {
  const char* reader;
  const char* arguments;
  const char* expected;  // "ok:<value>" or the outcome text
};

std::string read_with(const ReaderCase& c) {
  const json a = args(c.arguments);
  const std::string name = "field";
  std::string value;
  const std::string result = outcome([&] {
    const std::string reader = c.reader;
    if (reader == "required_string") {
      value = required_string_arg(a, name);
    } else if (reader == "optional_string") {
      const auto v = optional_string_arg(a, name);
      value = v ? "\"" + *v + "\"" : "none";
    } else if (reader == "nullable_string") {
      const auto v = nullable_string_arg(a, name);
      value = !v ? "absent" : (!*v ? "clear" : "set:" + **v);
    } else if (reader == "required_integer") {
      value = std::to_string(required_integer_arg(a, name));
    } else if (reader == "required_bool") {
      value = required_bool_arg(a, name) ? "true" : "false";
    } else if (reader == "optional_list" || reader == "required_list") {
      const auto list = reader == "optional_list" ? optional_string_list_arg(a, name)
                                                  : required_string_list_arg(a, name);
      value = "[";
      for (const auto& item : list) value += item + ";";
      value += "]";
    }
  });
  return result == "ok" ? "ok:" + value : result;
}

TEST(McpReaders, AnswerEachShapeWithItsSentence) {
  const std::vector<ReaderCase> cases = {
      {"required_string", R"({"field":"abc"})", "ok:abc"},
      {"required_string", R"({"field":"   "})", "ok:   "},
      {"required_string", R"({})", "ValidationError: Missing required field: field"},
      {"required_string", R"({"field":null})", "ValidationError: Field 'field' must be a string"},
      {"required_string", R"({"field":7})", "ValidationError: Field 'field' must be a string"},
      {"required_string", R"({"field":""})", "ValidationError: Field 'field' must not be empty"},
      {"optional_string", R"({})", "ok:none"},
      {"optional_string", R"({"field":null})", "ok:none"},
      {"optional_string", R"({"field":""})", "ok:\"\""},
      {"optional_string", R"({"field":[]})", "ValidationError: Field 'field' must be a string"},
      {"nullable_string", R"({})", "ok:absent"},
      {"nullable_string", R"({"field":null})", "ok:clear"},
      {"nullable_string", R"({"field":""})", "ok:set:"},
      {"nullable_string", R"({"field":false})",
       "ValidationError: Field 'field' must be a string or null"},
      {"required_integer", R"({"field":90})", "ok:90"},
      {"required_integer", R"({"field":-90})", "ok:-90"},
      {"required_integer", R"({"field":9223372036854775807})", "ok:9223372036854775807"},
      {"required_integer", R"({"field":-9223372036854775808})", "ok:-9223372036854775808"},
      {"required_integer", R"({"field":9223372036854775808})",
       "ValidationError: Field 'field' must be an integer"},
      {"required_integer", R"({"field":90.0})",
       "ValidationError: Field 'field' must be an integer"},
      {"required_integer", R"({"field":1e2})", "ValidationError: Field 'field' must be an integer"},
      {"required_integer", R"({"field":"90"})",
       "ValidationError: Field 'field' must be an integer"},
      {"required_integer", R"({"field":null})",
       "ValidationError: Field 'field' must be an integer"},
      {"required_integer", R"({})", "ValidationError: Missing required field: field"},
      {"required_bool", R"({"field":true})", "ok:true"},
      {"required_bool", R"({"field":0})", "ValidationError: Field 'field' must be a boolean"},
      {"required_bool", R"({})", "ValidationError: Missing required field: field"},
      {"optional_list", R"({})", "ok:[]"},
      {"optional_list", R"({"field":null})", "ok:[]"},
      {"optional_list", R"({"field":["a","b"]})", "ok:[a;b;]"},
      {"optional_list", R"({"field":["a",1]})",
       "ValidationError: Field 'field' must be an array of strings"},
      {"optional_list", R"({"field":"a"})",
       "ValidationError: Field 'field' must be an array of strings"},
      {"required_list", R"({})", "ValidationError: Missing required field: field"},
      {"required_list", R"({"field":null})", "ok:[]"},
      {"required_list", R"({"field":[]})", "ok:[]"},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(read_with(c), c.expected) << c.reader << " " << c.arguments;
  }
}

TEST(McpReaders, MissingArgumentsObjectIsRefused) {
  EXPECT_EQ(outcome([] { require_arguments(nullptr); }), "ValidationError: Missing arguments");
  const json not_object = json::array();
  EXPECT_EQ(outcome([&] { require_arguments(&not_object); }), "ValidationError: Missing arguments");
  const json object = json::object();
  EXPECT_EQ(&require_arguments(&object), &object);
}

}  // namespace
}  // namespace keldrin::mcp_server
