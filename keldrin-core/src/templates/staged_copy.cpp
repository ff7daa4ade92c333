#include "keldrin/core/templates/staged_copy.hpp"

#include <exception>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/sha256.hpp"

namespace keldrin::templates {

bool compare_staged_template_copy(std::span<const std::uint8_t> staged,
                                  std::string_view base_digest,
                                  const std::optional<TemplateFillParameters>& fill) {
  if (util::sha256_hex(staged) == base_digest) return true;
  if (!fill) return false;
  FilledTemplate filled;
  try {
    filled = fill_template_blocking(std::vector<std::uint8_t>(staged.begin(), staged.end()), *fill);
  } catch (const AppError&) {
    // A copy the fill refuses cannot be the base's bytes: the user changed it.
    return false;
  }
  if (!filled.changed) return false;
  return util::sha256_hex(filled.bytes) == base_digest;
}

FilledTemplate fill_template_blocking(std::vector<std::uint8_t> bytes,
                                      const TemplateFillParameters& fill) {
  return fill_template_slots(std::move(bytes), fill.kind, fill.photo_tags, fill.table_tags);
}

}  // namespace keldrin::templates
