#include "keldrin/core/import/persist_bytes.hpp"

#include <spdlog/spdlog.h>

#include <system_error>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::pipeline");
  return log;
}

using platform::remove_quietly;

fs::path patient_dir(const fs::path& data_folder, const std::string& patient_id) {
  return data_folder / "patients" / patient_id;
}

}  // namespace

ImportThumbnail generate_import_thumbnail(const fs::path& data_folder,
                                          const std::string& patient_id,
                                          const fs::path& stored_path,
                                          const std::string& stored_file_name,
                                          const storage::FileKeySet* keys,
                                          const ImportPictureWork& work) {
  const fs::path thumbnails = patient_dir(data_folder, patient_id) / "thumbnails";
  std::error_code error;
  fs::create_directories(thumbnails, error);
  if (error) {
    logger()->warn("import: cannot create thumbnails dir for {}: {}", stored_file_name,
                   error.message());
    return {std::nullopt, "could not prepare the thumbnail folder"};
  }
  if (!work) return {std::nullopt, "thumbnail generation failed"};
  const fs::path previews = util::patient_previews_dir(data_folder, patient_id);
  ImportPictures pictures;
  try {
    pictures = work(stored_path, thumbnails, previews, stored_file_name, keys);
  } catch (const AppError& failure) {
    logger()->warn("import: thumbnail generation failed for {}: {}", stored_file_name,
                   failure.text());
    return {std::nullopt, "thumbnail generation failed"};
  } catch (const std::exception& failure) {
    logger()->warn("import: thumbnail task panicked for {}: {}", stored_file_name, failure.what());
    return {std::nullopt, "thumbnail generation failed"};
  }
  if (pictures.preview == PreviewOutcome::Failed) {
    logger()->warn("import: preview generation failed for {}: {}", stored_file_name,
                   pictures.preview_error);
  }
  return {std::move(pictures), {}};
}

records::Document persist_bytes(PersistRequest request, const PictureSteps& steps) {
  if (request.bytes.empty()) throw AppError::validation(kFileIsEmpty);
  // The id becomes a folder name: only the canonical form can never leave the patients folder.
  if (!util::is_canonical_uuid(request.patient_id)) throw AppError::validation(kInvalidPatientId);
  std::string document_id = util::new_uuid_v4();
  if (request.document_id) {
    const util::UuidParse parsed = util::parse_uuid(*request.document_id);
    if (!parsed.ok()) throw AppError::validation("Invalid UUID: " + parsed.error);
    document_id = parsed.canonical;
  }
  const std::string extension = util::lowercase_extension(fs::path(request.file_name));
  if (request.supported_types_only && !jobs::is_supported_import_extension(extension)) {
    throw AppError::validation(kUnsupportedFileTypePrefix + extension);
  }
  const std::string mime(jobs::mime_type_for_extension(extension));

  const fs::path originals = patient_dir(request.data_folder, request.patient_id) / "originals";
  {
    std::error_code error;
    fs::create_directories(originals, error);
    if (error) throw AppError::io(error.message());
  }
  const std::string stored_id = util::new_uuid_v4();
  const std::string stored_name = extension.empty() ? stored_id : stored_id + "." + extension;
  const fs::path stored_path = originals / stored_name;

  StoredOriginal stored;
  try {
    stored = store_verified_original(StoreOriginalRequest{
        std::move(request.bytes), stored_path, request.keys,
        jobs::is_video_extension(extension) && request.keys != nullptr, steps.reset_orientation});
  } catch (const AppError&) {
    remove_quietly(stored_path);
    throw;
  } catch (const std::exception& failure) {
    logger()->warn("persist_bytes: store task failed for {}: {}", stored_name, failure.what());
    remove_quietly(stored_path);
    throw AppError::io(kFileCouldNotBeStored);
  }

  std::optional<ImportPictures> pictures;
  if (jobs::is_image_extension(extension)) {
    ImportThumbnail thumbnail =
        generate_import_thumbnail(request.data_folder, request.patient_id, stored_path, stored_name,
                                  request.keys, steps.pictures);
    if (!thumbnail.pictures) {
      logger()->warn("persist_bytes: thumbnail failed for {}: {}", stored_name, thumbnail.reason);
    }
    pictures = std::move(thumbnail.pictures);
  }

  const std::string now = util::format_utc_millis(util::system_clock()());
  db::NewDocument row;
  row.patient_id = request.patient_id;
  row.original_filename = request.file_name;
  row.stored_filename = stored_name;
  row.file_type = extension;
  row.mime_type = mime;
  row.document_date = now;
  row.import_date = now;
  if (pictures) row.thumbnail_filename = pictures->thumbnail_name;
  row.file_size = static_cast<std::int64_t>(stored.stored_length);

  records::Document document;
  try {
    document = db::document_repository::create_in_transaction(
        request.pool, document_id, row, std::string_view(stored.source_sha256));
  } catch (const AppError&) {
    remove_quietly(stored_path);
    if (pictures)
      remove_quietly(patient_dir(request.data_folder, request.patient_id) / "thumbnails" /
                     pictures->thumbnail_name);
    util::remove_document_preview(request.data_folder, request.patient_id, stored_name);
    throw;
  }

  if (pictures && pictures->preview != PreviewOutcome::Failed) {
    const std::int64_t state =
        pictures->preview == PreviewOutcome::Present ? db::kPreviewPresent : db::kPreviewNotNeeded;
    try {
      db::document_repository::set_preview_state(request.pool, document.id, state);
    } catch (const AppError& failure) {
      logger()->warn("persist_bytes: could not record the preview of {}: {}", stored_name,
                     failure.text());
    }
  }

  if (!request.node_ids.empty()) {
    try {
      const auto current =
          db::taxonomy_tagging_repository::get_document_nodes(*request.pool, document.id);
      db::taxonomy_tagging_repository::set_document_nodes(*request.pool, document.id,
                                                          request.node_ids, current.version);
    } catch (const AppError& failure) {
      logger()->warn("generate: taxonomy assignment failed for {}: {}", stored_name,
                     failure.text());
    }
  }
  return document;
}

}  // namespace keldrin::import
