#pragma once
// What the inspection of a template exchange file shows per entry: its kind, its name and,
// for a document template, its output format. Written as {"kind", "name", "outputFormat"},
// the last only when present.

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/portable_template.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

enum class TemplateEntryKind { Document, Screenshot };
KELDRIN_JSON_ENUM(TemplateEntryKind, {TemplateEntryKind::Document, "document"},
                  {TemplateEntryKind::Screenshot, "screenshot"})

struct TemplateFileEntrySummary {
  std::string name;
  std::optional<std::string> output_format;  // document templates only
  TemplateEntryKind kind = TemplateEntryKind::Document;

  bool operator==(const TemplateFileEntrySummary&) const = default;
};
KELDRIN_JSON_DECLARE(TemplateFileEntrySummary)

// One summary per entry, in order.
std::vector<TemplateFileEntrySummary> summarize_template_file_entries(
    const std::vector<TemplateFileEntry>& entries);

}  // namespace keldrin::records
