#include "keldrin/core/import/image_edit.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/statement.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::image_edit");
  return log;
}

namespace fs = std::filesystem;

constexpr std::string_view kChangedElsewhere =
    "the photo changed on another workstation — reload and try again";
constexpr std::string_view kChunkedReason =
    "this document is stored in the chunked (streaming) envelope and cannot be read into memory";
constexpr std::string_view kNoPristine =
    "No pristine original exists for this document (it has never been edited).";

std::string stamp(const util::Clock& clock, std::int64_t plus_seconds = 0) {
  return util::format_utc_millis(clock() + std::chrono::seconds(plus_seconds));
}

bool is_chunked(const fs::path& path) {
  try {
    return storage::detect_envelope_version(path) == storage::kChunkedEnvelopeVersion;
  } catch (...) {
    return false;  // an unreadable version is left to the read that follows
  }
}

std::string lower_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string ext =
      dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

ImageFormat format_for(std::string_view stored_file_name) {
  const std::string ext = lower_extension(stored_file_name);
  const auto format = image_format_from_extension(ext);
  if (!format) throw AppError::io("Unknown image format: unsupported extension \"" + ext + "\"");
  return *format;
}

// Writes the edited bytes and rebuilds the thumbnail; thumbnail trouble is only a warning.
EditStepResult commit_edit(const StoredPicture& p, std::span<const std::uint8_t> bytes,
                           std::string_view label, std::string_view pixels_word) {
  storage::write_stored_file_bytes(p.stored_path, bytes, p.keys);
  EditStepResult result;
  result.stored_size = static_cast<std::int64_t>(bytes.size());
  std::error_code ec;
  fs::create_directories(p.thumbnails_dir, ec);
  if (ec) logger()->warn("{}: could not create thumbnails dir: {}", label, ec.message());
  try {
    result.thumbnail_file_name = regenerate_thumbnail_from_stored(p.stored_path, p.thumbnails_dir,
                                                                  p.stored_file_name, p.keys);
  } catch (const AppError& e) {
    logger()->warn(
        "{}: thumbnail regeneration failed for {}: {}; clearing thumbnail_filename so the gallery "
        "shows a "
        "placeholder instead of the {} pixels",
        label, p.stored_file_name, e.text(), pixels_word);
  }
  return result;
}

void check_patient_id(std::string_view patient_id) {
  if (storage::has_path_separator_chars(patient_id))
    throw AppError::validation("Invalid patient_id: contains path traversal characters");
}

records::Document owned_document(const ImageEditContext& c, std::string_view patient_id,
                                 std::string_view document_id) {
  const util::UuidParse id = util::parse_uuid(document_id);
  if (!id) throw AppError::validation("Invalid UUID: " + id.error);
  records::Document doc = db::document_repository::get(c.pool, id.canonical);
  if (doc.patient_id != patient_id)
    throw AppError::validation("patient_id does not match document owner");
  return doc;
}

enum class EditKind { Transform, Crop, Restore };

// Steps 6 to 11 of every edit: begin, the blocking step, then finalize or abandon.
template <class Step>
void run_edit(const ImageEditContext& c, const records::Document& doc,
              const std::optional<std::string>& expected, EditKind kind, Step&& step) {
  const std::int64_t generation = begin_image_edit(*c.pool, doc.id, expected, c.clock);
  EditStepResult result;
  try {
    result = step();
  } catch (const AppError&) {
    abandon_image_edit(*c.pool, doc.id, generation);
    throw;
  } catch (const std::exception& e) {
    abandon_image_edit(*c.pool, doc.id, generation);
    const char* prefix = kind == EditKind::Transform ? "Transform task failed: "
                         : kind == EditKind::Crop    ? "Crop task failed: "
                                                     : "Restore task failed: ";
    throw AppError::io(prefix + std::string(e.what()));
  }
  const bool claimed = finalize_image_edit(*c.pool, doc.id, result.thumbnail_file_name, generation,
                                           result.stored_size, c.clock);
  if (claimed) {
    const char* label = kind == EditKind::Transform ? "image edit"
                        : kind == EditKind::Crop    ? "crop"
                                                    : "restore";
    logger()->warn(
        "{}: {} was claimed by another edit before this one committed; leaving the row to the "
        "writer that "
        "owns it",
        label, doc.id);
    return;
  }
  if (c.regenerate_preview) c.regenerate_preview(doc.id, doc.stored_filename, generation);
}

}  // namespace

std::int64_t begin_image_edit(db::Pool& pool, std::string_view document_id,
                              const std::optional<std::string>& expected_updated_at,
                              const util::Clock& clock) {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "UPDATE documents SET thumbnail_filename = NULL, thumb_pipeline = 0, preview_state = 0, "
      "edit_generation = edit_generation + 1, edit_lease_until = ?1, updated_at = ?2 "
      "WHERE id = ?3 AND (?4 IS NULL OR updated_at = ?4) RETURNING edit_generation");
  statement.bind(1, stamp(clock, kEditLeaseSeconds));
  statement.bind(2, stamp(clock));
  statement.bind(3, document_id);
  statement.bind(4, expected_updated_at);
  if (!statement.step()) {
    if (expected_updated_at) throw AppError::conflict(std::string(kChangedElsewhere));
    throw AppError::not_found("document " + std::string(document_id) +
                              " no longer exists; its image edit was abandoned");
  }
  const std::int64_t generation = statement.column_int64(0);
  while (statement.step()) {
  }
  return generation;
}

void abandon_image_edit(db::Pool& pool, std::string_view document_id,
                        std::int64_t generation) noexcept {
  try {
    db::Connection connection = pool.acquire();
    connection.execute(
        "UPDATE documents SET edit_lease_until = NULL WHERE id = ?1 AND edit_generation = ?2",
        document_id, generation);
  } catch (const std::exception& e) {
    logger()->warn("could not release the edit lease for {}: {}", document_id, e.what());
  }
}

bool finalize_image_edit(db::Pool& pool, std::string_view document_id,
                         const std::optional<std::string>& thumbnail_file_name,
                         std::int64_t generation, std::optional<std::int64_t> file_size,
                         const util::Clock& clock) {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "UPDATE documents SET thumbnail_filename = ?1, thumb_pipeline = CASE WHEN ?1 IS NULL THEN 0 "
      "ELSE 1 END, "
      "updated_at = ?2, edit_lease_until = NULL, file_size = COALESCE(?5, file_size) "
      "WHERE id = ?3 AND edit_generation = ?4");
  statement.bind(1, thumbnail_file_name);
  statement.bind(2, stamp(clock));
  statement.bind(3, document_id);
  statement.bind(4, generation);
  statement.bind(5, file_size);
  return statement.execute() != 1;
}

StoredPicture stored_picture(const fs::path& data_folder, std::string_view patient_id,
                             std::string_view stored_file_name, const storage::FileKeySet* keys) {
  const fs::path patient = data_folder / "patients" / std::string(patient_id);
  StoredPicture p;
  p.originals_dir = patient / "originals";
  p.stored_file_name = std::string(stored_file_name);
  p.stored_path = p.originals_dir / p.stored_file_name;
  p.thumbnails_dir = patient / "thumbnails";
  p.keys = keys;
  return p;
}

fs::path pristine_copy_path(const fs::path& originals_dir, std::string_view stored_file_name) {
  return originals_dir / ".backup" / std::string(stored_file_name);
}

void write_original_backup_copy(const fs::path& originals_dir, std::string_view stored_file_name,
                                std::span<const std::uint8_t> plaintext,
                                const storage::FileKeySet* keys) {
  const fs::path target = pristine_copy_path(originals_dir, stored_file_name);
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) return;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw AppError::io("Failed to create backup dir: " + ec.message());
  storage::write_stored_file_bytes(target, plaintext, keys);
}

EditStepResult transform_stored_image(const StoredPicture& p, const TurnRequest& turn) {
  if (is_chunked(p.stored_path))
    throw AppError::validation("This document cannot be edited: " + std::string(kChunkedReason) +
                               ". Your stored file has been left untouched.");
  const std::vector<std::uint8_t> plaintext = storage::read_stored_file(p.stored_path, p.keys);
  Image image = decode_image_bytes(plaintext);
  write_original_backup_copy(p.originals_dir, p.stored_file_name, plaintext, p.keys);
  image = rotate_flip_image(std::move(image), turn);
  const ImageFormat format = format_for(p.stored_file_name);
  const std::vector<std::uint8_t> encoded =
      encode_image(image, format, kJpegQuality, "Failed to encode image: ");
  return commit_edit(p, encoded, "image edit", "pre-edit");
}

EditStepResult crop_stored_image(const StoredPicture& p, const CropRegion& region) {
  const std::vector<std::uint8_t> plaintext = storage::read_stored_file(p.stored_path, p.keys);
  const Image decoded = decode_image_bytes(plaintext);
  write_original_backup_copy(p.originals_dir, p.stored_file_name, plaintext, p.keys);
  Image cropped = crop_region_pixels(convert_bands(decoded, 4), region);
  const std::string ext = lower_extension(p.stored_file_name);
  if (ext == "jpg" || ext == "jpeg" || ext == "bmp") cropped = convert_bands(cropped, 3);
  const ImageFormat format = format_for(p.stored_file_name);
  const std::vector<std::uint8_t> encoded =
      encode_image(cropped, format, kJpegQuality, "Failed to encode cropped image: ");
  return commit_edit(p, encoded, "crop", "pre-crop");
}

EditStepResult restore_pristine_image(const StoredPicture& p) {
  const fs::path pristine = pristine_copy_path(p.originals_dir, p.stored_file_name);
  std::error_code ec;
  if (!fs::exists(pristine, ec)) throw AppError::not_found(std::string(kNoPristine));
  if (is_chunked(pristine))
    throw AppError::validation("The pristine original for this document cannot be restored: " +
                               std::string(kChunkedReason) +
                               ". Your current image has been left untouched.");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = storage::read_stored_file(pristine, p.keys);
  } catch (const AppError& e) {
    throw AppError::validation("The pristine original for this document could not be read back (" +
                               e.text() + "). Your current image has been left untouched.");
  }
  try {
    (void)decode_image_bytes(bytes);
  } catch (const AppError& e) {
    throw AppError::validation("The pristine original for this document is not a readable image (" +
                               e.text() + "). Your current image has been left untouched.");
  }
  if (auto patched = reset_exif_orientation(bytes)) bytes = std::move(*patched);
  // The pristine bytes go back as they are: no re-encoding, no quality loss.
  return commit_edit(p, bytes, "image restore", "edited");
}

void transform_image(const ImageEditContext& c, std::string_view patient_id,
                     std::string_view document_id, const TurnRequest& turn) {
  check_patient_id(patient_id);
  check_rotation(turn.rotation);
  if (turn.rotation == 0 && !turn.flip_horizontal && !turn.flip_vertical) return;
  const util::KeyedMutexGuard guard = util::keyed_mutex_lock(c.locks, document_id);
  const records::Document doc = owned_document(c, patient_id, document_id);
  // A batch may hold PDFs and other files: they are passed over, not refused.
  if (!db::is_image_extension(lower_extension(doc.stored_filename))) return;
  const StoredPicture p = stored_picture(c.data_folder, patient_id, doc.stored_filename, c.keys);
  run_edit(c, doc, std::nullopt, EditKind::Transform,
           [&] { return transform_stored_image(p, turn); });
}

void transform_images(const ImageEditContext& c, std::string_view patient_id,
                      const std::vector<std::string>& document_ids, const TurnRequest& turn) {
  check_patient_id(patient_id);
  check_rotation(turn.rotation);
  std::vector<std::string> seen = document_ids;
  std::sort(seen.begin(), seen.end());
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end())
    throw AppError::validation(
        "the same document appears more than once in this image batch; a rotate/flip is "
        "destructive and not "
        "repeatable, so the batch was refused before any image was touched — send each document "
        "once");
  std::string failures;
  for (const std::string& id : document_ids) {
    try {
      transform_image(c, patient_id, id, turn);
    } catch (const AppError& e) {
      if (!failures.empty()) failures += "; ";
      failures += "batch image transform: document " + id + ": " + e.text();
    }
  }
  if (!failures.empty()) throw AppError::validation(failures);
}

void crop_image(const ImageEditContext& c, std::string_view patient_id,
                std::string_view document_id, const CropRegion& region,
                const std::optional<std::string>& expected_updated_at) {
  check_patient_id(patient_id);
  const util::KeyedMutexGuard guard = util::keyed_mutex_lock(c.locks, document_id);
  const records::Document doc = owned_document(c, patient_id, document_id);
  if (expected_updated_at && *expected_updated_at != doc.updated_at)
    throw AppError::conflict(std::string(kChangedElsewhere));
  if (!db::is_image_extension(lower_extension(doc.stored_filename)))
    throw AppError::validation("Cannot crop a non-image file");
  const StoredPicture p = stored_picture(c.data_folder, patient_id, doc.stored_filename, c.keys);
  if (is_chunked(p.stored_path))
    throw AppError::validation("cannot crop this image: " + std::string(kChunkedReason) +
                               ". Open it externally on the clinic host instead.");
  run_edit(c, doc, expected_updated_at, EditKind::Crop,
           [&] { return crop_stored_image(p, region); });
}

void restore_original_image(const ImageEditContext& c, std::string_view patient_id,
                            std::string_view document_id) {
  check_patient_id(patient_id);
  const util::KeyedMutexGuard guard = util::keyed_mutex_lock(c.locks, document_id);
  const records::Document doc = owned_document(c, patient_id, document_id);
  const StoredPicture p = stored_picture(c.data_folder, patient_id, doc.stored_filename, c.keys);
  std::error_code ec;
  if (!fs::exists(pristine_copy_path(p.originals_dir, p.stored_file_name), ec))
    throw AppError::not_found(std::string(kNoPristine));
  run_edit(c, doc, std::nullopt, EditKind::Restore, [&] { return restore_pristine_image(p); });
}

bool document_has_backup(const ImageEditContext& c, std::string_view patient_id,
                         std::string_view document_id) {
  check_patient_id(patient_id);
  const records::Document doc = owned_document(c, patient_id, document_id);
  const StoredPicture p = stored_picture(c.data_folder, patient_id, doc.stored_filename, c.keys);
  std::error_code ec;
  return fs::exists(pristine_copy_path(p.originals_dir, p.stored_file_name), ec);
}

}  // namespace keldrin::import
