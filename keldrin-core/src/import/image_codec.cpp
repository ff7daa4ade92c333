#include "keldrin/core/import/image_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "import/bmp_codec.hpp"
#include "import/vips_session.hpp"
#include "keldrin/core/app_error.hpp"

namespace keldrin::import {

namespace detail {

void ensure_vips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    if (vips_init("keldrin") != 0) return;
    vips_block_untrusted_set(TRUE);
    vips_cache_set_max(0);
    started = true;
  });
  if (!started) throw AppError::io("the image library could not be started");
}

std::string take_vips_error() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Keep one line: the buffer may hold several and some name temporary objects.
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text.empty() ? "unknown error" : text;
}

}  // namespace detail

using detail::VipsRef;

std::string mib_text(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

std::optional<ImageFormat> image_format_from_extension(std::string_view extension) {
  std::string e(extension);
  std::transform(e.begin(), e.end(), e.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (e == "jpg" || e == "jpeg") return ImageFormat::Jpeg;
  if (e == "png") return ImageFormat::Png;
  if (e == "webp") return ImageFormat::Webp;
  if (e == "tif" || e == "tiff") return ImageFormat::Tiff;
  if (e == "bmp") return ImageFormat::Bmp;
  if (e == "gif") return ImageFormat::Gif;
  return std::nullopt;
}

namespace {

AppError dimensions_error(std::uint64_t w, std::uint64_t h) {
  return AppError::io(fmt::format("Image dimensions too large ({}x{}, limit {}x{})", w, h,
                                  kMaxImageSide, kMaxImageSide));
}

// The loader that would read these bytes, or nullptr with the reason in the library's error
// buffer. Only the raster formats the vault stores as pictures are decoded: drawings and
// documents (SVG, PDF) and everything the library reads through outside programs stay out,
// whatever extension a file came with.
const char* find_loader(std::span<const std::uint8_t> bytes) {
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  if (loader == nullptr) return nullptr;
  static constexpr std::string_view kAllowed[] = {
      "VipsForeignLoadJpeg", "VipsForeignLoadPng",   "VipsForeignLoadSpng", "VipsForeignLoadWebp",
      "VipsForeignLoadTiff", "VipsForeignLoadNsgif", "VipsForeignLoadGif"};
  const std::string_view name(loader);
  for (const std::string_view allowed : kAllowed)
    if (name.rfind(allowed, 0) == 0) return loader;
  vips_error("keldrin", "unsupported picture format");
  return nullptr;
}

// Opens the header only: pixels are decoded when a later step pulls them.
VipsRef open_buffer(std::span<const std::uint8_t> bytes) {
  VipsRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                           VIPS_ACCESS_SEQUENTIAL, nullptr));
  return image;
}

// Turns whatever the loader produced into 8-bit grey or sRGB, with alpha when it has one.
VipsRef to_eight_bit(VipsImage* in) {
  VipsRef current;
  g_object_ref(in);
  current = VipsRef(in);
  const int bands = vips_image_get_bands(in);
  const bool alpha = vips_image_hasalpha(in) != 0;
  const int colour_bands = bands - (alpha ? 1 : 0);
  const VipsInterpretation want =
      colour_bands <= 2 && vips_image_get_interpretation(in) != VIPS_INTERPRETATION_CMYK
          ? VIPS_INTERPRETATION_B_W
          : VIPS_INTERPRETATION_sRGB;
  if (vips_colourspace_issupported(current.get())) {
    VipsRef next;
    if (vips_colourspace(current.get(), next.out(), want, nullptr) != 0) return VipsRef();
    current = std::move(next);
  }
  if (vips_image_get_format(current.get()) != VIPS_FORMAT_UCHAR) {
    VipsRef next;
    if (vips_cast_uchar(current.get(), next.out(), nullptr) != 0) return VipsRef();
    current = std::move(next);
  }
  if (vips_image_get_bands(current.get()) > 4) {
    VipsRef next;
    if (vips_extract_band(current.get(), next.out(), 0, "n", 4, nullptr) != 0) return VipsRef();
    current = std::move(next);
  }
  return current;
}

Image copy_out(VipsImage* image) {
  std::size_t size = 0;
  void* data = vips_image_write_to_memory(image, &size);
  if (data == nullptr) throw AppError::io("Failed to decode image: " + detail::take_vips_error());
  Image out;
  out.width = static_cast<std::uint32_t>(vips_image_get_width(image));
  out.height = static_cast<std::uint32_t>(vips_image_get_height(image));
  out.bands = static_cast<std::uint8_t>(vips_image_get_bands(image));
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.pixels.assign(p, p + size);
  g_free(data);
  return out;
}

VipsRef wrap(const Image& image) {
  VipsRef ref(vips_image_new_from_memory(
      image.pixels.data(), image.pixels.size(), static_cast<int>(image.width),
      static_cast<int>(image.height), image.bands, VIPS_FORMAT_UCHAR));
  if (!ref) throw AppError::io("image buffer: " + detail::take_vips_error());
  ref.get()->Type = image.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  return ref;
}

void check_image(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.bands < 1 || image.bands > 4 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * image.bands)
    throw AppError::io("the image buffer does not match its dimensions");
}

}  // namespace

namespace {

Image decode_with_shrink(std::span<const std::uint8_t> bytes, std::uint32_t min_longer_side);

}  // namespace

Image decode_image_bytes(std::span<const std::uint8_t> bytes) {
  return decode_with_shrink(bytes, 0);
}

Image decode_image_bytes_for_box(std::span<const std::uint8_t> bytes,
                                 std::uint32_t min_longer_side) {
  return decode_with_shrink(bytes, std::max<std::uint32_t>(min_longer_side, 1));
}

namespace {

Image decode_with_shrink(std::span<const std::uint8_t> bytes, std::uint32_t min_longer_side) {
  if (bytes.size() > kMaxImageInputBytes)
    throw AppError::io("Image too large (" + mib_text(bytes.size()) + " MB, limit 200 MB)");
  if (detail::looks_like_bmp(bytes)) {
    if (const auto size = detail::bmp_dimensions(bytes);
        size && (size->width > kMaxImageSide || size->height > kMaxImageSide))
      throw dimensions_error(size->width, size->height);
    try {
      return detail::decode_bmp(bytes);
    } catch (const std::runtime_error& e) {
      throw AppError::io(std::string("Failed to decode image: ") + e.what());
    }
  }
  detail::ensure_vips();
  if (find_loader(bytes) == nullptr)
    throw AppError::io("Failed to guess image format: " + detail::take_vips_error());
  VipsRef image = open_buffer(bytes);
  if (!image) throw AppError::io("Failed to decode image: " + detail::take_vips_error());
  const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(image.get()));
  const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(image.get()));
  if (w > kMaxImageSide || h > kMaxImageSide) throw dimensions_error(w, h);
  // Worst case of what the decode holds: the loader's own samples plus our 8-bit copy.
  const std::uint64_t loader_bytes = w * h *
                                     static_cast<std::uint64_t>(vips_image_get_bands(image.get())) *
                                     vips_format_sizeof(vips_image_get_format(image.get()));
  if (loader_bytes > kMaxDecodeAllocation)
    throw AppError::io("Failed to decode image: the picture needs more than 512 MiB to decode");
  const char* loader = find_loader(bytes);
  if (min_longer_side > 0 && loader != nullptr &&
      std::string_view(loader) == "VipsForeignLoadJpegBuffer") {
    const std::uint64_t longer = std::max(w, h);
    int shrink = 1;
    for (const int s : {8, 4, 2})
      if (longer / static_cast<std::uint64_t>(s) >= min_longer_side) {
        shrink = s;
        break;
      }
    if (shrink > 1) {
      VipsRef shrunk;
      if (vips_jpegload_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), shrunk.out(),
                               "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, nullptr) != 0)
        throw AppError::io("Failed to decode image: " + detail::take_vips_error());
      image = std::move(shrunk);
    }
  }
  VipsRef eight = to_eight_bit(image.get());
  if (!eight) throw AppError::io("Failed to decode image: " + detail::take_vips_error());
  return copy_out(eight.get());
}

}  // namespace

std::vector<std::uint8_t> encode_image(const Image& image, ImageFormat format, int jpeg_quality,
                                       std::string_view failure_prefix) {
  check_image(image);
  if (format == ImageFormat::Bmp) return detail::encode_bmp(image);
  if (format == ImageFormat::Gif)
    throw AppError::io(std::string(failure_prefix) + "GIF output is not supported");
  detail::ensure_vips();
  Image opaque;
  const Image* source = &image;
  if (format == ImageFormat::Jpeg && image.has_alpha()) {
    opaque = convert_bands(image, image.bands == 2 ? 1 : 3);
    source = &opaque;
  }
  VipsRef in = wrap(*source);
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = -1;
  switch (format) {
    case ImageFormat::Jpeg:
      rc = vips_jpegsave_buffer(in.get(), &buffer, &length, "Q", jpeg_quality, "strip", TRUE,
                                nullptr);
      break;
    case ImageFormat::Png:
      rc = vips_pngsave_buffer(in.get(), &buffer, &length, nullptr);
      break;
    case ImageFormat::Webp:
      rc = vips_webpsave_buffer(in.get(), &buffer, &length, "lossless", TRUE, nullptr);
      break;
    case ImageFormat::Tiff:
      rc = vips_tiffsave_buffer(in.get(), &buffer, &length, nullptr);
      break;
    default:
      break;
  }
  if (rc != 0 || buffer == nullptr)
    throw AppError::io(std::string(failure_prefix) + detail::take_vips_error());
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  std::vector<std::uint8_t> out(p, p + length);
  g_free(buffer);
  return out;
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  check_image(image);
  if (width == image.width && height == image.height) return image;
  detail::ensure_vips();
  VipsRef in = wrap(image);
  VipsRef scaled;
  const double hscale = static_cast<double>(width) / image.width;
  const double vscale = static_cast<double>(height) / image.height;
  if (vips_resize(in.get(), scaled.out(), hscale, "vscale", vscale, "kernel", VIPS_KERNEL_LANCZOS3,
                  nullptr) != 0)
    throw AppError::io("Failed to scale image: " + detail::take_vips_error());
  // The scaler may round a side one pixel off; settle on the exact size by edge copy / cut.
  if (vips_image_get_width(scaled.get()) != static_cast<int>(width) ||
      vips_image_get_height(scaled.get()) != static_cast<int>(height)) {
    VipsRef fitted;
    if (vips_gravity(scaled.get(), fitted.out(), VIPS_COMPASS_DIRECTION_NORTH_WEST,
                     static_cast<int>(width), static_cast<int>(height), "extend", VIPS_EXTEND_COPY,
                     nullptr) != 0)
      throw AppError::io("Failed to scale image: " + detail::take_vips_error());
    scaled = std::move(fitted);
  }
  VipsRef eight;
  if (vips_cast_uchar(scaled.get(), eight.out(), nullptr) != 0)
    throw AppError::io("Failed to scale image: " + detail::take_vips_error());
  return copy_out(eight.get());
}

int read_exif_orientation(std::span<const std::uint8_t> bytes) {
  if (detail::looks_like_bmp(bytes)) {
    if (!detail::bmp_dimensions(bytes))
      throw AppError::io("Failed to open image decoder: unreadable BMP header");
    return 1;  // BMP carries no orientation
  }
  detail::ensure_vips();
  if (find_loader(bytes) == nullptr)
    throw AppError::io("Failed to guess image format: " + detail::take_vips_error());
  VipsRef image = open_buffer(bytes);
  if (!image) throw AppError::io("Failed to open image decoder: " + detail::take_vips_error());
  if (vips_image_get_typeof(image.get(), VIPS_META_ORIENTATION) == 0) return 1;
  int value = 1;
  if (vips_image_get_int(image.get(), VIPS_META_ORIENTATION, &value) != 0) {
    vips_error_clear();
    return 1;
  }
  return value >= 1 && value <= 8 ? value : 1;
}

std::optional<std::uint16_t> read_tiff_u16(bool little_endian, std::span<const std::uint8_t> bytes,
                                           std::size_t position) {
  if (position > bytes.size() || bytes.size() - position < 2) return std::nullopt;
  const std::uint8_t a = bytes[position], b = bytes[position + 1];
  return static_cast<std::uint16_t>(little_endian ? (a | b << 8) : (a << 8 | b));
}

std::optional<std::uint32_t> read_tiff_u32(bool little_endian, std::span<const std::uint8_t> bytes,
                                           std::size_t position) {
  if (position > bytes.size() || bytes.size() - position < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t byte = bytes[position + (little_endian ? 3 - i : i)];
    v = v << 8 | byte;
  }
  return v;
}

std::optional<std::vector<std::uint8_t>> reset_exif_orientation(
    std::span<const std::uint8_t> bytes) {
  constexpr std::uint16_t kOrientationTag = 274;
  constexpr std::uint16_t kShort = 3;
  constexpr int kMaxDirectories = 8;
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> copy;
  std::size_t offset = 2;
  while (bytes.size() - offset >= 4) {
    if (bytes[offset] != 0xFF) break;
    const std::uint8_t marker = bytes[offset + 1];
    if (marker == 0xD9 || marker == 0xDA) break;
    const std::size_t length = static_cast<std::size_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
    if (length < 2) break;
    const std::size_t next = offset + 2 + length;
    if (next > bytes.size()) break;
    if (marker == 0xE1 && length > 7 &&
        std::memcmp(bytes.data() + offset + 4, "Exif\0\0", 6) == 0) {
      // The segment's own bytes bound every read below.
      const std::size_t header = offset + 10;
      if (next < header + 8) break;
      const auto segment = bytes.first(next);
      const std::uint8_t b0 = segment[header], b1 = segment[header + 1];
      if (b0 != b1 || (b0 != 'I' && b0 != 'M')) break;
      const bool le = b0 == 'I';
      std::uint64_t dir = read_tiff_u32(le, segment, header + 4).value_or(0);
      for (int visited = 0; visited < kMaxDirectories && dir != 0; ++visited) {
        const std::uint64_t at = header + dir;
        const auto count = read_tiff_u16(le, segment, at);
        if (!count) break;
        const std::uint64_t end = at + 2 + std::uint64_t{*count} * 12 + 4;
        if (end > segment.size()) break;
        for (std::uint32_t i = 0; i < *count; ++i) {
          const std::size_t entry = at + 2 + static_cast<std::size_t>(i) * 12;
          if (read_tiff_u16(le, segment, entry) != kOrientationTag) continue;
          if (read_tiff_u16(le, segment, entry + 2) != kShort) continue;
          if (read_tiff_u32(le, segment, entry + 4) != 1u) continue;
          if (read_tiff_u16(le, segment, entry + 8) == 1) continue;
          if (!copy) copy.emplace(bytes.begin(), bytes.end());
          (*copy)[entry + 8] = le ? 1 : 0;
          (*copy)[entry + 9] = le ? 0 : 1;
        }
        dir = read_tiff_u32(le, segment, at + 2 + std::uint64_t{*count} * 12).value_or(0);
      }
    }
    offset = next;
  }
  return copy;
}

}  // namespace keldrin::import
