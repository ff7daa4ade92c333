#pragma once
// The picture half of preview regeneration. The storage layer records a document's
// `preview_state` but cannot decode pictures, so it takes the decode-and-write step as a
// function; this header supplies the real one. All of it is blocking work for a worker.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/import/image.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/preview.hpp"

namespace keldrin::import {

// Reads a stored original through the file keys and decodes it at full size. IoError
// "Failed to stat original: …", "Image too large (… MB, limit 200 MB)" (checked before any
// read), then the reader's or decoder's error.
Image load_image_for_preview(const std::filesystem::path& original,
                             const storage::FileKeySet* keys);

// Longer edge above 1600 px: writes "<stem>_preview.jpg" (fit into 1600 x 1600, JPEG, sealed
// with the keys when given) into `previews_dir`, creating it, and answers the name. Otherwise
// removes a stale preview of that name and answers nullopt; a removal failure other than a
// missing file is IoError "Failed to remove a stale preview: …", since a stale preview left
// behind would keep showing the picture as it was before the edit.
std::optional<std::string> write_document_preview(const Image& image,
                                                  const std::filesystem::path& previews_dir,
                                                  std::string_view stored_file_name,
                                                  const storage::FileKeySet* keys);

// load_image_for_preview then write_document_preview, in the shape regenerate_document_preview
// takes.
std::optional<std::string> document_preview_step(const std::filesystem::path& original,
                                                 const std::filesystem::path& previews_dir,
                                                 const std::string& stored_file_name,
                                                 const storage::FileKeySet* keys);

// regenerate_document_preview with the real decode-and-write step. Never throws.
bool regenerate_document_preview(const storage::PreviewRegeneration& request);

}  // namespace keldrin::import
