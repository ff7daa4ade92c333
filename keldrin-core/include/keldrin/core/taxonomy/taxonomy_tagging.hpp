#pragma once
// Which taxonomy nodes tag a patient (with FDI tooth numbers), a patient document or a
// library document. A read answers the owner's node set with its tagging_version; a write
// replaces the set only when the caller presents the version it last read, and raises it
// by one.
//
// The checks of a write run before its transaction and change nothing when they refuse.
// Safe to call from any thread; writers are ordered by the version stamp.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/records/versioned.hpp"

namespace keldrin::db {

class Pool;

inline constexpr std::string_view kLibraryDocumentTagsLabel = "Library document tags";

inline constexpr std::string_view kPatientRootNodeText =
    "A patient cannot be tagged with a root category; pick a specific tag";
inline constexpr std::string_view kPatientScopeText =
    "This tag belongs to a document-scope category and cannot be applied to a patient";
inline constexpr std::string_view kDocumentRootNodeText =
    "A document cannot be tagged with a root category; pick a specific tag";
inline constexpr std::string_view kDocumentScopeText =
    "This tag belongs to a patient-scope category and cannot be applied to a document";
inline constexpr std::string_view kLibraryRootNodeText =
    "A library document cannot be tagged with a root category; pick a specific tag";
inline constexpr std::string_view kLibraryScopeText =
    "This tag does not belong to a library-scope category and cannot be applied to a library "
    "document";

// What the checks of a write need to know of one node.
struct TagNodeInfo {
  std::string scope;  // "patient", "document" or "library"
  bool is_root = false;
  bool fdi_enabled = false;
};

// FDI tooth numbers: permanent teeth 11-18, 21-28, 31-38, 41-48 and deciduous teeth
// 51-55, 61-65, 71-75, 81-85.
bool is_valid_fdi_tooth(std::int64_t number) noexcept;

namespace taxonomy_tagging_repository {

// Looks every listed node up with one statement. NotFound "taxonomy node <id>" for the
// first id that names no node; an empty list runs no statement.
std::unordered_map<std::string, TagNodeInfo> check_nodes(Pool& pool,
                                                         std::span<const std::string> node_ids);

// The patient's nodes in id order, each with its teeth ascending; teeth of nodes whose tooth
// numbering is off are not read.
records::Versioned<records::NodeSelection> get_patient_nodes(Pool& pool,
                                                             std::string_view patient_id);
void set_patient_nodes(Pool& pool, std::string_view patient_id,
                       std::span<const records::NodeSelection> selections,
                       std::int64_t expected_version);

records::Versioned<std::string> get_document_nodes(Pool& pool, std::string_view document_id);
// Applied as a difference: only the rows of nodes that change are deleted or inserted, so
// the tag-count triggers run once per removed and once per added node.
void set_document_nodes(Pool& pool, std::string_view document_id,
                        std::span<const std::string> node_ids, std::int64_t expected_version);

records::Versioned<std::string> get_library_nodes(Pool& pool, std::string_view library_document_id);
void set_library_nodes(Pool& pool, std::string_view library_document_id,
                       std::span<const std::string> node_ids, std::int64_t expected_version);

}  // namespace taxonomy_tagging_repository
}  // namespace keldrin::db
