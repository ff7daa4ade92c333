#pragma once
// One file held in memory becomes a stored document of a patient in one call: checked,
// stored under the patient's `originals` folder and proven by reading it back, given a
// thumbnail and a screen-sized preview when it is a raster image, recorded as a `documents`
// row with its preview state, and tagged. Used for files pasted or posted into a patient's
// record and for generated documents; staged uploads go through the import job instead.
//
// Blocking: the store and picture steps run on the calling thread, so call it from a blocking
// worker. Calls may run at once: each draws its own stored name.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/import/verified_store.hpp"
#include "keldrin/core/records/document.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::import {

inline constexpr char kFileIsEmpty[] = "the file is empty";
// Followed by the extension.
inline constexpr char kUnsupportedFileTypePrefix[] = "unsupported file type: ";
inline constexpr char kFileCouldNotBeStored[] = "the file could not be stored";
inline constexpr char kInvalidPatientId[] = "Invalid patient id";

enum class PreviewOutcome { Present, NotNeeded, Failed };

// What the picture step made of one stored image.
struct ImportPictures {
  std::string thumbnail_name;  // "<stem>_thumb.jpg", written into the thumbnails folder
  PreviewOutcome preview = PreviewOutcome::NotNeeded;
  std::string preview_error;  // display text of the failure when preview == Failed
};

// Decodes the stored image (through the key set), writes its thumbnail into `thumbnails_dir`
// and, when the image needs one, its preview into `previews_dir`. Throws AppError when no
// thumbnail could be made.
using ImportPictureWork = std::function<ImportPictures(
    const std::filesystem::path& stored_path, const std::filesystem::path& thumbnails_dir,
    const std::filesystem::path& previews_dir, const std::string& stored_file_name,
    const storage::FileKeySet* keys)>;

// The picture code the import uses; an empty step does nothing (no orientation change, no
// thumbnail: the row is then left to the thumbnail backfill).
struct PictureSteps {
  OrientationReset reset_orientation;
  ImportPictureWork pictures;
};

struct PersistRequest {
  std::shared_ptr<db::Pool> pool;
  std::filesystem::path data_folder;
  const storage::FileKeySet* keys = nullptr;
  std::string patient_id;  // canonical UUID: it becomes a folder name
  std::vector<std::uint8_t> bytes;
  std::string file_name;  // only its extension is interpreted; stored as given
  std::vector<std::string> node_ids;
  std::optional<std::string> document_id;
  bool supported_types_only = false;
};

// Answers the row as inserted (preview_state as inserted, before the preview is recorded).
// Errors: ValidationError kFileIsEmpty, kUnsupportedFileTypePrefix + extension,
// kInvalidPatientId (nothing written); the store's errors, the insert's error (a patient that
// does not exist included) with every file of the call removed again. Thumbnail, preview
// state and tagging failures are logged and do not fail the call.
records::Document persist_bytes(PersistRequest request, const PictureSteps& steps);

// The outcome of the thumbnail and preview of one stored image; nullopt thumbnail with a
// reason when none was made (already logged).
struct ImportThumbnail {
  std::optional<ImportPictures> pictures;
  std::string reason;
};
ImportThumbnail generate_import_thumbnail(const std::filesystem::path& data_folder,
                                          const std::string& patient_id,
                                          const std::filesystem::path& stored_path,
                                          const std::string& stored_file_name,
                                          const storage::FileKeySet* keys,
                                          const ImportPictureWork& work);

}  // namespace keldrin::import
