#include "keldrin/core/import/image_transform.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "import_test_helpers.hpp"
#include "keldrin/core/app_error.hpp"
#include "keldrin/core/import/image_codec.hpp"

namespace keldrin::import {
namespace {

using testing::pattern_image;

std::vector<std::uint8_t> px(const Image& img, std::uint32_t x, std::uint32_t y) {
  return {img.at(x, y), img.at(x, y) + img.bands};
}

TEST(RotateFlip, RefusesAnythingButRightAngles) {
  for (std::uint16_t r : {45, 1, 360, 91}) {
    try {
      rotate_flip_image(pattern_image(2, 2, 3), {r, false, false});
      ADD_FAILURE() << r;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(e.message(), "rotation must be 0, 90, 180, or 270");
    }
  }
}

TEST(RotateFlip, TurnsAndMirrorsEveryPixelToItsPlace) {
  const Image src = pattern_image(4, 3, 3);
  const std::uint32_t W = 4, H = 3;
  struct Case {
    TurnRequest turn;
    std::uint32_t out_w, out_h;
    // Where the source pixel (x, y) must land.
    std::pair<std::uint32_t, std::uint32_t> (*to)(std::uint32_t, std::uint32_t);
  } cases[] = {
      {{90, false, false},
       H,
       W,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{3 - 1 - y, x};
       }},
      {{180, false, false},
       W,
       H,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{4 - 1 - x, 3 - 1 - y};
       }},
      {{270, false, false},
       H,
       W,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{y, 4 - 1 - x};
       }},
      {{0, true, false},
       W,
       H,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{4 - 1 - x, y};
       }},
      {{0, false, true},
       W,
       H,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{x, 3 - 1 - y};
       }},
      {{0, true, true},
       W,
       H,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{4 - 1 - x, 3 - 1 - y};
       }},
      // Turn first, then mirror left-right: (x, y) -> (H-1-y, x) -> (y, x).
      {{90, true, false},
       H,
       W,
       [](std::uint32_t x, std::uint32_t y) {
         return std::pair{y, x};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.turn.rotation << c.turn.flip_horizontal << c.turn.flip_vertical);
    const Image out = rotate_flip_image(src, c.turn);
    ASSERT_EQ(out.width, c.out_w);
    ASSERT_EQ(out.height, c.out_h);
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) {
        const auto [nx, ny] = c.to(x, y);
        EXPECT_EQ(px(out, nx, ny), px(src, x, y));
      }
  }
  // The quarter turn of a 4 x 3 picture: its top-left pixel is the source's bottom-left.
  const Image q = rotate_flip_image(src, {90, false, false});
  EXPECT_EQ(px(q, 0, 0), px(src, 0, 2));
  // Nothing to do gives the same picture back.
  EXPECT_EQ(rotate_flip_image(src, {0, false, false}).pixels, src.pixels);
}

TEST(CropRegion, FullRegionReproducesThePicture) {
  const Image src = pattern_image(4, 3, 4);
  const Image out = crop_region_pixels(src, {0.5f, 0.5f, 1.0f, 1.0f, 0.0f});
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 3u);
  EXPECT_EQ(out.pixels, src.pixels);
}

TEST(CropRegion, SizesClampAndEmptyAreasAreRefused) {
  const Image src = pattern_image(5, 5, 4);
  struct Case {
    CropRegion region;
    std::uint32_t w, h;  // 0: refused
  } cases[] = {
      {{0.5f, 0.5f, 0.1f, 1.0f, 0.0f}, 0, 0},  // half a pixel wide
      {{0.5f, 0.5f, 0.0f, 0.0f, 0.0f}, 0, 0}, {{0.5f, 0.5f, 1.0f, -1.0f, 0.0f}, 0, 0},
      {{0.5f, 0.5f, 0.2f, 1.0f, 0.0f}, 1, 5}, {{0.5f, 0.5f, 1.5f, 1.0f, 0.0f}, 5, 5},
      {{0.5f, 0.5f, 0.5f, 0.5f, 0.0f}, 3, 3},  // 2.5 rounds half away from zero
  };
  for (const auto& c : cases) {
    if (c.w == 0) {
      try {
        crop_region_pixels(src, c.region);
        ADD_FAILURE() << "not refused";
      } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
        EXPECT_EQ(e.message(), "Crop area is empty");
      }
      continue;
    }
    const Image out = crop_region_pixels(src, c.region);
    EXPECT_EQ(out.width, c.w);
    EXPECT_EQ(out.height, c.h);
  }
}

TEST(CropRegion, CentreLeftOfTheEdgeRepeatsTheEdgeColumn) {
  const Image src = pattern_image(4, 2, 4);
  // cx -0.2 is treated as 0: a 2-pixel-wide crop centred on the left edge.
  const Image out = crop_region_pixels(src, {-0.2f, 0.5f, 0.5f, 1.0f, 0.0f});
  ASSERT_EQ(out.width, 2u);
  for (std::uint32_t y = 0; y < 2; ++y) {
    EXPECT_EQ(px(out, 0, y), px(src, 0, y));  // left half: the repeated edge
    // Right half samples x = 0.5 in the source: exactly the first column's centre.
    EXPECT_EQ(px(out, 1, y), px(src, 0, y));
  }
}

TEST(CropRegion, QuarterAngleWalksDownTheSource) {
  const Image src = pattern_image(3, 3, 4);
  const Image out = crop_region_pixels(src, {0.5f, 0.5f, 1.0f, 1.0f, 90.0f});
  // Moving right along the top output row moves down the source's right column... for +90 the
  // sample of output (x, 0) is source (2, x): the region turned a quarter counter-clockwise.
  for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(px(out, x, 0), px(src, 2, x)) << x;
}

TEST(CropRegion, BilinearSamplesBetweenPixelCentres) {
  Image img;
  img.width = 2, img.height = 1, img.bands = 4;
  img.pixels = {0, 0, 0, 255, 100, 200, 50, 255};
  const auto mid = sample_bilinear(img, 1.0f, 0.5f);
  EXPECT_EQ(mid, (std::array<std::uint8_t, 4>{50, 100, 25, 255}));
  EXPECT_EQ(sample_bilinear(img, -7.0f, 0.5f), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
}

TEST(TransformImageBytes, ReencodesInTheNamedFormat) {
  const Image src = pattern_image(4, 3, 3);
  const auto png = encode_image(src, ImageFormat::Png, 75);
  const Image back = decode_image_bytes(transform_image_bytes(png, "PNG", {90, false, false}));
  EXPECT_EQ(back.width, 3u);
  EXPECT_EQ(back.height, 4u);
  EXPECT_EQ(back.pixels, rotate_flip_image(src, {90, false, false}).pixels);
  try {
    transform_image_bytes(png, "pdf", {90, false, false});
    ADD_FAILURE();
  } catch (const AppError& e) {
    EXPECT_EQ(e.text(), "IO error: Unknown image format: pdf");
  }
}

}  // namespace
}  // namespace keldrin::import
