#pragma once
// Request records with which a client workstation chooses the documents of a patient file
// that its host exports for it, and reports the exports it made itself, so that the host's
// audit trail records them.

#include <cstdint>
#include <string>
#include <vector>

#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {

// Body of the export of chosen documents ("/export/" and the patient id).
struct ExportSelectionArgs {
  std::vector<std::string> document_ids;

  bool operator==(const ExportSelectionArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ExportSelectionArgs)

// Where a view screenshot went. A text the host does not know reads as `Other` rather than
// failing, so that a newer client's report is still recorded (as a file export).
enum class ScreenshotDestination { File, Clipboard, Other };

// Body of `report_screenshot_export`; `destination` absent reads as a file.
struct ReportScreenshotExportArgs {
  std::string patient_id;
  std::vector<std::string> document_ids;
  std::uint64_t byte_count = 0;
  bool used_template = false;
  ScreenshotDestination destination = ScreenshotDestination::File;

  bool operator==(const ReportScreenshotExportArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ReportScreenshotExportArgs)

// Body of `report_template_export`: both keys default, and any other key is refused, so that
// a report never names a patient or anything else the audit entry would not show.
struct ReportTemplateExportArgs {
  std::vector<std::string> document_ids;  // document templates in the exported package
  std::uint32_t screenshot_count = 0;     // screenshot templates in it

  bool operator==(const ReportTemplateExportArgs&) const = default;
};
KELDRIN_JSON_DECLARE(ReportTemplateExportArgs)

}  // namespace keldrin::api

namespace keldrin::json {

// "file", "clipboard", or any other text (read as Other, written "other"); also the one-key
// object form {"clipboard": null}. Compiled in export_report_args.cpp.
template <>
struct Codec<api::ScreenshotDestination> {
  static std::string expected();
  static api::ScreenshotDestination read(const Value& v);
  static api::ScreenshotDestination pull(Reader& r);
  static void write(Writer& w, api::ScreenshotDestination destination);
};

}  // namespace keldrin::json
