#include "keldrin/core/import/picture_steps.hpp"

#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/image_transform.hpp"
#include "keldrin/core/import/thumbnail.hpp"

namespace keldrin::import {
namespace {

OrientationReset orientation_reset() {
  return [](std::span<const std::uint8_t> bytes) { return reset_exif_orientation(bytes); };
}

LibraryThumbnailWork import_thumbnail() {
  return [](const std::filesystem::path& stored, const std::filesystem::path& thumbnails,
            const std::string& name, const storage::FileKeySet* keys) {
    return make_import_thumbnail({stored, thumbnails, name, keys});
  };
}

}  // namespace

PictureSteps default_picture_steps() {
  return {orientation_reset(),
          [](const std::filesystem::path& stored, const std::filesystem::path& thumbnails,
             const std::filesystem::path& previews, const std::string& name,
             const storage::FileKeySet* keys) {
            const Image image = load_image_for_thumbnail(stored, keys);
            ImportPictures out{
                write_thumbnail(image, thumbnails, name, keys), PreviewOutcome::NotNeeded, {}};
            // The thumbnail stands on its own: a preview that fails is left to the backfill.
            try {
              out.preview = generate_preview(image, previews, name, keys)
                                ? PreviewOutcome::Present
                                : PreviewOutcome::NotNeeded;
            } catch (const AppError& error) {
              out.preview = PreviewOutcome::Failed;
              out.preview_error = error.text();
            }
            return out;
          }};
}

LibrarySteps default_library_steps() { return {orientation_reset(), import_thumbnail()}; }

ScenarioSteps default_scenario_steps() {
  return {[](std::span<const std::uint8_t> bytes, const std::string& extension, int rotation,
             bool flip_horizontal, bool flip_vertical) {
            return transform_image_bytes(
                bytes, extension,
                TurnRequest{static_cast<std::uint16_t>(rotation), flip_horizontal, flip_vertical});
          },
          orientation_reset(), import_thumbnail()};
}

}  // namespace keldrin::import
