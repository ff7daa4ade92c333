#include "keldrin/core/records/taxonomy.hpp"

#include "keldrin/core/util/record.hpp"

namespace keldrin::records {

KELDRIN_JSON_RECORD(TaxNode, "TaxNode", req("id", &TaxNode::id), req("name", &TaxNode::name),
                    opt("parentId", &TaxNode::parent_id), req("root", &TaxNode::root),
                    req("scope", &TaxNode::scope), req("isSystem", &TaxNode::is_system),
                    req("fdiEnabled", &TaxNode::fdi_enabled),
                    req("displayOrder", &TaxNode::display_order), req("version", &TaxNode::version),
                    req("children", &TaxNode::children))

KELDRIN_JSON_RECORD(SnapshotNode, "SnapshotNode", req("id", &SnapshotNode::id),
                    req("name", &SnapshotNode::name), opt("parent_id", &SnapshotNode::parent_id),
                    req("root", &SnapshotNode::root), req("scope", &SnapshotNode::scope),
                    req("is_system", &SnapshotNode::is_system),
                    req("fdi_enabled", &SnapshotNode::fdi_enabled),
                    req("display_order", &SnapshotNode::display_order))

KELDRIN_JSON_RECORD(SnapshotSummary, "SnapshotSummary", req("id", &SnapshotSummary::id),
                    req("createdAt", &SnapshotSummary::created_at),
                    opt("label", &SnapshotSummary::label),
                    opt("createdBy", &SnapshotSummary::created_by),
                    req("nodeCount", &SnapshotSummary::node_count))

KELDRIN_JSON_RECORD(CreateTaxonomySnapshotArgs, "CreateTaxonomySnapshotArgs",
                    opt("label", &CreateTaxonomySnapshotArgs::label).no_array_default(),
                    opt("createdBy", &CreateTaxonomySnapshotArgs::created_by).no_array_default())

KELDRIN_JSON_RECORD(GetPatientTaxonomyArgs, "GetPatientTaxonomyArgs",
                    req("patientId", &GetPatientTaxonomyArgs::patient_id))
KELDRIN_JSON_RECORD(SetPatientTaxonomyArgs, "SetPatientTaxonomyArgs",
                    req("patientId", &SetPatientTaxonomyArgs::patient_id),
                    req("selections", &SetPatientTaxonomyArgs::selections),
                    req("expectedVersion", &SetPatientTaxonomyArgs::expected_version))

KELDRIN_JSON_RECORD(GetDocumentTaxonomyArgs, "GetDocumentTaxonomyArgs",
                    req("documentId", &GetDocumentTaxonomyArgs::document_id))

KELDRIN_JSON_RECORD(SetDocumentTaxonomyArgs, "SetDocumentTaxonomyArgs",
                    req("documentId", &SetDocumentTaxonomyArgs::document_id),
                    req("nodeIds", &SetDocumentTaxonomyArgs::node_ids),
                    req("expectedVersion", &SetDocumentTaxonomyArgs::expected_version))

KELDRIN_JSON_RECORD(GetLibraryTaxonomyArgs, "GetLibraryTaxonomyArgs",
                    req("libraryDocumentId", &GetLibraryTaxonomyArgs::library_document_id))

KELDRIN_JSON_RECORD(SetLibraryTaxonomyArgs, "SetLibraryTaxonomyArgs",
                    req("libraryDocumentId", &SetLibraryTaxonomyArgs::library_document_id),
                    req("nodeIds", &SetLibraryTaxonomyArgs::node_ids),
                    req("expectedVersion", &SetLibraryTaxonomyArgs::expected_version))

}  // namespace keldrin::records
