#pragma once
// Our own BMP reader and writer. The image library reads BMP only through a loader it marks
// unsafe for untrusted input, so BMP files from outside come through this small decoder,
// which checks every size against the file before it allocates or reads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keldrin/core/import/image.hpp"

namespace keldrin::import::detail {

bool looks_like_bmp(std::span<const std::uint8_t> bytes) noexcept;

struct BmpSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The dimensions from the header, or nullopt when the header cannot be read.
std::optional<BmpSize> bmp_dimensions(std::span<const std::uint8_t> bytes) noexcept;

// Uncompressed 1/4/8-bit palette, 16, 24 and 32-bit (plain or bit-field) BMPs, bottom-up or
// top-down. Throws std::runtime_error with a short cause on anything else or on a short file.
Image decode_bmp(std::span<const std::uint8_t> bytes);

// 24-bit (no alpha) or 32-bit (alpha) bottom-up BMP.
std::vector<std::uint8_t> encode_bmp(const Image& image);

}  // namespace keldrin::import::detail
