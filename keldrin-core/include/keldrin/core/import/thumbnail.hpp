#pragma once
// Thumbnails and previews of stored pictures, and the blocking work items that make them.
// Every function here is synchronous blocking work: run it on a worker, never on an event
// loop thread. Nothing is shared between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keldrin/core/import/image.hpp"
#include "keldrin/core/storage/file_envelope.hpp"

namespace keldrin::import {

// Longer side of every thumbnail; the gallery lays out tiles of this size.
inline constexpr std::uint32_t kThumbnailSide = 256;
// JPEG quality of thumbnails, previews and re-encoded edits.
inline constexpr int kJpegQuality = 75;
// A stored picture loaded for a thumbnail: 200 MiB of plaintext plus the 34 bytes of a one-shot
// envelope, so a picture at the decode cap still passes.
inline constexpr std::uint64_t kMaxStoredImageBytes = 200ull * 1024 * 1024 + 34;

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Fits width x height into a box x box square, aspect kept, scaled up or down; each side
// rounded to the nearest pixel and at least 1. A box of 0 counts as 1.
PixelSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// "<stem>_thumb.jpg", the stem being the name without its last extension; "unknown" when
// there is no stem.
std::string thumbnail_file_name(std::string_view stored_file_name);

// Scales to fit 256 x 256 (Lanczos3), encodes JPEG quality 75 without alpha and stores it in
// `thumbnails_dir` through the stored-file envelope. Answers the file name. IoError
// "Failed to encode thumbnail: …" or the storage error; an earlier thumbnail stays in place
// when the write fails.
std::string write_thumbnail(const Image& image, const std::filesystem::path& thumbnails_dir,
                            std::string_view stored_file_name, const storage::FileKeySet* keys);

// A JPEG of loose picture bytes scaled to fit box x box. IoError on a decode failure or
// "Failed to encode preview: …".
std::vector<std::uint8_t> encode_preview_jpeg(std::span<const std::uint8_t> bytes,
                                              std::uint32_t box);

// Reads and decodes a stored picture: IoError "Failed to stat original: …" when it is
// missing, "Image too large (… MB, limit 200 MB)" above kMaxStoredImageBytes (before any read),
// then the reader's or decoder's error.
Image load_image_for_thumbnail(const std::filesystem::path& stored_path,
                               const storage::FileKeySet* keys);

// load_image_for_thumbnail then write_thumbnail (the thumbnail from the raw stored pixels).
std::string regenerate_thumbnail_from_stored(const std::filesystem::path& stored_path,
                                             const std::filesystem::path& thumbnails_dir,
                                             std::string_view stored_file_name,
                                             const storage::FileKeySet* keys);
inline std::string make_raw_thumbnail(const std::filesystem::path& stored_path,
                                      std::string_view stored_file_name,
                                      const std::filesystem::path& thumbnails_dir,
                                      const storage::FileKeySet* keys) {
  return regenerate_thumbnail_from_stored(stored_path, thumbnails_dir, stored_file_name, keys);
}

// Longer edge above which an image document gets a screen-sized preview, and that preview's box.
inline constexpr std::uint32_t kPreviewSide = 1600;

// "<stem>_preview.jpg".
std::string preview_file_name(std::string_view stored_file_name);

// For an image whose longer edge exceeds 1600 pixels: creates the previews folder, writes the
// image scaled to fit 1600 x 1600 as JPEG and answers the name. Otherwise removes a stale
// preview of that name and answers nullopt. Throws AppError.
std::optional<std::string> generate_preview(const Image& image,
                                            const std::filesystem::path& previews_dir,
                                            std::string_view stored_file_name,
                                            const storage::FileKeySet* keys);

// Work items of imports and backfills.
struct ThumbnailRequest {
  std::filesystem::path source;
  std::filesystem::path thumbnails_dir;
  std::string source_file_name;
  const storage::FileKeySet* keys = nullptr;
};
// Does not create the folder: a missing folder fails the write.
std::string make_import_thumbnail(const ThumbnailRequest& request);
// Creates the folder first (its failure surfaces through the write).
std::string backfill_library_thumbnail(const ThumbnailRequest& request);
struct DocumentThumbnail {
  std::string thumbnail_file_name;
  std::string content_sha256;  // of the stored plaintext as it is now
};
DocumentThumbnail backfill_document_thumbnail(const ThumbnailRequest& request);

// Outcome of healing one stored picture stored before its orientation tag was reset.
struct HealUnchanged {
  std::string digest;
};
struct HealHealed {
  std::string thumbnail_file_name;
  std::optional<std::string> new_digest;  // set when the stored JPEG's tag was rewritten
};
struct HealSkipped {
  std::string error;
};
struct HealFailed {
  std::string error;
};
using HealOutcome = std::variant<HealUnchanged, HealHealed, HealSkipped, HealFailed>;

// Rebuilds the thumbnail of a picture whose metadata declares a turn from its raw pixels and
// resets a JPEG's tag in place; never writes the stored file when it changed during the probe.
HealOutcome heal_thumbnail_orientation(const std::filesystem::path& stored_path,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view stored_file_name,
                                       const storage::FileKeySet* keys);

}  // namespace keldrin::import
