#pragma once
// Exporting one patient as a patient file (.kdx): the build reads the patient, the chosen
// documents and everything they refer to (tags, taxonomy nodes, time categories, custom
// fields, relations, milestone overrides, model groups) into a manifest whose digests are
// still empty, plus the list of stored files that become the payload's blocks. The build only
// reads the vault and only sizes stored files; the writer (export_bundle.hpp) streams them.
//
// Writing to a path checks the destination first: the file system's largest file and its
// free space, reserved through one process-wide counter so that exports running at once never
// count the same free bytes twice.
//
// Stateless apart from that counter; every statement takes its own pooled connection and no
// transaction is held, so rows are seen as they are at each statement.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/patient_file.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/export_bundle.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::transfer {

// The contract version this system writes into every transfer file.
inline constexpr std::uint32_t kSourceContractVersion = 24;
// A selection larger than this would make one export's manifest and id list unwieldy.
inline constexpr std::size_t kMaxExportSelection = 10'000;
// Parents followed when a node's path is built; taxonomy trees are at most 32 levels deep, so
// only a damaged parent chain (a cycle) gets here.
inline constexpr int kMaxTaxonomyClimb = 257;

inline constexpr std::string_view kSelectionEmpty = "Select at least one document to export.";
inline constexpr std::string_view kSelectionTooLarge =
    "Too many documents selected for one export.";
inline constexpr std::string_view kSelectionIdInvalid = "A selected document id is not valid.";
inline constexpr std::string_view kModelGroupExportInvalid =
    "cannot export: a model group has invalid metadata";
inline constexpr std::string_view kNoSelectedDocumentOfPatient =
    "None of the selected documents belong to this patient.";

// A stored file that becomes one block: its path in the file store and its plaintext length.
using BlobSource = StagedBlob;

struct ExportBundle {
  records::Manifest manifest;     // payloadSha256 and every BlobRef digest still empty
  std::vector<BlobSource> blobs;  // block i of the file is entry i
};

// Identifiers collected while the documents are read; ordered by bytes, without repeats.
struct ExportReferenceSets {
  std::set<std::string> tags;
  std::set<std::string> taxonomy_nodes;
  std::set<std::string> time_categories;
  std::set<std::string> custom_fields;
};

// One row of the documents an export reads.
struct ExportDocumentRow {
  std::string id;
  std::string original_filename;
  std::string stored_filename;
  std::string file_type;
  std::string mime_type;
  std::string document_date;
  std::string import_date;
  std::optional<std::string> notes;
  std::optional<std::string> thumbnail_filename;
};

// All of the patient's documents in id order, or the selected ones of the patient; an empty
// selection reads nothing.
std::vector<ExportDocumentRow> read_export_documents(
    db::Pool& pool, std::string_view patient_id,
    const std::optional<std::vector<std::string>>& document_ids);

// One document's entry; appends its original (and a present thumbnail) to `blobs` and its
// tag, node and time category ids to the sets. The file store's sizing errors end the export.
records::DocPayload export_document_payload(
    db::Pool& pool, const std::filesystem::path& patient_folder, const ExportDocumentRow& row,
    const storage::FileKeySet* keys, std::vector<BlobSource>& blobs, ExportReferenceSets& sets);

std::vector<records::TagPayload> export_tags(db::Pool& pool, const std::set<std::string>& tags);
// A node whose row or whose ancestry is missing is left out with a warning.
std::vector<records::TaxNodePayload> export_taxonomy_nodes(db::Pool& pool,
                                                           const std::set<std::string>& nodes);
// Each category's node links are kept only for nodes of `nodes`.
std::vector<records::TimeCategoryPayload> export_time_categories(
    db::Pool& pool, const std::set<std::string>& categories, const std::set<std::string>& nodes);
// Adds the overrides' nodes to `nodes`.
std::vector<records::MilestoneOverridePayload> export_milestone_overrides(
    db::Pool& pool, std::string_view patient_id, std::set<std::string>& nodes);
// The patient's groups whose every member document travels, in group id order.
// ValidationError kModelGroupExportInvalid for any group whose metadata is unreadable or
// breaks the model group rules, the quota sentence when the patient is over its limits.
std::vector<records::ModelGroupPayload> export_model_groups(
    db::Pool& pool, std::string_view patient_id, const std::vector<records::DocPayload>& documents);

// The whole build. ValidationError "invalid patient id: …" before any read; NotFound
// "Patient not found: <id>"; the pieces' errors. Reads only.
ExportBundle export_patient_file(db::Pool& pool, const std::filesystem::path& data_folder,
                                 std::string_view patient_id,
                                 const std::optional<std::vector<std::string>>& document_ids,
                                 const storage::FileKeySet* keys);

// An empty list, more than kMaxExportSelection ids, or an id that is not a hyphenated UUID
// of exactly 36 characters (the first one in list order) is refused.
void check_document_export_selection(const std::vector<std::string>& document_ids);

// 4 + the sum of (4 + length) over the blocks, saturating.
std::uint64_t estimate_export_payload(const std::vector<BlobSource>& blobs);

// Checks the estimate against the destination file system's largest file, reserves twice it
// on the process-wide counter and publishes the file on a worker thread; the reservation is
// given back whatever happens. Answers the file's byte count. IoError "export worker
// cancelled" / "export worker failed" when the worker ends without an answer. The volume is
// asked through the platform layer (platform/volume.hpp).
std::uint64_t run_patient_export(ExportBundle bundle, const std::filesystem::path& destination,
                                 const storage::FileKeySet* keys);

// The whole file of the bundle in one buffer (build_patient_package: no volume check, no
// reservation, the file never held twice, a patient too large for memory refused first).
std::vector<std::uint8_t> export_bundle_in_memory(ExportBundle bundle,
                                                  const storage::FileKeySet* keys);

// The three roads of the local service, each after its own access check.
// All of the patient's documents, the whole file built in memory.
std::vector<std::uint8_t> export_patient_package(db::Pool& pool,
                                                 const std::filesystem::path& data_folder,
                                                 std::string_view patient_id,
                                                 const storage::FileKeySet* keys);
// All of the patient's documents, written to `destination`; answers the file's size.
std::uint64_t export_patient_package_to(db::Pool& pool, const std::filesystem::path& data_folder,
                                        std::string_view patient_id,
                                        const std::filesystem::path& destination,
                                        const storage::FileKeySet* keys);
// The build of the selected documents of the patient (checked by
// check_document_export_selection before anything is read, repeats removed). ValidationError
// kNoSelectedDocumentOfPatient when none of them is the patient's. Reads only.
ExportBundle build_selected_export(db::Pool& pool, const std::filesystem::path& data_folder,
                                   std::string_view patient_id,
                                   const std::vector<std::string>& document_ids,
                                   const storage::FileKeySet* keys);
// build_selected_export written to `destination`; answers the file's size.
std::uint64_t export_documents(db::Pool& pool, const std::filesystem::path& data_folder,
                               std::string_view patient_id,
                               const std::vector<std::string>& document_ids,
                               const std::filesystem::path& destination,
                               const storage::FileKeySet* keys);

}  // namespace keldrin::transfer
