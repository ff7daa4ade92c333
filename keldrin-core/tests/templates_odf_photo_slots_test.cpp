#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/templates/neutral_picture.hpp"
#include "keldrin/core/templates/photo_slot_replacement.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::entries_by_name;
using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;

const std::string kNs = R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
                        R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
                        R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
                        R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0")"
                        R"( xmlns:xlink="http://www.w3.org/1999/xlink")"
                        R"( xmlns:ke="urn:keldrin:template-editor:1.0")";

std::string content(std::string_view text) {
  return "<office:document-content" + kNs + "><office:body><office:text>" + std::string(text) +
         "</office:text></office:body></office:document-content>";
}

const std::string kSlotFrame =
    R"(<text:p><draw:frame draw:name="Image1"><svg:title> photo </svg:title><svg:desc>Mrs Smith, left side</svg:desc>)"
    R"(<draw:image xlink:href="Pictures/old.png" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad" draw:mime-type="image/jpeg">)"
    R"(<office:binary-data>AAAA</office:binary-data></draw:image></draw:frame></text:p>)";
const std::string kLogoFrame =
    R"(<text:p><draw:frame draw:name="Logo"><draw:image xlink:href="Pictures/logo.png"/></draw:frame></text:p>)";

std::vector<FixtureEntry> odt_entries(const std::string& text) {
  return {
      {"mimetype", "application/vnd.oasis.opendocument.text", false},
      {"content.xml", content(text)},
      {"styles.xml",
       R"(<office:document-styles xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"/>)"},
      {"META-INF/manifest.xml",
       R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
       R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
       R"(<manifest:file-entry manifest:full-path="Pictures/old.png" manifest:media-type="image/png"/>)"
       R"(<manifest:file-entry manifest:full-path="Pictures/logo.png" manifest:media-type="image/png"/>)"
       R"(<manifest:file-entry manifest:full-path="Thumbnails/thumbnail.png" manifest:media-type="image/png"/>)"
       R"(</manifest:manifest>)"},
      {"Pictures/old.png", "the old photo", false},
      {"Pictures/logo.png", "the logo", false},
      {"Thumbnails/thumbnail.png", "preview", false},
  };
}

TEST(TemplateOdfPhotoSlots, SlotFramePicturePointsAtTheNeutralPicture) {
  const auto output = replace_template_photo_slots(make_zip(odt_entries(kSlotFrame + kLogoFrame)),
                                                   "odt", {"photo"});
  ASSERT_TRUE(output.has_value());
  const auto after = entries_by_name(*output);
  EXPECT_EQ(
      after.at("content.xml").content,
      content(
          R"(<text:p><draw:frame draw:name="Photo 1"><svg:title> photo </svg:title>)"
          R"(<draw:image xlink:href="Pictures/kd-photo-placeholder.png" xlink:type="simple" xlink:show="embed" xlink:actuate="onLoad" draw:mime-type="image/png">)"
          R"(</draw:image></draw:frame></text:p>)" +
          kLogoFrame));
  const std::string picture(neutral_picture().begin(), neutral_picture().end());
  EXPECT_EQ(after.at("Pictures/kd-photo-placeholder.png").content, picture);
  EXPECT_FALSE(after.contains("Pictures/old.png"));
  EXPECT_FALSE(after.contains("Thumbnails/thumbnail.png"));
  EXPECT_TRUE(after.contains("Pictures/logo.png"));
  EXPECT_EQ(
      after.at("META-INF/manifest.xml").content,
      R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">)"
      R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>)"
      R"(<manifest:file-entry manifest:full-path="Pictures/logo.png" manifest:media-type="image/png"/>)"
      R"(<manifest:file-entry manifest:full-path="Pictures/kd-photo-placeholder.png" manifest:media-type="image/png"/>)"
      R"(</manifest:manifest>)");
  EXPECT_EQ(keldrin::testing::read_zip(*output).front().name, "mimetype");
}

TEST(TemplateOdfPhotoSlots, OnlyPictureFramesNamedBySlotsChange) {
  const std::string decorative =
      R"(<draw:frame ke:decorative="true"><svg:title>photo</svg:title><draw:image xlink:href="Pictures/old.png"/></draw:frame>)";
  const std::string decorative_case =
      R"(<draw:frame ke:decorative="TRUE"><svg:title>photo</svg:title><draw:image xlink:href="Pictures/old.png"/></draw:frame>)";
  const std::string in_comment =
      R"(<office:annotation><draw:frame><svg:title>photo</svg:title><draw:image xlink:href="Pictures/old.png"/></draw:frame></office:annotation>)";
  const std::string object_first =
      R"(<draw:frame><svg:title>photo</svg:title><draw:object/><draw:image xlink:href="Pictures/old.png"/></draw:frame>)";
  const std::string by_name =
      R"(<draw:frame draw:name="photo"><draw:image xlink:href="Pictures/old.png"/></draw:frame>)";
  const std::string title_wins =
      R"(<draw:frame><svg:title>other</svg:title><svg:desc>photo</svg:desc><draw:image xlink:href="Pictures/old.png"/></draw:frame>)";
  struct Case {
    const char* label;
    std::string text;
    bool content_changes;
    bool thumbnail_kept;
  };
  const std::vector<Case> cases{
      {"decorative frame", decorative, false, true},
      {"decorative written in capitals is not decorative", decorative_case, true, false},
      {"picture in a comment", in_comment, false, true},
      {"stand-in picture of an object", object_first, false, false},
      {"tag in the frame name", by_name, true, false},
      {"a title that names no slot wins over the description", title_wins, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto input = make_zip(odt_entries("<text:p>" + c.text + "</text:p>"));
    const auto output = replace_template_photo_slots(input, "odt", {"photo"});
    const auto after = entries_by_name(output ? *output : input);
    EXPECT_EQ(after.at("content.xml").content != content("<text:p>" + c.text + "</text:p>"),
              c.content_changes);
    EXPECT_EQ(after.contains("Thumbnails/thumbnail.png"), c.thumbnail_kept);
  }
}

}  // namespace
}  // namespace keldrin::templates
