#include "keldrin/core/storage/preview.hpp"

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::storage {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::storage::preview");
  return log;
}

constexpr std::string_view kRecordPreviewSql =
    "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3 AND "
    "edit_generation = ?4";
constexpr std::string_view kFindPresentPreviewSql =
    "SELECT id, stored_filename FROM documents WHERE patient_id = ?1 AND (stored_filename = ?2 OR "
    "stored_filename LIKE ?2 || '.%') AND preview_state = ?3 LIMIT 1";
constexpr std::string_view kResetPreviewSql =
    "UPDATE documents SET preview_state = ?1 WHERE id = ?2 AND preview_state = ?3";
constexpr std::string_view kPreviewSuffix = "_preview.jpg";

}  // namespace

std::filesystem::path patient_previews_dir(const std::filesystem::path& data_folder,
                                           const std::string& patient_id) {
  return data_folder / "patients" / patient_id / "previews";
}

bool regenerate_document_preview(const PreviewRegeneration& request, const PreviewWork& work) {
  const std::filesystem::path original = request.data_folder / "patients" / request.patient_id /
                                         "originals" / request.stored_file_name;
  const std::filesystem::path previews =
      patient_previews_dir(request.data_folder, request.patient_id);
  std::optional<std::string> written;
  try {
    written = work(original, previews, request.stored_file_name, request.keys);
  } catch (const AppError& error) {
    logger()->warn("preview: regeneration failed for {}: {}", request.stored_file_name,
                   error.text());
    return false;
  } catch (const std::exception& error) {
    logger()->warn("preview: regeneration task failed for {}: {}", request.stored_file_name,
                   error.what());
    return false;
  }
  const PreviewState state = written ? PreviewState::Present : PreviewState::NotNeeded;
  try {
    db::Connection connection = request.pool->acquire();
    db::Statement statement(connection, kRecordPreviewSql);
    statement.bind_all(static_cast<int>(state), request.document_id,
                       static_cast<int>(PreviewState::Pending), request.edit_generation);
    return statement.execute() == 1;
  } catch (const AppError& error) {
    logger()->warn("preview: could not record the preview of {}: {}", request.stored_file_name,
                   error.text());
    return false;
  }
}

std::optional<ResetPreview> reset_missing_preview_state(db::Pool& pool,
                                                        const std::string& patient_id,
                                                        const std::string& preview_file_name) {
  if (preview_file_name.size() < kPreviewSuffix.size() + 1 ||
      preview_file_name.compare(preview_file_name.size() - kPreviewSuffix.size(),
                                kPreviewSuffix.size(), kPreviewSuffix) != 0) {
    return std::nullopt;
  }
  const std::string stem =
      preview_file_name.substr(0, preview_file_name.size() - kPreviewSuffix.size());
  for (char c : stem) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return std::nullopt;  // also keeps LIKE's '%' and '_' out of the pattern
  }
  db::Connection connection = pool.acquire();
  db::Statement find(connection, kFindPresentPreviewSql);
  find.bind_all(patient_id, stem, static_cast<int>(PreviewState::Present));
  if (!find.step()) return std::nullopt;
  ResetPreview found{find.column<std::string>(0), find.column<std::string>(1)};
  db::Statement reset(connection, kResetPreviewSql);
  reset.bind_all(static_cast<int>(PreviewState::Pending), found.document_id,
                 static_cast<int>(PreviewState::Present));
  reset.execute();
  return found;
}

}  // namespace keldrin::storage
