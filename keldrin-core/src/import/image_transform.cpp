#include "keldrin/core/import/image_transform.hpp"

#include <algorithm>
#include <cmath>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/image_codec.hpp"
#include "keldrin/core/import/thumbnail.hpp"

namespace keldrin::import {

void check_rotation(std::uint16_t rotation) {
  if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270)
    throw AppError::validation("rotation must be 0, 90, 180, or 270");
}

std::array<std::uint8_t, 4> sample_bilinear(const Image& img, float x, float y) {
  const float sx = x - 0.5f, sy = y - 0.5f;
  const float fx0 = std::floor(sx), fy0 = std::floor(sy);
  const float fx = sx - fx0, fy = sy - fy0;
  const auto clamp_to = [](float v, std::uint32_t n) -> std::uint32_t {
    if (!(v > 0.0f)) return 0;
    const float max = static_cast<float>(n - 1);
    return v >= max ? n - 1 : static_cast<std::uint32_t>(v);
  };
  const std::uint32_t x0 = clamp_to(fx0, img.width), x1 = clamp_to(fx0 + 1.0f, img.width);
  const std::uint32_t y0 = clamp_to(fy0, img.height), y1 = clamp_to(fy0 + 1.0f, img.height);
  const std::uint8_t* p00 = img.at(x0, y0);
  const std::uint8_t* p10 = img.at(x1, y0);
  const std::uint8_t* p01 = img.at(x0, y1);
  const std::uint8_t* p11 = img.at(x1, y1);
  std::array<std::uint8_t, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const float v =
        (p00[c] * (1 - fx) + p10[c] * fx) * (1 - fy) + (p01[c] * (1 - fx) + p11[c] * fx) * fy;
    out[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  }
  return out;
}

Image crop_region_pixels(const Image& src, const CropRegion& r) {
  if (src.bands != 4 || src.width == 0 || src.height == 0)
    throw AppError::validation("Crop area is empty");
  const auto unit = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  const float W = static_cast<float>(src.width), H = static_cast<float>(src.height);
  const float centre_x = unit(r.cx) * W, centre_y = unit(r.cy) * H;
  const float pw = unit(r.width) * W, ph = unit(r.height) * H;
  if (pw < 1.0f || ph < 1.0f) throw AppError::validation("Crop area is empty");
  const auto side = [](float v) -> std::uint32_t {
    const float rounded = std::round(v);
    if (rounded >= 4294967295.0f) return 4294967295u;
    return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rounded));
  };
  Image out;
  out.width = side(pw);
  out.height = side(ph);
  out.bands = 4;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  const float radians = r.angle * 0.017453292f;
  const float s = std::sin(radians), c = std::cos(radians);
  const float half_w = static_cast<float>(out.width) / 2,
              half_h = static_cast<float>(out.height) / 2;
  std::uint8_t* d = out.pixels.data();
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - half_h;
    for (std::uint32_t x = 0; x < out.width; ++x, d += 4) {
      const float dx = static_cast<float>(x) + 0.5f - half_w;
      const auto p = sample_bilinear(src, dx * c - dy * s + centre_x, dx * s + dy * c + centre_y);
      std::copy(p.begin(), p.end(), d);
    }
  }
  return out;
}

namespace {

Image turned(const Image& in, std::uint16_t rotation) {
  Image out;
  out.bands = in.bands;
  const bool swap = rotation == 90 || rotation == 270;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  const std::uint32_t W = in.width, H = in.height;
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      std::uint32_t nx = x, ny = y;
      if (rotation == 90) nx = H - 1 - y, ny = x;
      if (rotation == 180) nx = W - 1 - x, ny = H - 1 - y;
      if (rotation == 270) nx = y, ny = W - 1 - x;
      std::copy_n(in.at(x, y), in.bands, out.at(nx, ny));
    }
  }
  return out;
}

Image mirrored(const Image& in, bool horizontal) {
  Image out = in;
  for (std::uint32_t y = 0; y < in.height; ++y)
    for (std::uint32_t x = 0; x < in.width; ++x) {
      const std::uint32_t sx = horizontal ? in.width - 1 - x : x;
      const std::uint32_t sy = horizontal ? y : in.height - 1 - y;
      std::copy_n(in.at(sx, sy), in.bands, out.at(x, y));
    }
  return out;
}

}  // namespace

Image rotate_flip_image(Image image, const TurnRequest& turn) {
  check_rotation(turn.rotation);
  if (turn.rotation == 0 && !turn.flip_horizontal && !turn.flip_vertical) return image;
  if (turn.rotation != 0) image = turned(image, turn.rotation);
  if (turn.flip_horizontal) image = mirrored(image, true);
  if (turn.flip_vertical) image = mirrored(image, false);
  return image;
}

std::vector<std::uint8_t> transform_image_bytes(std::span<const std::uint8_t> bytes,
                                                std::string_view extension,
                                                const TurnRequest& turn) {
  Image image = rotate_flip_image(decode_image_bytes(bytes), turn);
  const auto format = image_format_from_extension(extension);
  if (!format) throw AppError::io("Unknown image format: " + std::string(extension));
  return encode_image(image, *format, kJpegQuality, "Failed to encode transformed image: ");
}

}  // namespace keldrin::import
