#include "keldrin/core/templates/template_definitions.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kDuplicatePrefix = "a template named \"";
constexpr std::string_view kDuplicateSuffix = "\" already exists";

bool is_known_source(std::string_view source) {
  return source == "last" || source == "manualPick" || source == "initial";
}

// "kd-table-1" to "kd-table-9999": no leading zero, so each table has exactly one tag.
bool is_table_tag(std::string_view tag) {
  constexpr std::string_view prefix = "kd-table-";
  if (!tag.starts_with(prefix)) return false;
  const std::string_view digits = tag.substr(prefix.size());
  if (digits.empty() || digits.size() > 4 || digits.front() == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_lower_identifier(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_blank(std::string_view text) { return util::trim_white_space(text).empty(); }

struct NodeFacts {
  bool is_root = false;
  std::string scope;
};

NodeFacts read_node(db::Connection& connection, const std::string& id) {
  db::Statement statement =
      connection.prepare("SELECT parent_id, scope FROM taxonomy_nodes WHERE id = ?");
  statement.bind(1, id);
  if (!statement.step()) throw AppError::not_found("taxonomy node " + id);
  return {statement.is_null(0), statement.column<std::string>(1)};
}

void check_image_slots(db::Connection& connection, const records::TemplateConfig& config) {
  std::set<std::string_view> seen;
  for (const records::ImageSlot& slot : config.image_slots) {
    if (is_blank(slot.tag)) throw AppError::validation("an image slot is missing its tag");
    if (slot.tag.size() > 200) throw AppError::validation("an image slot tag is too long");
    if (slot.caption.size() > 500) throw AppError::validation("an image slot caption is too long");
    if (slot.tag_node_id && slot.tag_node_id->size() > 128) {
      throw AppError::validation("an image slot tag id is too long");
    }
    if (!seen.insert(slot.tag).second)
      throw AppError::validation("duplicate image tag: " + slot.tag);
    if (!is_known_source(slot.source))
      throw AppError::validation("unknown image source: " + slot.source);
    if (slot.required_ratio_w.has_value() != slot.required_ratio_h.has_value()) {
      throw AppError::validation("an image slot's required format needs both a width and a height");
    }
    if (slot.required_ratio_w) {
      const std::uint32_t w = *slot.required_ratio_w;
      const std::uint32_t h = *slot.required_ratio_h;
      if (w < 1 || w > 10000 || h < 1 || h > 10000) {
        throw AppError::validation(
            "an image slot's required format must be between 1 and 10000 on each side");
      }
      const double ratio = static_cast<double>(w) / static_cast<double>(h);
      if (ratio < 0.05 || ratio > 20.0) {
        throw AppError::validation(
            "an image slot's required format ratio must be between 1:20 and 20:1");
      }
    }
    // A manually picked picture needs no group, so a named one is not even looked up.
    if (slot.source == "manualPick") continue;
    if (!slot.tag_node_id || is_blank(*slot.tag_node_id)) {
      throw AppError::validation("an initial/last image must choose a tag group");
    }
    const NodeFacts node = read_node(connection, *slot.tag_node_id);
    if (node.is_root)
      throw AppError::validation("an image cannot target a root category; pick a specific tag");
    if (node.scope != "document")
      throw AppError::validation("an image must use a document-scope tag");
  }
}

bool name_taken(db::Connection& connection, const std::string& name,
                const std::optional<std::string>& id) {
  // Only stored names that are text of bounded size are lowered; LOWER folds ASCII only.
  const std::int64_t bound = static_cast<std::int64_t>(kMaxTemplateNameBytes);
  if (id) {
    return connection.query_one<bool>(
        "SELECT EXISTS(SELECT 1 FROM document_templates WHERE id <> ? AND CASE WHEN typeof(name) = "
        "'text' AND "
        "octet_length(name) <= ? THEN LOWER(name) END = LOWER(?))",
        *id, bound, name);
  }
  return connection.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM document_templates WHERE CASE WHEN typeof(name) = 'text' AND "
      "octet_length(name) <= ? THEN LOWER(name) END = LOWER(?))",
      bound, name);
}

}  // namespace

void check_template_output_format(std::string_view format) {
  if (std::find(kImplementedFormats.begin(), kImplementedFormats.end(), format) ==
      kImplementedFormats.end()) {
    throw AppError::validation("the \"" + std::string(format) + "\" format is not available yet");
  }
}

void check_table_slots(const records::TemplateConfig& config) {
  if (!config.table_slots) return;
  const std::vector<records::TableSlot>& tables = *config.table_slots;
  if (tables.size() > kMaxTableSlots) {
    throw AppError::validation("a template can have at most " + std::to_string(kMaxTableSlots) +
                               " table slots");
  }
  std::set<std::string_view> tags;
  for (const records::ImageSlot& slot : config.image_slots) tags.insert(slot.tag);
  for (const records::TableSlot& slot : tables) {
    if (!is_table_tag(slot.tag)) throw AppError::validation("invalid table placeholder tag");
    if (!tags.insert(slot.tag).second)
      throw AppError::validation("duplicate slot tag: " + slot.tag);
    if (!is_known_source(slot.source)) throw AppError::validation("unknown table source");
    if (is_blank(slot.tag_node_id) || slot.tag_node_id.size() > 128) {
      throw AppError::validation("a table must choose a valid tag group");
    }
    if (slot.caption.size() > 200) throw AppError::validation("a table slot caption is too long");
  }
}

void check_custom_field_aliases(const std::map<std::string, std::string>& aliases) {
  if (aliases.size() > kMaxCustomFieldAliases) {
    throw AppError::validation("a template can map at most " +
                               std::to_string(kMaxCustomFieldAliases) + " custom-field tokens");
  }
  constexpr std::string_view prefix = "cf_field_";
  for (const auto& [token, field_id] : aliases) {
    const bool token_ok = token.size() == 45 && std::string_view(token).starts_with(prefix) &&
                          is_lower_identifier(std::string_view(token).substr(prefix.size()));
    if (!token_ok || !is_lower_identifier(field_id)) {
      throw AppError::validation("a custom-field token mapping is malformed");
    }
  }
}

std::string encode_template_config(const records::TemplateConfig& config) {
  try {
    return json::to_json_text(config);
  } catch (const std::exception& error) {
    throw AppError::validation(std::string("could not encode template config: ") + error.what());
  }
}

ValidatedDefinition validate_template_definition(db::Connection& connection, std::string_view name,
                                                 std::string_view output_format,
                                                 const records::TemplateConfig& config,
                                                 const std::optional<std::string>& id) {
  std::string trimmed(util::trim_white_space(name));
  if (trimmed.empty()) throw AppError::validation("a template needs a name");
  if (trimmed.size() > kMaxTemplateNameBytes)
    throw AppError::validation("the template name is too long");
  check_template_output_format(output_format);
  // Counts first: no per-slot work or query for an oversized list.
  if (config.image_slots.size() > kMaxImageSlots) {
    throw AppError::validation("a template can have at most " + std::to_string(kMaxImageSlots) +
                               " image slots");
  }
  check_table_slots(config);
  const bool has_tables = config.table_slots && !config.table_slots->empty();
  if (has_tables && output_format != "docx" && output_format != "odt") {
    throw AppError::validation("table slots require a Word or Writer template");
  }
  if (config.table_slots) {
    for (const records::TableSlot& slot : *config.table_slots) {
      const NodeFacts node = read_node(connection, slot.tag_node_id);
      if (node.is_root || node.scope != "document") {
        throw AppError::validation("a table must use a non-root document-scope tag");
      }
    }
  }
  check_image_slots(connection, config);
  if (config.custom_field_aliases) check_custom_field_aliases(*config.custom_field_aliases);
  std::string text = encode_template_config(config);
  if (text.size() > kMaxTemplateConfigBytes)
    throw AppError::validation("the template config is too large");
  if (name_taken(connection, trimmed, id)) throw duplicate_template_name_error(trimmed);
  return {std::move(trimmed), std::move(text)};
}

ValidatedDefinition validate_template_definition(db::Pool& pool, std::string_view name,
                                                 std::string_view output_format,
                                                 const records::TemplateConfig& config,
                                                 const std::optional<std::string>& id) {
  return db::with_database_site("template_definitions::validate", [&] {
    db::Connection connection = pool.acquire();
    return validate_template_definition(connection, name, output_format, config, id);
  });
}

void merge_optional_fields(records::TemplateConfig& incoming,
                           const records::TemplateConfig& stored) {
  if (!incoming.table_slots) incoming.table_slots = stored.table_slots;
  if (incoming.custom_field_aliases) {
    if (incoming.custom_field_aliases->empty()) incoming.custom_field_aliases.reset();
  } else {
    incoming.custom_field_aliases = stored.custom_field_aliases;
  }
}

AppError duplicate_template_name_error(std::string_view trimmed_name) {
  return AppError::validation(std::string(kDuplicatePrefix) + std::string(trimmed_name) +
                              std::string(kDuplicateSuffix));
}

bool is_duplicate_template_name_error(const AppError& error) {
  const std::string& text = error.message();
  return error.kind() == ErrorKind::ValidationError && text.size() >= 34 &&
         text.starts_with(kDuplicatePrefix) && text.ends_with(kDuplicateSuffix);
}

}  // namespace keldrin::templates
