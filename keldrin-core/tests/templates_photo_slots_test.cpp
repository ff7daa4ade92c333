#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keldrin/core/templates/neutral_picture.hpp"
#include "keldrin/core/templates/photo_slot_replacement.hpp"
#include "outcome.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::entries_by_name;
using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;
using keldrin::testing::outcome;

constexpr std::string_view kNs =
    R"( xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
    R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::string drawing(std::string_view doc_pr, std::string_view c_nv_pr, std::string_view blip) {
  return std::string(R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="9" cy="9"/>)") +
         std::string(doc_pr) +
         R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
         R"(<pic:nvPicPr>)" +
         std::string(c_nv_pr) + R"(<pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>)" +
         std::string(blip) +
         R"(<a:stretch/></pic:blipFill><pic:spPr/></pic:pic></a:graphicData></a:graphic>)"
         R"(</wp:inline></w:drawing></w:r></w:p>)";
}

std::string document(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document" +
         std::string(kNs) + "><w:body>" + std::string(body) + "<w:sectPr/></w:body></w:document>";
}

const std::string kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Default Extension="jpeg" ContentType="image/jpeg"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/docProps/thumbnail.jpeg" ContentType="image/jpeg"/></Types>)";

const std::string kPackageRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" Target="docProps/thumbnail.jpeg"/>)"
    R"(</Relationships>)";

const std::string kDocumentRels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId5" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image1.jpeg"/>)"
    R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

const std::string kSlotDrawing = drawing(
    R"(<wp:docPr id="1" name="Picture 7" descr="Patient photo {photo}" title="Old title"/>)",
    R"(<pic:cNvPr id="0" name="image1.jpeg" descr="described"/>)", R"(<a:blip r:embed="rId5"/>)");

std::vector<FixtureEntry> docx_entries(const std::string& body, bool thumbnail = true) {
  std::vector<FixtureEntry> entries{
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRels},
      {"docProps/app.xml", "<Properties>stored untouched</Properties>", false, 0x1111, 0x2222},
      {"word/document.xml", document(body)},
      {"word/_rels/document.xml.rels", kDocumentRels},
      {"word/styles.xml",
       R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"/>)",
       true, 0x3333, 0x4444},
      {"word/media/image1.jpeg", std::string(600, '\x5A'), false},
  };
  if (thumbnail) {
    entries.push_back({"docProps/thumbnail.jpeg", std::string(300, '\x7E'), false});
  } else {
    const auto drop = [](std::string& text, std::string_view from, std::string_view to) {
      const auto at = text.find(from);
      text.erase(at, text.find(to, at) + to.size() - at);
    };
    drop(entries[0].content, "<Override PartName=\"/docProps/thumbnail", "/>");
    drop(entries[1].content, "<Relationship Id=\"rId2\"", "/>");
  }
  return entries;
}

TEST(TemplatePhotoSlots, DocxSlotShowsTheNeutralPictureAndLeavesTheRestUntouched) {
  const auto input = make_zip(docx_entries(kSlotDrawing));
  const auto before = entries_by_name(input);

  const auto output = replace_template_photo_slots(input, "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);

  // The neutral picture, once, under its fixed name.
  const auto& png = after.at("word/media/kd-photo-placeholder.png");
  EXPECT_EQ(png.content.size(), 340u);
  EXPECT_EQ(keldrin::testing::crc_of(png.content), 0x0CFA7B7Eu);
  EXPECT_EQ(png.date, 0x0021);
  EXPECT_EQ(png.time, 0x0000);

  // The slot's markup: blip retargeted, both property elements renamed, the tag alone kept.
  EXPECT_EQ(after.at("word/document.xml").content,
            document(drawing(R"(<wp:docPr id="1" name="Photo 1" descr="{photo}"/>)",
                             R"(<pic:cNvPr id="0" name="Photo 1"/>)",
                             R"(<a:blip r:embed="rIdKdPh1"/>)")));
  EXPECT_EQ(
      after.at("word/_rels/document.xml.rels").content,
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId6" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
      R"(<Relationship Id="rIdKdPh1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/kd-photo-placeholder.png"/>)"
      R"(</Relationships>)");

  // The old picture and the thumbnail are gone with their relationship and override.
  EXPECT_FALSE(after.contains("word/media/image1.jpeg"));
  EXPECT_FALSE(after.contains("docProps/thumbnail.jpeg"));
  EXPECT_EQ(after.at("_rels/.rels").content.find("thumbnail"), std::string::npos);
  const std::string& types = after.at("[Content_Types].xml").content;
  EXPECT_EQ(types.find("/docProps/thumbnail.jpeg"), std::string::npos);
  EXPECT_NE(
      types.find(
          R"(<Default Extension="jpeg" ContentType="image/jpeg"/><Default Extension="png" ContentType="image/png"/>)"),
      std::string::npos);

  // Entries nobody changed are copied as they were: compressed bytes, method, CRC, dates.
  for (const char* name : {"docProps/app.xml", "word/styles.xml"}) {
    SCOPED_TRACE(name);
    const auto& old_entry = before.at(name);
    const auto& new_entry = after.at(name);
    EXPECT_EQ(new_entry.compressed, old_entry.compressed);
    EXPECT_EQ(new_entry.method, old_entry.method);
    EXPECT_EQ(new_entry.crc, old_entry.crc);
    EXPECT_EQ(new_entry.time, old_entry.time);
    EXPECT_EQ(new_entry.date, old_entry.date);
  }
  // A replaced entry keeps the date of the entry it replaces.
  EXPECT_EQ(after.at("word/document.xml").date, before.at("word/document.xml").date);
  EXPECT_EQ(after.size(), before.size() - 1);  // two removed, the picture added
}

TEST(TemplatePhotoSlots, PictureStillUsedElsewhereStaysWithItsRelationship) {
  const std::string other =
      drawing(R"(<wp:docPr id="2" name="Logo" descr="the practice logo"/>)",
              R"(<pic:cNvPr id="0" name="logo"/>)", R"(<a:blip r:embed="rId5"/>)");
  const auto output =
      replace_template_photo_slots(make_zip(docx_entries(kSlotDrawing + other)), "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  EXPECT_TRUE(after.contains("word/media/image1.jpeg"));
  EXPECT_NE(after.at("word/_rels/document.xml.rels").content.find(R"(Id="rId5")"),
            std::string::npos);
  // Only the slot picture changed; the logo still shows the old picture.
  EXPECT_NE(after.at("word/document.xml")
                .content.find(R"(<wp:docPr id="2" name="Logo" descr="the practice logo"/>)"),
            std::string::npos);
}

TEST(TemplatePhotoSlots, TemplatesWithoutAMatchingSlotAnswerNothingToChange) {
  const std::string ambiguous =
      drawing(R"(<wp:docPr id="1" name="x" descr="{photo} {photo}"/>)",
              R"(<pic:cNvPr id="0" name="y"/>)", R"(<a:blip r:embed="rId5"/>)");
  const std::string control =
      drawing(R"(<wp:docPr id="1" name="x" descr="{photo} {#if x}"/>)",
              R"(<pic:cNvPr id="0" name="y"/>)", R"(<a:blip r:embed="rId5"/>)");
  struct Case {
    const char* label;
    std::string body;
    std::vector<std::string> tags;
    std::string kind;
  };
  const std::vector<Case> cases{
      {"tag not in the set", kSlotDrawing, {"xray"}, "docx"},
      {"two tags in one descr", ambiguous, {"photo"}, "docx"},
      {"a control tag beside the slot tag", control, {"photo"}, "docx"},
      {"only empty tags", kSlotDrawing, {"", ""}, "docx"},
      {"kind in capitals", kSlotDrawing, {"photo"}, "DOCX"},
      {"another kind", kSlotDrawing, {"photo"}, "ods"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(replace_template_photo_slots(make_zip(docx_entries(c.body, false)), c.kind, c.tags)
                     .has_value());
  }
  // No usable tag: the bytes are not even opened as a package.
  const std::vector<std::uint8_t> not_a_zip{'n', 'o', 't'};
  EXPECT_FALSE(replace_template_photo_slots(not_a_zip, "docx", {"", ""}).has_value());
}

// A slot tag that names no replaceable picture still means the thumbnail may show a photo.
TEST(TemplatePhotoSlots, AmbiguousSlotKeepsItsPictureButLosesTheThumbnail) {
  const std::string ambiguous =
      drawing(R"(<wp:docPr id="1" name="x" descr="{photo} {photo}"/>)",
              R"(<pic:cNvPr id="0" name="y"/>)", R"(<a:blip r:embed="rId5"/>)");
  const auto input = make_zip(docx_entries(ambiguous));
  const auto output = replace_template_photo_slots(input, "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto before = entries_by_name(input);
  const auto after = entries_by_name(*output);
  EXPECT_FALSE(after.contains("docProps/thumbnail.jpeg"));
  EXPECT_EQ(after.at("word/document.xml").compressed, before.at("word/document.xml").compressed);
  EXPECT_TRUE(after.contains("word/media/image1.jpeg"));
  EXPECT_FALSE(after.contains("word/media/kd-photo-placeholder.png"));
}

// A slot in the choice branch of a markup-compatibility block: its VML fallback shows the
// same neutral picture and loses the old picture's texts.
TEST(TemplatePhotoSlots, FallbackBranchFollowsTheChoice) {
  std::string choice = drawing(R"(<wp:docPr id="1" name="x" descr="{photo}"/>)",
                               R"(<pic:cNvPr id="0" name="y"/>)", R"(<a:blip r:embed="rId5"/>)");
  choice = choice.substr(std::string("<w:p><w:r>").size());
  choice = choice.substr(0, choice.size() - std::string("</w:r></w:p>").size());
  const std::string block_open =
      R"(<w:p><w:r><mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
      R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office"><mc:Choice Requires="wps">)";
  const std::string fallback_before =
      R"(<mc:Fallback><w:pict><v:group alt="a group"><v:shape alt="{photo} of Mrs Smith" title="t" o:title="old"><v:imagedata r:id="rId5" o:title="pic"/></v:shape></v:group></w:pict></mc:Fallback>)";
  const std::string block_close = "</mc:AlternateContent></w:r></w:p>";
  const auto output = replace_template_photo_slots(
      make_zip(docx_entries(block_open + choice + "</mc:Choice>" + fallback_before + block_close)),
      "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const std::string document_text = entries_by_name(*output).at("word/document.xml").content;
  EXPECT_NE(
      document_text.find(
          R"(<mc:Fallback><w:pict><v:group><v:shape><v:imagedata r:id="rIdKdPh1"/></v:shape></v:group></w:pict></mc:Fallback>)"),
      std::string::npos)
      << document_text;
  EXPECT_NE(document_text.find(R"(<a:blip r:embed="rIdKdPh1"/>)"), std::string::npos);
  EXPECT_FALSE(entries_by_name(*output).contains("word/media/image1.jpeg"));
}

// The blip loses what could still show the old picture: a linked copy and the extensions
// that carry an SVG rendition or image properties with relationships of their own.
TEST(TemplatePhotoSlots, BlipExtensionsAndLinksOfTheOldPictureGo) {
  const std::string svg =
      R"(<a:ext uri="{96DAC541-7B7A-43D3-8B79-37D633B846F1}"><x:svgBlip xmlns:x="urn:svg" r:embed="rId8"/></a:ext>)";
  const std::string svg_lower =
      R"(<a:ext uri="{96dac541-7b7a-43d3-8b79-37d633b846f1}"><x:svgBlip xmlns:x="urn:svg" r:embed="rId8"/></a:ext>)";
  const std::string other =
      R"(<a:ext uri="{28A0092B-C50C-407E-A947-70E740481C1C}"><x:useLocalDpi xmlns:x="urn:x" val="0"/></a:ext>)";
  struct Case {
    const char* label;
    std::string blip;
    std::string expected_blip;
    bool svg_kept;
  };
  const std::vector<Case> cases{
      {"only the SVG extension",
       R"(<a:blip r:embed="rId5"><a:extLst>)" + svg + "</a:extLst></a:blip>",
       R"(<a:blip r:embed="rIdKdPh1"></a:blip>)", false},
      {"SVG written in lower case",
       R"(<a:blip r:embed="rId5"><a:extLst>)" + svg_lower + "</a:extLst></a:blip>",
       R"(<a:blip r:embed="rIdKdPh1"></a:blip>)", false},
      {"SVG beside another extension",
       R"(<a:blip r:embed="rId5"><a:extLst>)" + other + svg + "</a:extLst></a:blip>",
       R"(<a:blip r:embed="rIdKdPh1"><a:extLst>)" + other + "</a:extLst></a:blip>", false},
      {"no matching extension",
       R"(<a:blip r:embed="rId5"><a:extLst>)" + other + "</a:extLst></a:blip>",
       R"(<a:blip r:embed="rIdKdPh1"><a:extLst>)" + other + "</a:extLst></a:blip>", true},
      {"a linked picture", R"(<a:blip r:embed="rId5" r:link="rId7"/>)",
       R"(<a:blip r:embed="rIdKdPh1"/>)", true},
      {"no embed at all", R"(<a:blip/>)", R"(<a:blip r:embed="rIdKdPh1"/>)", true},
  };
  const std::string extra_rels =
      R"(<Relationship Id="rId8" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image2.svg"/>)"
      R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="http://example.org/a.png" TargetMode="External"/>)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = docx_entries(drawing(R"(<wp:docPr id="1" name="x" descr="{photo}"/>)",
                                        R"(<pic:cNvPr id="0" name="y"/>)", c.blip));
    entries[4].content.insert(entries[4].content.find("</Relationships>"), extra_rels);
    entries.push_back({"word/media/image2.svg", "<svg/>"});
    const auto output = replace_template_photo_slots(make_zip(entries), "docx", {"photo"});
    ASSERT_TRUE(output.has_value());
    const auto after = entries_by_name(*output);
    EXPECT_NE(after.at("word/document.xml").content.find(c.expected_blip), std::string::npos)
        << after.at("word/document.xml").content;
    EXPECT_EQ(after.contains("word/media/image2.svg"), c.svg_kept);
    // The linked picture's relationship goes with the link; one no slot touched stays.
    const bool link_untouched = c.blip.find("rId7") == std::string::npos;
    EXPECT_EQ(
        after.at("word/_rels/document.xml.rels").content.find(R"(Id="rId7")") != std::string::npos,
        link_untouched);
  }
}

// Slots in a header named by the main document are replaced too; a header the main
// document names but the package lacks leaves every part as it is.
TEST(TemplatePhotoSlots, HeadersAreScannedWhenThePackageIsConsistent) {
  const std::string header_rel =
      R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/>)";
  auto entries = docx_entries("<w:p/>");
  entries[4].content.insert(entries[4].content.find("</Relationships>"), header_rel);
  auto with_header = entries;
  with_header.push_back(
      {"word/header1.xml", "<w:hdr" + std::string(kNs) + ">" + kSlotDrawing + "</w:hdr>"});
  with_header.push_back({"word/_rels/header1.xml.rels", kDocumentRels});

  const auto output = replace_template_photo_slots(make_zip(with_header), "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  EXPECT_NE(after.at("word/header1.xml").content.find(R"(<a:blip r:embed="rIdKdPh1"/>)"),
            std::string::npos);
  EXPECT_NE(after.at("word/_rels/header1.xml.rels")
                .content.find(R"(Target="media/kd-photo-placeholder.png")"),
            std::string::npos);

  // The header is missing: check only. The slot still counts, so the thumbnail goes.
  auto missing = entries;
  missing[3].content = document(kSlotDrawing);
  const auto input = make_zip(missing);
  const auto checked = replace_template_photo_slots(input, "docx", {"photo"});
  ASSERT_TRUE(checked.has_value());
  const auto checked_entries = entries_by_name(*checked);
  EXPECT_EQ(checked_entries.at("word/document.xml").compressed,
            entries_by_name(input).at("word/document.xml").compressed);
  EXPECT_FALSE(checked_entries.contains("docProps/thumbnail.jpeg"));
  EXPECT_TRUE(checked_entries.contains("word/media/image1.jpeg"));
}

TEST(TemplatePhotoSlots, RefusedInputsCarryTheirMessages) {
  const auto docx = make_zip(docx_entries(kSlotDrawing));
  std::vector<FixtureEntry> with_doctype = docx_entries(kSlotDrawing);
  with_doctype[3].content =
      "<!DOCTYPE w:document []>" +
      with_doctype[3].content.substr(with_doctype[3].content.find("<w:document"));
  const auto doctype = make_zip(with_doctype);
  std::vector<FixtureEntry> without_main = docx_entries(kSlotDrawing);
  without_main.erase(without_main.begin() + 3);
  const auto no_main = make_zip(without_main);

  const std::vector<std::string> tags_257(257, "photo");
  const std::vector<std::string> tags_256(256, "photo");
  std::string accented;  // 100 two-byte characters: 200 bytes, fewer than 200 characters
  for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
  const std::vector<std::uint8_t> too_large(kMaxTemplateBytes + 1, 0);
  const std::vector<std::uint8_t> largest(kMaxTemplateBytes, 0);

  struct Case {
    const char* label;
    const std::vector<std::uint8_t>* bytes;
    std::string kind;
    std::vector<std::string> tags;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"257 tags", &docx, "docx", tags_257,
       "ValidationError: a template can have at most 256 image slots"},
      {"256 tags", &docx, "docx", tags_256, "ok"},
      {"201-byte tag",
       &docx,
       "docx",
       {std::string(201, 'p')},
       "ValidationError: an image slot tag is too long"},
      {"200-byte tag of two-byte characters", &docx, "docx", {accented}, "ok"},
      {"document type declaration",
       &doctype,
       "docx",
       {"photo"},
       "ValidationError: that file is not a valid Word (.docx) document"},
      {"no main part",
       &no_main,
       "docx",
       {"photo"},
       "ValidationError: that file is not a valid Word (.docx) document"},
      {"not a zip",
       &largest,
       "pptx",
       {"photo"},
       "ValidationError: that file is not a valid PowerPoint (.pptx) document"},
      {"one byte above 25 MiB, whatever the kind",
       &too_large,
       "ods",
       {"photo"},
       "ValidationError: the template file is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome([&] { replace_template_photo_slots(*c.bytes, c.kind, c.tags); }), c.expected);
  }
}

TEST(TemplatePhotoSlots, NeutralPictureIsTheGreySquareItClaimsToBe) {
  const auto png = neutral_picture();
  ASSERT_EQ(png.size(), 340u);
  EXPECT_EQ(neutral_picture_crc32(), 0x0CFA7B7Eu);
  const std::vector<std::uint8_t> bytes(png.begin(), png.end());
  using keldrin::testing::get32;
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
  };
  // IHDR: 16 x 16, 8-bit greyscale; chunk CRCs as the PNG standard computes them.
  EXPECT_EQ(be32(16), 16u);
  EXPECT_EQ(be32(20), 16u);
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 0);
  EXPECT_EQ(be32(29), 0x3A98A0BDu);
  EXPECT_EQ(be32(33), 283u);
  EXPECT_EQ(be32(33 + 8 + 283), 0xF9405022u);
  EXPECT_EQ(be32(340 - 4), 0xAE426082u);
  // The image data: every one of the 256 pixels is 232, each row with filter 0.
  std::string inflated(16 * 17, '\0');
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, &bytes[41], 283), Z_OK);
  ASSERT_EQ(size, 272u);
  for (std::size_t row = 0; row < 16; ++row) {
    EXPECT_EQ(inflated[row * 17], '\0');
    EXPECT_EQ(inflated.substr(row * 17 + 1, 16), std::string(16, '\xE8'));
  }
}

TEST(TemplatePhotoSlots, NeutralPictureNameReusesAnExistingCopyAndSkipsListedNames) {
  const std::string picture(neutral_picture().begin(), neutral_picture().end());
  struct Case {
    const char* label;
    std::vector<FixtureEntry> extra;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::string name;
    bool reuse;
  };
  const std::vector<Case> cases{
      {"nothing there", {}, {}, "word/media/kd-photo-placeholder.png", false},
      {"a copy under -3 wins over the free -2",
       {{"word/media/kd-photo-placeholder.png", "other bytes"},
        {"word/media/kd-photo-placeholder-3.png", picture}},
       {},
       "word/media/kd-photo-placeholder-3.png",
       true},
      {"an override takes the name even without an entry",
       {},
       {{"WORD/MEDIA/KD-PHOTO-PLACEHOLDER.PNG", "image/png"}},
       "word/media/kd-photo-placeholder-2.png",
       false},
      {"a folder entry takes the name",
       {{"word/media/kd-photo-placeholder.png/", ""}},
       {},
       "word/media/kd-photo-placeholder-2.png",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto entries = docx_entries(kSlotDrawing);
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    const auto archive = make_zip(entries);
    TemplatePackage package(archive, "docx");
    const auto chosen = choose_neutral_picture_name(package, "word/media", c.overrides);
    EXPECT_EQ(chosen.name, c.name);
    EXPECT_EQ(chosen.reuse, c.reuse);
  }
}

TEST(TemplatePhotoSlots, PackageAlreadyHoldingTheNeutralPictureGetsNoSecondCopy) {
  auto entries = docx_entries(kSlotDrawing);
  entries.push_back({"word/media/kd-photo-placeholder.png",
                     std::string(neutral_picture().begin(), neutral_picture().end())});
  const auto output = replace_template_photo_slots(make_zip(entries), "docx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto all = keldrin::testing::read_zip(*output);
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const auto& e) {
                            return e.name.find("kd-photo-placeholder") != std::string::npos;
                          }),
            1);
}

std::vector<FixtureEntry> pptx_entries(const std::string& p_ns, const std::string& slide_ids,
                                       const std::string& slide_pic) {
  const std::string rels_ns =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  const bool strict = p_ns.find("purl.oclc.org") != std::string::npos;
  const std::string slide_type =
      strict ? "http://purl.oclc.org/ooxml/officeDocument/relationships/slide"
             : "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
  return {
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/></Types>)"},
      {"_rels/.rels",
       rels_ns +
           R"(<Relationship Id="t" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" Target="docProps/thumbnail.jpeg"/></Relationships>)"},
      {"docProps/thumbnail.jpeg", "preview"},
      {"ppt/presentation.xml",
       "<p:presentation" + p_ns + "><p:sldIdLst>" + slide_ids + "</p:sldIdLst></p:presentation>"},
      {"ppt/_rels/presentation.xml.rels", rels_ns + R"(<Relationship Id="rId7" Type=")" +
                                              slide_type +
                                              R"(" Target="slides/slide1.xml"/></Relationships>)"},
      {"ppt/slides/slide1.xml",
       "<p:sld" + p_ns + "><p:cSld><p:spTree>" + slide_pic + "</p:spTree></p:cSld></p:sld>"},
      {"ppt/slides/_rels/slide1.xml.rels",
       rels_ns +
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image1.png"/></Relationships>)"},
      {"ppt/media/image1.png", "old picture"},
  };
}

// Presentations whose slide list cannot be trusted, or that are Strict, are only checked:
// their slides stay as they are, but a slot found there still drops the thumbnail.
TEST(TemplatePhotoSlots, PptxCheckOnlyKeepsSlidesButDropsTheThumbnail) {
  const std::string transitional =
      R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string strict =
      R"( xmlns:p="http://purl.oclc.org/ooxml/presentationml/main")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:r="http://purl.oclc.org/ooxml/officeDocument/relationships")";
  const std::string pic =
      R"(<p:pic><p:nvPicPr><p:cNvPr id="4" name="P" descr="{photo}"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr>)"
      R"(<p:blipFill><a:blip r:embed="rId2"/></p:blipFill></p:pic>)";
  struct Case {
    const char* label;
    std::string ns, ids;
  };
  const std::vector<Case> cases{
      {"one slide listed twice", transitional,
       R"(<p:sldId id="256" r:id="rId7"/><p:sldId id="257" r:id="rId7"/>)"},
      {"an unknown slide id", transitional,
       R"(<p:sldId id="256" r:id="rId7"/><p:sldId id="257" r:id="rId99"/>)"},
      {"a Strict presentation", strict, R"(<p:sldId id="256" r:id="rId7"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto input = make_zip(pptx_entries(c.ns, c.ids, pic));
    std::optional<std::vector<std::uint8_t>> output;
    ASSERT_EQ(outcome([&] { output = replace_template_photo_slots(input, "pptx", {"photo"}); }),
              "ok");
    ASSERT_TRUE(output.has_value());
    const auto after = entries_by_name(*output);
    EXPECT_EQ(after.at("ppt/slides/slide1.xml").compressed,
              entries_by_name(input).at("ppt/slides/slide1.xml").compressed);
    EXPECT_TRUE(after.contains("ppt/media/image1.png"));
    EXPECT_FALSE(after.contains("docProps/thumbnail.jpeg"));
  }
}

// A PowerPoint slide: the slot picture is retargeted and the slide gets its relationship.
TEST(TemplatePhotoSlots, PptxSlidePictureIsRetargeted) {
  const std::string p =
      R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
  const std::string slide =
      "<p:sld" + p +
      R"(><p:cSld><p:spTree><p:pic><p:nvPicPr><p:cNvPr id="4" name="Picture 3" descr="{photo} {#if x}"/>)"
      R"(<p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed="rId2"/></p:blipFill><p:spPr/></p:pic>)"
      R"(</p:spTree></p:cSld></p:sld>)";
  const std::string rels_ns =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  const std::vector<FixtureEntry> entries{
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/></Types>)"},
      {"_rels/.rels", rels_ns + "</Relationships>"},
      {"ppt/presentation.xml",
       "<p:presentation" + p +
           R"(><p:sldIdLst><p:sldId id="256" r:id="rId7"/></p:sldIdLst></p:presentation>)"},
      {"ppt/_rels/presentation.xml.rels",
       rels_ns +
           R"(<Relationship Id="rId7" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/></Relationships>)"},
      {"ppt/slides/slide1.xml", slide},
      {"ppt/slides/_rels/slide1.xml.rels",
       rels_ns +
           R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="../media/image1.png"/></Relationships>)"},
      {"ppt/media/image1.png", "old picture"},
  };
  const auto output = replace_template_photo_slots(make_zip(entries), "pptx", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  const std::string& new_slide = after.at("ppt/slides/slide1.xml").content;
  EXPECT_NE(new_slide.find(R"(<p:cNvPr id="4" name="Photo 1" descr="{photo}"/>)"),
            std::string::npos);
  EXPECT_NE(new_slide.find(R"(<a:blip r:embed="rIdKdPh1"/>)"), std::string::npos);
  EXPECT_NE(after.at("ppt/slides/_rels/slide1.xml.rels")
                .content.find(R"(Target="../media/kd-photo-placeholder.png")"),
            std::string::npos);
  EXPECT_TRUE(after.contains("ppt/media/kd-photo-placeholder.png"));
  EXPECT_FALSE(after.contains("ppt/media/image1.png"));
  EXPECT_NE(after.at("[Content_Types].xml")
                .content.find(R"(<Default Extension="png" ContentType="image/png"/>)"),
            std::string::npos);
}

}  // namespace
}  // namespace keldrin::templates
