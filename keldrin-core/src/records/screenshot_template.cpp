#include "keldrin/core/records/screenshot_template.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

// Nullable members are defaulted (to no value): a layout sent positionally may end after any
// member from its last required one on, on the wire as in the stored collection.
KELDRIN_JSON_RECORD(ScreenshotTextBox, "ScreenshotTextBox", req("id", &ScreenshotTextBox::id),
                    req("text", &ScreenshotTextBox::text), req("x", &ScreenshotTextBox::x),
                    req("y", &ScreenshotTextBox::y), req("rotation", &ScreenshotTextBox::rotation),
                    req("fontSize", &ScreenshotTextBox::font_size),
                    req("fontFamily", &ScreenshotTextBox::font_family),
                    def("bold", &ScreenshotTextBox::bold, false),
                    def("align", &ScreenshotTextBox::align, std::string("center")),
                    req("color", &ScreenshotTextBox::color),
                    def("opacity", &ScreenshotTextBox::opacity, 1.0),
                    req("background", &ScreenshotTextBox::background),
                    def("backgroundOpacity", &ScreenshotTextBox::background_opacity, 0.0))

KELDRIN_JSON_RECORD(ScreenshotCaption, "ScreenshotCaption", req("x", &ScreenshotCaption::x),
                    req("y", &ScreenshotCaption::y), req("rotation", &ScreenshotCaption::rotation),
                    req("fontSize", &ScreenshotCaption::font_size),
                    req("fontFamily", &ScreenshotCaption::font_family),
                    def("bold", &ScreenshotCaption::bold, false),
                    def("align", &ScreenshotCaption::align, std::string("center")),
                    req("color", &ScreenshotCaption::color),
                    def("opacity", &ScreenshotCaption::opacity, 1.0),
                    req("background", &ScreenshotCaption::background),
                    def("backgroundOpacity", &ScreenshotCaption::background_opacity, 0.0))

KELDRIN_JSON_RECORD(ScreenshotCell, "ScreenshotCell", req("x", &ScreenshotCell::x),
                    req("y", &ScreenshotCell::y), req("width", &ScreenshotCell::width),
                    req("height", &ScreenshotCell::height), def("order", &ScreenshotCell::order))

KELDRIN_JSON_RECORD(ScreenshotLogoBox, "ScreenshotLogoBox", req("x", &ScreenshotLogoBox::x),
                    req("y", &ScreenshotLogoBox::y), req("size", &ScreenshotLogoBox::size))

KELDRIN_JSON_RECORD(ScreenshotBackgroundImage, "ScreenshotBackgroundImage",
                    req("file", &ScreenshotBackgroundImage::file),
                    req("x", &ScreenshotBackgroundImage::x),
                    req("y", &ScreenshotBackgroundImage::y),
                    req("width", &ScreenshotBackgroundImage::width),
                    req("height", &ScreenshotBackgroundImage::height))

KELDRIN_JSON_RECORD(ScreenshotTemplate, "ScreenshotTemplate", req("id", &ScreenshotTemplate::id),
                    req("name", &ScreenshotTemplate::name),
                    def("headerText", &ScreenshotTemplate::header_text),
                    def("footerText", &ScreenshotTemplate::footer_text),
                    req("background", &ScreenshotTemplate::background),
                    req("textColor", &ScreenshotTemplate::text_color),
                    req("logoPosition", &ScreenshotTemplate::logo_position),
                    def("logoMime", &ScreenshotTemplate::logo_mime),
                    def("logoBase64", &ScreenshotTemplate::logo_base64),
                    def("showDates", &ScreenshotTemplate::show_dates, true),
                    def("showElapsed", &ScreenshotTemplate::show_elapsed, true),
                    def("logoBox", &ScreenshotTemplate::logo_box),
                    def("textBoxes", &ScreenshotTemplate::text_boxes),
                    def("dateCaption", &ScreenshotTemplate::date_caption),
                    def("elapsedCaption", &ScreenshotTemplate::elapsed_caption),
                    def("cells", &ScreenshotTemplate::cells),
                    def("stageAspect", &ScreenshotTemplate::stage_aspect),
                    def("backgroundImage", &ScreenshotTemplate::background_image))

KELDRIN_JSON_RECORD(ScreenshotTemplateCollection, "ScreenshotTemplateCollection",
                    req("schemaVersion", &ScreenshotTemplateCollection::schema_version),
                    def("templates", &ScreenshotTemplateCollection::templates))

}  // namespace keldrin::records
