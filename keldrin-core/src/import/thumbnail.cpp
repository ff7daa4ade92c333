#include "keldrin/core/import/thumbnail.hpp"

#include <spdlog/spdlog.h>

#include <cmath>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/storage/byte_stream.hpp"
#include "keldrin/core/storage/envelope_reader.hpp"
#include "keldrin/core/storage/stored_file.hpp"
#include "keldrin/core/util/logging.hpp"

namespace keldrin::import {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::thumbnail");
  return log;
}

std::uint32_t round_side(double v) {
  const double r = std::floor(v + 0.5);
  if (!(r >= 1.0)) return 1;
  return r > 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(r);
}

Image fit_image(const Image& image, std::uint32_t box) {
  const PixelSize size = fit_in_box(image.width, image.height, box);
  return resize_lanczos3(image, size.width, size.height);
}

std::vector<std::uint8_t> encode_jpeg(const Image& image, std::string_view prefix) {
  return encode_image(image, ImageFormat::Jpeg, kJpegQuality, prefix);
}

}  // namespace

PixelSize fit_in_box(std::uint32_t width, std::uint32_t height, std::uint32_t box) {
  if (box == 0) box = 1;
  if (width == 0 || height == 0) return {1, 1};
  const double scale =
      std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  return {round_side(width * scale), round_side(height * scale)};
}

std::string thumbnail_file_name(std::string_view stored_file_name) {
  std::string_view stem = stored_file_name;
  if (const auto dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0)
    stem = stem.substr(0, dot);
  if (stem.empty() || stem == ".") stem = "unknown";
  return std::string(stem) + "_thumb.jpg";
}

std::string write_thumbnail(const Image& image, const std::filesystem::path& thumbnails_dir,
                            std::string_view stored_file_name, const storage::FileKeySet* keys) {
  const Image scaled = fit_image(image, kThumbnailSide);
  const std::vector<std::uint8_t> jpeg = encode_jpeg(scaled, "Failed to encode thumbnail: ");
  std::string name = thumbnail_file_name(stored_file_name);
  storage::write_stored_file_bytes(thumbnails_dir / name, jpeg, keys);
  return name;
}

std::string preview_file_name(std::string_view stored_file_name) {
  std::string name = thumbnail_file_name(stored_file_name);
  return name.substr(0, name.size() - std::string_view("_thumb.jpg").size()) + "_preview.jpg";
}

std::optional<std::string> generate_preview(const Image& image,
                                            const std::filesystem::path& previews_dir,
                                            std::string_view stored_file_name,
                                            const storage::FileKeySet* keys) {
  std::string name = preview_file_name(stored_file_name);
  std::error_code ec;
  if (std::max(image.width, image.height) <= kPreviewSide) {
    std::filesystem::remove(previews_dir / name, ec);
    if (ec) logger()->warn("Failed to remove a stale preview: {}", ec.message());
    return std::nullopt;
  }
  std::filesystem::create_directories(previews_dir, ec);
  if (ec) throw AppError::io("Failed to create previews dir: " + ec.message());
  const std::vector<std::uint8_t> jpeg =
      encode_jpeg(fit_image(image, kPreviewSide), "Failed to encode preview: ");
  storage::write_stored_file_bytes(previews_dir / name, jpeg, keys);
  return name;
}

std::vector<std::uint8_t> encode_preview_jpeg(std::span<const std::uint8_t> bytes,
                                              std::uint32_t box) {
  const Image image = decode_image_bytes(bytes);
  return encode_jpeg(fit_image(image, box), "Failed to encode preview: ");
}

namespace {

// min_longer_side 0: full size.
Image load_stored_image(const std::filesystem::path& stored_path, const storage::FileKeySet* keys,
                        std::uint32_t min_longer_side) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(stored_path, ec);
  if (ec) throw AppError::io("Failed to stat original: " + ec.message());
  if (size > kMaxStoredImageBytes)
    throw AppError::io("Image too large (" + mib_text(size) + " MB, limit 200 MB)");
  std::vector<std::uint8_t> plaintext = storage::read_stored_file(stored_path, keys);
  return min_longer_side == 0 ? decode_image_bytes(plaintext)
                              : decode_image_bytes_for_box(plaintext, min_longer_side);
}

}  // namespace

Image load_image_for_thumbnail(const std::filesystem::path& stored_path,
                               const storage::FileKeySet* keys) {
  return load_stored_image(stored_path, keys, 0);
}

std::string regenerate_thumbnail_from_stored(const std::filesystem::path& stored_path,
                                             const std::filesystem::path& thumbnails_dir,
                                             std::string_view stored_file_name,
                                             const storage::FileKeySet* keys) {
  // Only the thumbnail is wanted: a large JPEG may be decoded at a reduced scale that still
  // exceeds the thumbnail's side, so Lanczos3 does the final step as always.
  const Image image = load_stored_image(stored_path, keys, kThumbnailSide + 1);
  return write_thumbnail(image, thumbnails_dir, stored_file_name, keys);
}

std::string make_import_thumbnail(const ThumbnailRequest& r) {
  return regenerate_thumbnail_from_stored(r.source, r.thumbnails_dir, r.source_file_name, r.keys);
}

std::string backfill_library_thumbnail(const ThumbnailRequest& r) {
  std::error_code ignored;
  std::filesystem::create_directories(r.thumbnails_dir, ignored);
  return regenerate_thumbnail_from_stored(r.source, r.thumbnails_dir, r.source_file_name, r.keys);
}

DocumentThumbnail backfill_document_thumbnail(const ThumbnailRequest& r) {
  DocumentThumbnail out;
  out.thumbnail_file_name = backfill_library_thumbnail(r);
  out.content_sha256 = storage::sha256_hex(storage::read_stored_file(r.source, r.keys));
  return out;
}

HealOutcome heal_thumbnail_orientation(const std::filesystem::path& stored_path,
                                       const std::filesystem::path& thumbnails_dir,
                                       std::string_view stored_file_name,
                                       const storage::FileKeySet* keys) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(stored_path, ec);
  if (ec) return HealFailed{"Failed to stat original: " + ec.message()};
  if (size > kMaxImageInputBytes)
    return HealSkipped{"Original exceeds the decode cap (" + mib_text(size) + " MB, limit 200 MB)"};
  std::vector<std::uint8_t> first;
  try {
    first = storage::read_stored_file(stored_path, keys);
  } catch (const AppError& e) {
    return HealFailed{e.text()};
  }
  int orientation = 1;
  try {
    orientation = read_exif_orientation(first);
  } catch (const AppError& e) {
    return HealSkipped{e.text()};
  }
  if (orientation == 1) return HealUnchanged{storage::sha256_hex(first)};

  std::filesystem::create_directories(thumbnails_dir, ec);
  if (ec) return HealFailed{"IO error: Failed to create thumbnails dir: " + ec.message()};
  std::string thumbnail;
  try {
    thumbnail =
        regenerate_thumbnail_from_stored(stored_path, thumbnails_dir, stored_file_name, keys);
  } catch (const AppError& e) {
    bool decodes = true;
    try {
      (void)decode_image_bytes(first);
    } catch (const AppError&) {
      decodes = false;
    }
    if (!decodes) return HealSkipped{e.text()};
    return HealFailed{e.text()};
  }

  std::vector<std::uint8_t> second;
  try {
    second = storage::read_stored_file(stored_path, keys);
  } catch (const AppError& e) {
    return HealFailed{e.text()};
  }
  const std::string name(stored_file_name);
  if (second != first) {
    try {
      (void)regenerate_thumbnail_from_stored(stored_path, thumbnails_dir, stored_file_name, keys);
      logger()->warn(
          "thumbnail backfill: {} was edited mid-probe; regenerated its thumbnail from the current "
          "bytes "
          "and left the original untouched",
          name);
    } catch (const AppError& e) {
      logger()->warn(
          "thumbnail backfill: {} was edited mid-probe and its thumbnail could not be regenerated "
          "({}); "
          "the next edit repairs it",
          name, e.text());
    }
    return HealFailed{
        "IO error: the stored original changed while its thumbnail was being regenerated "
        "(concurrent edit); its "
        "thumbnail was rebuilt from the current bytes and the original was left untouched"};
  }
  auto patched = reset_exif_orientation(first);
  if (!patched) return HealHealed{thumbnail, std::nullopt};
  try {
    storage::write_stored_file_bytes(stored_path, *patched, keys);
  } catch (const AppError& e) {
    return HealFailed{e.text()};
  }
  return HealHealed{thumbnail, storage::sha256_hex(*patched)};
}

}  // namespace keldrin::import
