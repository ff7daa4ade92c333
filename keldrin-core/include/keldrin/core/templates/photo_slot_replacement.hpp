#pragma once
// The entry of the template fill step: photo slots first, then table slots, each on the
// bytes the previous step answered. The caller's bytes are never changed; a failure leaves
// the template as it was. Synchronous: callers run it on a blocking worker thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/template_definitions.hpp"

namespace keldrin::templates {

// Tags of at most this many bytes (the slot count's limit is kMaxImageSlots).
inline constexpr std::size_t kMaxImageSlotTagBytes = 200;

// The template with every photo slot showing the neutral placeholder picture, or nullopt
// when nothing changes (no usable tag, a kind other than "odt", "docx", "pptx", no slot).
// Throws "the template file is too large", "a template can have at most 256 image slots",
// "an image slot tag is too long", the kind's invalid-file error, or the photo-slot failure.
std::optional<std::vector<std::uint8_t>> replace_template_photo_slots(
    std::span<const std::uint8_t> bytes, std::string_view kind,
    const std::vector<std::string>& tags);

struct FilledTemplate {
  std::vector<std::uint8_t> bytes;
  bool changed = false;
};

// Photo slots, then table slots; the first error of the two is thrown unchanged.
FilledTemplate fill_template_slots(std::vector<std::uint8_t> bytes, std::string_view kind,
                                   const std::vector<std::string>& photo_tags,
                                   const std::vector<std::string>& table_tags);

}  // namespace keldrin::templates
