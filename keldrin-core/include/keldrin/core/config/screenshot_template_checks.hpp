#pragma once
// Value rules of the screenshot layouts that the collection check applies before a
// collection is stored (the caption rule and the colour rule), the collection's change
// digest and the sentence a save records. Pure; safe on any thread.

#include <string>
#include <string_view>

#include "keldrin/core/records/screenshot_template.hpp"
#include "keldrin/core/records/screenshot_templates.hpp"

namespace keldrin::config {

// "#" followed by exactly six ASCII hexadecimal digits, either case (7 bytes in all).
bool is_hex_color(std::string_view text) noexcept;

// Checks a date or elapsed-time caption; `name` is "date" or "elapsed" and is put into the
// message. Rules in this order, the first broken one throws ValidationError:
//   x, y finite within 0..1           "a screenshot <name> caption position is out of range"
//   rotation finite within -180..180  "a screenshot <name> caption rotation must be -180..=180
//   degrees" fontSize finite within 0.01..0.25 "a screenshot <name> caption font size is out of
//   range" fontFamily serif/sans/mono/hand   "invalid screenshot <name> caption font family" align
//   left/center/right           "invalid screenshot <name> caption alignment" color, background by
//   is_hex_color "a screenshot <name> caption colour must be #RRGGBB" opacity, backgroundOpacity
//   0..1   "a screenshot <name> caption opacity must be 0..=1"
void check_screenshot_caption(const records::ScreenshotCaption& caption, std::string_view name);

inline constexpr char kScreenshotTemplatesNotSerializable[] =
    "the screenshot templates could not be serialized";

// The sentence recorded when the screenshot templates were saved:
// "saved 3 screenshot template(s); deleted 2 unreferenced background picture(s)" when every
// unreferenced picture was deleted, else
// "saved 3 screenshot template(s); 2 background picture(s) no longer referenced, 1 deleted".
std::string screenshot_save_summary(const records::ScreenshotTemplatesSaved& saved);

// The change check of the stored screenshot templates: the lower-case hexadecimal SHA-256
// (64 digits) of the collection as its compact writer emits it. A failure of the writer
// throws AppError::validation(kScreenshotTemplatesNotSerializable).
std::string screenshot_collection_digest(const records::ScreenshotTemplateCollection& collection);

// The collection with its digest, as the reading of the screenshot templates answers it.
// When the digest cannot be computed, the error of screenshot_collection_digest propagates
// and the collection is released.
records::ScreenshotTemplatesWithDigest templates_with_digest(
    records::ScreenshotTemplateCollection collection);

}  // namespace keldrin::config
