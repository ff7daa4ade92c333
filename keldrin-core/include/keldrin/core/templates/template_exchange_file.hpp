#pragma once
// Template exchange files (".kdtpl"): document and screenshot templates carried between
// installations as one pretty-printed JSON object. Reading is strict per entry: an entry
// that breaks a rule is set aside with its display name and a reason, and only a file that
// cannot be recognised as a whole is refused. Pure functions (the writer reads the clock).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/records/portable_template.hpp"

namespace keldrin::templates {

inline constexpr std::size_t kMaxExchangeEntries = 532;
inline constexpr std::size_t kMaxExchangeFileBytes = 67'108'864;
inline constexpr std::size_t kMaxExchangeFileBase64 = 34'952'541;  // exclusive: 25 MiB of file
inline constexpr std::size_t kMaxExchangeBackgroundBase64 =
    5'592'413;  // exclusive: 4 MiB of picture

enum class SkippedEntry { Damaged, TooLarge };

struct ParsedTemplateEntry {
  std::string name;  // display name, at most 1024 bytes, empty when the entry has none
  bool is_screenshot = false;
  std::variant<records::PortableDocumentTemplate, records::PortableScreenshotTemplate, SkippedEntry>
      outcome;
};

struct ParsedTemplateFile {
  std::string exported_at;  // at most 64 bytes
  std::vector<ParsedTemplateEntry> entries;
};

struct TemplateEntrySummary {
  std::string name;
  bool is_screenshot = false;
  std::optional<std::string> output_format;  // usable document entries only

  bool operator==(const TemplateEntrySummary&) const = default;
};

// The bytes of a whole file. ValidationError "choose 1 to 532 templates to export", the
// 64 MB message, or "could not encode the template file".
std::vector<std::uint8_t> encode_templates_file(
    const std::vector<records::TemplateFileEntry>& entries);

// Adds the entry's compact size to `running_total`, which is left unchanged on failure, so
// that an oversized export fails before any file is built.
void measure_template_entry(const records::TemplateFileEntry& entry, std::uint64_t& running_total);

ParsedTemplateFile decode_templates_file(std::span<const std::uint8_t> bytes);

// What a file says it is, learned without building its entries: only `kind` and
// `schemaVersion` are read, every other key is stepped over by its syntax. json::ReadError
// (a ValidationError with the reader's message and position) when the file does not read.
struct ExchangeFileHeader {
  std::string kind;
  std::int64_t schema_version = 0;
};
ExchangeFileHeader read_exchange_file_header(std::string_view bytes);
// The number of entries of the whole file, read strictly (keys other than `kind`,
// `schemaVersion`, `exportedAt` and `templates` refused); json::ReadError as above.
std::size_t count_exchange_file_entries(std::string_view bytes);

std::vector<TemplateEntrySummary> template_entry_summaries(
    const std::vector<ParsedTemplateEntry>& entries);

// The checks shared with the binding of imported entries.
bool portable_custom_fields_acceptable(const std::vector<records::PortableCustomField>& fields);
bool portable_tag_path_acceptable(const records::TagPath& path);

}  // namespace keldrin::templates
