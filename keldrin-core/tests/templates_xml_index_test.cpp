#include <gtest/gtest.h>

#include <set>
#include <string>

#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {
namespace {

std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "<e>";
  for (std::size_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

std::string with_attributes(std::size_t count) {
  std::string text = "<e";
  for (std::size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"v\"";
  return text + "/>";
}

TEST(TemplateXmlIndex, RecordsStructureAndPositions) {
  const std::string text = R"(<?xml version="1.0"?><!-- c --><a x = 'q"' y="1"><b/></a>)";
  const auto index = parse_xml_index(text);
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->elements.size(), 2u);
  const XmlElement& a = index->elements[0];
  const XmlElement& b = index->elements[1];
  EXPECT_EQ(a.first_child, 1u);
  EXPECT_EQ(a.subtree_end, 2u);
  ASSERT_TRUE(a.end_tag.has_value());
  EXPECT_EQ(index->slice(*a.end_tag), "</a>");
  EXPECT_EQ(b.parent, 0u);
  EXPECT_FALSE(b.end_tag.has_value());
  EXPECT_EQ(b.subtree_end, 2u);
  EXPECT_EQ(index->slice(b.start_tag), "<b/>");
  ASSERT_EQ(a.attributes_end - a.attributes_begin, 2u);
  EXPECT_EQ(index->raw_value(0), "q\"");
  EXPECT_EQ(index->attributes[0].quote, '\'');
  EXPECT_EQ(index->slice(index->attributes[0].span), " x = 'q\"'");
  EXPECT_EQ(text.substr(a.insertion_point, 1), ">");
  EXPECT_EQ(index->element_markup(0), R"(<a x = 'q"' y="1"><b/></a>)");
}

TEST(TemplateXmlIndex, RefusesWhatBreaksTheLimitsOrTheGrammar) {
  struct Case {
    const char* label;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"512 levels", nested(512), true},
      {"513 levels", nested(513), false},
      {"256 attributes", with_attributes(256), true},
      {"257 attributes", with_attributes(257), false},
      {"document type declaration", "<!DOCTYPE e><e/>", false},
      {"document type declaring an entity", "<!DOCTYPE e [<!ENTITY x \"y\">]><e>&x;</e>", false},
      {"same name twice", R"(<e a="1" a="2"/>)", false},
      {"two prefixes for one namespace", R"(<e xmlns:p="u" xmlns:q="u" p:a="1" q:a="2"/>)", false},
      {"unknown prefix", "<p:e/>", false},
      {"unknown attribute prefix", R"(<e p:a="1"/>)", false},
      {"end tag mismatch", "<a></b>", false},
      {"element left open", "<a>", false},
      {"unknown entity", "<a>&bogus;</a>", false},
      {"unknown entity in an attribute", R"(<a b="&bogus;"/>)", false},
      {"two roots, chained", "<a/><b/>", false},
      {"129 declarations in scope",
       [] {
         std::string t = "<e";
         for (int i = 0; i < 129; ++i)
           t += " xmlns:p" + std::to_string(i) + "=\"u" + std::to_string(i) + "\"";
         return t + "/>";
       }(),
       false},
      {"128 declarations in scope",
       [] {
         std::string t = "<e";
         for (int i = 0; i < 128; ++i)
           t += " xmlns:p" + std::to_string(i) + "=\"u" + std::to_string(i) + "\"";
         return t + "/>";
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_xml_index(c.text).has_value(), c.accepted);
  }
}

TEST(TemplateXmlIndex, ConventionalPrefixesFlag) {
  const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  struct Case {
    const char* label;
    std::string text;
    bool conventional;
  };
  const std::vector<Case> cases{
      {"w bound to its namespace", "<w:d xmlns:w=\"" + w + "\"/>", true},
      {"w bound elsewhere", R"(<w:d xmlns:w="urn:other"/>)", false},
      {"namespace through the default", "<d xmlns=\"" + w + "\"/>", false},
      {"namespace through another prefix", "<x:d xmlns:x=\"" + w + "\"/>", false},
      {"other prefixes", R"(<x:d xmlns:x="urn:other" x:a="1" xml:lang="en"/>)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto index = parse_xml_index(c.text);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->conventional_prefixes, c.conventional);
  }
}

TEST(TemplateXmlIndex, TextAndPrefixQueries) {
  const auto index = parse_xml_index(R"(<e>a&amp;b<c>c</c>&#65;<![CDATA[<x>]]></e>)");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(element_text(*index, 0), std::optional<std::string>("a&bcA<x>"));

  const auto scoped = parse_xml_index(R"(<g xmlns:p="urn:u"><m xmlns:p="urn:v"><e/></m></g>)");
  ASSERT_TRUE(scoped.has_value());
  using Prefix = std::optional<std::optional<std::string>>;
  EXPECT_EQ(namespace_prefix_in_scope(*scoped, 2, "urn:u"), Prefix(std::optional<std::string>()));
  EXPECT_EQ(namespace_prefix_in_scope(*scoped, 2, "urn:v"),
            Prefix(std::optional<std::string>("p")));

  EXPECT_EQ(decode_xml_attribute_text("a\tb\r\nc&#10;&lt;"),
            std::optional<std::string>("a b c\n<"));
  EXPECT_EQ(decode_xml_attribute_text("a&bogus;"), std::nullopt);
  EXPECT_EQ(decode_xml_attribute_text("a&#0;"), std::nullopt);
  EXPECT_EQ(decode_xml_attribute_text("a&amp"), std::nullopt);
}

TEST(TemplateXmlIndex, AncestorTestsLookAtTheElementAndItsAncestorsOnly) {
  // 0 r declares a; 1 m below it; 2 e below m; 3 s a sibling of m that declares b.
  const auto index =
      parse_xml_index(R"(<r xmlns:a="urn:a" a:x="1"><m><e b="2"/></m><s xmlns:b="urn:b"/></r>)");
  ASSERT_TRUE(index.has_value());
  ASSERT_EQ(index->elements.size(), 4u);
  struct Case {
    std::size_t element;
    const char* name;
    bool found;
  };
  const std::vector<Case> attribute_cases = {
      {0, "xmlns:a", true},  {2, "xmlns:a", true},   // declared on the element or above it
      {3, "xmlns:b", true},  {2, "xmlns:b", false},  // a sibling's declaration does not count
      {2, "xmlns:c", false}, {0, "xmlns", false},
  };
  for (const Case& c : attribute_cases) {
    EXPECT_EQ(ancestor_has_attribute(*index, c.element, c.name), c.found)
        << c.element << " " << c.name;
  }

  struct SetCase {
    std::set<std::size_t> set;
    std::vector<bool> inside;  // for elements 0 to 3
  };
  const std::vector<SetCase> set_cases = {
      {{}, {false, false, false, false}},
      {{1}, {false, true, true, false}},
      {{2, 3}, {false, false, true, true}},
      {{0}, {true, true, true, true}},
  };
  for (const SetCase& c : set_cases) {
    for (std::size_t e = 0; e < 4; ++e) {
      EXPECT_EQ(ancestor_in_set(*index, e, c.set), c.inside[e]) << c.set.size() << " " << e;
    }
  }
}

TEST(TemplateXmlEdits, SplicesKeepEverythingElse) {
  const auto index = parse_xml_index(
      R"(<?xml version="1.0"?><r xmlns:x="urn:other"><!-- keep --><a  k = 'v&amp;w' z="1"/><b><c q="1"/></b><d only="1"/></r>)");
  ASSERT_TRUE(index.has_value());
  // r=0 a=1 b=2 c=3 d=4
  XmlEdits edits;
  edits.append_content(1, "<new/>");                            // self-closing gains content
  ASSERT_TRUE(set_attribute_value(edits, *index, 1, "v&w"));    // `k`: the value it already has
  edits.remove_element(2);                                      // b ...
  edits.append_content(3, "<lost/>");                           // ... drags its child's edits along
  edits.remove_attribute(index->elements[4].attributes_begin);  // d loses its only attribute
  edits.add_attribute(4, "n", "a\"b");                          // and gains another
  ASSERT_TRUE(
      set_namespaced_attribute(*index, edits, 4, "http://www.w3.org/1999/xlink", "x", "href", "P"));
  const auto text = apply_xml_edits(edits, *index);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"(<?xml version="1.0"?><r xmlns:x="urn:other"><!-- keep --><a  k = 'v&amp;w' z="1"><new/></a>)"
      R"(<d n="a&quot;b" xmlns:x2="http://www.w3.org/1999/xlink" x2:href="P"/></r>)");
}

TEST(TemplateXmlEdits, InsertionsKeepTheirOrderAndRemovalsWin) {
  const auto index = parse_xml_index(R"(<r><a/><b/></r>)");
  ASSERT_TRUE(index.has_value());
  XmlEdits ordered;
  ordered.insert_after(1, "1");
  ordered.insert_after(1, "2");
  ordered.insert_before(2, "dropped with the element it belongs to");
  ordered.replace_element(2, "<B/>");
  EXPECT_EQ(apply_xml_edits(ordered, *index), std::optional<std::string>("<r><a/>12<B/></r>"));

  XmlEdits replaced;
  replaced.replace_element(0, "<x/>");
  replaced.append_content(0, "<y/>");  // dropped with the replaced element
  replaced.insert_after(1, "<z/>");    // and so is an edit of a descendant
  EXPECT_EQ(apply_xml_edits(replaced, *index), std::optional<std::string>("<x/>"));

  const auto attr = parse_xml_index(R"(<r a="1"/>)");
  ASSERT_TRUE(attr.has_value());
  XmlEdits swap;
  ASSERT_TRUE(set_attribute_value(swap, *attr, 0, "2"));
  swap.add_attribute(0, "b", "3");
  swap.remove_attribute(0);
  EXPECT_TRUE(set_attribute_value(swap, *attr, 0, "4"));  // a removed attribute takes no value
  EXPECT_EQ(apply_xml_edits(swap, *attr), std::optional<std::string>(R"(<r b="3"/>)"));
}

TEST(TemplateXmlEdits, EscapingFollowsTheQuote) {
  EXPECT_EQ(escape_xml_attribute("a&<>\"'\t\n\r", '"'), "a&amp;&lt;&gt;&quot;'&#9;&#10;&#13;");
  EXPECT_EQ(escape_xml_attribute("a\"'", '\''), "a\"&apos;");
}

}  // namespace
}  // namespace keldrin::templates
