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

#include "keldrin/core/util/json_codec.hpp"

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
KELDRIN_JSON_DECLARE(ScreenshotTextBox)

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
KELDRIN_JSON_DECLARE(ScreenshotCaption)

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
KELDRIN_JSON_DECLARE(ScreenshotCell)

struct ScreenshotLogoBox {
  double x = 0;
  double y = 0;
  double size = 0;  // fraction of the stage, 0.03 to 0.6 once stored

  bool operator==(const ScreenshotLogoBox&) const = default;
};
KELDRIN_JSON_DECLARE(ScreenshotLogoBox)

struct ScreenshotBackgroundImage {
  std::string file;  // name of a stored background picture
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const ScreenshotBackgroundImage&) const = default;
};
KELDRIN_JSON_DECLARE(ScreenshotBackgroundImage)

struct ScreenshotTemplate {
  std::string id;  // "tpl:" + lower-case UUID once stored
  std::string name;
  std::optional<std::string> header_text;
  std::optional<std::string> footer_text;
  std::string background;                  // "#RRGGBB"
  std::string text_color;                  // "#RRGGBB"
  std::string logo_position;               // "topLeft", "topRight", "bottomLeft" or "bottomRight"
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
KELDRIN_JSON_DECLARE(ScreenshotTemplate)

// The practice's layouts, stored whole as compact JSON in the clinic settings.
struct ScreenshotTemplateCollection {
  std::int64_t schema_version = 1;
  std::vector<ScreenshotTemplate> templates;  // in the order the user gave

  bool operator==(const ScreenshotTemplateCollection&) const = default;
};
KELDRIN_JSON_DECLARE(ScreenshotTemplateCollection)

}  // namespace keldrin::records
