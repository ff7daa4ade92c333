#pragma once
// Small pictures made in code for the import tests: a gradient image whose every pixel is
// known, and real encoded files of it.

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "import/vips_session.hpp"
#include "keldrin/core/import/image.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/util/random.hpp"

namespace keldrin::import::testing {

using Bytes = std::vector<std::uint8_t>;

// Pixel (x, y) holds distinct values per band, so any misplaced pixel shows.
inline Image pattern_image(std::uint32_t w, std::uint32_t h, std::uint8_t bands) {
  Image img;
  img.width = w;
  img.height = h;
  img.bands = bands;
  img.pixels.resize(static_cast<std::size_t>(w) * h * bands);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint8_t b = 0; b < bands; ++b)
        img.at(x, y)[b] = static_cast<std::uint8_t>((x * 37 + y * 91 + b * 53) & 0xFF);
  return img;
}

// A JPEG written by the image library with `orientation` in its EXIF block.
inline Bytes jpeg_with_orientation(const Image& img, int orientation) {
  detail::ensure_vips();
  detail::VipsRef in(
      vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), static_cast<int>(img.width),
                                 static_cast<int>(img.height), img.bands, VIPS_FORMAT_UCHAR));
  detail::VipsRef copy;
  if (vips_copy(in.get(), copy.out(), nullptr) != 0) throw std::runtime_error("copy");
  vips_image_set_int(copy.get(), VIPS_META_ORIENTATION, orientation);
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_jpegsave_buffer(copy.get(), &buf, &len, "Q", 90, nullptr) != 0)
    throw std::runtime_error("jpegsave");
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

// A PNG of w x h black pixels, made without holding them in our own memory.
inline Bytes black_png(int w, int h) {
  detail::ensure_vips();
  detail::VipsRef img;
  if (vips_black(img.out(), w, h, nullptr) != 0) throw std::runtime_error("black");
  detail::VipsRef eight;
  if (vips_cast_uchar(img.get(), eight.out(), nullptr) != 0) throw std::runtime_error("cast");
  void* buf = nullptr;
  std::size_t len = 0;
  if (vips_pngsave_buffer(eight.get(), &buf, &len, "compression", 1, nullptr) != 0)
    throw std::runtime_error("pngsave");
  Bytes out(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
  g_free(buf);
  return out;
}

inline Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_all(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline storage::FileKeySet random_keys() {
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  util::fill_random(bytes);
  storage::FileKeySet keys;
  keys.current = db::Key32(bytes);
  return keys;
}

}  // namespace keldrin::import::testing
