#include "keldrin/core/config/screenshot_template_checks.hpp"

#include <array>
#include <cmath>
#include <span>
#include <string>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/sha256.hpp"

namespace keldrin::config {
namespace {

bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

bool is_one_of(std::string_view value, std::span<const std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (a == value) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kFontFamilies = {"serif", "sans", "mono", "hand"};
constexpr std::array<std::string_view, 3> kAlignments = {"left", "center", "right"};

[[noreturn]] void refuse(std::string_view before, std::string_view name, std::string_view after) {
  std::string message;
  message.append(before).append(name).append(after);
  throw AppError::validation(std::move(message));
}

}  // namespace

bool is_hex_color(std::string_view text) noexcept {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

void check_screenshot_caption(const records::ScreenshotCaption& caption, std::string_view name) {
  if (!within(caption.x, 0.0, 1.0) || !within(caption.y, 0.0, 1.0)) {
    refuse("a screenshot ", name, " caption position is out of range");
  }
  if (!within(caption.rotation, -180.0, 180.0)) {
    refuse("a screenshot ", name, " caption rotation must be -180..=180 degrees");
  }
  if (!within(caption.font_size, 0.01, 0.25)) {
    refuse("a screenshot ", name, " caption font size is out of range");
  }
  if (!is_one_of(caption.font_family, kFontFamilies)) {
    refuse("invalid screenshot ", name, " caption font family");
  }
  if (!is_one_of(caption.align, kAlignments)) {
    refuse("invalid screenshot ", name, " caption alignment");
  }
  if (!is_hex_color(caption.color) || !is_hex_color(caption.background)) {
    refuse("a screenshot ", name, " caption colour must be #RRGGBB");
  }
  if (!within(caption.opacity, 0.0, 1.0) || !within(caption.background_opacity, 0.0, 1.0)) {
    refuse("a screenshot ", name, " caption opacity must be 0..=1");
  }
}

std::string screenshot_save_summary(const records::ScreenshotTemplatesSaved& saved) {
  if (saved.removed_backgrounds == saved.dropped_backgrounds) {
    return fmt::format(
        "saved {} screenshot template(s); deleted {} unreferenced background picture(s)",
        saved.templates, saved.removed_backgrounds);
  }
  return fmt::format(
      "saved {} screenshot template(s); {} background picture(s) no longer referenced, {} deleted",
      saved.templates, saved.dropped_backgrounds, saved.removed_backgrounds);
}

std::string screenshot_collection_digest(const records::ScreenshotTemplateCollection& collection) {
  std::string compact;
  try {
    compact = json::to_json_text(collection, /*pretty=*/false);
  } catch (const AppError&) {
    throw AppError::validation(kScreenshotTemplatesNotSerializable);
  }
  return util::sha256_hex(compact);
}

records::ScreenshotTemplatesWithDigest templates_with_digest(
    records::ScreenshotTemplateCollection collection) {
  std::string digest = screenshot_collection_digest(collection);
  return records::ScreenshotTemplatesWithDigest{std::move(digest), std::move(collection)};
}

}  // namespace keldrin::config
