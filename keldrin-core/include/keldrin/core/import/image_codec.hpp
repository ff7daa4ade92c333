#pragma once
// Decoding stored pictures under fixed caps, encoding them by format, and the EXIF
// orientation policy. Blocking work: call from worker threads.
//
// Orientation policy: the stored pixels are the truth. No decoding here applies an EXIF
// orientation tag; imports reset a JPEG's Orientation entries to 1 before storing it
// (reset_exif_orientation), and thumbnails are built from the raw pixels.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/import/image.hpp"

namespace keldrin::import {

// Input cap of one decode: larger inputs are refused before anything is parsed.
inline constexpr std::size_t kMaxImageInputBytes = 200u * 1024 * 1024;
// Side cap, checked from the header before the pixels are decoded.
inline constexpr std::uint32_t kMaxImageSide = 16384;
// What one decode may allocate for its pixels; a picture that needs more is refused.
inline constexpr std::size_t kMaxDecodeAllocation = 512u * 1024 * 1024;

enum class ImageFormat { Jpeg, Png, Webp, Tiff, Bmp, Gif };

// By a file name's last extension, ASCII case ignored: jpg/jpeg, png, webp, tif/tiff, bmp,
// gif. nullopt for anything else.
std::optional<ImageFormat> image_format_from_extension(std::string_view extension);

// Decodes 8-bit pixels from bytes whose format is guessed from their content. IoError:
// "Image too large (300.0 MB, limit 200 MB)", "Failed to guess image format: …",
// "Image dimensions too large (16385x10, limit 16384x16384)", "Failed to decode image: …".
Image decode_image_bytes(std::span<const std::uint8_t> bytes);

// decode_image_bytes for a caller that will scale the picture down to fit a box: a JPEG whose
// longer side is well above `min_longer_side` is decoded at 1/2, 1/4 or 1/8 scale by the
// decoder itself (the longer side stays at least `min_longer_side`), which saves most of the
// decode. The caps apply to the full-size header, exactly as in decode_image_bytes.
Image decode_image_bytes_for_box(std::span<const std::uint8_t> bytes,
                                 std::uint32_t min_longer_side);

// Encodes into memory: JPEG at `jpeg_quality` (alpha dropped), PNG, lossless WebP, TIFF,
// BMP; GIF is refused. IoError "<failure_prefix>" + cause on failure.
std::vector<std::uint8_t> encode_image(
    const Image& image, ImageFormat format, int jpeg_quality,
    std::string_view failure_prefix = "Failed to encode image: ");

// Lanczos3 scaling to exactly width x height.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

// The orientation the picture's metadata declares, 1 (identity) to 8; 1 when it declares
// none. Reads the header only. IoError "Failed to guess image format: …" or
// "Failed to open image decoder: …".
int read_exif_orientation(std::span<const std::uint8_t> bytes);

// A copy of a JPEG with every EXIF Orientation entry (tag 274, SHORT, count 1) that is not 1
// set to 1; nullopt when nothing had to change (not a JPEG, no EXIF, malformed EXIF, or
// already upright). Same length; no other byte changes; never reads past the end.
std::optional<std::vector<std::uint8_t>> reset_exif_orientation(
    std::span<const std::uint8_t> bytes);
// The name the storage side knows it by.
inline std::optional<std::vector<std::uint8_t>> jpeg_exif_orientation(
    std::span<const std::uint8_t> bytes) {
  return reset_exif_orientation(bytes);
}

// Unsigned TIFF values in the block's byte order; nullopt when they do not fit in `bytes`.
std::optional<std::uint16_t> read_tiff_u16(bool little_endian, std::span<const std::uint8_t> bytes,
                                           std::size_t position);
std::optional<std::uint32_t> read_tiff_u32(bool little_endian, std::span<const std::uint8_t> bytes,
                                           std::size_t position);

// "300.0": bytes in MiB with one decimal, the form of every size message.
std::string mib_text(std::uint64_t bytes);

}  // namespace keldrin::import
