#include "keldrin/core/import/document_preview.hpp"

#include <algorithm>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/thumbnail.hpp"

namespace keldrin::import {

Image load_image_for_preview(const std::filesystem::path& original,
                             const storage::FileKeySet* keys) {
  return load_image_for_thumbnail(original, keys);
}

std::optional<std::string> write_document_preview(const Image& image,
                                                  const std::filesystem::path& previews_dir,
                                                  std::string_view stored_file_name,
                                                  const storage::FileKeySet* keys) {
  if (std::max(image.width, image.height) <= kPreviewSide) {
    std::error_code ec;
    std::filesystem::remove(previews_dir / preview_file_name(stored_file_name), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      throw AppError::io("Failed to remove a stale preview: " + ec.message());
    return std::nullopt;
  }
  return generate_preview(image, previews_dir, stored_file_name, keys);
}

std::optional<std::string> document_preview_step(const std::filesystem::path& original,
                                                 const std::filesystem::path& previews_dir,
                                                 const std::string& stored_file_name,
                                                 const storage::FileKeySet* keys) {
  return write_document_preview(load_image_for_preview(original, keys), previews_dir,
                                stored_file_name, keys);
}

bool regenerate_document_preview(const storage::PreviewRegeneration& request) {
  return storage::regenerate_document_preview(request, &document_preview_step);
}

}  // namespace keldrin::import
