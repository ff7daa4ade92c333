#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/templates/content_types.hpp"
#include "keldrin/core/templates/package_references.hpp"
#include "keldrin/core/templates/relationships.hpp"

namespace keldrin::templates {
namespace {

TEST(TemplatePackageReferences, RelationshipTargetsResolveToPartNames) {
  struct Case {
    std::string base, target;
    std::optional<std::string> part;
  };
  const std::vector<Case> cases{
      {"word", "media/image1.png", "word/media/image1.png"},
      {"word", "../media/a.png", "media/a.png"},
      {"word", "/ppt/media/a.png", "ppt/media/a.png"},
      {"word", "../../a.png", std::nullopt},
      {"word", "./media//a.png", "word/media/a.png"},
      {"word", "http://example.org/a.png", std::nullopt},
      {"word", "mailto:x@example.org", std::nullopt},
      {"word", "C:/a.png", std::nullopt},
      {"word", "media:x", std::nullopt},
      {"", "..", std::nullopt},
      {"", "a/..", std::nullopt},
      {"word", "", std::nullopt},
      {"word", "media\\a.png", "word/media\\a.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.target);
    EXPECT_EQ(resolve_relationship_target(c.base, c.target), c.part);
  }
  EXPECT_FALSE(has_uri_scheme("\xC3\xA9:x"));
  EXPECT_FALSE(has_uri_scheme("a_b:x"));
}

TEST(TemplatePackageReferences, PercentDecodingAndCandidates) {
  EXPECT_EQ(percent_decode_reference("a%20b.png"), std::optional<std::string>("a b.png"));
  EXPECT_EQ(percent_decode_reference("a%2"), std::nullopt);
  EXPECT_EQ(percent_decode_reference("a%zz"), std::nullopt);
  EXPECT_EQ(percent_decode_reference("a%C3"), std::nullopt);
  EXPECT_EQ(percent_decode_reference("plain.png"), std::nullopt);

  EXPECT_EQ(reference_candidates(std::nullopt, "media/a%20b.png#x"),
            (std::set<std::string>{"media/a%20b.png#x", "media/a%20b.png", "media/a b.png#x",
                                   "media/a b.png"}));
  EXPECT_EQ(reference_candidates(std::string_view("word"), "../../x.png"),
            (std::set<std::string>{"x.png"}));
  EXPECT_EQ(reference_candidates(std::string_view("word"), "media\\a.png"),
            (std::set<std::string>{"word/media\\a.png", "word/media/a.png"}));

  EXPECT_TRUE(is_xml_part_name("word/_rels/document.xml.rels"));
  EXPECT_TRUE(is_xml_part_name("CUSTOMXML/ITEM1.XML"));
  EXPECT_TRUE(is_xml_part_name("[Content_Types].xml"));
  EXPECT_FALSE(is_xml_part_name("word/media/image1.png"));
}

TEST(TemplatePackageReferences, StillReferencedIdsAreWholeValuesAnywhere) {
  const auto index = parse_xml_index(
      R"(<r xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:o="urn:o"><b r:embed="rId3"/><c o:x="rId9"/><d v="rId9x"/></r>)");
  ASSERT_TRUE(index.has_value());
  const auto still = still_referenced_ids(*index, {"rId3", "rId9", "rId7"});
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(*still, (std::unordered_set<std::string>{"rId3", "rId9"}));
}

RelsPart rels_part(const std::string& base, const std::string& text) {
  RelsPart part;
  part.base_folder = base;
  part.document = parse_xml_index(text);
  const XmlIndex& x = *part.document;
  for (std::size_t e = 0; e < x.elements.size(); ++e) {
    if (!element_is(x, e, kPackageRelationshipsNs, "Relationship")) continue;
    PackageRelationship r;
    r.from_document = true;
    r.element = e;
    r.id = *attribute_value_of(x, e, std::nullopt, "Id").value;
    r.type = *attribute_value_of(x, e, std::nullopt, "Type").value;
    r.target = *attribute_value_of(x, e, std::nullopt, "Target").value;
    r.external = attribute_value_of(x, e, std::nullopt, "TargetMode").value ==
                 std::optional<std::string>("External");
    part.relationships.push_back(r);
  }
  return part;
}

const std::string kRelsOpen =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
const std::string kImage =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

TEST(TemplateRelationships, PictureRelationshipIsReusedOrAddedWithAFreeId) {
  RelsPart reuse = rels_part("word", kRelsOpen + R"(<Relationship Id="rId4" Type=")" + kImage +
                                         R"(" Target="media/image1.png"/></Relationships>)");
  EXPECT_EQ(ensure_picture_relationship(reuse, "word/media/image1.png"), "rId4");
  EXPECT_FALSE(serialize_relationship_part(reuse).text.has_value());

  RelsPart external = rels_part(
      "word",
      kRelsOpen + R"(<Relationship Id="rIdKdPh1" Type=")" + kImage +
          R"(" Target="media/image1.png" TargetMode="External"/>)" +
          R"(<Relationship Id="rIdKdPh3" Type="http://example.org/IMAGE" Target="x"/></Relationships>)");
  external.removed.insert(1);  // a dead relationship's id still counts as used
  EXPECT_EQ(ensure_picture_relationship(external, "word/media/image1.png"), "rIdKdPh2");
  EXPECT_FALSE(is_picture_relationship_id(external, "rIdKdPh3"));  // type differs in case only
  const SerializedRels written = serialize_relationship_part(external);
  ASSERT_TRUE(written.text.has_value());
  EXPECT_EQ(*written.text, kRelsOpen + R"(<Relationship Id="rIdKdPh1" Type=")" + kImage +
                               R"(" Target="media/image1.png" TargetMode="External"/>)" +
                               R"(<Relationship Id="rIdKdPh2" Type=")" + kImage +
                               R"(" Target="media/image1.png"/></Relationships>)");

  RelsMap map;
  RelsPart& created = relationships_record_entry(map, "ppt/slides/_rels/slide3.xml.rels");
  EXPECT_EQ(created.base_folder, "ppt/slides");
  created.relationships.push_back({false, 0, "rIdKdPh1", kImage, "../media/a&\"b'.png", false});
  EXPECT_EQ(*serialize_relationship_part(created).text,
            R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
            "\n" +
                kRelsOpen + R"(<Relationship Id="rIdKdPh1" Type=")" + kImage +
                R"(" Target="../media/a&amp;&quot;b'.png"/></Relationships>)");
  EXPECT_EQ(relationships_part_name("document.xml"), "_rels/document.xml.rels");
  EXPECT_EQ(relationships_part_name("ppt/slides/slide3.xml"), "ppt/slides/_rels/slide3.xml.rels");
}

TEST(TemplateRelationships, ThumbnailsAreListedOnce) {
  RelsPart part = rels_part(
      "",
      kRelsOpen +
          R"(<Relationship Id="a" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" Target="docProps/thumbnail.jpeg"/>)"
          R"(<Relationship Id="b" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/metadata/thumbnail" Target="http://x/t.png" TargetMode="External"/>)"
          R"(</Relationships>)");
  EXPECT_EQ(remove_thumbnail_relationships(part),
            (std::vector<std::string>{"docProps/thumbnail.jpeg"}));
  EXPECT_EQ(part.removed, (std::set<std::size_t>{0, 1}));
  EXPECT_TRUE(remove_thumbnail_relationships(part).empty());
  EXPECT_EQ(*serialize_relationship_part(part).text, kRelsOpen + "</Relationships>");
}

TEST(TemplateRelationships, MainDocumentTargetsOfHeadersFootersAndCharts) {
  const auto rel = [](const std::string& id, const std::string& kind, const std::string& target,
                      const std::string& extra = "") {
    return R"(<Relationship Id=")" + id +
           R"(" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
           kind + R"(" Target=")" + target + "\"" + extra + "/>";
  };
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::vector<std::string>> parts;
  };
  const std::vector<Case> cases{
      {"three spellings of one header",
       rel("a", "header", "header1.xml") + rel("b", "footer", "/word/footer1.xml") +
           rel("c", "chart", "charts/chart1.xml"),
       std::vector<std::string>{"word/header1.xml", "word/footer1.xml", "word/charts/chart1.xml"}},
      {"climbing out and back", rel("a", "header", "../word/header1.xml"),
       std::vector<std::string>{"word/header1.xml"}},
      {"extra climbing is ignored", rel("a", "header", "../../x.xml"),
       std::vector<std::string>{"x.xml"}},
      {"external header", rel("a", "header", "h.xml", R"( TargetMode="External")"), std::nullopt},
      {"external hyperlink is ignored",
       rel("a", "hyperlink", "http://x", R"( TargetMode="External")"), std::vector<std::string>{}},
      {"id __proto__", rel("__proto__", "header", "h.xml"), std::nullopt},
      {"nested element",
       R"(<Relationship Id="a" Type="t" Target="x"><Relationship Id="b" Type="t" Target="y"/></Relationship>)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(main_document_part_targets(kRelsOpen + c.body + "</Relationships>"), c.parts);
  }
  EXPECT_EQ(main_document_part_targets(R"(<Other xmlns="urn:x"/>)"), std::nullopt);
}

TEST(TemplateContentTypes, DefaultsAndOverridesAreReadAndExtended) {
  const std::string ns =
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
  auto types = parse_content_types(
      ns +
      R"(<Default Extension="PNG" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="x"/>)" +
      R"(<Default Extension="jpeg" ContentType="image/jpeg"/><Override PartName="//x" ContentType="y"/>)" +
      R"(<Override PartName="w" ContentType="z"/></Types>)");
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ(find_default_content_type(*types, "png"), std::optional<std::string>("image/png"));
  EXPECT_EQ(find_default_content_type(*types, "jpg"), std::nullopt);
  ASSERT_EQ(types->overrides.size(), 3u);
  EXPECT_EQ(types->overrides[0].part_name, "word/document.xml");
  EXPECT_EQ(types->overrides[1].part_name, "/x");
  EXPECT_EQ(types->overrides[2].part_name, "w");

  XmlEdits edits;
  add_default_content_type(*types, edits, "rels", kRelsContentType);
  add_png_override(types->root, edits, "a&b.png");
  EXPECT_EQ(
      *apply_xml_edits(edits, types->index),
      ns +
          R"(<Default Extension="PNG" ContentType="image/png"/><Override PartName="/word/document.xml" ContentType="x"/>)" +
          R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)" +
          R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)" +
          R"(<Override PartName="//x" ContentType="y"/><Override PartName="w" ContentType="z"/>)" +
          R"(<Override PartName="/a&amp;b.png" ContentType="image/png"/></Types>)");

  auto only_overrides =
      parse_content_types(ns + R"(<Override PartName="/a" ContentType="b"/></Types>)");
  XmlEdits before_override;
  add_default_content_type(*only_overrides, before_override, "png", "image/png");
  EXPECT_EQ(
      *apply_xml_edits(before_override, only_overrides->index),
      ns +
          R"(<Default Extension="png" ContentType="image/png"/><Override PartName="/a" ContentType="b"/></Types>)");

  auto empty = parse_content_types(ns + "</Types>");
  XmlEdits at_end;
  add_default_content_type(*empty, at_end, "png", "image/png");
  EXPECT_EQ(*apply_xml_edits(at_end, empty->index),
            ns + R"(<Default Extension="png" ContentType="image/png"/></Types>)");
}

}  // namespace
}  // namespace keldrin::templates
