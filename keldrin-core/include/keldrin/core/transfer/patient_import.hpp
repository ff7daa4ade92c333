#pragma once
// Applying a patient file (.kdx) to the vault, previewing what it would do, and the one entry
// through which a file becomes part of the vault.
//
// An import opens and validates the file, does its slow reads (relation partners, documents the
// chosen patient already holds) before the write lock, then under BEGIN IMMEDIATE merges the
// catalog, writes or checks the patient and everything it carries, stores the documents and
// commits. Decisions made before the lock are checked again under it. Stored files are outside
// the transaction: every file an import writes is removed again on any exit without a commit.
//
// Each call owns its opened file and its lists; calls share nothing and may run on several
// threads at once, their transactions serialising on the database's write lock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/transfer_import.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/imported_documents.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::transfer {

inline constexpr char kChosenPatientMismatch[] =
    "the chosen patient is not the record this file matches";

// The preview of a patient file: the vault holds exactly the rows it held before.
records::PatientImportPreview inspect_patient_file(db::Pool& pool,
                                                   const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& file_path,
                                                   const storage::FileKeySet* keys);

// What an import decides before it takes the write lock, from slow reads: the relation
// partners (one per stub) and, in merge mode, the chosen patient's documents that already hold
// each incoming file. Both are checked again under the lock.
struct PreparedImport {
  std::vector<std::optional<std::string>> partners;
  std::vector<std::optional<std::string>> held;
};
// Merge mode first checks that the target is one of the file patient's matches (Conflict
// kChosenPatientMismatch).
PreparedImport prepare_patient_file_import(db::Pool& pool, const std::filesystem::path& data_folder,
                                           const storage::FileKeySet* keys, OpenedPatientFile& file,
                                           const std::string& patient_id,
                                           const std::optional<std::string>& merge_target);

// The import transaction for an opened, validated file. `merge_target` present means merge
// mode (`patient_id` is then that target); otherwise `patient_id` is the new patient's id.
// Every stored file written is appended to `written`; `committed` turns true the moment the
// transaction has committed, so a caller knows whether those files belong to the vault.
records::PatientImportReport apply_patient_file_import(
    db::Pool& pool, const std::filesystem::path& data_folder, const storage::FileKeySet* keys,
    OpenedPatientFile& file, const std::string& patient_id,
    const std::optional<std::string>& merge_target, WrittenFiles& written, bool& committed);
// The transaction alone, after prepare_patient_file_import.
records::PatientImportReport apply_prepared_import(
    db::Pool& pool, const std::filesystem::path& data_folder, const storage::FileKeySet* keys,
    OpenedPatientFile& file, const std::string& patient_id,
    const std::optional<std::string>& merge_target, const PreparedImport& prepared,
    WrittenFiles& written, bool& committed);

// Checks the merge target (ValidationError "the chosen patient id is not valid", before the
// file is opened), opens and validates the file, and runs the import. On any exit without a
// commit the stored files written are removed, and for a new patient its folder; the import's
// own error is returned unchanged.
records::PatientImportReport import_patient_file(db::Pool& pool,
                                                 const std::filesystem::path& data_folder,
                                                 const std::filesystem::path& file_path,
                                                 const std::optional<std::string>& merge_target,
                                                 const storage::FileKeySet* keys);

// A tooth number of the FDI scheme: permanent 11-48 (units 1-8), deciduous 51-85 (units 1-5).
bool is_valid_fdi_tooth(std::int64_t number) noexcept;

}  // namespace keldrin::transfer
