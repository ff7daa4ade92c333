#pragma once
// The definition of a document template (name, output format, slots and custom-field token
// mappings) and the checks every definition passes before it is stored. The checks only
// read the database; the case-insensitive unique name index remains the final word on
// names when two writers race.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/document_template.hpp"

namespace keldrin::db {
class Connection;
class Pool;
}  // namespace keldrin::db

namespace keldrin::templates {

// The output formats that have a fill engine; the database does not constrain the column.
inline constexpr std::array<std::string_view, 3> kImplementedFormats{"docx", "pptx", "odt"};

inline constexpr std::size_t kMaxTemplateNameBytes = 1024;
inline constexpr std::size_t kMaxImageSlots = 256;
inline constexpr std::size_t kMaxTableSlots = 64;
inline constexpr std::size_t kMaxCustomFieldAliases = 64;
inline constexpr std::size_t kMaxTemplateConfigBytes = 1'048'576;

struct ValidatedDefinition {
  std::string name;         // trimmed
  std::string config_text;  // compact JSON, as stored
};

// ValidationError `the "<format>" format is not available yet` unless docx, pptx or odt.
void check_template_output_format(std::string_view format);

// The table-slot checks alone (count, tag form, tags distinct from every other slot, source,
// tag group and caption); no database access.
void check_table_slots(const records::TemplateConfig& config);

// 64 entries at most; keys "cf_field_" + lowercase hyphenated identifier, values an identifier.
void check_custom_field_aliases(const std::map<std::string, std::string>& aliases);

// Compact JSON in the stored key order. ValidationError "could not encode template config: …".
std::string encode_template_config(const records::TemplateConfig& config);

// Every check, in order, stopping at the first refusal; `id` names the template being
// changed so that its own row does not clash with its name.
ValidatedDefinition validate_template_definition(db::Connection& connection, std::string_view name,
                                                 std::string_view output_format,
                                                 const records::TemplateConfig& config,
                                                 const std::optional<std::string>& id);
ValidatedDefinition validate_template_definition(db::Pool& pool, std::string_view name,
                                                 std::string_view output_format,
                                                 const records::TemplateConfig& config,
                                                 const std::optional<std::string>& id);

// Completes an incoming configuration from the stored one: absent table slots and absent
// mappings are taken from `stored`; an empty mapping removes the stored one.
void merge_optional_fields(records::TemplateConfig& incoming,
                           const records::TemplateConfig& stored);

// `a template named "<name>" already exists`.
AppError duplicate_template_name_error(std::string_view trimmed_name);
bool is_duplicate_template_name_error(const AppError& error);

}  // namespace keldrin::templates
