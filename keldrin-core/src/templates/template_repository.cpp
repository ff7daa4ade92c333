#include "keldrin/core/templates/template_repository.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {
namespace {

// Partial readers for salvage: each looks at one key and ignores the rest.
struct AliasesOnly {
  std::optional<std::map<std::string, std::string>> custom_field_aliases;
};
KELDRIN_JSON_RECORD(AliasesOnly, "TemplateConfig",
                    opt_skip("customFieldAliases", &AliasesOnly::custom_field_aliases))

struct TablesOnly {
  std::optional<std::vector<records::TableSlot>> table_slots;
};
KELDRIN_JSON_RECORD(TablesOnly, "TemplateConfig", opt_skip("tableSlots", &TablesOnly::table_slots))

constexpr std::size_t kIdBound = 128;
constexpr std::size_t kNameBound = 1024;
constexpr std::size_t kFormatBound = 32;
constexpr std::size_t kConfigBound = 1'048'576;

// Oversized or mistyped values arrive as null and are never copied out at full size.
constexpr char kColumns[] =
    "SELECT CASE WHEN typeof(id) = 'text' AND octet_length(id) <= ? THEN CAST(id AS BLOB) END AS "
    "bounded_id, "
    "CASE WHEN typeof(name) = 'text' AND octet_length(name) <= ? THEN CAST(name AS BLOB) END AS "
    "bounded_name, "
    "CASE WHEN typeof(output_format) = 'text' AND octet_length(output_format) <= ? THEN "
    "CAST(output_format AS "
    "BLOB) END AS bounded_format, "
    "CASE WHEN typeof(config) = 'text' AND octet_length(config) <= ? THEN CAST(config AS BLOB) END "
    "AS "
    "bounded_config, "
    "CASE WHEN typeof(version) = 'integer' THEN version END AS bounded_version FROM "
    "document_templates ";

void bind_bounds(db::Statement& statement) {
  statement.bind(1, static_cast<std::int64_t>(kIdBound));
  statement.bind(2, static_cast<std::int64_t>(kNameBound));
  statement.bind(3, static_cast<std::int64_t>(kFormatBound));
  statement.bind(4, static_cast<std::int64_t>(kConfigBound));
}

// The column as UTF-8 text; nullopt for null or bytes that are not UTF-8.
std::optional<std::string> text_column(const db::Statement& row, int column) {
  if (row.is_null(column)) return std::nullopt;
  const std::vector<std::uint8_t> bytes = row.column_blob(column);
  std::string text(bytes.begin(), bytes.end());
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool table_slots_acceptable(const records::TemplateConfig& config) {
  try {
    check_table_slots(config);
    return true;
  } catch (const AppError&) {
    return false;
  }
}

// nullopt: the row is unusable and is skipped (list) or not found (get).
std::optional<records::DocumentTemplate> decode_row(const db::Statement& row) {
  std::optional<std::string> id = text_column(row, 0);
  if (!id || id->empty()) return std::nullopt;
  if (row.is_null(4)) return std::nullopt;
  const std::int64_t version = row.column<std::int64_t>(4);
  if (version < 0 || storage::has_path_separator_chars(*id)) return std::nullopt;
  records::DocumentTemplate item;
  item.id = std::move(*id);
  std::optional<std::string> name = text_column(row, 1);
  item.name = name && !util::trim_white_space(*name).empty()
                  ? std::move(*name)
                  : std::string(kInvalidRestoredTemplateName);
  std::optional<std::string> format = text_column(row, 2);
  item.output_format =
      format && !util::trim_white_space(*format).empty() ? std::move(*format) : "invalid";
  item.config = restore_template_config(text_column(row, 3));
  item.version = version;
  return item;
}

[[noreturn]] void throw_missing_or_conflict(db::Connection& connection, std::string_view id) {
  if (connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM document_templates WHERE id = ?)",
                                 id)) {
    throw AppError::conflict(std::string(kTemplateModifiedText));
  }
  throw AppError::not_found("template " + std::string(id) + " not found");
}

template <class Write>
auto write_or_duplicate(std::string_view name, Write&& write) {
  try {
    return write();
  } catch (const AppError& error) {
    // The unique index on LOWER(name) lost a race the name check had passed.
    if (db::is_unique_violation(error)) throw duplicate_template_name_error(name);
    throw;
  }
}

}  // namespace

records::TemplateConfig damaged_template_config() {
  records::TemplateConfig config;
  config.image_slots = template_repository::fallback_image_slots(0, kMaxImageSlots);
  return config;
}

bool is_damaged_template_config(const records::TemplateConfig& config) {
  return config.image_slots.size() > kMaxImageSlots;
}

records::TemplateConfig restore_template_config(const std::optional<std::string>& stored) {
  if (!stored || stored->size() > kConfigBound) return damaged_template_config();
  if (util::trim_white_space(*stored).empty()) return {};
  std::optional<records::TemplateConfig> whole;
  try {
    whole = json::from_json_text<records::TemplateConfig>(*stored);
  } catch (const std::exception&) {
  }
  if (whole && whole->image_slots.size() <= kMaxImageSlots && table_slots_acceptable(*whole))
    return *whole;

  records::TemplateConfig salvaged = damaged_template_config();
  std::optional<std::map<std::string, std::string>> aliases;
  if (whole) {
    aliases = whole->custom_field_aliases;
  } else {
    try {
      aliases = json::from_json_text<AliasesOnly>(*stored).custom_field_aliases;
    } catch (const std::exception&) {
    }
  }
  if (aliases && !aliases->empty()) {
    try {
      check_custom_field_aliases(*aliases);
      salvaged.custom_field_aliases = std::move(aliases);
    } catch (const AppError&) {
    }
  }
  try {
    records::TemplateConfig tables_only;
    tables_only.table_slots = json::from_json_text<TablesOnly>(*stored).table_slots;
    if (tables_only.table_slots && table_slots_acceptable(tables_only)) {
      salvaged.table_slots = std::move(tables_only.table_slots);
    }
  } catch (const std::exception&) {
  }
  return salvaged;
}

namespace template_repository {

std::vector<records::ImageSlot> fallback_image_slots(std::size_t first, std::size_t last) {
  std::vector<records::ImageSlot> slots;
  if (first > last) return slots;
  slots.assign(last - first + 1, records::ImageSlot{"", "manualPick", std::nullopt, "", {}, {}});
  return slots;
}

void create(db::Pool& pool, std::string_view id, std::string_view name,
            std::string_view output_format, std::string_view config_text) {
  db::with_database_site("template_repository::create", [&] {
    db::Connection connection = pool.acquire();
    const std::string now = util::utc_now_plus({});
    write_or_duplicate(name, [&] {
      return connection.execute(
          "INSERT INTO document_templates (id, name, output_format, config, version, created_at, "
          "updated_at) "
          "VALUES (?, ?, ?, ?, 0, ?, ?)",
          id, name, output_format, config_text, now, now);
    });
  });
}

records::DocumentTemplate get(db::Pool& pool, std::string_view id) {
  if (id.empty() || id.size() > kIdBound || storage::has_path_separator_chars(id)) {
    throw AppError::validation("template id is invalid");
  }
  return db::with_database_site("template_repository::get", [&] {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(std::string(kColumns) + "WHERE id = ?");
    bind_bounds(statement);
    statement.bind(5, id);
    std::optional<records::DocumentTemplate> found;
    if (statement.step()) found = decode_row(statement);
    if (!found) throw AppError::not_found("template " + std::string(id));
    return std::move(*found);
  });
}

std::vector<records::DocumentTemplate> list(db::Pool& pool) {
  return db::with_database_site("template_repository::list", [&] {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(std::string(kColumns) + "ORDER BY rowid LIMIT ?");
    bind_bounds(statement);
    statement.bind(5, static_cast<std::int64_t>(kMaxCatalogRows + 1));
    std::vector<records::DocumentTemplate> kept;
    std::size_t rows = 0;
    std::size_t total = 0;
    while (statement.step()) {
      // Unusable rows count too: the cap bounds the work, not the answer.
      if (++rows > kMaxCatalogRows) throw AppError::validation("the template catalog is too large");
      std::optional<records::DocumentTemplate> item = decode_row(statement);
      if (!item) continue;
      std::size_t length = 0;
      try {
        length = json::to_json_text(*item).size();
      } catch (const std::exception& error) {
        throw AppError::validation(std::string("could not encode template catalog row: ") +
                                   error.what());
      }
      total += length + (kept.empty() ? 0 : 1);
      if (total > kMaxCatalogBytes) throw AppError::validation("the template catalog is too large");
      kept.push_back(std::move(*item));
    }
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i)
      keys.emplace_back(util::to_lower_full(kept[i].name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<records::DocumentTemplate> sorted;
    sorted.reserve(kept.size());
    for (const auto& key : keys) sorted.push_back(std::move(kept[key.second]));
    return sorted;
  });
}

records::DocumentTemplate update(db::Pool& pool, std::string_view id, std::string_view name,
                                 std::string_view output_format,
                                 const records::TemplateConfig& config,
                                 std::int64_t expected_version) {
  return db::with_database_site("template_repository::update", [&] {
    db::Connection connection = pool.acquire();
    const ValidatedDefinition definition =
        validate_template_definition(connection, name, output_format, config, std::string(id));
    const std::int64_t changed = write_or_duplicate(definition.name, [&] {
      return connection.execute(
          "UPDATE document_templates SET name = ?, output_format = ?, config = ?, version = "
          "version + 1, "
          "updated_at = ? WHERE id = ? AND version = ?",
          definition.name, output_format, definition.config_text, util::utc_now_plus({}), id,
          expected_version);
    });
    if (changed == 0) throw_missing_or_conflict(connection, id);
    return records::DocumentTemplate{
        std::string(id), definition.name,      std::string(output_format),
        config,          expected_version + 1, std::nullopt};
  });
}

void remove(db::Pool& pool, std::string_view id, std::int64_t expected_version) {
  db::with_database_site("template_repository::remove", [&] {
    db::Connection connection = pool.acquire();
    const std::int64_t changed = connection.execute(
        "DELETE FROM document_templates WHERE id = ? AND version = ?", id, expected_version);
    if (changed == 0) throw_missing_or_conflict(connection, id);
  });
}

}  // namespace template_repository

records::DocumentTemplate commit_template_file(db::Pool& pool,
                                               const records::DocumentTemplate& record,
                                               std::span<const std::uint8_t> bytes,
                                               const TemplateFileCommitHooks& hooks) {
  const std::vector<std::uint8_t> prepared = hooks.prepare(bytes, record.config);
  records::DocumentTemplate updated = template_repository::update(
      pool, record.id, record.name, record.output_format, record.config, record.version);
  try {
    updated.file_sha256 = hooks.store(updated.id, updated.version, prepared);
    return updated;
  } catch (const AppError& store_error) {
    // The row already claims a new version whose file was never written; one more version
    // with the same definition tells every other session to reload.
    try {
      template_repository::update(pool, record.id, record.name, record.output_format, record.config,
                                  updated.version);
      try {
        hooks.advance_session(record.version, updated.version + 1);
      } catch (const AppError& error) {
        std::fprintf(stderr,
                     "Warning: template %s edit rollback restored the row but its edit-session "
                     "version could not "
                     "be advanced (class=%s).\n",
                     record.id.c_str(), std::string(app_error_kind(error)).c_str());
      }
    } catch (const AppError& error) {
      std::fprintf(stderr,
                   "Warning: template %s edit file write failed and the catalog rollback also "
                   "failed (class=%s); the "
                   "row and stored file may disagree \xE2\x80\x94 re-save the edit.\n",
                   record.id.c_str(), std::string(app_error_kind(error)).c_str());
    }
    throw store_error;
  }
}

}  // namespace keldrin::templates
