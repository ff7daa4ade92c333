#include "keldrin/core/transfer/catalog_merge.hpp"

#include <algorithm>
#include <chrono>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/taxonomy/tag_stats_schema.hpp"
#include "keldrin/core/taxonomy/taxonomy.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kFindTag[] = "SELECT id FROM tags WHERE LOWER(name) = LOWER(?)";
constexpr char kInsertTag[] = "INSERT INTO tags (id, name, tag_type, role) VALUES (?, ?, ?, ?)";

constexpr char kFindField[] =
    "SELECT id FROM custom_field_definitions WHERE scope = ? AND LOWER(label) = LOWER(?)";
constexpr char kNextFieldOrder[] =
    "SELECT COALESCE(MAX(display_order), -1) + 1 FROM custom_field_definitions WHERE scope = ?";
constexpr char kInsertField[] =
    "INSERT INTO custom_field_definitions (id, label, field_type, scope, options, display_order, "
    "is_system, version, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, 0, ?, ?)";

constexpr char kFindRootById[] = "SELECT id FROM taxonomy_nodes WHERE id = ? AND parent_id IS NULL";
constexpr char kFindRootByName[] =
    "SELECT id FROM taxonomy_nodes WHERE parent_id IS NULL AND scope = ? "
    "AND LOWER(name) = LOWER(?)";
constexpr char kNextRootOrder[] =
    "SELECT COALESCE(MAX(display_order) + 1, 0) FROM taxonomy_nodes WHERE parent_id IS NULL";
constexpr char kInsertRoot[] =
    "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, is_system, fdi_enabled, "
    "display_order, version) VALUES (?1, ?2, NULL, ?1, ?3, 0, 0, ?4, 0)";
constexpr char kFindChild[] =
    "SELECT id FROM taxonomy_nodes WHERE parent_id = ? AND LOWER(name) = LOWER(?)";
constexpr char kParentRow[] = "SELECT root, scope FROM taxonomy_nodes WHERE id = ?";
constexpr char kNextChildOrder[] =
    "SELECT COALESCE(MAX(display_order) + 1, 0) FROM taxonomy_nodes WHERE parent_id = ?";
constexpr char kInsertChild[] =
    "INSERT INTO taxonomy_nodes (id, name, parent_id, root, scope, is_system, fdi_enabled, "
    "display_order, version) VALUES (?, ?, ?, ?, ?, 0, ?, ?, 0)";

constexpr char kFindCategory[] = "SELECT id FROM time_categories WHERE LOWER(name) = LOWER(?)";
constexpr char kNextCategoryOrder[] =
    "SELECT COALESCE(MAX(display_order) + 1, 0) FROM time_categories";
constexpr char kInsertCategory[] =
    "INSERT INTO time_categories (id, name, display_order) VALUES (?, ?, ?)";
constexpr char kLinkCategoryNode[] =
    "INSERT OR IGNORE INTO time_category_nodes (category_id, node_id) VALUES (?, ?)";

std::string trimmed(std::string_view text) { return std::string(util::trim_white_space(text)); }

// Runs one insert; a uniqueness break becomes the step's own refusal, every other failure
// stays the database's.
template <class Insert>
void insert_or_refuse(Insert&& insert, const AppError& refusal) {
  try {
    insert();
  } catch (const AppError& error) {
    if (db::is_unique_violation(error)) throw refusal;
    throw;
  }
}

}  // namespace

CatalogMergeResult merge_import_catalog(db::Connection& connection,
                                        const records::Manifest& manifest) {
  validate_import_catalog(manifest.tags, manifest.taxonomy_nodes, manifest.custom_fields);
  CatalogMergeResult result;
  result.tag_map = merge_import_tags(connection, manifest.tags, result.new_tag_count);
  result.taxonomy_map =
      merge_import_taxonomy(connection, manifest.taxonomy_nodes, result.new_taxonomy_node_count);
  result.custom_field_map =
      merge_import_custom_fields(connection, manifest.custom_fields, result.new_custom_field_count);
  return result;
}

IdMap merge_import_tags(db::Connection& connection, const std::vector<records::TagPayload>& tags,
                        std::uint64_t& created) {
  validate_import_catalog(tags, {}, {});
  return db::with_database_site("transfer::merge_import_tags", [&] {
    IdMap map;
    map.reserve(tags.size());
    for (const records::TagPayload& tag : tags) {
      const std::string name = trimmed(tag.name);
      if (auto found = connection.query_optional<std::string>(kFindTag, name)) {
        map[tag.source_id] = std::move(*found);
        continue;
      }
      // Smart tags are built into every vault; one the vault lacks cannot be made here.
      if (tag.tag_type == "smart") throw AppError::validation(kSmartTagNotBuiltIn);
      if (tag.tag_type != "patient" && tag.tag_type != "document_type") {
        throw AppError::validation(std::string(kImportCatalogInvalid));
      }
      if (tag.role != "associated" && tag.role != "independent") {
        throw AppError::validation(std::string(kImportCatalogInvalid));
      }
      std::string id = util::new_uuid_v4();
      insert_or_refuse([&] { connection.execute(kInsertTag, id, name, tag.tag_type, tag.role); },
                       AppError::conflict(kTagNameCollides));
      ++created;
      map[tag.source_id] = std::move(id);
    }
    return map;
  });
}

IdMap merge_import_custom_fields(db::Connection& connection,
                                 const std::vector<records::CustomFieldPayload>& fields,
                                 std::uint64_t& created) {
  validate_import_catalog({}, {}, fields);
  return db::with_database_site("transfer::merge_import_custom_fields", [&] {
    IdMap map;
    map.reserve(fields.size());
    for (const records::CustomFieldPayload& field : fields) {
      const std::string label = trimmed(field.label);
      if (auto found = connection.query_optional<std::string>(kFindField, field.scope, label)) {
        map[field.source_id] = std::move(*found);
        continue;
      }
      std::string id = util::new_uuid_v4();
      std::optional<std::string> options;
      try {
        options = db::custom_field_repository::normalize_options(field.field_type, field.options);
      } catch (const AppError&) {
        throw AppError::validation(std::string(kImportCatalogInvalid));
      }
      const auto order = connection.query_one<std::int64_t>(kNextFieldOrder, field.scope);
      const std::string now = util::format_utc_timestamp();
      insert_or_refuse(
          [&] {
            connection.execute(kInsertField, id, label, field.field_type, field.scope, options,
                               order, now, now);
          },
          AppError::conflict(kCustomFieldLabelCollides));
      ++created;
      map[field.source_id] = std::move(id);
    }
    return map;
  });
}

IdMap merge_import_taxonomy(db::Connection& connection,
                            const std::vector<records::TaxNodePayload>& nodes,
                            std::uint64_t& created) {
  validate_import_catalog({}, nodes, {});
  return db::with_database_site("transfer::merge_import_taxonomy", [&] {
    // Shorter paths first, so every parent an entry names exists before the entry itself.
    std::vector<const records::TaxNodePayload*> order;
    order.reserve(nodes.size());
    for (const records::TaxNodePayload& node : nodes) order.push_back(&node);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto* a, const auto* b) { return a->path.size() < b->path.size(); });

    IdMap map;
    map.reserve(nodes.size());
    for (const records::TaxNodePayload* node : order) {
      if (node->path.empty()) throw AppError::validation(kEmptyTaxonomyPath);
      const std::string root_name = trimmed(node->path.front());
      std::optional<std::string> current =
          connection.query_optional<std::string>(kFindRootById, node->root_id);
      if (!current) {
        current = connection.query_optional<std::string>(kFindRootByName, node->scope, root_name);
      }
      if (!current) {
        std::string id = util::new_uuid_v4();
        const auto display = connection.query_one<std::int64_t>(kNextRootOrder);
        // Roots share one name space across scopes: a root of this name in another scope
        // cannot be told apart from the file's, so the import is refused.
        insert_or_refuse(
            [&] { connection.execute(kInsertRoot, id, root_name, node->scope, display); },
            AppError::validation(kCatalogRootConflict));
        ++created;
        current = std::move(id);
      }
      for (std::size_t i = 1; i < node->path.size(); ++i) {
        const std::string name = trimmed(node->path[i]);
        if (auto child = connection.query_optional<std::string>(kFindChild, *current, name)) {
          current = std::move(*child);
          continue;
        }
        db::Statement parent = connection.prepare(kParentRow);
        parent.bind_all(*current);
        if (!parent.step()) throw AppError::database(std::string(db::kNoRowsText));
        const std::string root = parent.column<std::string>(0);
        const std::string scope = parent.column<std::string>(1);
        std::string id = util::new_uuid_v4();
        const auto display = connection.query_one<std::int64_t>(kNextChildOrder, *current);
        const bool last = i + 1 == node->path.size();
        const std::int64_t fdi = last && node->fdi_enabled ? 1 : 0;
        try {
          connection.execute(kInsertChild, id, name, *current, root, scope, fdi, display);
        } catch (const AppError& error) {
          if (db::is_tag_tree_depth_error(error))
            throw AppError::validation(db::import_depth_message());
          if (db::is_unique_violation(error)) throw AppError::conflict(kTaxonomyNameCollides);
          throw;
        }
        ++created;
        current = std::move(id);
      }
      map[node->source_id] = *current;
    }
    return map;
  });
}

IdMap merge_import_time_categories(db::Connection& connection,
                                   const std::vector<records::TimeCategoryPayload>& categories,
                                   const IdMap& taxonomy_map) {
  return db::with_database_site("transfer::merge_import_time_categories", [&] {
    IdMap map;
    map.reserve(categories.size());
    for (const records::TimeCategoryPayload& category : categories) {
      // Time category names are matched as given, untrimmed.
      if (auto found = connection.query_optional<std::string>(kFindCategory, category.name)) {
        map[category.source_id] = std::move(*found);
        continue;
      }
      std::string id = util::new_uuid_v4();
      const auto display = connection.query_one<std::int64_t>(kNextCategoryOrder);
      insert_or_refuse([&] { connection.execute(kInsertCategory, id, category.name, display); },
                       AppError::conflict(kTimeCategoryCollides));
      for (const std::string& source : category.node_source_ids) {
        const auto node = taxonomy_map.find(source);
        if (node == taxonomy_map.end()) continue;
        connection.execute(kLinkCategoryNode, id, node->second);
      }
      map[category.source_id] = std::move(id);
    }
    return map;
  });
}

}  // namespace keldrin::transfer
