#include "keldrin/core/records/template_exchange.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrin::records {
namespace {

TaxNode node(std::string id, std::string name, std::optional<std::string> parent, std::string scope,
             std::vector<TaxNode> children = {}) {
  TaxNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.parent_id = std::move(parent);
  n.scope = std::move(scope);
  n.children = std::move(children);
  return n;
}

TEST(TemplateExchange, TagPathsResolveToLocalDocumentTags) {
  const std::vector<TaxNode> roots = {
      node("p-root", "Imaging", std::nullopt, "patient",
           {node("p-1", "Panoramic", "p-root", "patient")}),
      node("d-root", "Éclairage", std::nullopt, "document",
           {node("d-upper", "PANO", "d-root", "document"),
            node("d-exact", "pano", "d-root", "document"),
            node("d-only-upper", "CEPH", "d-root", "document"),
            node("d-patient", "Mixed", "d-root", "patient"),
            node("d-deep", "Series", "d-root", "document",
                 {node("d-leaf", "Left", "d-deep", "document")})}),
  };
  struct Case {
    const char* what;
    TagPath path;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"root by id, first name not compared", {"d-root", {"anything", "pano"}}, "d-exact"},
      {"exact name preferred over an earlier case variant",
       {"nope", {"Éclairage", "pano"}},
       "d-exact"},
      {"case-insensitive child", {"nope", {"Éclairage", "ceph"}}, "d-only-upper"},
      {"root by name ignoring case, accented capital",
       {"nope", {"ÉCLAIRAGE", "Series", "LEFT"}},
       "d-leaf"},
      {"root of patient scope is not found by name",
       {"nope", {"Imaging", "Panoramic"}},
       std::nullopt},
      {"root by id may be of any scope, the end must be a document tag",
       {"p-root", {"x", "Panoramic"}},
       std::nullopt},
      {"end of another scope", {"d-root", {"x", "Mixed"}}, std::nullopt},
      {"one name never resolves", {"d-root", {"Éclairage"}}, std::nullopt},
      {"no names", {"d-root", {}}, std::nullopt},
      {"missing child", {"d-root", {"x", "Series", "Right"}}, std::nullopt},
      {"no root", {"nope", {"Other", "pano"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_tag_path(roots, c.path), c.id) << c.what;
  }
}

TEST(TemplateExchange, ExtraContentIsAKeyOrAnElementTheOtherLacks) {
  struct Case {
    const char* a;
    const char* b;
    bool extra;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2})", R"({"x":1})", true},
      {R"({"x":1,"y":2})", R"({"x":"a","y":[],"z":null})", false},
      {"[1,2]", "[1,2,3]", true},
      {R"([{"k":1}])", "[{}]", true},
      {"{}", "[1]", false},
      {"{}", R"({"a":1})", false},
      {R"({"a":1})", "[1]", false},
      {R"({"a":{"b":[1,{"c":1}]}})", R"({"a":{"b":[1,{}]}})", true},
      {R"({"a":{"b":[1,{"c":1}]}})", R"({"a":{"b":["x",{"c":false}]}})", false},
      {"1", "2", false},
      {R"({"a":{"b":1},"a":{}})", R"({"a":{}})", false},
      {R"({"a":{}})", R"({"a":{"b":1},"a":5})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_has_extra_content(json::parse(c.a), json::parse(c.b)), c.extra)
        << c.a << " vs " << c.b;
  }
}

TEST(TemplateExchange, NamesAreAppendedOnceInOrderOfFirstAppearance) {
  std::vector<std::string> names{"b"};
  append_distinct_names(names, {"a", "b", "a", "c"});
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  append_distinct_names(names, {"A", "c"});
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c", "A"}));
}

}  // namespace
}  // namespace keldrin::records
