#include "keldrin/core/api/export_report_args.hpp"

#include <string_view>

#include "keldrin/core/util/record.hpp"

namespace keldrin::json {

namespace {

api::ScreenshotDestination destination_named(std::string_view text) {
  if (text == "file") return api::ScreenshotDestination::File;
  if (text == "clipboard") return api::ScreenshotDestination::Clipboard;
  return api::ScreenshotDestination::Other;
}

}  // namespace

std::string Codec<api::ScreenshotDestination>::expected() { return "variant identifier"; }

api::ScreenshotDestination Codec<api::ScreenshotDestination>::read(const Value& v) {
  if (v.type() == Type::Object) {
    if (v.members().size() != 1) fail_not_one_key_object(v);
    const Member& only = v.members().front();
    if (!only.value.is_null()) fail_invalid_type(only.value, "unit variant");
    return destination_named(only.key);
  }
  if (v.type() != Type::String) fail_invalid_type(v, expected());
  return destination_named(v.as_string());
}

api::ScreenshotDestination Codec<api::ScreenshotDestination>::pull(Reader& r) {
  const int c = r.peek();
  if (c == '"') return destination_named(r.read_string());
  if (c != '{') r.fail_invalid_type(expected());
  r.enter();
  if (r.peek() != '"') r.fail_invalid_type(expected());
  const api::ScreenshotDestination out = destination_named(r.read_string());
  r.read_colon();
  if (r.peek() != 'n') r.fail_invalid_type("unit");
  r.read_null();
  const int end = r.peek();
  if (end != '}') {
    r.fail_syntax_consumed(end < 0 ? "EOF while parsing an object" : "expected value");
  }
  r.end_object();
  r.leave();
  return out;
}

void Codec<api::ScreenshotDestination>::write(Writer& w, api::ScreenshotDestination destination) {
  switch (destination) {
    case api::ScreenshotDestination::File:
      w.string("file");
      return;
    case api::ScreenshotDestination::Clipboard:
      w.string("clipboard");
      return;
    case api::ScreenshotDestination::Other:
      w.string("other");
      return;
  }
}

}  // namespace keldrin::json

namespace keldrin::api {

KELDRIN_JSON_RECORD(ExportSelectionArgs, "ExportSelectionArgs",
                    req("documentIds", &ExportSelectionArgs::document_ids))

KELDRIN_JSON_RECORD(ReportScreenshotExportArgs, "ReportScreenshotExportArgs",
                    req("patientId", &ReportScreenshotExportArgs::patient_id),
                    req("documentIds", &ReportScreenshotExportArgs::document_ids),
                    req("byteCount", &ReportScreenshotExportArgs::byte_count),
                    req("usedTemplate", &ReportScreenshotExportArgs::used_template),
                    def("destination", &ReportScreenshotExportArgs::destination,
                        ScreenshotDestination::File))

KELDRIN_JSON_RECORD(ReportTemplateExportArgs, "ReportTemplateExportArgs", refuse_unknown(),
                    def("documentIds", &ReportTemplateExportArgs::document_ids),
                    def("screenshotCount", &ReportTemplateExportArgs::screenshot_count))

}  // namespace keldrin::api
