#pragma once
// Pixel geometry of the image edits: a possibly rotated crop and right-angle turns with
// mirroring. Pure computation on decoded pictures in memory; safe on any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keldrin/core/import/image.hpp"

namespace keldrin::import {

// Centre and size as fractions of the picture's width and height; angle in degrees about the
// centre.
struct CropRegion {
  float cx = 0.5f;
  float cy = 0.5f;
  float width = 1.0f;
  float height = 1.0f;
  float angle = 0.0f;
};

struct TurnRequest {
  std::uint16_t rotation = 0;  // clockwise degrees: 0, 90, 180 or 270
  bool flip_horizontal = false;
  bool flip_vertical = false;
};

// ValidationError "rotation must be 0, 90, 180, or 270" for any other rotation.
void check_rotation(std::uint16_t rotation);

// One RGBA pixel at a real position (pixel centres at +0.5), neighbours clamped to the edges.
std::array<std::uint8_t, 4> sample_bilinear(const Image& rgba, float x, float y);

// The region, turned by its angle, rendered into a new RGBA picture (input must be RGBA).
// ValidationError "Crop area is empty" when it covers less than one pixel either way.
Image crop_region_pixels(const Image& rgba, const CropRegion& region);

// Turns clockwise by the rotation, then mirrors left-right, then top-bottom. Keeps the band
// layout. Gives the picture back untouched when nothing applies.
Image rotate_flip_image(Image image, const TurnRequest& turn);

// Decodes, turns and re-encodes loose picture bytes in the format named by `extension`.
// IoError "Unknown image format: <ext>" or "Failed to encode transformed image: …".
std::vector<std::uint8_t> transform_image_bytes(std::span<const std::uint8_t> bytes,
                                                std::string_view extension,
                                                const TurnRequest& turn);

}  // namespace keldrin::import
