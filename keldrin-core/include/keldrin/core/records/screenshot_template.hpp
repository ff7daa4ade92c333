#pragma once
// Screenshot layouts: the page that the web view lays over a screenshot of the document
// view (header and footer, background, logo, captions, text boxes and picture frames).
//
// Reading checks shape and types only; identifier forms, colours, vocabularies and ranges
// are the collection check's, applied before a collection is stored. The compact written
// form is hashed for the collection's change check, so the writer must give the same
// bytes for the same records: member order here is the wire order and must not change.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Positions and sizes are fractions of the stage (0 to 1), rotation is in degrees.
struct ScreenshotTextBox {
  std::string id;  // "box:" + lower-case UUID once stored
  std::string text;
  double x = 0;
  double y = 0;
  double rotation = 0;
  double font_size = 0;
  std::string font_family;  // "sans", "serif", "mono" or "hand"
  bool bold = false;
  std::string align = "center";  // "left", "center" or "right"
  std::string color;             // "#RRGGBB"
  double opacity = 1.0;
  std::string background;  // "#RRGGBB"
  double background_opacity = 0.0;

  bool operator==(const ScreenshotTextBox&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotTextBox, "ScreenshotTextBox",
                    req("id", &ScreenshotTextBox::id),
                    req("text", &ScreenshotTextBox::text),
                    req("x", &ScreenshotTextBox::x),
                    req("y", &ScreenshotTextBox::y),
                    req("rotation", &ScreenshotTextBox::rotation),
                    req("fontSize", &ScreenshotTextBox::font_size),
                    req("fontFamily", &ScreenshotTextBox::font_family),
                    def("bold", &ScreenshotTextBox::bold, false),
                    def("align", &ScreenshotTextBox::align, std::string("center")),
                    req("color", &ScreenshotTextBox::color),
                    def("opacity", &ScreenshotTextBox::opacity, 1.0),
                    req("background", &ScreenshotTextBox::background),
                    def("backgroundOpacity", &ScreenshotTextBox::background_opacity, 0.0))

// Style and place of the date or elapsed-time caption: a text box without id and text.
struct ScreenshotCaption {
  double x = 0;
  double y = 0;
  double rotation = 0;
  double font_size = 0;
  std::string font_family;
  bool bold = false;
  std::string align = "center";
  std::string color;
  double opacity = 1.0;
  std::string background;
  double background_opacity = 0.0;

  bool operator==(const ScreenshotCaption&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotCaption, "ScreenshotCaption",
                    req("x", &ScreenshotCaption::x),
                    req("y", &ScreenshotCaption::y),
                    req("rotation", &ScreenshotCaption::rotation),
                    req("fontSize", &ScreenshotCaption::font_size),
                    req("fontFamily", &ScreenshotCaption::font_family),
                    def("bold", &ScreenshotCaption::bold, false),
                    def("align", &ScreenshotCaption::align, std::string("center")),
                    req("color", &ScreenshotCaption::color),
                    def("opacity", &ScreenshotCaption::opacity, 1.0),
                    req("background", &ScreenshotCaption::background),
                    def("backgroundOpacity", &ScreenshotCaption::background_opacity, 0.0))

// A picture frame. `order` is the number of the picture it shows, counted from 1; the
// reader takes only JSON integers 0 to 255 (a u8), fractions and exponents are refused.
struct ScreenshotCell {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::uint8_t> order;

  bool operator==(const ScreenshotCell&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotCell, "ScreenshotCell",
                    req("x", &ScreenshotCell::x),
                    req("y", &ScreenshotCell::y),
                    req("width", &ScreenshotCell::width),
                    req("height", &ScreenshotCell::height),
                    opt("order", &ScreenshotCell::order))

struct ScreenshotLogoBox {
  double x = 0;
  double y = 0;
  double size = 0;  // fraction of the stage, 0.03 to 0.6 once stored

  bool operator==(const ScreenshotLogoBox&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotLogoBox, "ScreenshotLogoBox",
                    req("x", &ScreenshotLogoBox::x),
                    req("y", &ScreenshotLogoBox::y),
                    req("size", &ScreenshotLogoBox::size))

struct ScreenshotBackgroundImage {
  std::string file;  // name of a stored background picture
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const ScreenshotBackgroundImage&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotBackgroundImage, "ScreenshotBackgroundImage",
                    req("file", &ScreenshotBackgroundImage::file),
                    req("x", &ScreenshotBackgroundImage::x),
                    req("y", &ScreenshotBackgroundImage::y),
                    req("width", &ScreenshotBackgroundImage::width),
                    req("height", &ScreenshotBackgroundImage::height))

struct ScreenshotTemplate {
  std::string id;  // "tpl:" + lower-case UUID once stored
  std::string name;
  std::optional<std::string> header_text;
  std::optional<std::string> footer_text;
  std::string background;     // "#RRGGBB"
  std::string text_color;     // "#RRGGBB"
  std::string logo_position;  // "topLeft", "topRight", "bottomLeft" or "bottomRight"
  std::optional<std::string> logo_mime;    // "image/png" or "image/jpeg"
  std::optional<std::string> logo_base64;  // present exactly when logo_mime is
  bool show_dates = true;
  bool show_elapsed = true;
  std::optional<ScreenshotLogoBox> logo_box;
  std::vector<ScreenshotTextBox> text_boxes;
  std::optional<ScreenshotCaption> date_caption;
  std::optional<ScreenshotCaption> elapsed_caption;
  // No value (the layout's own frames) differs from an empty list of frames.
  std::optional<std::vector<ScreenshotCell>> cells;
  std::optional<double> stage_aspect;
  std::optional<ScreenshotBackgroundImage> background_image;

  bool operator==(const ScreenshotTemplate&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotTemplate, "ScreenshotTemplate",
                    req("id", &ScreenshotTemplate::id),
                    req("name", &ScreenshotTemplate::name),
                    opt("headerText", &ScreenshotTemplate::header_text),
                    opt("footerText", &ScreenshotTemplate::footer_text),
                    req("background", &ScreenshotTemplate::background),
                    req("textColor", &ScreenshotTemplate::text_color),
                    req("logoPosition", &ScreenshotTemplate::logo_position),
                    opt("logoMime", &ScreenshotTemplate::logo_mime),
                    opt("logoBase64", &ScreenshotTemplate::logo_base64),
                    def("showDates", &ScreenshotTemplate::show_dates, true),
                    def("showElapsed", &ScreenshotTemplate::show_elapsed, true),
                    opt("logoBox", &ScreenshotTemplate::logo_box),
                    def("textBoxes", &ScreenshotTemplate::text_boxes),
                    opt("dateCaption", &ScreenshotTemplate::date_caption),
                    opt("elapsedCaption", &ScreenshotTemplate::elapsed_caption),
                    opt("cells", &ScreenshotTemplate::cells),
                    opt("stageAspect", &ScreenshotTemplate::stage_aspect),
                    opt("backgroundImage", &ScreenshotTemplate::background_image))

// The practice's layouts, stored whole as compact JSON in the clinic settings.
struct ScreenshotTemplateCollection {
  std::int64_t schema_version = 1;
  std::vector<ScreenshotTemplate> templates;  // in the order the user gave

  bool operator==(const ScreenshotTemplateCollection&) const = default;
};
KELDRIN_JSON_RECORD(ScreenshotTemplateCollection, "ScreenshotTemplateCollection",
                    req("schemaVersion", &ScreenshotTemplateCollection::schema_version),
                    req("templates", &ScreenshotTemplateCollection::templates))

}  // namespace keldrin::records
