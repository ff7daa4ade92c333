#pragma once
// The JSON manifests of a patient file (.kdx) and of a recent-documents delta (.kddx), the
// records inside them, and three small records beside them: the baseline of a differential
// portable backup and the two records of a patient-file import preview.
//
// Everything here is written compact. Keys, their order and which members are left out are
// the exchange format between vaults: a file written by one version is read by others, so
// none of it may change. Ids named `source_id` / `*_source_id` are ids of the exporting
// vault; the import maps them before it stores anything.
//
// Reading: unknown keys are skipped; null only where a member is optional; a list that is
// "empty by default" reads a missing key as an empty list and refuses null. In the
// positional form only those lists and the trailing optional records (`annotation`,
// `derivedFrom`, `options`) may be left off the end; other optional members need their
// place, null if need be.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/model_group.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// The transferred patient; the record carries no id.
struct PatientPayload {
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::optional<std::string> phone;
  std::optional<std::string> email;
  std::optional<std::string> address;
  std::optional<std::string> referring_practitioner;
  std::optional<std::string> notes;
  std::optional<std::string> gender;
  std::optional<std::string> insurance_id;
};
KELDRIN_JSON_DECLARE(PatientPayload)

// One data block of the same container.
struct BlobRef {
  std::uint32_t index = 0;  // position of the block, from 0 in file order
  std::string sha256;       // lower-case hexadecimal digest of the block's bytes
  std::uint64_t len = 0;
};
KELDRIN_JSON_DECLARE(BlobRef)

struct DocTimeTagPayload {
  std::string category_source_id;
  std::int64_t number = 0;
};
KELDRIN_JSON_DECLARE(DocTimeTagPayload)

// A document's drawing layer; `payload` is the layer's JSON carried as a string.
struct DocAnnotationPayload {
  std::string payload;
};
KELDRIN_JSON_DECLARE(DocAnnotationPayload)

struct DocDerivationPayload {
  // None when the exporting vault no longer has the source document.
  std::optional<std::string> source_document_source_id;
  std::string origin;
};
KELDRIN_JSON_DECLARE(DocDerivationPayload)

struct DocPayload {
  std::string source_id;
  std::string original_filename;
  std::string file_type;
  std::string mime_type;
  std::int64_t file_size = 0;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> notes;
  std::string original_ext;
  std::optional<std::string> thumbnail_ext;
  BlobRef original_blob;
  std::optional<BlobRef> thumbnail_blob;
  std::vector<std::string> tags;               // source ids of TagPayload
  std::vector<std::string> taxonomy_node_ids;  // source ids of TaxNodePayload
  std::vector<DocTimeTagPayload> time_tags;
  std::optional<DocAnnotationPayload> annotation;    // left out when absent
  std::optional<DocDerivationPayload> derived_from;  // left out when absent
};
KELDRIN_JSON_DECLARE(DocPayload)

struct TagPayload {
  std::string source_id;
  std::string name;
  std::string tag_type;
  std::string role;
};
KELDRIN_JSON_DECLARE(TagPayload)

struct TaxNodePayload {
  std::string source_id;
  std::string root_id;
  std::string scope;
  std::vector<std::string> path;  // names from the root down to this node
  bool fdi_enabled = false;
};
KELDRIN_JSON_DECLARE(TaxNodePayload)

struct NodeSelectionPayload {
  std::string node_source_id;
  std::vector<std::int64_t> teeth;
};
KELDRIN_JSON_DECLARE(NodeSelectionPayload)

struct CustomFieldPayload {
  std::string source_id;
  std::string label;
  std::string field_type;
  std::string scope;
  std::optional<std::vector<std::string>> options;  // none differs from an empty list
};
KELDRIN_JSON_DECLARE(CustomFieldPayload)

struct CustomFieldValuePayload {
  std::string field_source_id;
  std::string value;
};
KELDRIN_JSON_DECLARE(CustomFieldValuePayload)

struct TimeCategoryPayload {
  std::string source_id;
  std::string name;
  std::vector<std::string> node_source_ids;
};
KELDRIN_JSON_DECLARE(TimeCategoryPayload)

// A relation of the transferred patient; the other patient is named only by identity,
// because ids of the exporting vault mean nothing to the importing one.
struct RelationStubPayload {
  std::optional<std::string> builtin_key;
  std::optional<std::string> forward_label;
  std::optional<std::string> reverse_label;
  bool is_symmetric = false;
  bool patient_is_source = false;
  std::string other_last_name;
  std::string other_first_name;
  std::string other_date_of_birth;
};
KELDRIN_JSON_DECLARE(RelationStubPayload)

// A pinned or suppressed milestone picture; no document suppresses the milestone.
struct MilestoneOverridePayload {
  std::string node_source_id;
  std::string role;  // "initial" or "last"
  std::optional<std::string> document_source_id;
};
KELDRIN_JSON_DECLARE(MilestoneOverridePayload)

struct ModelGroupPayload {
  std::string name;
  // In a manifest each member's document_id is the source id of a DocPayload of the same
  // patient.
  std::vector<ModelGroupMember> members;
};
KELDRIN_JSON_DECLARE(ModelGroupPayload)

// The manifest of a patient file. milestone_overrides and model_groups are left out of the
// JSON when empty, so files without them stay readable by versions that predate them.
struct Manifest {
  std::uint32_t format_version = 0;
  std::string created_at;
  std::uint32_t source_contract_version = 0;
  std::string payload_sha256;
  PatientPayload patient;
  std::vector<DocPayload> documents;
  std::vector<TagPayload> tags;
  std::vector<std::string> patient_tags;  // source ids of TagPayload
  std::vector<TaxNodePayload> taxonomy_nodes;
  std::vector<NodeSelectionPayload> patient_taxonomy;
  std::vector<CustomFieldPayload> custom_fields;
  std::vector<CustomFieldValuePayload> custom_field_values;
  std::vector<TimeCategoryPayload> time_categories;
  std::vector<RelationStubPayload> patient_relations;
  std::vector<MilestoneOverridePayload> milestone_overrides;
  std::vector<ModelGroupPayload> model_groups;
};
KELDRIN_JSON_DECLARE(Manifest)

// One patient of a delta with the documents added in the delta's window.
struct DeltaPatientEntry {
  PatientPayload patient;
  std::vector<DocPayload> documents;
  std::vector<MilestoneOverridePayload> milestone_overrides;  // left out when empty
  std::vector<ModelGroupPayload> model_groups;                // left out when empty
};
KELDRIN_JSON_DECLARE(DeltaPatientEntry)

// The manifest of a recent-documents delta; every key is required and always written.
struct DeltaManifest {
  std::uint32_t format_version = 0;
  std::string created_at;
  std::uint32_t source_contract_version = 0;
  std::string payload_sha256;
  std::string window_from;
  std::string window_to;
  std::vector<DeltaPatientEntry> patients;
  std::vector<TagPayload> tags;
  std::vector<TaxNodePayload> taxonomy_nodes;
  std::vector<TimeCategoryPayload> time_categories;
};
KELDRIN_JSON_DECLARE(DeltaManifest)

// A patient of the vault that an incoming patient may duplicate (import preview).
struct DuplicatePatientSummary {
  std::string id;
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::string created_at;
  std::uint64_t document_count = 0;
};
KELDRIN_JSON_DECLARE(DuplicatePatientSummary)

struct MergeCounts {
  std::uint64_t documents_new = 0;
  std::uint64_t documents_identical = 0;
};
KELDRIN_JSON_DECLARE(MergeCounts)

}  // namespace keldrin::records
