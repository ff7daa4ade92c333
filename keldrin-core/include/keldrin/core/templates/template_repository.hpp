#pragma once
// The catalog of document templates (`document_templates`). Reads are defensive: every
// column is fetched only when it has the expected type and stays under its byte bound, and
// a row whose configuration cannot be used as stored comes back with a salvaged
// configuration carrying the damaged marker instead of failing the whole catalog.
// `version` is the optimistic-concurrency counter. No lock of its own; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/document_template.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::templates {

inline constexpr std::string_view kTemplateModifiedText =
    "This template was modified by another session. Please reload and try again.";
inline constexpr std::string_view kInvalidRestoredTemplateName = "[Invalid restored template name]";
inline constexpr std::size_t kMaxCatalogRows = 512;
inline constexpr std::size_t kMaxCatalogBytes = 16'777'216;

// 257 blank manually picked slots: one more than a definition may hold, so a damaged
// configuration cannot be saved again unchanged.
records::TemplateConfig damaged_template_config();
bool is_damaged_template_config(const records::TemplateConfig& config);

// The configuration of a stored text (nullopt: null or not UTF-8), salvaged when unusable.
records::TemplateConfig restore_template_config(const std::optional<std::string>& stored);

namespace template_repository {

// One blank manually picked slot for every number from `first` to `last`, both included; the
// number itself is not kept in the slot.
std::vector<records::ImageSlot> fallback_image_slots(std::size_t first, std::size_t last);

// `name` and `config_text` as validate_template_definition answered them. A name taken
// meanwhile gives the duplicate-name ValidationError.
void create(db::Pool& pool, std::string_view id, std::string_view name,
            std::string_view output_format, std::string_view config_text);

// ValidationError "template id is invalid" before any query; NotFound "template <id>".
records::DocumentTemplate get(db::Pool& pool, std::string_view id);

// Every usable row, sorted by full-Unicode lowercased name (stable). ValidationError
// "the template catalog is too large" past 512 rows or 16 MiB of encoded templates.
std::vector<records::DocumentTemplate> list(db::Pool& pool);

// Checks the definition, then writes it while the row is at `expected_version`. Conflict
// kTemplateModifiedText at another version; NotFound "template <id> not found".
records::DocumentTemplate update(db::Pool& pool, std::string_view id, std::string_view name,
                                 std::string_view output_format,
                                 const records::TemplateConfig& config,
                                 std::int64_t expected_version);

// Deletes the row while it is at `expected_version`; the same Conflict and NotFound.
void remove(db::Pool& pool, std::string_view id, std::int64_t expected_version);

}  // namespace template_repository

// What the commit of an edited template file needs of the local service.
struct TemplateFileCommitHooks {
  // Prepares the edited bytes for the configuration (placeholders); throws on failure.
  std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>,
                                          const records::TemplateConfig&)>
      prepare;
  // Stores the file of `id` for `version`; answers its SHA-256 hex.
  std::function<std::string(const std::string& id, std::int64_t version,
                            std::span<const std::uint8_t>)>
      store;
  // Re-bases the edit session from `from` to `to` when it still records `from`.
  std::function<void(std::int64_t from, std::int64_t to)> advance_session;
};

// Moves the catalog row to record.version + 1, then stores the file. When storing fails the
// row moves once more (same definition) and the session is re-based on it, so that the
// session never claims a version whose file was not written; the store's error is thrown.
records::DocumentTemplate commit_template_file(db::Pool& pool,
                                               const records::DocumentTemplate& record,
                                               std::span<const std::uint8_t> bytes,
                                               const TemplateFileCommitHooks& hooks);

// The staged edit routines ask who owns a staged copy; this service never checks owners.
inline constexpr bool kStagedOwnerCheckApplies = false;

}  // namespace keldrin::templates
