#pragma once
// What the import of a patient file answers the desktop: the preview of a file, the report of
// one import, and the per-patient entries of a recent-documents delta's preview and import.
// Written compact with every key present (an absent value as null), keys in member order; the
// web interface reads them by these keys.

#include <cstdint>
#include <optional>
#include <string>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

// Where the receiving patient stands among the vault's patients of the same name and date
// of birth.
enum class TargetPosition {
  Only,    // fewer than two such patients, or a new patient was made
  Oldest,  // first by creation time, then id
  Newest,  // last
  Middle,  // any other place
};
KELDRIN_JSON_ENUM(TargetPosition, {TargetPosition::Only, "only"},
                  {TargetPosition::Oldest, "oldest"}, {TargetPosition::Newest, "newest"},
                  {TargetPosition::Middle, "middle"})

// What a batch import does with a file whose patient the vault already has.
enum class DuplicatePolicy { CreateNew, Skip, Merge };
KELDRIN_JSON_ENUM(DuplicatePolicy, {DuplicatePolicy::CreateNew, "createNew"},
                  {DuplicatePolicy::Skip, "skip"}, {DuplicatePolicy::Merge, "merge"})

// Which of several matching patients a merge goes into; none means the newest.
enum class AmbiguousTarget { Oldest, Newest };
KELDRIN_JSON_ENUM(AmbiguousTarget, {AmbiguousTarget::Oldest, "oldest"},
                  {AmbiguousTarget::Newest, "newest"})

struct PatientImportReport {
  std::string patient_id;
  bool merged = false;
  std::uint64_t identity_matches = 0;
  TargetPosition target_position = TargetPosition::Only;
  std::uint64_t documents_imported = 0;
  std::uint64_t documents_skipped = 0;
  // Relations, patient tags, taxonomy selections, tooth numbers, custom field values and
  // model groups that were added.
  std::uint64_t patient_data_added = 0;
  std::uint64_t new_tag_count = 0;
  std::uint64_t new_taxonomy_node_count = 0;
  std::uint64_t new_custom_field_count = 0;
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
  std::uint64_t milestone_overrides = 0;
  std::uint64_t annotations_skipped = 0;
  std::uint64_t derivations_skipped = 0;
  std::uint64_t milestone_overrides_skipped = 0;
};
KELDRIN_JSON_DECLARE(PatientImportReport)

// What a patient file holds and would do, computed without changing the vault.
struct PatientImportPreview {
  std::uint32_t format_version = 0;
  PatientPayload patient;
  std::uint64_t document_count = 0;
  std::uint64_t total_plaintext_bytes = 0;  // originals plus thumbnails
  std::optional<DuplicatePatientSummary> likely_duplicate;
  std::optional<DuplicatePatientSummary> newest_duplicate;  // only with two or more
  std::uint64_t duplicate_count = 0;
  std::optional<MergeCounts> merge;         // a merge into likely_duplicate
  std::optional<MergeCounts> merge_newest;  // a merge into newest_duplicate
  std::uint64_t new_tag_count = 0;
  std::uint64_t new_taxonomy_node_count = 0;
  std::uint64_t new_custom_field_count = 0;
  std::uint64_t new_time_category_count = 0;
  std::uint64_t new_relation_type_count = 0;
  std::uint64_t relations = 0;
  std::uint64_t relations_resolvable = 0;
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
  std::uint64_t milestone_overrides = 0;
};
KELDRIN_JSON_DECLARE(PatientImportPreview)

// One patient of a recent-documents delta in the delta's preview.
struct DeltaPatientPreview {
  std::string last_name;
  std::string first_name;
  std::string date_of_birth;
  std::uint64_t document_count = 0;
  std::optional<std::string> matched_patient_id;  // the oldest match
  std::uint64_t duplicate_count = 0;
  std::optional<std::string> newest_patient_id;  // only with two or more matches
};
KELDRIN_JSON_DECLARE(DeltaPatientPreview)
using DeltaPreviewPatient = DeltaPatientPreview;

// One patient of a recent-documents delta in the report of its import.
struct DeltaPatientOutcome {
  std::string patient_id;
  std::string last_name;
  std::string first_name;
  bool created = false;
  std::uint64_t documents_imported = 0;
  std::uint64_t documents_skipped = 0;
  std::uint64_t identity_matches = 0;
  TargetPosition target_position = TargetPosition::Only;
};
KELDRIN_JSON_DECLARE(DeltaPatientOutcome)
using DeltaImportPatientReport = DeltaPatientOutcome;

}  // namespace keldrin::records
