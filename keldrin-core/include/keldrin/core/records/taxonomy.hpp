#pragma once
// The taxonomy tree, snapshots of its structure, and the requests that read and replace
// the taxonomy tagging of patients, documents and library documents.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/util/record.hpp"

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
KELDRIN_JSON_RECORD(TaxNode, "TaxNode",
                    req("id", &TaxNode::id),
                    req("name", &TaxNode::name),
                    opt("parentId", &TaxNode::parent_id),
                    req("root", &TaxNode::root),
                    req("scope", &TaxNode::scope),
                    req("isSystem", &TaxNode::is_system),
                    req("fdiEnabled", &TaxNode::fdi_enabled),
                    req("displayOrder", &TaxNode::display_order),
                    req("version", &TaxNode::version),
                    req("children", &TaxNode::children))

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
KELDRIN_JSON_RECORD(SnapshotNode, "SnapshotNode",
                    req("id", &SnapshotNode::id),
                    req("name", &SnapshotNode::name),
                    opt("parent_id", &SnapshotNode::parent_id),
                    req("root", &SnapshotNode::root),
                    req("scope", &SnapshotNode::scope),
                    req("is_system", &SnapshotNode::is_system),
                    req("fdi_enabled", &SnapshotNode::fdi_enabled),
                    req("display_order", &SnapshotNode::display_order))

struct SnapshotSummary {
  std::string id;
  std::string created_at;
  std::optional<std::string> label;
  std::optional<std::string> created_by;
  std::int64_t node_count = 0;

  bool operator==(const SnapshotSummary&) const = default;
};
KELDRIN_JSON_RECORD(SnapshotSummary, "SnapshotSummary",
                    req("id", &SnapshotSummary::id),
                    req("createdAt", &SnapshotSummary::created_at),
                    opt("label", &SnapshotSummary::label),
                    opt("createdBy", &SnapshotSummary::created_by),
                    req("nodeCount", &SnapshotSummary::node_count))

struct CreateTaxonomySnapshotArgs {
  std::optional<std::string> label;
  std::optional<std::string> created_by;
};
KELDRIN_JSON_RECORD(CreateTaxonomySnapshotArgs, "CreateTaxonomySnapshotArgs",
                    opt("label", &CreateTaxonomySnapshotArgs::label),
                    opt("createdBy", &CreateTaxonomySnapshotArgs::created_by))

// ---- Requests of the taxonomy tagging operations (every key required) ----

struct GetPatientTaxonomyArgs {
  std::string patient_id;
};
KELDRIN_JSON_RECORD(GetPatientTaxonomyArgs, "GetPatientTaxonomyArgs",
                    req("patientId", &GetPatientTaxonomyArgs::patient_id))

struct SetPatientTaxonomyArgs {
  std::string patient_id;
  std::vector<NodeSelection> selections;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_RECORD(SetPatientTaxonomyArgs, "SetPatientTaxonomyArgs",
                    req("patientId", &SetPatientTaxonomyArgs::patient_id),
                    req("selections", &SetPatientTaxonomyArgs::selections),
                    req("expectedVersion", &SetPatientTaxonomyArgs::expected_version))

struct GetDocumentTaxonomyArgs {
  std::string document_id;
};
KELDRIN_JSON_RECORD(GetDocumentTaxonomyArgs, "GetDocumentTaxonomyArgs",
                    req("documentId", &GetDocumentTaxonomyArgs::document_id))

struct SetDocumentTaxonomyArgs {
  std::string document_id;
  std::vector<std::string> node_ids;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_RECORD(SetDocumentTaxonomyArgs, "SetDocumentTaxonomyArgs",
                    req("documentId", &SetDocumentTaxonomyArgs::document_id),
                    req("nodeIds", &SetDocumentTaxonomyArgs::node_ids),
                    req("expectedVersion", &SetDocumentTaxonomyArgs::expected_version))

struct GetLibraryTaxonomyArgs {
  std::string library_document_id;
};
KELDRIN_JSON_RECORD(GetLibraryTaxonomyArgs, "GetLibraryTaxonomyArgs",
                    req("libraryDocumentId", &GetLibraryTaxonomyArgs::library_document_id))

struct SetLibraryTaxonomyArgs {
  std::string library_document_id;
  std::vector<std::string> node_ids;
  std::int64_t expected_version = 0;
};
KELDRIN_JSON_RECORD(SetLibraryTaxonomyArgs, "SetLibraryTaxonomyArgs",
                    req("libraryDocumentId", &SetLibraryTaxonomyArgs::library_document_id),
                    req("nodeIds", &SetLibraryTaxonomyArgs::node_ids),
                    req("expectedVersion", &SetLibraryTaxonomyArgs::expected_version))

}  // namespace keldrin::records
