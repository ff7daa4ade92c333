#pragma once
// What the import of a recent-documents delta (.kddx) answers: the preview of a file and the
// report of one import. Written compact, keys in member order, every key present (an absent
// id as null); the web interface reads them by these keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/transfer_import.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::records {

struct DeltaImportReport {
  std::uint64_t patients_merged = 0;  // identities new to this import sent to an existing patient
  std::uint64_t patients_created = 0;
  std::uint64_t documents_imported = 0;
  std::uint64_t documents_skipped = 0;  // already present
  std::uint64_t new_tag_count = 0;
  std::uint64_t new_taxonomy_node_count = 0;
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
  std::uint64_t milestone_overrides = 0;
  std::uint64_t annotations_skipped = 0;
  std::uint64_t derivations_skipped = 0;
  std::uint64_t milestone_overrides_skipped = 0;
  // Distinct receiving patients whose identity matched more than one existing patient.
  std::uint64_t ambiguous_patients = 0;
  std::vector<DeltaPatientOutcome> patients;  // one per entry, in file order
};
KELDRIN_JSON_DECLARE(DeltaImportReport)

struct DeltaImportPreview {
  std::uint32_t format_version = 0;
  std::string window_from;
  std::string window_to;
  std::vector<DeltaPatientPreview> patients;
  std::uint64_t document_count = 0;
  std::uint64_t total_plaintext_bytes = 0;  // originals plus thumbnails
  std::uint64_t new_tag_count = 0;
  std::uint64_t new_taxonomy_node_count = 0;
  std::uint64_t new_time_category_count = 0;
  // Distinct identities of the file that match two or more existing patients.
  std::uint64_t ambiguous_patients = 0;
  std::uint64_t annotations = 0;
  std::uint64_t derivations = 0;
  std::uint64_t milestone_overrides = 0;
};
KELDRIN_JSON_DECLARE(DeltaImportPreview)

}  // namespace keldrin::records
