#include "keldrin/core/storage/stored_file_checks.hpp"

#include <sys/stat.h>

#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;

namespace {

constexpr char kDocumentBatchSql[] =
    "SELECT rowid, id, patient_id, stored_filename, thumbnail_filename FROM documents "
    "WHERE rowid >= ? ORDER BY rowid LIMIT ?";
constexpr char kLibraryRowsSql[] = "SELECT id, stored_filename FROM library_documents";

std::shared_ptr<spdlog::logger> logger() {
  return util::get_logger("keldrin_core::storage::restore_checks");
}

enum class FileState { Unusable, Empty, NonEmpty };

// Metadata only, links followed: a link to a good file is a good file.
FileState examine(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return FileState::Unusable;
  return st.st_size == 0 ? FileState::Empty : FileState::NonEmpty;
}

std::string text_or_empty(const db::Statement& statement, int column) {
  return statement.column<std::optional<std::string>>(column).value_or(std::string());
}

std::vector<DocumentFileRow> read_document_batch(db::Connection& connection, std::int64_t cursor) {
  db::Statement statement = connection.prepare(kDocumentBatchSql);
  statement.bind_all(cursor, kDocumentBatchSize);
  std::vector<DocumentFileRow> rows;
  while (statement.step()) {
    DocumentFileRow row;
    row.rowid = statement.column<std::int64_t>(0);
    row.id = text_or_empty(statement, 1);
    row.patient_id = text_or_empty(statement, 2);
    row.stored_filename = text_or_empty(statement, 3);
    row.thumbnail_filename = statement.column<std::optional<std::string>>(4);
    rows.push_back(std::move(row));
  }
  return rows;
}

struct LibraryRow {
  std::string id;
  std::string stored_filename;
};

std::vector<LibraryRow> read_library_rows(db::Connection& connection) {
  db::Statement statement = connection.prepare(kLibraryRowsSql);
  std::vector<LibraryRow> rows;
  while (statement.step())
    rows.push_back({text_or_empty(statement, 0), text_or_empty(statement, 1)});
  return rows;
}

}  // namespace

std::string document_not_plain_problem(std::string_view id) {
  return fmt::format("document {}: its stored location is not a plain file name", id);
}
std::string document_empty_problem(std::string_view id) {
  return fmt::format("document {}: its file is empty", id);
}
std::string document_missing_problem(std::string_view id) {
  return fmt::format("document {}: its file is missing", id);
}
std::string thumbnail_missing_warning(std::string_view id) {
  return fmt::format("document {}: its thumbnail is missing (it can be regenerated)", id);
}
std::string library_file_problem(std::string_view id) {
  return fmt::format("library document {}: its file is missing or empty", id);
}

std::vector<DocumentFileCheck> check_document_files(const fs::path& data_root,
                                                    const std::vector<DocumentFileRow>& rows) {
  std::vector<DocumentFileCheck> checks;
  checks.reserve(rows.size());
  for (const DocumentFileRow& row : rows) {
    DocumentFileCheck check;
    if (!is_plain_file_name(row.patient_id) || !is_plain_file_name(row.stored_filename)) {
      check.status = StoredFileStatus::NotPlainName;
      checks.push_back(check);
      continue;
    }
    const fs::path patient_dir = data_root / "patients" / row.patient_id;
    switch (examine(patient_dir / "originals" / row.stored_filename)) {
      case FileState::Unusable:
        check.status = StoredFileStatus::Missing;
        break;
      case FileState::Empty:
        check.status = StoredFileStatus::Empty;
        break;
      case FileState::NonEmpty:
        check.status = StoredFileStatus::Ok;
        break;
    }
    if (row.thumbnail_filename && !row.thumbnail_filename->empty()) {
      check.thumbnail_missing =
          !is_plain_file_name(*row.thumbnail_filename) ||
          examine(patient_dir / "thumbnails" / *row.thumbnail_filename) == FileState::Unusable;
    }
    checks.push_back(check);
  }
  return checks;
}

std::optional<RestoreCheckStep> check_stored_documents(db::Pool& pool, const fs::path& data_root,
                                                       records::RestoreVerificationReport& report,
                                                       const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::Documents;
  std::uint64_t file_messages = 0;
  std::uint64_t thumbnail_messages = 0;
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    std::vector<DocumentFileRow> batch;
    {
      CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
      if (acquired.gave_up) return kStep;
      if (!acquired.connection) {
        logger()->warn("restore check: no connection for the document list error_kind={}",
                       app_error_kind(*acquired.error));
        report.problems.emplace_back(kDocumentListUnreadableProblem);
        return std::nullopt;
      }
      try {
        batch = read_document_batch(*acquired.connection, cursor);
      } catch (const AppError& failure) {
        const AppError error = map_check_failure(failure, kStep);
        logger()->warn("restore check: the document list could not be read error_kind={}",
                       app_error_kind(error));
        report.problems.emplace_back(kDocumentListUnreadableProblem);
        return std::nullopt;
      }
    }  // the connection goes back before the file system is asked
    if (batch.empty()) return std::nullopt;
    const std::int64_t last_rowid = batch.back().rowid;
    const bool last_batch = static_cast<std::int64_t>(batch.size()) < kDocumentBatchSize;

    std::vector<DocumentFileCheck> checks;
    try {
      checks = check_document_files(data_root, batch);
    } catch (const std::exception&) {
      checks.clear();
    }
    if (checks.size() != batch.size()) {
      logger()->warn("restore check: the file checks of a document batch gave no answer rows={}",
                     batch.size());
      report.problems.emplace_back(kDocumentListUnreadableProblem);
      return std::nullopt;
    }

    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& id = batch[i].id;
      ++report.documents_checked;
      switch (checks[i].status) {
        case StoredFileStatus::Ok:
          break;
        case StoredFileStatus::NotPlainName:
          bounded_warning_list(file_messages, report.problems, document_not_plain_problem(id));
          break;
        case StoredFileStatus::Empty:
          ++report.empty_files;
          bounded_warning_list(file_messages, report.problems, document_empty_problem(id));
          break;
        case StoredFileStatus::Missing:
          ++report.missing_files;
          bounded_warning_list(file_messages, report.problems, document_missing_problem(id));
          break;
      }
      if (checks[i].thumbnail_missing) {
        ++report.missing_thumbnails;
        bounded_warning_list(thumbnail_messages, report.warnings, thumbnail_missing_warning(id));
      }
    }
    if (last_batch || last_rowid == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    cursor = last_rowid + 1;
  }
}

std::optional<RestoreCheckStep> check_library_files(db::Pool& pool, const fs::path& data_root,
                                                    records::RestoreVerificationReport& report,
                                                    const RetryPause& pause) {
  constexpr RestoreCheckStep kStep = RestoreCheckStep::LibraryDocuments;
  std::vector<LibraryRow> rows;
  {
    CheckAcquisition acquired = acquire_for_check(pool, kStep, pause);
    if (acquired.gave_up) return kStep;
    if (!acquired.connection) {
      logger()->warn("restore check: no connection for the library list error_kind={}",
                     app_error_kind(*acquired.error));
      return std::nullopt;
    }
    if (!table_exists(*acquired.connection, "library_documents")) return std::nullopt;
    try {
      rows = read_library_rows(*acquired.connection);
    } catch (const AppError& failure) {
      const AppError error = map_check_failure(failure, kStep);
      logger()->warn("restore check: the library list could not be read error_kind={}",
                     app_error_kind(error));
      return std::nullopt;
    }
  }
  const fs::path originals = data_root / "library" / "originals";
  std::uint64_t messages = 0;
  for (const LibraryRow& row : rows) {
    ++report.library_documents_checked;
    const bool fine = is_plain_file_name(row.stored_filename) &&
                      examine(originals / row.stored_filename) == FileState::NonEmpty;
    if (fine) continue;
    ++report.missing_files;
    bounded_warning_list(messages, report.problems, library_file_problem(row.id));
  }
  return std::nullopt;
}

}  // namespace keldrin::storage
