#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/id_chunks.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/update_token.hpp"
#include "keldrin/core/db/versioning.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db::custom_field_repository {
namespace {

constexpr char kListDefinitions[] =
    "SELECT id, label, field_type, scope, options, display_order, is_system, version FROM "
    "custom_field_definitions "
    "WHERE scope = ? ORDER BY display_order ASC, LOWER(label) ASC";
constexpr char kLabelTaken[] =
    "SELECT EXISTS(SELECT 1 FROM custom_field_definitions WHERE scope = ? AND LOWER(label) = "
    "LOWER(?))";
constexpr char kLabelTakenByOther[] =
    "SELECT EXISTS(SELECT 1 FROM custom_field_definitions WHERE scope = ? AND LOWER(label) = "
    "LOWER(?) AND id <> ?)";
constexpr char kNextPosition[] =
    "SELECT COALESCE(MAX(display_order), -1) + 1 FROM custom_field_definitions WHERE scope = ?";
constexpr char kInsertDefinition[] =
    "INSERT INTO custom_field_definitions (id, label, field_type, scope, options, display_order, "
    "is_system, "
    "version, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)";
constexpr char kTypeAndScope[] =
    "SELECT field_type, scope FROM custom_field_definitions WHERE id = ?";
constexpr char kUpdateDefinition[] =
    "UPDATE custom_field_definitions SET label = ?, options = ?, display_order = ?, version = "
    "version + 1, "
    "updated_at = ? WHERE id = ? AND version = ?";
constexpr char kDefinitionExists[] =
    "SELECT EXISTS(SELECT 1 FROM custom_field_definitions WHERE id = ?)";
constexpr char kCountValues[] = "SELECT COUNT(*) FROM custom_field_values WHERE field_id = ?";
constexpr char kDeleteDefinition[] =
    "DELETE FROM custom_field_definitions WHERE id = ? AND version = ?";
constexpr char kPatientValues[] =
    "SELECT field_id, value FROM custom_field_values WHERE patient_id = ? ORDER BY field_id";
constexpr char kDefinitionsHead[] =
    "SELECT id, field_type, scope, options FROM custom_field_definitions WHERE id IN (";
constexpr char kDeletePatientValues[] = "DELETE FROM custom_field_values WHERE patient_id = ?";
constexpr char kInsertValue[] =
    "INSERT INTO custom_field_values (patient_id, field_id, value, updated_at) VALUES (?, ?, ?, ?)";

// SQLite's extended result code of a violated foreign key.
constexpr int kForeignKeyViolation = 787;

bool is_field_type(std::string_view type) {
  return type == "text" || type == "number" || type == "date" || type == "select";
}

bool is_scope(std::string_view scope) { return scope == "patient" || scope == "document"; }

[[noreturn]] void throw_label_taken(std::string_view label) {
  throw AppError::validation(fmt::format("a \"{}\" field already exists", label));
}

[[noreturn]] void throw_definition_not_found(std::string_view id) {
  throw AppError::not_found(fmt::format("custom field {} not found", id));
}

std::string trimmed_label(std::string_view label) {
  const std::string_view trimmed = util::trim_white_space(label);
  if (trimmed.empty()) throw AppError::validation(kEmptyLabelMessage);
  return std::string(trimmed);
}

// The position of the leading significant digit as a power of ten, plus the exponent:
// at least 0 means a magnitude of 1 or more. Only called for well-formed numbers that
// hold a non-zero digit.
std::int64_t decimal_magnitude(std::string_view text) {
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  std::int64_t integer_digits = 0;
  std::int64_t leading = 0;  // power of ten of the first non-zero digit
  bool found = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (!found && text[i] != '0') found = true;
    if (found) ++integer_digits;
  }
  if (found) leading = integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (std::int64_t power = -1; i < text.size() && text[i] >= '0' && text[i] <= '9';
         ++i, --power) {
      if (!found && text[i] != '0') {
        found = true;
        leading = power;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    // Saturates far beyond any double's range, so absurd exponents cannot overflow.
    for (; i < text.size(); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return leading + exponent;
}

bool well_formed_decimal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == text.size();
}

struct LoadedDefinition {
  std::string field_type;
  std::string scope;
  std::optional<std::vector<std::string>> options;
};

std::string checked_value(const std::string& value, const LoadedDefinition& definition) {
  return checked_field_value(value, definition.field_type, definition.options);
}

}  // namespace

// Checks `value` against its definition and answers the text to store: a date in its
// zero-padded form, so that the value order of a date field is chronological.
std::string checked_field_value(const std::string& value, std::string_view field_type,
                                const std::optional<std::vector<std::string>>& options) {
  if (field_type == "number") {
    if (!is_finite_decimal_number(value))
      throw AppError::validation(fmt::format("\"{}\" is not a number", value));
  } else if (field_type == "date") {
    const auto date = util::read_ymd_date(value);
    if (!date)
      throw AppError::validation(
          fmt::format("\"{}\" is not a valid date (expected YYYY-MM-DD)", value));
    return util::format_date_text(*date);
  } else if (field_type == "select") {
    const bool allowed =
        options && std::find(options->begin(), options->end(), value) != options->end();
    if (!allowed)
      throw AppError::validation(fmt::format("\"{}\" is not one of the allowed choices", value));
  }
  return value;
}

bool is_finite_decimal_number(std::string_view text) {
  if (!well_formed_decimal(text)) return false;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);  // from_chars takes no plus sign
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc() && end == digits.data() + digits.size()) return true;
  // Out of range: an overflow is refused, an underflow reads as (a finite) zero.
  return error == std::errc::result_out_of_range && decimal_magnitude(text) < 0;
}

void validate_definition(std::string_view label, std::string_view field_type,
                         std::string_view scope,
                         const std::optional<std::vector<std::string>>& options) {
  trimmed_label(label);
  if (!is_field_type(field_type) || !is_scope(scope))
    throw AppError::validation(kInvalidDefinitionMessage);
  normalize_options(field_type, options);
}

std::optional<std::string> normalize_options(
    std::string_view field_type, const std::optional<std::vector<std::string>>& options) {
  if (field_type != "select") return std::nullopt;
  std::vector<std::string> choices;
  if (options) {
    for (const std::string& choice : *options) {
      const std::string_view trimmed = util::trim_white_space(choice);
      if (!trimmed.empty()) choices.emplace_back(trimmed);
    }
  }
  if (choices.empty()) throw AppError::validation(kDropdownNeedsChoiceMessage);
  return json::to_json_text(choices);
}

std::optional<std::vector<std::string>> parse_options(const std::optional<std::string>& text) {
  if (!text || util::trim_white_space(*text).empty()) return std::nullopt;
  try {
    return json::from_json_text<std::vector<std::string>>(*text);
  } catch (const AppError& error) {
    throw AppError::validation(kCorruptOptionsPrefix + error.message());
  }
}

std::vector<records::CustomFieldDefinition> list_definitions(Pool& pool, std::string_view scope) {
  return with_database_site("custom_field_repository::list_definitions", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kListDefinitions);
    statement.bind(1, scope);
    std::vector<records::CustomFieldDefinition> definitions;
    for (const ResultRow& row : read_result_rows(statement)) {
      definitions.push_back(records::CustomFieldDefinition{
          row.text("id"), row.text("label"), row.text("field_type"), row.text("scope"),
          parse_options(row.optional_text("options")), row.integer("display_order"),
          row.integer("is_system") != 0, row.integer("version")});
    }
    return definitions;
  });
}

records::CustomFieldDefinition create_definition(
    Pool& pool, std::string_view label, std::string_view field_type, std::string_view scope,
    const std::optional<std::vector<std::string>>& options) {
  return with_database_site("custom_field_repository::create_definition", [&] {
    validate_definition(label, field_type, scope, options);
    const std::string trimmed = trimmed_label(label);
    const std::optional<std::string> options_text = normalize_options(field_type, options);

    Connection connection = pool.acquire();
    if (connection.query_one<bool>(kLabelTaken, scope, trimmed)) throw_label_taken(trimmed);
    const auto position = connection.query_one<std::int64_t>(kNextPosition, scope);
    const std::string id = util::new_uuid_v4();
    const std::string now = detail::now_stamp();
    try {
      connection.execute(kInsertDefinition, id, trimmed, field_type, scope, options_text, position,
                         now, now);
    } catch (const AppError& error) {
      // A concurrent create of the same label got there first.
      if (is_unique_violation(error)) throw_label_taken(trimmed);
      throw;
    }
    return records::CustomFieldDefinition{id,
                                          trimmed,
                                          std::string(field_type),
                                          std::string(scope),
                                          parse_options(options_text),
                                          position,
                                          false,
                                          0};
  });
}

records::CustomFieldDefinition update_definition(
    Pool& pool, std::string_view id, std::string_view label,
    const std::optional<std::vector<std::string>>& options, std::int64_t display_order,
    std::int64_t expected_version) {
  return with_database_site("custom_field_repository::update_definition", [&] {
    const std::string trimmed = trimmed_label(label);
    Connection connection = pool.acquire();
    std::string field_type;
    std::string scope;
    {
      Statement statement = connection.prepare(kTypeAndScope);
      statement.bind(1, id);
      if (!statement.step()) throw_definition_not_found(id);
      field_type = statement.column<std::string>(0);
      scope = statement.column<std::string>(1);
    }
    const std::optional<std::string> options_text = normalize_options(field_type, options);
    if (connection.query_one<bool>(kLabelTakenByOther, scope, trimmed, id))
      throw_label_taken(trimmed);

    std::int64_t changed = 0;
    try {
      changed = connection.execute(kUpdateDefinition, trimmed, options_text, display_order,
                                   detail::now_stamp(), id, expected_version);
    } catch (const AppError& error) {
      if (is_unique_violation(error)) throw_label_taken(trimmed);
      throw;
    }
    if (changed == 0) {
      if (connection.query_one<bool>(kDefinitionExists, id))
        throw AppError::conflict(kFieldModifiedMessage);
      throw_definition_not_found(id);
    }
    return records::CustomFieldDefinition{std::string(id),
                                          trimmed,
                                          std::move(field_type),
                                          std::move(scope),
                                          parse_options(options_text),
                                          display_order,
                                          false,
                                          expected_version + 1};
  });
}

void delete_definition(Pool& pool, std::string_view id, std::int64_t expected_version) {
  with_database_site("custom_field_repository::delete_definition", [&] {
    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    const auto filled = connection.query_one<std::int64_t>(kCountValues, id);
    if (filled > 0) {
      throw AppError::conflict(fmt::format(
          "This field is filled in for {} patient(s); clear those values before deleting it.",
          filled));
    }
    if (connection.execute(kDeleteDefinition, id, expected_version) == 0) {
      if (connection.query_one<bool>(kDefinitionExists, id))
        throw AppError::conflict(kFieldModifiedMessage);
      throw_definition_not_found(id);
    }
    transaction.commit();
  });
}

records::Versioned<records::CustomFieldValue> get_patient_values(Pool& pool,
                                                                 std::string_view patient_id) {
  return with_database_site("custom_field_repository::get_patient_values", [&] {
    Connection connection = pool.acquire();
    records::Versioned<records::CustomFieldValue> out;
    out.version = read_version(connection, "patients", "custom_fields_version", patient_id);
    Statement statement = connection.prepare(kPatientValues);
    statement.bind(1, patient_id);
    while (statement.step()) {
      out.items.push_back(records::CustomFieldValue{statement.column<std::string>(0),
                                                    statement.column<std::string>(1)});
    }
    return out;
  });
}

void set_patient_values(Pool& pool, std::string_view patient_id,
                        std::span<const records::CustomFieldValue> values,
                        std::int64_t expected_version) {
  with_database_site("custom_field_repository::set_patient_values", [&] {
    // 1. Blank values clear their field; a field may be set once.
    std::vector<records::CustomFieldValue> entries;
    std::set<std::string, std::less<>> seen;
    for (const records::CustomFieldValue& given : values) {
      const std::string_view value = util::trim_white_space(given.value);
      if (value.empty()) continue;
      if (!seen.insert(given.field_id).second) {
        throw AppError::validation(fmt::format("field {} set more than once", given.field_id));
      }
      entries.push_back(records::CustomFieldValue{given.field_id, std::string(value)});
    }

    Connection connection = pool.acquire();
    // 2. and 3. Every value against its definition, before anything is written.
    if (!entries.empty()) {
      std::vector<std::string> ids;
      ids.reserve(entries.size());
      for (const records::CustomFieldValue& entry : entries) ids.push_back(entry.field_id);
      std::map<std::string, LoadedDefinition, std::less<>> definitions;
      for_each_id_chunk(std::span<const std::string>(ids), [&](std::span<const std::string> chunk,
                                                               std::string_view placeholders) {
        Statement statement =
            connection.prepare(std::string(kDefinitionsHead) + std::string(placeholders) + ")");
        int index = 0;
        for (const std::string& id : chunk) statement.bind(++index, id);
        for (const ResultRow& row : read_result_rows(statement)) {
          definitions.emplace(row.text("id"),
                              LoadedDefinition{row.text("field_type"), row.text("scope"),
                                               parse_options(row.optional_text("options"))});
        }
      });
      for (const records::CustomFieldValue& entry : entries) {
        if (!definitions.contains(entry.field_id))
          throw AppError::not_found("custom field " + entry.field_id);
      }
      for (records::CustomFieldValue& entry : entries) {
        const LoadedDefinition& definition = definitions.find(entry.field_id)->second;
        if (definition.scope != "patient") throw AppError::conflict(kDocumentScopeFieldMessage);
        entry.value = checked_value(entry.value, definition);
      }
    }

    // 4. to 8. The counter's compare-and-increment is the first write, so of two saves from
    // the same version one wins and the other conflicts.
    Transaction transaction(connection, TransactionBehavior::Deferred);
    bump_version_if_current(connection, "patients", "custom_fields_version", patient_id,
                            kPatientCustomFieldsLabel, expected_version);
    connection.execute(kDeletePatientValues, patient_id);
    const std::string now = detail::now_stamp();
    for (const records::CustomFieldValue& entry : entries) {
      try {
        connection.execute(kInsertValue, patient_id, entry.field_id, entry.value, now);
      } catch (const AppError& error) {
        if (database_error_code(error) == kForeignKeyViolation)
          throw AppError::not_found(kFieldDeletedMessage);
        throw;
      }
    }
    transaction.commit();
  });
}

}  // namespace keldrin::db::custom_field_repository
