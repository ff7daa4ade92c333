#include "keldrin/core/records/template_file_summary.hpp"

#include "keldrin/core/util/record.hpp"

#include <variant>

namespace keldrin::records {

std::vector<TemplateFileEntrySummary> summarize_template_file_entries(
    const std::vector<TemplateFileEntry>& entries) {
  std::vector<TemplateFileEntrySummary> summaries;
  summaries.reserve(entries.size());
  for (const TemplateFileEntry& entry : entries) {
    if (const auto* document = std::get_if<PortableDocumentTemplate>(&entry)) {
      summaries.push_back({document->name, document->output_format, TemplateEntryKind::Document});
    } else {
      const auto& screenshot = std::get<PortableScreenshotTemplate>(entry);
      summaries.push_back(
          {screenshot.screenshot_template.name, std::nullopt, TemplateEntryKind::Screenshot});
    }
  }
  return summaries;
}

}  // namespace keldrin::records

namespace keldrin::records {

KELDRIN_JSON_RECORD(TemplateFileEntrySummary, "TemplateFileEntrySummary",
                    req("kind", &TemplateFileEntrySummary::kind),
                    req("name", &TemplateFileEntrySummary::name),
                    opt_skip("outputFormat", &TemplateFileEntrySummary::output_format))

}  // namespace keldrin::records
