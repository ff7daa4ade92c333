#include "keldrin/core/import/image.hpp"

namespace keldrin::import {

Image convert_bands(const Image& image, std::uint8_t bands) {
  if (image.bands == bands) return image;
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.bands = bands;
  out.pixels.resize(static_cast<std::size_t>(image.width) * image.height * bands);
  const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
  const std::uint8_t* s = image.pixels.data();
  std::uint8_t* d = out.pixels.data();
  for (std::size_t i = 0; i < count; ++i, s += image.bands, d += bands) {
    std::uint8_t r, g, b, a = 255;
    if (image.bands <= 2) {
      r = g = b = s[0];
      if (image.bands == 2) a = s[1];
    } else {
      r = s[0], g = s[1], b = s[2];
      if (image.bands == 4) a = s[3];
    }
    if (bands <= 2) {
      d[0] = image.bands <= 2
                 ? r
                 : static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
      if (bands == 2) d[1] = a;
    } else {
      d[0] = r, d[1] = g, d[2] = b;
      if (bands == 4) d[3] = a;
    }
  }
  return out;
}

}  // namespace keldrin::import
