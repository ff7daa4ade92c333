#pragma once
// Whether a workstation's staged copy of a template still equals the version it was made
// from. The copy a workstation edits may have been filled (photo and table slots replaced),
// so "unchanged" also holds when filling the copy gives back the base's exact bytes.
// Synchronous: the template operations run these on a blocking worker.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/photo_slot_replacement.hpp"

namespace keldrin::templates {

// What the fill of a template takes: the output kind ("docx", "pptx", "odt") and the tags of
// its photo and table slots.
struct TemplateFillParameters {
  std::string kind;
  std::vector<std::string> photo_tags;
  std::vector<std::string> table_tags;
};

// True ("unchanged") when the copy's SHA-256 is `base_digest` (lower-case hex), or when fill
// parameters are given and filling the copy changes it into bytes with that digest. Never
// fails: a fill that fails or changes nothing counts as "changed".
bool compare_staged_template_copy(std::span<const std::uint8_t> staged,
                                  std::string_view base_digest,
                                  const std::optional<TemplateFillParameters>& fill);

// The fill of a template package, as fill_template_slots answers it (errors unchanged).
FilledTemplate fill_template_blocking(std::vector<std::uint8_t> bytes,
                                      const TemplateFillParameters& fill);

}  // namespace keldrin::templates
