#include "keldrin/core/import/image_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/bmp_codec.hpp"
#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"

namespace keldrin::import {
namespace {

using testing::Bytes;
using testing::pattern_image;

std::string io_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::IoError) << e.text();
    return e.message();
  }
  return "(no error)";
}

TEST(ImageCodec, RoundTripsEveryWritableFormatLosslessly) {
  for (const std::uint8_t bands : {1, 3, 4}) {
    const Image source = pattern_image(7, 5, bands);
    for (const auto format :
         {ImageFormat::Png, ImageFormat::Webp, ImageFormat::Tiff, ImageFormat::Bmp}) {
      if (format == ImageFormat::Bmp && bands == 1) continue;  // BMP is always written in colour
      SCOPED_TRACE(::testing::Message() << "bands " << int(bands) << " format " << int(format));
      const Image back = decode_image_bytes(encode_image(source, format, 75));
      ASSERT_EQ(back.width, 7u);
      ASSERT_EQ(back.height, 5u);
      Image expected = source;
      if (back.bands != source.bands) expected = convert_bands(source, back.bands);
      EXPECT_EQ(back.pixels, expected.pixels);
    }
  }
}

TEST(ImageCodec, JpegDropsAlpha) {
  const Image back =
      decode_image_bytes(encode_image(pattern_image(8, 8, 4), ImageFormat::Jpeg, 75));
  EXPECT_EQ(back.bands, 3);
  EXPECT_FALSE(back.has_alpha());
}

TEST(ImageCodec, SizeCapIsCheckedBeforeAnythingIsParsed) {
  // Not a picture at all: only the length can refuse it, so the cap came first.
  const Bytes big(300u * 1024 * 1024, 0x41);
  EXPECT_EQ(io_message([&] { decode_image_bytes(big); }),
            "Image too large (300.0 MB, limit 200 MB)");
}

TEST(ImageCodec, SideCapIsCheckedFromTheHeader) {
  EXPECT_EQ(io_message([] { decode_image_bytes(testing::black_png(16385, 10)); }),
            "Image dimensions too large (16385x10, limit 16384x16384)");
  EXPECT_EQ(io_message([] { decode_image_bytes(testing::black_png(3, 16385)); }),
            "Image dimensions too large (3x16385, limit 16384x16384)");
  const Image at_cap = decode_image_bytes(testing::black_png(16384, 2));
  EXPECT_EQ(at_cap.width, 16384u);
}

TEST(ImageCodec, BmpDimensionsAreCheckedBeforeItsPixelsAreRead) {
  Bytes bmp = encode_image(pattern_image(4, 4, 3), ImageFormat::Bmp, 75);
  // Claim 20000 x 4 in the header; the file holds far too few bytes for that.
  bmp[18] = 20000 & 0xFF, bmp[19] = 20000 >> 8;
  EXPECT_EQ(io_message([&] { decode_image_bytes(bmp); }),
            "Image dimensions too large (20000x4, limit 16384x16384)");
}

TEST(ImageCodec, UnusableInputIsRefusedWithItsReason) {
  const Image img = pattern_image(4, 4, 3);
  Bytes bmp = encode_image(img, ImageFormat::Bmp, 75);
  bmp.resize(bmp.size() - 5);
  Bytes rle = encode_image(img, ImageFormat::Bmp, 75);
  rle[30] = 1;  // 8-bit run-length compression
  // Drawings and documents are never rendered as pictures, whatever their file was called.
  const std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" "
      "height=\"10\"/></svg>";
  const std::string pdf = "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n";
  struct Case {
    const char* name;
    Bytes bytes;
    std::string prefix;
  } cases[] = {
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
       "Failed to guess image format: "},
      {"empty", Bytes{}, "Failed to guess image format: "},
      {"svg drawing", Bytes{svg.begin(), svg.end()}, "Failed to guess image format: "},
      {"pdf", Bytes{pdf.begin(), pdf.end()}, "Failed to guess image format: "},
      {"truncated bmp", bmp, "Failed to decode image: BMP pixel data is cut short"},
      {"compressed bmp", rle, "Failed to decode image: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(io_message([&] { decode_image_bytes(c.bytes); }).rfind(c.prefix, 0), 0u);
  }
}

TEST(ImageCodec, TopDownPaletteBmpDecodes) {
  // 2 x 2, 8-bit palette, top-down (negative height): red, green / blue, white.
  Bytes b(14 + 40 + 4 * 4 + 2 * 4, 0);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put32(10, 14 + 40 + 16);
  put32(14, 40);
  put32(18, 2);
  put32(22, static_cast<std::uint32_t>(-2));
  b[26] = 1, b[28] = 8;
  put32(46, 4);
  const std::uint8_t palette[4][4] = {
      {0, 0, 255, 0}, {0, 255, 0, 0}, {255, 0, 0, 0}, {255, 255, 255, 0}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) b[54 + i * 4 + j] = palette[i][j];
  b[70] = 0, b[71] = 1, b[74] = 2, b[75] = 3;
  const Image img = decode_image_bytes(b);
  ASSERT_EQ(img.bands, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(img.at(0, 0), img.at(0, 0) + 3),
            (std::vector<std::uint8_t>{255, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(img.at(1, 0), img.at(1, 0) + 3),
            (std::vector<std::uint8_t>{0, 255, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(img.at(0, 1), img.at(0, 1) + 3),
            (std::vector<std::uint8_t>{0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(img.at(1, 1), img.at(1, 1) + 3),
            (std::vector<std::uint8_t>{255, 255, 255}));
}

// A minimal JPEG whose only segment is an APP1 EXIF block with the given directory entry.
Bytes exif_jpeg(bool little_endian, std::uint16_t type, std::uint32_t count, std::uint16_t value) {
  Bytes tiff;
  auto put16 = [&](std::uint16_t v) {
    if (little_endian)
      tiff.push_back(v & 0xFF), tiff.push_back(v >> 8);
    else
      tiff.push_back(v >> 8), tiff.push_back(v & 0xFF);
  };
  auto put32 = [&](std::uint32_t v) {
    if (little_endian)
      put16(v & 0xFFFF), put16(v >> 16);
    else
      put16(v >> 16), put16(v & 0xFFFF);
  };
  tiff.push_back(little_endian ? 'I' : 'M');
  tiff.push_back(little_endian ? 'I' : 'M');
  put16(42);
  put32(8);
  put16(2);  // two entries: a width entry, then orientation
  put16(256), put16(3), put32(1), put16(640), put16(0);
  put16(274), put16(type), put32(count), put16(value), put16(0);
  put32(0);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE1};
  const std::size_t length = 2 + 6 + tiff.size();
  jpeg.push_back(static_cast<std::uint8_t>(length >> 8));
  jpeg.push_back(static_cast<std::uint8_t>(length & 0xFF));
  for (char c : std::string("Exif\0\0", 6)) jpeg.push_back(static_cast<std::uint8_t>(c));
  jpeg.insert(jpeg.end(), tiff.begin(), tiff.end());
  jpeg.push_back(0xFF), jpeg.push_back(0xD9);
  return jpeg;
}

TEST(ExifOrientation, ResetPatchesOnlyTheOrientationValue) {
  struct Case {
    const char* name;
    bool little_endian;
    std::uint16_t type;
    std::uint32_t count;
    std::uint16_t value;
    bool patched;
  } cases[] = {
      {"big-endian 6", false, 3, 1, 6, true},     {"little-endian 8", true, 3, 1, 8, true},
      {"already upright", false, 3, 1, 1, false}, {"LONG instead of SHORT", false, 4, 1, 6, false},
      {"count 2", true, 3, 2, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = exif_jpeg(c.little_endian, c.type, c.count, c.value);
    const auto out = reset_exif_orientation(in);
    ASSERT_EQ(out.has_value(), c.patched);
    if (!out) continue;
    ASSERT_EQ(out->size(), in.size());
    std::vector<std::size_t> differing;
    for (std::size_t i = 0; i < in.size(); ++i)
      if ((*out)[i] != in[i]) differing.push_back(i);
    // The value field of the second entry: segment header 10 + TIFF 8 + count 2 + entry 12 + 8.
    const std::size_t value_at = 2 + 10 + 8 + 2 + 12 + 8;
    ASSERT_FALSE(differing.empty());
    for (std::size_t i : differing) EXPECT_TRUE(i == value_at || i == value_at + 1) << i;
    EXPECT_EQ(read_tiff_u16(c.little_endian, *out, value_at), 1);
  }
}

TEST(ExifOrientation, DamagedBlocksAreLeftAloneWithoutReadingPastTheEnd) {
  const Bytes good = exif_jpeg(false, 3, 1, 6);
  Bytes claims_more = good;
  claims_more[4] = 0x7F;  // APP1 length far beyond the file
  Bytes cut = good;
  cut.resize(30);  // ends inside the directory
  Bytes bad_order = good;
  bad_order[12] = 'I';  // "IM": the two bytes differ
  for (const Bytes* b : {&claims_more, &cut, &bad_order}) {
    // Copy into an exact-size buffer so a read past the end would show under sanitizers.
    const Bytes exact(*b);
    EXPECT_FALSE(reset_exif_orientation(exact).has_value());
  }
  EXPECT_FALSE(reset_exif_orientation(Bytes{0x89, 'P', 'N', 'G'}).has_value());
}

TEST(ExifOrientation, RealJpegWithOrientationSixComesBackUprightWithSamePixels) {
  const Image img = pattern_image(64, 32, 3);
  const Bytes turned = testing::jpeg_with_orientation(img, 6);
  ASSERT_EQ(read_exif_orientation(turned), 6);
  const auto upright = reset_exif_orientation(turned);
  ASSERT_TRUE(upright.has_value());
  EXPECT_EQ(upright->size(), turned.size());
  EXPECT_EQ(read_exif_orientation(*upright), 1);
  // Stored pixels are the truth: neither decode applies the tag, so both give 64 x 32.
  const Image a = decode_image_bytes(turned);
  const Image b = decode_image_bytes(*upright);
  EXPECT_EQ(a.width, 64u);
  EXPECT_EQ(a.height, 32u);
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_FALSE(reset_exif_orientation(*upright).has_value());
}

TEST(ExifOrientation, ProbeFailuresAreReported) {
  EXPECT_EQ(io_message([] {
              read_exif_orientation(Bytes{'n', 'o', 'p', 'e'});
            }).rfind("Failed to guess image format: ", 0),
            0u);
  EXPECT_EQ(read_exif_orientation(encode_image(pattern_image(3, 3, 3), ImageFormat::Png, 75)), 1);
}

}  // namespace
}  // namespace keldrin::import

namespace keldrin::import {
namespace {

TEST(ImageCodec, BoxDecodeShrinksLargeJpegsButNeverBelowTheBox) {
  const Image big = pattern_image(2000, 1000, 3);
  const auto jpeg = encode_image(big, ImageFormat::Jpeg, 90);
  struct Case {
    std::uint32_t box;
    std::uint32_t w, h;
  } cases[] = {
      {257, 500, 250}, {300, 500, 250}, {600, 1000, 500}, {1601, 2000, 1000}, {0, 2000, 1000}};
  for (const auto& c : cases) {
    const Image out =
        c.box == 0 ? decode_image_bytes(jpeg) : decode_image_bytes_for_box(jpeg, c.box);
    EXPECT_EQ(out.width, c.w) << c.box;
    EXPECT_EQ(out.height, c.h) << c.box;
  }
  // Other formats and the caps are untouched by the box.
  EXPECT_EQ(decode_image_bytes_for_box(encode_image(big, ImageFormat::Png, 75), 257).width, 2000u);
  EXPECT_THROW(decode_image_bytes_for_box(testing::black_png(16385, 10), 257), AppError);
}

}  // namespace
}  // namespace keldrin::import
