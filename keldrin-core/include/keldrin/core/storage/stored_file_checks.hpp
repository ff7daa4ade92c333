#pragma once
// The presence checks of stored files in a restore verification: every patient document's
// stored original and thumbnail, and every library document's stored file. Only the
// presence, kind and length of a file are looked at (its metadata, links followed); nothing
// is opened, since stored files stay encrypted.
//
// Layout under the data folder:
//   patients/<patient_id>/originals/<stored_filename>
//   patients/<patient_id>/thumbnails/<thumbnail_filename>
//   library/originals/<stored_filename>
// A name that is not plain (is_plain_file_name) is never joined to a path.
//
// Per-file sentences are capped at 50 per kind (bounded_warning_list); the counters stay
// exact. Blocking; the report is borrowed exclusively.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/storage/check_connection.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

// Document rows read per connection. The connection goes back to the pool between batches,
// so a walk over a large vault never holds the database while it asks the file system.
inline constexpr std::int64_t kDocumentBatchSize = 500;

inline constexpr std::string_view kDocumentListUnreadableProblem =
    "the document list could not be read";

// One row of `documents` as the walk reads it. NULL names read as empty (never plain).
struct DocumentFileRow {
  std::int64_t rowid = 0;
  std::string id;
  std::string patient_id;
  std::string stored_filename;
  std::optional<std::string> thumbnail_filename;
};

enum class StoredFileStatus {
  NotPlainName,  // patient_id or stored_filename cannot be joined to a path
  Ok,            // a regular file of at least one byte
  Empty,         // a regular file of length 0
  Missing,       // cannot be examined, or is not a regular file
};

struct DocumentFileCheck {
  StoredFileStatus status = StoredFileStatus::Missing;
  // The thumbnail is named (not empty) but not plain, or is not a regular file. Never set
  // when the document's own names are not plain. An empty thumbnail counts as present.
  bool thumbnail_missing = false;

  bool operator==(const DocumentFileCheck&) const = default;
};

// One answer per row, in order.
std::vector<DocumentFileCheck> check_document_files(const std::filesystem::path& data_root,
                                                    const std::vector<DocumentFileRow>& rows);

// "document {id}: its stored location is not a plain file name", "document {id}: its file is
// empty", "document {id}: its file is missing", "document {id}: its thumbnail is missing (it
// can be regenerated)", "library document {id}: its file is missing or empty".
std::string document_not_plain_problem(std::string_view id);
std::string document_empty_problem(std::string_view id);
std::string document_missing_problem(std::string_view id);
std::string thumbnail_missing_warning(std::string_view id);
std::string library_file_problem(std::string_view id);

// Step documents: walks `documents` in rowid order, kDocumentBatchSize rows per connection.
// A batch that cannot be read ends the step with kDocumentListUnreadableProblem; the rows
// walked before it stay counted.
std::optional<RestoreCheckStep> check_stored_documents(db::Pool& pool,
                                                       const std::filesystem::path& data_root,
                                                       records::RestoreVerificationReport& report,
                                                       const RetryPause& pause = {});

// Step library_documents: every row of `library_documents`. No table, or rows that cannot be
// read, end the step without a message.
std::optional<RestoreCheckStep> check_library_files(db::Pool& pool,
                                                    const std::filesystem::path& data_root,
                                                    records::RestoreVerificationReport& report,
                                                    const RetryPause& pause = {});

}  // namespace keldrin::storage
