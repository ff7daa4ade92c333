#pragma once
// Destructive edits of a stored picture: rotate/flip, crop with a straightening angle, and the
// restore of the pristine copy kept before the first edit. Each edit decodes the stored file,
// rewrites it in place through the stored-file envelope, rebuilds the thumbnail and records
// the outcome in the document's row.
//
// Thread safety: edits of one document are serialised within a process by the keyed lock
// held for the whole edit; across processes (the MCP server edits the same vault) and
// against background writers only through `edit_generation` and `edit_lease_until`, which
// begin/finalize/abandon change in single statements. All calls block: run them on workers.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/import/image_transform.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/clock.hpp"

namespace keldrin::db {
class Pool;
}
namespace keldrin::util {
class KeyedMutex;
}

namespace keldrin::import {

// How long an edit may run before background writers stop treating its row as busy.
inline constexpr std::int64_t kEditLeaseSeconds = 600;

// begin: bumps the generation, sets the lease, clears the thumbnail and sends the preview back
// to pending, all in one statement. Conflict "the photo changed on another workstation —
// reload and try again" when `expected_updated_at` no longer matches; NotFound "document <id>
// no longer exists; its image edit was abandoned" without one.
std::int64_t begin_image_edit(db::Pool& pool, std::string_view document_id,
                              const std::optional<std::string>& expected_updated_at,
                              const util::Clock& clock = util::system_clock());
// Releases the lease of this generation; never fails (a failure is logged).
void abandon_image_edit(db::Pool& pool, std::string_view document_id,
                        std::int64_t generation) noexcept;
// Records the new thumbnail (or none) and the re-encoded file's plaintext size, and releases
// the lease, only for this generation. True when another edit claimed the row meanwhile.
bool finalize_image_edit(db::Pool& pool, std::string_view document_id,
                         const std::optional<std::string>& thumbnail_file_name,
                         std::int64_t generation, std::optional<std::int64_t> file_size,
                         const util::Clock& clock = util::system_clock());

// What a blocking step leaves behind: the new thumbnail (none when it could not be made) and
// the plaintext size now stored.
struct EditStepResult {
  std::optional<std::string> thumbnail_file_name;
  std::int64_t stored_size = 0;
};

// Files of one stored picture.
struct StoredPicture {
  std::filesystem::path stored_path;    // patients/<p>/originals/<name>
  std::filesystem::path originals_dir;  // patients/<p>/originals
  std::string stored_file_name;
  std::filesystem::path thumbnails_dir;  // patients/<p>/thumbnails
  const storage::FileKeySet* keys = nullptr;
};
StoredPicture stored_picture(const std::filesystem::path& data_folder, std::string_view patient_id,
                             std::string_view stored_file_name, const storage::FileKeySet* keys);

// originals/.backup/<name>: the plaintext as it was before the first edit.
std::filesystem::path pristine_copy_path(const std::filesystem::path& originals_dir,
                                         std::string_view stored_file_name);
// Writes the pristine copy only when none exists, so later edits never replace it.
void write_original_backup_copy(const std::filesystem::path& originals_dir,
                                std::string_view stored_file_name,
                                std::span<const std::uint8_t> plaintext,
                                const storage::FileKeySet* keys);

// Blocking steps. Each fails only before it writes the stored file.
EditStepResult transform_stored_image(const StoredPicture& picture, const TurnRequest& turn);
EditStepResult crop_stored_image(const StoredPicture& picture, const CropRegion& region);
EditStepResult restore_pristine_image(const StoredPicture& picture);

// Everything an edit needs of the local service.
struct ImageEditContext {
  std::shared_ptr<db::Pool> pool;
  std::filesystem::path data_folder;
  const storage::FileKeySet* keys = nullptr;
  std::shared_ptr<util::KeyedMutex> locks;
  // The preview rebuild after a finished edit; may be empty (no preview tier).
  std::function<void(const std::string& document_id, const std::string& stored_file_name,
                     std::int64_t generation)>
      regenerate_preview;
  util::Clock clock = util::system_clock();
};

// The edits as the local operations run them: patient id check, the per-document lock, then
// the edit procedure. ValidationError "Invalid patient_id: contains path traversal characters".
void transform_image(const ImageEditContext& context, std::string_view patient_id,
                     std::string_view document_id, const TurnRequest& turn);
// The batch form: the same checks, a document named twice refuses the whole batch before any
// picture is touched, then each document in order under its own lock. Failures of single
// documents do not stop the others; they come back together as one ValidationError
// "batch image transform: document <id>: <error>; …".
void transform_images(const ImageEditContext& context, std::string_view patient_id,
                      const std::vector<std::string>& document_ids, const TurnRequest& turn);
void crop_image(const ImageEditContext& context, std::string_view patient_id,
                std::string_view document_id, const CropRegion& region,
                const std::optional<std::string>& expected_updated_at);
void restore_original_image(const ImageEditContext& context, std::string_view patient_id,
                            std::string_view document_id);
bool document_has_backup(const ImageEditContext& context, std::string_view patient_id,
                         std::string_view document_id);

}  // namespace keldrin::import
