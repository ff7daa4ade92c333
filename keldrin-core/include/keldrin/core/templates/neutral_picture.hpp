#pragma once
// The neutral placeholder picture that replaces every photo-slot picture of a template: a
// 16 by 16 light-grey PNG of 340 bytes that carries no patient data, and the choice of the
// one entry name under which a package holds it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/templates/template_package.hpp"

namespace keldrin::templates {

// The 340 bytes (PNG signature, IHDR, one stored-deflate IDAT, IEND), built once.
std::span<const std::uint8_t> neutral_picture();
std::uint32_t neutral_picture_crc32();

struct NeutralPictureName {
  std::string name;
  bool reuse = false;  // the package already holds the picture under `name`
};

// True when the package has this entry, it declares 340 bytes and the picture's CRC-32, and
// its contents are the picture. Read errors propagate.
bool entry_holds_neutral_picture(TemplatePackage& package, std::string_view name);

// OOXML: candidates "<folder>/kd-photo-placeholder.png", "...-2.png", ... up to the entry
// count plus one. `overrides` are the (part name without "/", content type) pairs of the
// content types part. An existing copy under any candidate wins over the first free name.
NeutralPictureName choose_neutral_picture_name(
    TemplatePackage& package, std::string_view folder,
    const std::vector<std::pair<std::string, std::string>>& overrides);

// ODF: the same in "Pictures", listed state taken from the manifest's (full path, media
// type) entries; nullopt when the package has no manifest.
NeutralPictureName choose_odf_neutral_picture_name(
    TemplatePackage& package,
    const std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>>&
        manifest_entries);

}  // namespace keldrin::templates
