#pragma once
// The `preview_state` of a document row: rebuilt after an image edit, and sent back to
// pending when its preview file has gone missing. The only guard is a compare-and-set on
// `preview_state` and `edit_generation`, so concurrent recorders are safe without a lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::db {
class Pool;
}

namespace keldrin::storage {

enum class PreviewState : int { Pending = 0, Present = 1, NotNeeded = 2 };

// The import pipeline's preview work: decode the stored original (through the file keys) and
// write its preview into the previews folder; answers the preview's file name, or nullopt when
// the image is small enough to need none (a stale preview file then removed). Throws AppError.
using PreviewWork = std::function<std::optional<std::string>(
    const std::filesystem::path& original, const std::filesystem::path& previews_dir,
    const std::string& stored_file_name, const FileKeySet* keys)>;

// data/patients/<patient id>/previews
std::filesystem::path patient_previews_dir(const std::filesystem::path& data_folder,
                                           const std::string& patient_id);

struct PreviewRegeneration {
  std::shared_ptr<db::Pool> pool;
  std::filesystem::path data_folder;
  std::string patient_id;
  std::string document_id;
  std::string stored_file_name;
  const FileKeySet* keys = nullptr;
  std::int64_t edit_generation = 0;
};

// Runs the preview work and records Present or NotNeeded, only while the row is still Pending
// at the caller's edit generation. True when exactly one row took the new state. Never
// throws: failures are logged as warnings and answer false. Blocking: run on a worker.
bool regenerate_document_preview(const PreviewRegeneration& request, const PreviewWork& work);

struct ResetPreview {
  std::string document_id;
  std::string stored_file_name;
};
// For a preview file name "<stem>_preview.jpg" (stem of ASCII letters, digits and '-'),
// puts the patient's Present row whose stored file name is the stem (or the stem, a dot and
// any extension) back to Pending and answers it; nullopt when the name is not a preview name
// (nothing queried) or no row matched. Throws DatabaseError.
std::optional<ResetPreview> reset_missing_preview_state(db::Pool& pool,
                                                        const std::string& patient_id,
                                                        const std::string& preview_file_name);

}  // namespace keldrin::storage
