#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/templates/photo_slot_replacement.hpp"
#include "keldrin/core/templates/staged_copy.hpp"
#include "keldrin/core/templates/table_slots.hpp"
#include "keldrin/core/templates/xml_index.hpp"
#include "keldrin/core/util/sha256.hpp"
#include "outcome.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::entries_by_name;
using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;
using keldrin::testing::outcome;

constexpr std::string_view kPs =
    "ValidationError: the photo slots of this template could not be replaced with the neutral "
    "placeholder";

const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

std::string word_document(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document " + kW + "><w:body>" +
         std::string(body) + "<w:sectPr/></w:body></w:document>";
}

const std::string kSampleWordTable =
    R"(<w:tbl><w:tblPr><w:tblStyle w:val="Grid"/><w:tblCaption w:val="kd-table-1"/></w:tblPr>)"
    R"(<w:tblGrid><w:gridCol w:w="2000"/><w:gridCol w:w="3000"/></w:tblGrid>)"
    R"(<w:tr><w:tc><w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Tooth</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Finding</w:t></w:r></w:p></w:tc></w:tr>)"
    R"(<w:tr><w:tc><w:p><w:r><w:t>16</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Sample patient data</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)";

std::vector<FixtureEntry> docx_entries(const std::string& body, const std::string& header = {}) {
  std::vector<FixtureEntry> entries{
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/></Types>)"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)"},
      {"word/document.xml", word_document(body)},
      {"word/styles.xml", "<w:styles " + kW + "/>", false},
  };
  if (!header.empty())
    entries.push_back({"word/header1.xml", "<w:hdr " + kW + ">" + header + "</w:hdr>"});
  return entries;
}

const std::string kOffice = R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")";
const std::string kOdfNs = kOffice +
                           R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
                           R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
                           R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")"
                           R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
                           R"( xmlns:xlink="http://www.w3.org/1999/xlink")";

std::string odf_content(std::string_view automatic_styles, std::string_view text) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content " + kOdfNs +
         "><office:automatic-styles>" + std::string(automatic_styles) +
         "</office:automatic-styles><office:body><office:text>" + std::string(text) +
         "</office:text></office:body></office:document-content>";
}

const std::string kSampleOdfTable =
    R"(<table:table table:name="kd-table-1" table:style-name="T1"><table:table-column/>)"
    R"(<table:table-row><table:table-cell table:style-name="C1"><text:p>Sample <text:span>row</text:span><text:s/></text:p></table:table-cell></table:table-row>)"
    R"(</table:table>)";

std::vector<FixtureEntry> odt_entries(const std::string& styles, const std::string& text,
                                      bool thumbnail = true) {
  std::string manifest =
      R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
      R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
      R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/>)";
  if (thumbnail)
    manifest +=
        R"(<manifest:file-entry manifest:full-path="Thumbnails/thumbnail.png" manifest:media-type="image/png"/>)";
  manifest += "</manifest:manifest>";
  std::vector<FixtureEntry> entries{
      {"mimetype", "application/vnd.oasis.opendocument.text", false},
      {"content.xml", odf_content(styles, text)},
      {"styles.xml", "<office:document-styles " + kOffice + "/>"},
      {"META-INF/manifest.xml", manifest},
  };
  if (thumbnail)
    entries.push_back({"Thumbnails/thumbnail.png", "a preview of the filled table", false});
  return entries;
}

TEST(TemplateTableSlots, DocxSlotTableBecomesTheOneCellTable) {
  const std::string before_table = R"(<w:p><w:r><w:t>Findings:</w:t></w:r></w:p>)";
  const auto input = make_zip(docx_entries(before_table + kSampleWordTable));
  const auto output = neutralize_table_slots(input, "docx", {"kd-table-1"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  EXPECT_EQ(
      after.at("word/document.xml").content,
      word_document(
          before_table +
          R"(<w:tbl xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:tblPr>)"
          R"(<w:tblCaption w:val="kd-table-1"/></w:tblPr><w:tblGrid><w:gridCol w:w="5000"/></w:tblGrid>)"
          R"(<w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>)"));
  EXPECT_EQ(after.at("word/styles.xml").compressed,
            entries_by_name(input).at("word/styles.xml").compressed);
  // The new template is itself a table slot template that is already neutral.
  EXPECT_FALSE(neutralize_table_slots(*output, "docx", {"kd-table-1"}).has_value());
}

TEST(TemplateTableSlots, OdtSlotTableBecomesTheOneCellTableAndTheThumbnailGoes) {
  const auto input = make_zip(odt_entries("", "<text:p>Findings:</text:p>" + kSampleOdfTable));
  const auto output = neutralize_table_slots(input, "odt", {"kd-table-1"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  EXPECT_EQ(
      after.at("content.xml").content,
      odf_content(
          "",
          "<text:p>Findings:</text:p>"
          R"(<table:table xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
          R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" table:name="kd-table-1">)"
          R"(<table:table-column/><table:table-row><table:table-cell><text:p/></table:table-cell>)"
          R"(</table:table-row></table:table>)"));
  EXPECT_FALSE(after.contains("Thumbnails/thumbnail.png"));
  EXPECT_EQ(after.at("META-INF/manifest.xml").content.find("Thumbnails/"), std::string::npos);
  // The mimetype entry stays first and stored, as every ODF reader expects.
  EXPECT_EQ(keldrin::testing::read_zip(*output).front().name, "mimetype");
  EXPECT_EQ(after.at("mimetype").method, 0);
}

TEST(TemplateTableSlots, NeutralOdtTableWithoutOtherChangesAnswersNothing) {
  const std::string neutral = neutral_table_markup("kd-table-7", false);
  EXPECT_FALSE(
      neutralize_table_slots(make_zip(odt_entries("", neutral, false)), "odt", {"kd-table-7"})
          .has_value());
  // Tags that no table carries are no error.
  EXPECT_FALSE(
      neutralize_table_slots(make_zip(odt_entries("", neutral, false)), "odt", {"kd-table-8"})
          .has_value());
}

TEST(TemplateTableSlots, RefusalsAllCarryTheOneMessage) {
  const auto docx = make_zip(docx_entries(kSampleWordTable));
  const auto odt = make_zip(odt_entries("", kSampleOdfTable));
  const auto in_header = make_zip(docx_entries("<w:p/>", kSampleWordTable));
  const std::string picture_in_cell =
      R"(<w:tbl><w:tblPr><w:tblCaption w:val="kd-table-1"/></w:tblPr><w:tr><w:tc><w:p><w:r><w:drawing/></w:r></w:p></w:tc></w:tr></w:tbl>)";
  const auto with_picture = make_zip(docx_entries(picture_in_cell));
  const std::string link_in_cell =
      R"(<w:tbl xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:tblPr><w:tblCaption w:val="kd-table-1"/></w:tblPr><w:tr><w:tc><w:p r:id="rId3"/></w:tc></w:tr></w:tbl>)";
  const auto with_link = make_zip(docx_entries(link_in_cell));
  const auto nested_odf = make_zip(
      odt_entries("", R"(<table:table table:name="outer"><table:table-row><table:table-cell>)" +
                          kSampleOdfTable + "</table:table-cell></table:table-row></table:table>"));
  // The cell style's parent carries a background picture.
  const std::string image_styles =
      R"(<style:style style:name="C1" style:parent-style-name="Base"/>)"
      R"(<style:style style:name="Base"><style:table-cell-properties><style:background-image xlink:href="Pictures/bg.png"/></style:table-cell-properties></style:style>)";
  const auto styled = make_zip(odt_entries(image_styles, kSampleOdfTable));
  const std::string unreached_image =
      R"(<style:style style:name="Other"><style:background-image xlink:href="Pictures/bg.png"/></style:style>)";
  const auto unreached = make_zip(odt_entries(unreached_image, kSampleOdfTable));
  const std::string default_cell_image =
      R"(<style:default-style style:family="table-cell"><style:x draw:fill-image-name="bg"/></style:default-style>)";
  const std::string default_graphic_image =
      R"(<style:default-style style:family="graphic"><style:x draw:fill-image-name="bg"/></style:default-style>)";
  const auto default_cell = make_zip(odt_entries(default_cell_image, kSampleOdfTable));
  const auto default_graphic = make_zip(odt_entries(default_graphic_image, kSampleOdfTable));

  std::vector<std::string> tags_64, tags_65;
  for (int i = 1; i <= 65; ++i)
    (i <= 64 ? tags_64 : tags_65).push_back("kd-table-" + std::to_string(i));
  tags_65.insert(tags_65.begin(), tags_64.begin(), tags_64.end());

  struct Case {
    const char* label;
    const std::vector<std::uint8_t>* bytes;
    std::string kind;
    std::vector<std::string> tags;
    std::string expected;
  };
  const std::string ps(kPs);
  const std::vector<Case> cases{
      {"number 0", &docx, "docx", {"kd-table-0"}, ps},
      {"leading zero", &docx, "docx", {"kd-table-01"}, ps},
      {"five digits", &docx, "docx", {"kd-table-10000"}, ps},
      {"9999 is a tag", &docx, "docx", {"kd-table-9999"}, "ok"},
      {"64 tags", &docx, "docx", tags_64, "ok"},
      {"65 tags", &docx, "docx", tags_65, ps},
      {"a tag twice", &docx, "docx", {"kd-table-3", "kd-table-3"}, ps},
      {"pptx", &docx, "pptx", {"kd-table-1"}, ps},
      {"caption in a header", &in_header, "docx", {"kd-table-1"}, ps},
      {"picture in a cell", &with_picture, "docx", {"kd-table-1"}, ps},
      {"relationship on a paragraph", &with_link, "docx", {"kd-table-1"}, ps},
      {"slot table inside another table", &nested_odf, "odt", {"kd-table-1"}, ps},
      {"background picture through the cell style's parent", &styled, "odt", {"kd-table-1"}, ps},
      {"background picture on a style no slot reaches", &unreached, "odt", {"kd-table-1"}, "ok"},
      {"default table-cell style with a fill image", &default_cell, "odt", {"kd-table-1"}, ps},
      {"default graphic style with a fill image", &default_graphic, "odt", {"kd-table-1"}, "ok"},
      {"plain odt", &odt, "odt", {"kd-table-1"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome([&] { neutralize_table_slots(*c.bytes, c.kind, c.tags); }), c.expected);
  }
}

TEST(TemplateTableSlots, PlainTableCheckFollowsTheAllowList) {
  struct Case {
    const char* label;
    std::string table;
    bool plain;
  };
  const std::vector<Case> cases{
      {"rows, cells, runs",
       R"(<w:tbl><w:tblPr/><w:tblGrid><w:gridCol/></w:tblGrid><w:tr><w:tc><w:p><w:r><w:t>x</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)",
       true},
      {"vertAlign and highlight",
       R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:rPr><w:vertAlign/><w:highlight/><w:color/></w:rPr></w:r></w:p></w:tc></w:tr></w:tbl>)",
       true},
      {"shadow is not listed",
       R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:rPr><w:shadow/></w:rPr></w:r></w:p></w:tc></w:tr></w:tbl>)",
       false},
      {"hyperlink", R"(<w:tbl><w:tr><w:tc><w:p><w:hyperlink/></w:p></w:tc></w:tr></w:tbl>)", false},
      {"field", R"(<w:tbl><w:tr><w:tc><w:p><w:fldSimple/></w:p></w:tc></w:tr></w:tbl>)", false},
      {"content control", R"(<w:tbl><w:tr><w:tc><w:sdt/></w:tc></w:tr></w:tbl>)", false},
      {"w attribute is fine", R"(<w:tbl><w:tr><w:tc><w:p w:rsidR="00AB"/></w:tc></w:tr></w:tbl>)",
       true},
      {"element without namespace", R"(<w:tbl><w:tr><w:tc><p/></w:tc></w:tr></w:tbl>)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto index = parse_xml_index("<w:body " + kW + ">" + c.table + "</w:body>");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(table_is_plain(*index, 1, true), c.plain);
  }
}

TEST(TemplateTableSlots, FillRunsPhotoSlotsThenTableSlots) {
  const auto input = make_zip(docx_entries(kSampleWordTable));
  const FilledTemplate filled = fill_template_slots(input, "docx", {"photo"}, {"kd-table-1"});
  EXPECT_TRUE(filled.changed);
  EXPECT_NE(entries_by_name(filled.bytes)
                .at("word/document.xml")
                .content.find(R"(<w:gridCol w:w="5000"/>)"),
            std::string::npos);
  const FilledTemplate untouched = fill_template_slots(input, "docx", {}, {});
  EXPECT_FALSE(untouched.changed);
  EXPECT_EQ(untouched.bytes, input);
}

// A staged copy is "unchanged" when it is the base, or when filling it gives the base back;
// anything else, including a copy the fill refuses, is a user's change.
TEST(TemplateStagedCopy, UnchangedOnlyWhenTheCopyOrItsFillIsTheBase) {
  const auto blank = make_zip(docx_entries(kSampleWordTable));
  const TemplateFillParameters full{"docx", {"photo"}, {"kd-table-1"}};
  const auto base = fill_template_slots(blank, "docx", {"photo"}, {"kd-table-1"}).bytes;
  const std::string base_digest = util::sha256_hex(base);
  const std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 'z', 'i', 'p'};

  struct Case {
    const char* what;
    std::vector<std::uint8_t> staged;
    std::optional<TemplateFillParameters> fill;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"the base itself, no fill", base, std::nullopt, true},
      {"the base itself, with a fill", base, full, true},
      {"differs only in what the fill writes", blank, full, true},
      {"the same copy without fill parameters", blank, std::nullopt, false},
      {"a fill that changes nothing", blank, TemplateFillParameters{"docx", {}, {}}, false},
      {"a fill that gives other bytes", blank, TemplateFillParameters{"docx", {"photo"}, {}},
       false},
      {"a copy the fill refuses", garbage, full, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(compare_staged_template_copy(c.staged, base_digest, c.fill), c.unchanged);
  }
  EXPECT_EQ(fill_template_blocking(blank, full).bytes, base);
}

}  // namespace
}  // namespace keldrin::templates
