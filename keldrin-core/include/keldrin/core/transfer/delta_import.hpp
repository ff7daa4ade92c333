#pragma once
// Applying a recent-documents delta (.kddx) to the vault and previewing what it would do.
// Patients are matched by identity (last name, first name, date of birth); several matches are
// resolved by the caller's AmbiguousTarget. Documents already present are skipped, never
// stored twice.
//
// The slow work (hashing originals, reading stored ones to find duplicates) is planned before
// the write lock; under BEGIN IMMEDIATE the receiving patients are chosen again and compared
// with the plan, the duplicates found by the plan are checked to still exist, and everything
// is written in one transaction. Stored files and folders of created patients lie outside the
// transaction and are removed on every exit without a commit.
//
// Each call owns its opened file and working state; calls may run on several threads at once,
// their transactions serialising on the database's write lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/delta_import.hpp"
#include "keldrin/core/records/transfer_import.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/transfer/container.hpp"
#include "keldrin/core/transfer/imported_documents.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::transfer {

// What the import would do; the vault holds exactly the rows it held before.
records::DeltaImportPreview preview_delta_import(const std::filesystem::path& file_path,
                                                 db::Pool& pool);

// The files and patient folders one import wrote, removed by its destructor unless the
// import committed.
class DeltaImportCleanup {
 public:
  explicit DeltaImportCleanup(std::filesystem::path data_folder)
      : data_folder_(std::move(data_folder)) {}
  DeltaImportCleanup(const DeltaImportCleanup&) = delete;
  DeltaImportCleanup& operator=(const DeltaImportCleanup&) = delete;
  ~DeltaImportCleanup();

  WrittenFiles written;
  std::vector<std::string> created_patients;
  bool committed = false;

 private:
  std::filesystem::path data_folder_;
};

// What the import decides before the write lock, entry by entry and document by document:
// the receiving patient by the candidates of the entry's identity, each document's content
// fingerprint and, for a planned patient, its stored document holding the same file.
struct DeltaImportPlan {
  std::vector<std::optional<std::string>> patients;                 // per entry
  std::vector<std::vector<std::string>> fingerprints;               // per entry, per document
  std::vector<std::vector<std::optional<std::string>>> duplicates;  // per entry, per document
};
// Reads and hashes only. A failure ends the import before anything is written.
DeltaImportPlan plan_delta_import(OpenedDeltaFile& file, records::AmbiguousTarget target,
                                  db::Pool& pool, const std::filesystem::path& data_folder,
                                  const storage::FileKeySet* keys);

// The transaction after the plan. Conflict kPatientPlanChanged when another patient would
// now be chosen; fills the cleanup's lists as it writes and marks it committed at the commit.
records::DeltaImportReport apply_delta_import(OpenedDeltaFile& file, const DeltaImportPlan& plan,
                                              records::AmbiguousTarget target, db::Pool& pool,
                                              const std::filesystem::path& data_folder,
                                              const storage::FileKeySet* keys,
                                              DeltaImportCleanup& cleanup);

// plan_delta_import, then apply_delta_import.
records::DeltaImportReport import_delta_bundle(OpenedDeltaFile& file,
                                               records::AmbiguousTarget target, db::Pool& pool,
                                               const std::filesystem::path& data_folder,
                                               const storage::FileKeySet* keys,
                                               DeltaImportCleanup& cleanup);

// Opens and validates the file, imports it, and on any failure leaves the vault and the file
// store as they were; the import's own error is returned unchanged.
records::DeltaImportReport import_documents_delta(const std::filesystem::path& file_path,
                                                  records::AmbiguousTarget target,
                                                  const std::filesystem::path& data_folder,
                                                  db::Pool& pool, const storage::FileKeySet* keys);

// The report as compact JSON, keys in the order the desktop reads them.
std::string write_delta_import_report(const records::DeltaImportReport& report);

// The detail text of the import's audit entry.
std::string delta_import_audit_text(const records::DeltaImportReport& report,
                                    records::AmbiguousTarget target);

// An RFC 3339 date and time with an offset, as the same instant in UTC with exactly three
// fractional digits and "Z". ValidationError "invalid '<argument>' date/time (\"<text>\"): …".
std::string normalize_window_timestamp(std::string_view text, std::string_view argument);

}  // namespace keldrin::transfer
