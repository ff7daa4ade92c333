#include "keldrin/core/import/svg_object.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"

namespace keldrin::import {
namespace {

using keldrin::testing::error_of;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

SvgObjectImport convert(std::string_view svg, std::string_view name = "Bracket") {
  return import_svg_object(bytes(svg), name);
}

std::string refusal(std::string_view svg) {
  const AppError e = error_of([&] { convert(svg); });
  EXPECT_EQ(e.kind(), ErrorKind::ValidationError) << e.text();
  return e.message();
}

std::string wrap(std::string_view body) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\">" + std::string(body) +
         "</svg>";
}

TEST(SvgObject, OneRectangleBecomesOneContourOfFourCurves) {
  const SvgObjectImport out =
      convert(wrap("<rect x=\"10\" y=\"20\" width=\"40\" height=\"20\" fill=\"#ff8000\"/>"));
  EXPECT_EQ(out.skipped, 0u);
  EXPECT_EQ(out.approximated, 0u);
  ASSERT_EQ(out.object.components.size(), 1u);
  const auto& c = out.object.components[0];
  EXPECT_EQ(c.symbol_id, "path");
  EXPECT_EQ(c.material, "enamel");
  EXPECT_EQ(c.color, "#ff8000");
  EXPECT_FALSE(c.opacity.has_value());
  EXPECT_EQ(c.z, 0);
  // Twice as wide as high: width 200, and the box maps onto 0..100 both ways.
  EXPECT_EQ(out.object.width, 200);
  EXPECT_EQ(
      *c.d,
      "M 0 0 C 33.33 0 66.67 0 100 0 C 100 33.33 100 66.67 100 100 C 66.67 100 33.33 100 0 100 "
      "C 0 66.67 0 33.33 0 0 Z");
  EXPECT_TRUE(std::regex_match(
      out.object.id,
      std::regex("custom:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(out.object.name, "Bracket");
}

TEST(SvgObject, RefusalsNameTheirReason) {
  std::string many;
  for (int i = 0; i < 41; ++i)
    many += "<rect x=\"" + std::to_string(i) + "\" y=\"0\" width=\"1\" height=\"1\"/>";
  std::string contours;
  for (int i = 0; i < 65; ++i) contours += "M " + std::to_string(i * 3) + " 0 l 2 0 l 0 2 z ";
  std::string curves = "M 0 0";
  for (int i = 1; i <= 257; ++i) curves += " L " + std::to_string(i) + " " + std::to_string(i % 2);
  struct Case {
    const char* name;
    std::string svg;
    std::string message;
  } cases[] = {
      {"huge width", wrap("<rect width=\"20000000\" height=\"1\"/>"),
       "this SVG uses numbers too large to be a drawing"},
      {"huge exponent", wrap("<rect width=\"2e7\" height=\"1\"/>"),
       "this SVG uses numbers too large to be a drawing"},
      {"huge in a style sheet",
       wrap("<style>rect { stroke-width: 99999999 }</style><rect width=\"1\" height=\"1\"/>"),
       "this SVG uses numbers too large to be a drawing"},
      {"41 shapes", wrap(many), "this SVG has 41 shapes; an object holds at most 40"},
      {"stroke only",
       wrap("<line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"10\" stroke=\"black\" fill=\"none\"/>"),
       "this SVG has no filled shapes to import (1 element(s) could not be used)"},
      {"65 contours", wrap("<path d=\"" + contours + "\"/>"),
       "one shape in this SVG has 65 contours; at most 64 are supported"},
      {"257 curves", wrap("<path d=\"" + curves + "\"/>"),
       "one contour in this SVG has 258 curves; at most 256 are supported"},
      {"not xml", "this is not svg", "this file is not a readable SVG image"},
      {"other root", "<html/>", "this file is not a readable SVG image"},
      {"flat", wrap("<path d=\"M 0 0 L 10 0 L 20 0 Z\"/>"),
       "this SVG's shapes have no area to import"},
      {"there and back", wrap("<path d=\"M 0 0 L 10 5 L 0 0\"/>"),
       "this SVG has no filled shapes to import (1 element(s) could not be used)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(c.svg), c.message);
  }
}

TEST(SvgObject, EntitiesAndOutsideFilesAreNeverResolved) {
  // An entity that would expand (and one that would load a file): the declaration alone refuses.
  EXPECT_EQ(
      refusal(
          "<!DOCTYPE svg [<!ENTITY a \"aaaaaaaaaa\">]><svg xmlns=\"http://www.w3.org/2000/svg\">"
          "<rect width=\"&a;\" height=\"1\"/></svg>"),
      "this file is not a readable SVG image");
  EXPECT_EQ(refusal("<!DOCTYPE svg [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                    "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&x;</text></svg>"),
            "this file is not a readable SVG image");
  // An external DTD is not fetched; the drawing still reads.
  const auto out = convert(
      "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://example.invalid/svg11.dtd\">" +
      wrap("<rect width=\"10\" height=\"10\"/>"));
  EXPECT_EQ(out.object.components.size(), 1u);
  // Images, embedded or referenced, load nothing and count as skipped.
  const auto img =
      convert(wrap("<image href=\"file:///etc/passwd\" width=\"5\" height=\"5\"/>"
                   "<image href=\"data:image/png;base64,AAAA\" width=\"5\" height=\"5\"/>"
                   "<rect width=\"10\" height=\"10\"/>"));
  EXPECT_EQ(img.skipped, 2u);
  EXPECT_EQ(img.object.components.size(), 1u);
}

TEST(SvgObject, GradientsBecomeTheirFirstStop) {
  const auto out = convert(wrap(
      "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\" stop-opacity=\"0.5\"/>"
      "<stop offset=\"1\" stop-color=\"blue\"/></linearGradient>"
      "<radialGradient id=\"r\" href=\"#g\"/><pattern id=\"p\"/></defs>"
      "<rect width=\"10\" height=\"10\" fill=\"url(#g)\"/>"
      "<circle cx=\"30\" cy=\"5\" r=\"5\" style=\"fill: url(#r)\"/>"
      "<rect x=\"50\" width=\"10\" height=\"10\" fill=\"url(#p)\"/>"));
  EXPECT_EQ(out.approximated, 3u);
  ASSERT_EQ(out.object.components.size(), 3u);
  EXPECT_EQ(out.object.components[0].color, "#ff0000");
  EXPECT_EQ(out.object.components[0].opacity, 0.5);
  EXPECT_EQ(out.object.components[1].color, "#ff0000");  // stops taken from the referenced gradient
  EXPECT_EQ(out.object.components[2].color, "#808080");
  EXPECT_FALSE(out.object.components[2].opacity.has_value());
}

TEST(SvgObject, OpacityStylesAndTransformsAreApplied) {
  const auto out =
      convert(wrap("<style>.a { fill: #00ff00 } #b { fill-opacity: 0.999 }</style>"
                   "<g opacity=\"0.5\" transform=\"translate(100 0)\"><rect class=\"a\" "
                   "width=\"10\" height=\"10\"/></g>"
                   "<rect id=\"b\" width=\"10\" height=\"10\"/>"
                   "<rect width=\"10\" height=\"10\" fill-opacity=\"0\"/>"
                   "<rect width=\"10\" height=\"10\" visibility=\"hidden\"/>"
                   "<rect width=\"10\" height=\"10\" display=\"none\"/>"));
  ASSERT_EQ(out.object.components.size(), 2u);
  EXPECT_EQ(out.skipped, 2u);  // the transparent and the hidden rectangle
  EXPECT_EQ(out.object.components[0].color, "#00ff00");
  EXPECT_EQ(out.object.components[0].opacity, 0.5);
  EXPECT_FALSE(out.object.components[1].opacity.has_value());  // 0.999 rounds to 1
  // The translated square lies right of the other: 110 wide, 10 high, clamped to 1000.
  EXPECT_EQ(out.object.width, 1000);
  EXPECT_EQ(out.object.components[1].d->rfind("M 0 ", 0), 0u);
}

TEST(SvgObject, WideDrawingsAreClampedAndCentredVertically) {
  const auto out = convert(wrap("<rect width=\"200\" height=\"10\"/>"));
  EXPECT_EQ(out.object.width, 1000);
  // 20 times wider than high: scaled by 1000/200 = 5, so 50 units high, centred from 25 to 75.
  EXPECT_EQ(out.object.components[0].d->substr(0, 9), "M 0 25 C ");
  EXPECT_NE(out.object.components[0].d->find(" 100 75 "), std::string::npos);
}

TEST(SvgObject, TwoCurveContoursAreSplitOrDropped) {
  // Two cubic curves that enclose an area: the first is split, three curves result.
  const auto lens = convert(wrap("<path d=\"M 0 0 C 0 10 10 10 10 0 C 10 -10 0 -10 0 0\"/>"));
  const std::string& d = *lens.object.components[0].d;
  EXPECT_EQ(std::count(d.begin(), d.end(), 'C'), 3);
}

TEST(SvgObject, HelpersFollowTheirRules) {
  EXPECT_EQ(format_path_number(12.5), "12.5");
  EXPECT_EQ(format_path_number(3), "3");
  EXPECT_EQ(format_path_number(-0.004), "0");
  EXPECT_EQ(format_path_number(33.333333), "33.33");
  EXPECT_EQ(format_path_number(-1.005001), "-1.01");
  EXPECT_EQ(object_name_from_text("  Molar (upper) – left!! "), "Molar upper left");
  EXPECT_EQ(object_name_from_text("Zahn_ärztlich-1"), "Zahn_ärztlich-1");
  EXPECT_EQ(object_name_from_text(""), "object");
  EXPECT_EQ(object_name_from_text("?!."), "object");
  EXPECT_EQ(object_name_from_text(std::string(100, 'x')).size(), 80u);
  EXPECT_FALSE(svg_numbers_too_large("fill:#1e5; x: 10000000"));
  EXPECT_TRUE(svg_numbers_too_large("x: 10000000.5"));
  EXPECT_TRUE(svg_numbers_too_large("-2E+7"));
  EXPECT_TRUE(svg_numbers_too_large("1e999"));
  EXPECT_FALSE(svg_numbers_too_large("translate(- 5) .5.5"));
}

TEST(SvgObject, DeepNestingIsRefusedNotOverflowed) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<g>";
  deep += "<rect width=\"1\" height=\"1\"/>";
  for (int i = 0; i < 5000; ++i) deep += "</g>";
  EXPECT_EQ(refusal(wrap(deep)), "this file is not a readable SVG image");
  // A use that refers to its own ancestor does not recurse.
  const auto out =
      convert(wrap("<g id=\"loop\"><rect width=\"5\" height=\"5\"/><use href=\"#loop\"/></g>"));
  EXPECT_EQ(out.object.components.size(), 1u);
}

}  // namespace
}  // namespace keldrin::import
