#pragma once
// A decoded picture in memory: 8 bits per sample, samples interleaved row by row, one to four
// bands (grey, grey + alpha, RGB, RGBA). Every image operation of the import pipeline takes
// and gives this form, so no caller needs the image library's headers. A plain value: safe to
// move between threads, not to share while one of them writes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace keldrin::import {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bands = 0;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> pixels;

  bool has_alpha() const noexcept { return bands == 2 || bands == 4; }
  std::size_t row_bytes() const noexcept { return static_cast<std::size_t>(width) * bands; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const noexcept {
    return pixels.data() + static_cast<std::size_t>(y) * row_bytes() +
           static_cast<std::size_t>(x) * bands;
  }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) noexcept {
    return pixels.data() + static_cast<std::size_t>(y) * row_bytes() +
           static_cast<std::size_t>(x) * bands;
  }
};

// The same picture with `bands` bands: grey is spread to RGB, a missing alpha becomes opaque,
// a dropped alpha is discarded (not blended), RGB to grey takes the Rec. 601 luma.
Image convert_bands(const Image& image, std::uint8_t bands);

}  // namespace keldrin::import
