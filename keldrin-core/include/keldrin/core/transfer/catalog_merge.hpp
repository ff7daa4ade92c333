#pragma once
// Merging the catalog of a patient file (tags, taxonomy nodes, custom field definitions, time
// categories) into the vault's: each entry is matched to the vault's own by name (trimmed,
// ASCII letters folded by the database's LOWER) or created, and a map from the file's ids
// (source ids) to the vault's ids is returned for the later steps of the import.
//
// Every function runs on the caller's connection inside its BEGIN IMMEDIATE transaction and
// neither commits nor rolls back; rows written stay in that transaction. Nothing is cached
// between calls. Each merge first runs validate_import_catalog over what it merges, so a
// refused catalog writes nothing.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"

namespace keldrin::db {
class Connection;
}

namespace keldrin::transfer {

inline constexpr char kSmartTagNotBuiltIn[] =
    "the import file contains a 'smart' tag that is not a built-in one";
inline constexpr char kEmptyTaxonomyPath[] = "a taxonomy entry has an empty path";
inline constexpr char kTagNameCollides[] = "a tag name collides with the destination";
inline constexpr char kCustomFieldLabelCollides[] =
    "a custom field label collides with the destination";
inline constexpr char kCatalogRootConflict[] = "The destination catalog conflicts with the import";
inline constexpr char kTaxonomyNameCollides[] =
    "a taxonomy node name collides with the destination";
inline constexpr char kTimeCategoryCollides[] =
    "a Time category name collides with the destination";

using IdMap = std::unordered_map<std::string, std::string>;

struct CatalogMergeResult {
  IdMap tag_map;
  IdMap taxonomy_map;
  IdMap custom_field_map;
  std::uint64_t new_tag_count = 0;
  std::uint64_t new_taxonomy_node_count = 0;
  std::uint64_t new_custom_field_count = 0;
};

CatalogMergeResult merge_import_catalog(db::Connection& connection,
                                        const records::Manifest& manifest);
IdMap merge_import_tags(db::Connection& connection, const std::vector<records::TagPayload>& tags,
                        std::uint64_t& created);
IdMap merge_import_taxonomy(db::Connection& connection,
                            const std::vector<records::TaxNodePayload>& nodes,
                            std::uint64_t& created);
IdMap merge_import_custom_fields(db::Connection& connection,
                                 const std::vector<records::CustomFieldPayload>& fields,
                                 std::uint64_t& created);
// Needs the settled taxonomy map; an existing category gets no new node links.
IdMap merge_import_time_categories(db::Connection& connection,
                                   const std::vector<records::TimeCategoryPayload>& categories,
                                   const IdMap& taxonomy_map);

}  // namespace keldrin::transfer
