#pragma once
// Screenshot layouts as the service answers them: the stored collection (in
// screenshot_template.hpp) with its digest, and the outcome of replacing it.

#include <cstdint>
#include <string>

#include "keldrin/core/records/screenshot_template.hpp"

namespace keldrin::records {

struct ScreenshotTemplatesWithDigest {
  std::string digest;  // SHA-256 of the collection's JSON, lower-case hexadecimal
  ScreenshotTemplateCollection collection;

  bool operator==(const ScreenshotTemplatesWithDigest&) const = default;
};
KELDRIN_JSON_DECLARE(ScreenshotTemplatesWithDigest)

struct ScreenshotTemplatesSaved {
  std::uint64_t templates = 0;            // layouts stored
  std::uint64_t dropped_backgrounds = 0;  // background names no longer referred to
  std::uint64_t removed_backgrounds = 0;  // of those, pictures actually removed

  bool operator==(const ScreenshotTemplatesSaved&) const = default;
};
KELDRIN_JSON_DECLARE(ScreenshotTemplatesSaved)

// Outcome of removing background pictures that no layout refers to.
struct BackgroundReclaim {
  std::uint64_t found = 0;
  std::uint64_t removed = 0;
};

}  // namespace keldrin::records
