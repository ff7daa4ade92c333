#include "keldrin/core/templates/photo_slot_replacement.hpp"

#include <fmt/format.h>

#include <set>

#include "keldrin/core/templates/odf_photo_slots.hpp"
#include "keldrin/core/templates/ooxml_photo_slots.hpp"
#include "keldrin/core/templates/package_writer.hpp"
#include "keldrin/core/templates/table_slots.hpp"
#include "keldrin/core/templates/template_package.hpp"

namespace keldrin::templates {

std::optional<std::vector<std::uint8_t>> replace_template_photo_slots(
    std::span<const std::uint8_t> bytes, std::string_view kind,
    const std::vector<std::string>& tags) {
  if (bytes.size() > kMaxTemplateBytes)
    throw AppError::validation("the template file is too large");
  if (kind != "odt" && kind != "docx" && kind != "pptx") return std::nullopt;
  // Counted before empty and repeated tags are dropped: the limit is on what was asked.
  if (tags.size() > kMaxImageSlots) {
    throw AppError::validation(
        fmt::format("a template can have at most {} image slots", kMaxImageSlots));
  }
  std::set<std::string> tag_set;
  for (const std::string& tag : tags) {
    if (tag.size() > kMaxImageSlotTagBytes)
      throw AppError::validation("an image slot tag is too long");
    if (!tag.empty()) tag_set.insert(tag);
  }
  if (tag_set.empty()) return std::nullopt;

  TemplatePackage package(bytes, std::string(kind));
  std::optional<PackageChanges> changes;
  if (kind == "odt") {
    changes = replace_odf_photo_slots(package, tag_set);
  } else {
    changes = replace_photo_slots(
        package, kind == "docx" ? OoxmlFlavour::WordDocument : OoxmlFlavour::Presentation, tag_set);
  }
  if (!changes) return std::nullopt;
  auto written = write_template_package(package, *changes);
  try {
    validate_template_package(written, kind);
  } catch (const AppError&) {
    throw AppError::validation(std::string(kPhotoSlotFailure));
  }
  return written;
}

FilledTemplate fill_template_slots(std::vector<std::uint8_t> bytes, std::string_view kind,
                                   const std::vector<std::string>& photo_tags,
                                   const std::vector<std::string>& table_tags) {
  FilledTemplate result{std::move(bytes), false};
  if (auto replaced = replace_template_photo_slots(result.bytes, kind, photo_tags)) {
    result.bytes = std::move(*replaced);
    result.changed = true;
  }
  if (auto neutral = neutralize_table_slots(result.bytes, kind, table_tags)) {
    result.bytes = std::move(*neutral);
    result.changed = true;
  }
  return result;
}

}  // namespace keldrin::templates
