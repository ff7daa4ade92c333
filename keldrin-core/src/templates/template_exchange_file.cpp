#include "keldrin/core/templates/template_exchange_file.hpp"

#include <exception>
#include <set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kFileKind = "keldrin-templates";
constexpr char kNotATemplateFile[] = "not a Keldrin template file";
constexpr char kTooLargeTogether[] =
    "the selected templates are larger than 64 MB together; export fewer at a time";
constexpr char kCouldNotEncode[] = "could not encode the template file";

}  // namespace

// Lenient view: recognises the file and its version before anything is read strictly.
KELDRIN_JSON_RECORD(ExchangeFileHeader, "EnvelopeHeader", req("kind", &ExchangeFileHeader::kind),
                    req("schemaVersion", &ExchangeFileHeader::schema_version))

namespace {

struct RawTemplateFile {
  std::string kind;
  std::int64_t schema_version = 0;
  std::string exported_at;
  std::vector<json::Value> templates;
};
KELDRIN_JSON_RECORD(RawTemplateFile, "RawTemplateFile", refuse_unknown(),
                    req("kind", &RawTemplateFile::kind),
                    req("schemaVersion", &RawTemplateFile::schema_version),
                    def("exportedAt", &RawTemplateFile::exported_at),
                    req("templates", &RawTemplateFile::templates))

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string cut_on_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[i];
    const bool ok = (i == 8 || i == 13 || i == 18 || i == 23)
                        ? c == '-'
                        : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!ok) return false;
  }
  return true;
}

bool is_table_tag(std::string_view tag) {
  constexpr std::string_view prefix = "kd-table-";
  if (!tag.starts_with(prefix)) return false;
  const std::string_view digits = tag.substr(prefix.size());
  if (digits.empty() || digits.size() > 4 || digits.front() == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_known_source(std::string_view source) {
  return source == "last" || source == "manualPick" || source == "initial";
}

bool table_slots_acceptable(const records::PortableDocumentTemplate& entry) {
  std::set<std::string> tags;
  for (const records::PortableImageSlot& slot : entry.image_slots) tags.insert(slot.tag);
  for (const records::PortableTableSlot& slot : *entry.table_slots) {
    if (!is_table_tag(slot.tag) || !tags.insert(slot.tag).second || slot.caption.size() > 200 ||
        !is_known_source(slot.source)) {
      return false;
    }
    if (slot.tag_path && !portable_tag_path_acceptable(*slot.tag_path)) return false;
  }
  return true;
}

// A raw member the typed record did not keep: this build would import the template
// without it, so such an entry is set aside instead.
bool carries_unknown_keys(const json::Value& raw, const json::Value& encoded) {
  if (raw.type() == json::Type::Object && encoded.type() == json::Type::Object) {
    for (const json::Member& member : raw.members()) {
      const json::Value* other = encoded.find(member.key);
      if (other == nullptr || carries_unknown_keys(member.value, *other)) return true;
    }
    return false;
  }
  if (raw.type() == json::Type::Array && encoded.type() == json::Type::Array) {
    if (raw.items().size() != encoded.items().size()) return true;
    for (std::size_t i = 0; i < raw.items().size(); ++i) {
      if (carries_unknown_keys(raw.items()[i], encoded.items()[i])) return true;
    }
  }
  return false;
}

ParsedTemplateEntry check_entry(const json::Value& element) {
  const json::Value* kind = element.type() == json::Type::Object ? element.find("kind") : nullptr;
  if (kind == nullptr || kind->type() != json::Type::String ||
      (kind->as_string() != "document" && kind->as_string() != "screenshot")) {
    throw AppError::validation(kNotATemplateFile);
  }
  ParsedTemplateEntry parsed;
  parsed.is_screenshot = kind->as_string() == "screenshot";
  const json::Value* raw_template = parsed.is_screenshot ? element.find("template") : nullptr;
  const json::Value* name_holder = parsed.is_screenshot ? raw_template : &element;
  if (name_holder != nullptr && name_holder->type() == json::Type::Object) {
    const json::Value* name = name_holder->find("name");
    if (name != nullptr && name->type() == json::Type::String)
      parsed.name = cut_on_boundary(name->as_string(), 1024);
  }
  parsed.outcome = SkippedEntry::Damaged;
  records::TemplateFileEntry entry;
  try {
    entry = json::from_value<records::TemplateFileEntry>(element);
  } catch (const std::exception&) {
    return parsed;
  }

  if (auto* screenshot = std::get_if<records::PortableScreenshotTemplate>(&entry)) {
    std::optional<json::Value> encoded;
    try {
      encoded = json::to_value(screenshot->screenshot_template);
    } catch (const std::exception&) {
    }
    if (!encoded || raw_template == nullptr || carries_unknown_keys(*raw_template, *encoded))
      return parsed;
    if (!portable_custom_fields_acceptable(screenshot->custom_fields)) return parsed;
    if (!screenshot->screenshot_template.background_image) {
      if (screenshot->background_base64 || screenshot->background_mime) return parsed;
    } else {
      if (!screenshot->background_base64 || !screenshot->background_mime) return parsed;
      if (*screenshot->background_mime != "image/jpeg" &&
          *screenshot->background_mime != "image/png")
        return parsed;
      if (screenshot->background_base64->size() >= kMaxExchangeBackgroundBase64) {
        parsed.outcome = SkippedEntry::TooLarge;
        return parsed;
      }
    }
    parsed.outcome = std::move(*screenshot);
    return parsed;
  }

  auto& document = std::get<records::PortableDocumentTemplate>(entry);
  try {
    check_template_output_format(document.output_format);
  } catch (const AppError&) {
    return parsed;
  }
  if (document.image_slots.size() > kMaxImageSlots) return parsed;
  for (const records::PortableImageSlot& slot : document.image_slots) {
    if (slot.tag_path && !portable_tag_path_acceptable(*slot.tag_path)) return parsed;
  }
  if (document.table_slots) {
    if (document.table_slots->size() > kMaxTableSlots) return parsed;
    if (!document.table_slots->empty() && document.output_format != "docx" &&
        document.output_format != "odt") {
      return parsed;
    }
    if (!table_slots_acceptable(document)) return parsed;
  }
  if (!portable_custom_fields_acceptable(document.custom_fields)) return parsed;
  if (document.file_base64.size() >= kMaxExchangeFileBase64) {
    parsed.outcome = SkippedEntry::TooLarge;
    return parsed;
  }
  parsed.outcome = std::move(document);
  return parsed;
}

bool has_table_slots(const records::TemplateFileEntry& entry) {
  const auto* document = std::get_if<records::PortableDocumentTemplate>(&entry);
  return document != nullptr && document->table_slots && !document->table_slots->empty();
}

}  // namespace

bool portable_tag_path_acceptable(const records::TagPath& path) {
  if (path.root_id.size() > 128 || path.names.empty() || path.names.size() > 64) return false;
  for (const std::string& name : path.names) {
    if (name.size() > 512) return false;
  }
  return true;
}

bool portable_custom_fields_acceptable(const std::vector<records::PortableCustomField>& fields) {
  if (fields.size() > kMaxCustomFieldAliases) return false;
  constexpr std::string_view prefix = "cf_field_";
  for (const records::PortableCustomField& field : fields) {
    if (field.scope != "document" && field.scope != "patient") return false;
    if (util::trim_white_space(field.label).empty() || field.label.size() > 1024) return false;
    const std::string_view token = field.token;
    if (token.size() != 45 || !token.starts_with(prefix) ||
        !is_lower_uuid(token.substr(prefix.size()))) {
      return false;
    }
  }
  return true;
}

std::vector<std::uint8_t> encode_templates_file(
    const std::vector<records::TemplateFileEntry>& entries) {
  if (entries.empty() || entries.size() > kMaxExchangeEntries) {
    throw AppError::validation("choose 1 to 532 templates to export");
  }
  bool tables = false;
  for (const records::TemplateFileEntry& entry : entries) tables = tables || has_table_slots(entry);
  std::string out;
  try {
    json::Writer w(out, true);
    w.begin_object();
    w.key("kind");
    w.string(kFileKind);
    w.key("schemaVersion");
    w.integer(tables ? 2 : 1);
    w.key("exportedAt");
    w.string(util::utc_now_plus({}));
    w.key("templates");
    w.begin_array();
    for (const records::TemplateFileEntry& entry : entries) {
      json::Codec<records::TemplateFileEntry>::write(w, entry);
      // Checked per entry, so the buffer never holds more than one entry past the limit.
      if (out.size() > kMaxExchangeFileBytes) throw AppError::validation(kTooLargeTogether);
    }
    w.end_array();
    w.end_object();
  } catch (const AppError& error) {
    if (error.message() == kTooLargeTogether) throw;
    throw AppError::validation(kCouldNotEncode);
  } catch (const std::exception&) {
    throw AppError::validation(kCouldNotEncode);
  }
  if (out.size() > kMaxExchangeFileBytes) throw AppError::validation(kTooLargeTogether);
  return {out.begin(), out.end()};
}

void measure_template_entry(const records::TemplateFileEntry& entry, std::uint64_t& running_total) {
  std::uint64_t size = 0;
  try {
    size = json::to_json_text(entry).size();
  } catch (const std::exception&) {
    throw AppError::validation(kCouldNotEncode);
  }
  if (running_total + size > kMaxExchangeFileBytes) throw AppError::validation(kTooLargeTogether);
  running_total += size;
}

ParsedTemplateFile decode_templates_file(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxExchangeFileBytes) {
    throw AppError::validation("the template file is larger than " +
                               std::to_string(kMaxExchangeFileBytes / 1'048'576) + " MB");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ExchangeFileHeader header;
  try {
    header = read_exchange_file_header(text);
  } catch (const std::exception&) {
    throw AppError::validation(kNotATemplateFile);
  }
  if (header.kind != kFileKind) throw AppError::validation(kNotATemplateFile);
  if (header.schema_version >= 3) {
    throw AppError::validation("This template file was written by a newer Keldrin version.");
  }
  if (header.schema_version <= 0) throw AppError::validation(kNotATemplateFile);
  RawTemplateFile raw;
  try {
    raw = json::read_record_from_bytes<RawTemplateFile>(text);
  } catch (const std::exception&) {
    throw AppError::validation(kNotATemplateFile);
  }
  if (raw.templates.empty() || raw.templates.size() > kMaxExchangeEntries) {
    throw AppError::validation("a template file holds 1 to " + std::to_string(kMaxExchangeEntries) +
                               " templates");
  }
  ParsedTemplateFile parsed;
  parsed.exported_at = cut_on_boundary(std::move(raw.exported_at), 64);
  parsed.entries.reserve(raw.templates.size());
  for (const json::Value& element : raw.templates) parsed.entries.push_back(check_entry(element));
  return parsed;
}

ExchangeFileHeader read_exchange_file_header(std::string_view bytes) {
  return json::read_record_from_bytes<ExchangeFileHeader>(bytes);
}

std::size_t count_exchange_file_entries(std::string_view bytes) {
  return json::read_record_from_bytes<RawTemplateFile>(bytes).templates.size();
}

std::vector<TemplateEntrySummary> template_entry_summaries(
    const std::vector<ParsedTemplateEntry>& entries) {
  std::vector<TemplateEntrySummary> summaries;
  summaries.reserve(entries.size());
  for (const ParsedTemplateEntry& entry : entries) {
    TemplateEntrySummary summary{entry.name, entry.is_screenshot, std::nullopt};
    if (const auto* document = std::get_if<records::PortableDocumentTemplate>(&entry.outcome)) {
      summary.output_format = document->output_format;
    }
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace keldrin::templates
