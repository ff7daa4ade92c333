#include "import/bmp_codec.hpp"

#include <bit>
#include <stdexcept>

#include "keldrin/core/import/image_codec.hpp"

namespace keldrin::import::detail {
namespace {

std::uint32_t u32le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16le(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct Header {
  std::uint32_t pixel_offset = 0;
  std::uint32_t info_size = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool top_down = false;
  std::uint16_t bit_count = 0;
  std::uint32_t compression = 0;
  std::uint32_t palette_entries = 0;
  std::uint32_t masks[4] = {0, 0, 0, 0};
};

constexpr std::size_t kFileHeader = 14;

std::optional<Header> read_header(std::span<const std::uint8_t> b) noexcept {
  if (b.size() < kFileHeader + 12 || b[0] != 'B' || b[1] != 'M') return std::nullopt;
  Header h;
  h.pixel_offset = u32le(b, 10);
  h.info_size = u32le(b, 14);
  if (h.info_size == 12) {  // OS/2 core header: 16-bit sizes, no compression
    h.width = u16le(b, 18);
    h.height = u16le(b, 20);
    h.bit_count = u16le(b, 24);
    return h;
  }
  if (h.info_size < 40 || b.size() < kFileHeader + 40) return std::nullopt;
  const auto w = static_cast<std::int32_t>(u32le(b, 18));
  const auto ht = static_cast<std::int32_t>(u32le(b, 22));
  if (w <= 0 || ht == 0 || ht == INT32_MIN) return std::nullopt;
  h.width = static_cast<std::uint32_t>(w);
  h.top_down = ht < 0;
  h.height = static_cast<std::uint32_t>(ht < 0 ? -ht : ht);
  h.bit_count = u16le(b, 28);
  h.compression = u32le(b, 30);
  h.palette_entries = u32le(b, 46);
  if (h.compression == 3 || h.compression == 6) {
    // Masks follow a 40-byte header, or sit inside a V4/V5 header.
    const std::size_t at = kFileHeader + 40;
    const int count = h.compression == 6 || h.info_size >= 56 ? 4 : 3;
    if (b.size() < at + 4 * count) return std::nullopt;
    for (int i = 0; i < count; ++i) h.masks[i] = u32le(b, at + 4 * i);
  }
  return h;
}

std::uint8_t scale_masked(std::uint32_t value, std::uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const std::uint32_t v = (value & mask) >> shift;
  const std::uint32_t max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
  return static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) * 255 + max / 2) / max);
}

}  // namespace

bool looks_like_bmp(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
}

std::optional<BmpSize> bmp_dimensions(std::span<const std::uint8_t> bytes) noexcept {
  const auto h = read_header(bytes);
  if (!h) return std::nullopt;
  return BmpSize{h->width, h->height};
}

Image decode_bmp(std::span<const std::uint8_t> b) {
  const auto header = read_header(b);
  if (!header) throw std::runtime_error("unreadable BMP header");
  const Header& h = *header;
  if (h.width == 0 || h.height == 0) throw std::runtime_error("BMP has no pixels");
  if (h.width > kMaxImageSide || h.height > kMaxImageSide)
    throw std::runtime_error("BMP too large");
  const std::uint16_t bpp = h.bit_count;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    throw std::runtime_error("unsupported BMP bit depth");
  const bool bitfields = h.compression == 3 || h.compression == 6;
  if (h.compression != 0 && !(bitfields && (bpp == 16 || bpp == 32)))
    throw std::runtime_error("compressed BMP is not supported");

  // Palette (4-byte BGRX entries, 3-byte for the OS/2 header).
  std::vector<std::uint8_t> palette;  // RGB triples
  if (bpp <= 8) {
    const std::size_t entry = h.info_size == 12 ? 3 : 4;
    std::size_t count = h.palette_entries == 0 ? (std::size_t{1} << bpp) : h.palette_entries;
    if (count > 256) throw std::runtime_error("BMP palette too large");
    const std::size_t at = kFileHeader + h.info_size;
    if (at + count * entry > b.size()) throw std::runtime_error("BMP palette is cut short");
    palette.resize(256 * 3, 0);
    for (std::size_t i = 0; i < count; ++i) {
      palette[i * 3] = b[at + i * entry + 2];
      palette[i * 3 + 1] = b[at + i * entry + 1];
      palette[i * 3 + 2] = b[at + i * entry];
    }
  }

  const std::uint64_t stride = ((static_cast<std::uint64_t>(h.width) * bpp + 31) / 32) * 4;
  const std::uint64_t needed = stride * h.height;
  if (h.pixel_offset > b.size() || needed > b.size() - h.pixel_offset)
    throw std::runtime_error("BMP pixel data is cut short");

  std::uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
  if (!bitfields) {
    if (bpp == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F, masks[3] = 0;
    if (bpp == 32) masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF, masks[3] = 0;
  }
  const bool alpha = (bpp == 16 || bpp == 32) && masks[3] != 0;

  Image out;
  out.width = h.width;
  out.height = h.height;
  out.bands = alpha ? 4 : 3;
  const std::uint64_t bytes_out = static_cast<std::uint64_t>(out.width) * out.height * out.bands;
  if (bytes_out > kMaxDecodeAllocation) throw std::runtime_error("BMP needs too much memory");
  out.pixels.resize(bytes_out);
  for (std::uint32_t row = 0; row < h.height; ++row) {
    const std::uint32_t y = h.top_down ? row : h.height - 1 - row;
    const std::uint8_t* src = b.data() + h.pixel_offset + stride * row;
    std::uint8_t* dst = out.at(0, y);
    for (std::uint32_t x = 0; x < h.width; ++x, dst += out.bands) {
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const std::uint32_t bit = x * bpp;
          const std::uint8_t byte = src[bit / 8];
          const unsigned index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
          dst[0] = palette[index * 3], dst[1] = palette[index * 3 + 1],
          dst[2] = palette[index * 3 + 2];
          break;
        }
        case 24:
          dst[0] = src[x * 3 + 2], dst[1] = src[x * 3 + 1], dst[2] = src[x * 3];
          break;
        default: {
          const std::uint32_t v = bpp == 16 ? u16le({src, stride}, x * 2)
                                            : u32le({src, stride}, static_cast<std::size_t>(x) * 4);
          dst[0] = scale_masked(v, masks[0]);
          dst[1] = scale_masked(v, masks[1]);
          dst[2] = scale_masked(v, masks[2]);
          if (alpha) dst[3] = scale_masked(v, masks[3]);
        }
      }
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_bmp(const Image& source) {
  const std::uint8_t bands = source.has_alpha() ? 4 : 3;
  const Image image = source.bands == bands ? source : convert_bands(source, bands);
  const std::uint32_t bpp = bands * 8;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(image.width) * bpp + 31) / 32) * 4;
  const std::uint32_t info = bands == 4 ? 108 : 40;  // V4 header carries the alpha mask
  const std::uint64_t offset = kFileHeader + info;
  std::vector<std::uint8_t> out(offset + stride * image.height, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  out[0] = 'B', out[1] = 'M';
  put32(2, static_cast<std::uint32_t>(out.size()));
  put32(10, static_cast<std::uint32_t>(offset));
  put32(14, info);
  put32(18, image.width);
  put32(22, image.height);
  out[26] = 1;
  out[28] = static_cast<std::uint8_t>(bpp);
  put32(30, bands == 4 ? 3 : 0);
  put32(34, static_cast<std::uint32_t>(stride * image.height));
  put32(38, 2835), put32(42, 2835);  // 72 dpi
  if (bands == 4) {
    put32(54, 0x00FF0000), put32(58, 0x0000FF00), put32(62, 0x000000FF), put32(66, 0xFF000000);
    put32(70, 0x73524742);  // 'sRGB'
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* dst = out.data() + offset + stride * (image.height - 1 - y);
    const std::uint8_t* src = image.at(0, y);
    for (std::uint32_t x = 0; x < image.width; ++x, src += bands, dst += bands) {
      dst[0] = src[2], dst[1] = src[1], dst[2] = src[0];
      if (bands == 4) dst[3] = src[3];
    }
  }
  return out;
}

}  // namespace keldrin::import::detail
