#pragma once
// The taxonomy tree, snapshots of its structure, and the requests that read and replace
// the taxonomy tagging of patients, documents and library documents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// One node with its whole subtree; the record owns its children.
struct TaxNode {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;  // absent for a root
  std::string root;
  std::string scope;  // "patient", "document" or "library"
  bool is_system = false;
  bool fdi_enabled = false;
  std::int64_t display_order = 0;
  std::int64_t version = 0;
  std::vector<TaxNode> children;

  bool operator==(const TaxNode&) const = default;
};
KELDRIN_JSON_DECLARE(TaxNode)

// One node as a snapshot stores it: structure only (no edit counter, no creation time),
// with snake_case keys. The key order is part of the stored bytes: two snapshots of one
// tree compare equal byte for byte.
struct SnapshotNode {
  std::string id;
  std::string name;
  std::optional<std::string> parent_id;
  std::string root;
  std::string scope;
  bool is_system = false;
  bool fdi_enabled = false;
  std::int64_t display_order = 0;

  bool operator==(const SnapshotNode&) const = default;
};
KELDRIN_JSON_DECLARE(SnapshotNode)

struct SnapshotSummary {
  std::string id;
  std::string created_at;
  std::optional<std::string> label;
  std::optional<std::string> created_by;
  std::int64_t node_count = 0;

  bool operator==(const SnapshotSummary&) const = default;
};
KELDRIN_JSON_DECLARE(SnapshotSummary)

struct CreateTaxonomySnapshotArgs {
  std::optional<std::string> label;
  std::optional<std::string> created_by;
};
KELDRIN_JSON_DECLARE(CreateTaxonomySnapshotArgs)

// ---- Requests of the taxonomy tagging operations (every key required) ----

struct GetPatientTaxonomyArgs {
  std::string patient_id;
};
KELDRIN_JSON_DECLARE(GetPatientTaxonomyArgs)

struct SetPatientTaxonomyArgs {
  std::string patient_id;
  std::vector<NodeSelection> selections;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(SetPatientTaxonomyArgs)

struct GetDocumentTaxonomyArgs {
  std::string document_id;
};
KELDRIN_JSON_DECLARE(GetDocumentTaxonomyArgs)

struct SetDocumentTaxonomyArgs {
  std::string document_id;
  std::vector<std::string> node_ids;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(SetDocumentTaxonomyArgs)

struct GetLibraryTaxonomyArgs {
  std::string library_document_id;
};
KELDRIN_JSON_DECLARE(GetLibraryTaxonomyArgs)

struct SetLibraryTaxonomyArgs {
  std::string library_document_id;
  std::vector<std::string> node_ids;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_DECLARE(SetLibraryTaxonomyArgs)

}  // namespace keldrin::records
