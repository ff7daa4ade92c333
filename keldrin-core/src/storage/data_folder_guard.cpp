#include "keldrin/core/storage/data_folder_guard.hpp"

#include <algorithm>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::storage {
namespace {

namespace fs = std::filesystem;

// The chosen path as it will be reached: links of its existing part resolved, the part that
// does not exist yet appended as written and then normalised.
std::optional<fs::path> resolve_chosen(const fs::path& chosen) {
  std::error_code error;
  const fs::path absolute = fs::absolute(chosen, error);
  if (error) return std::nullopt;
  fs::path existing = absolute;
  fs::path rest;
  for (;;) {
    const fs::path canonical = fs::canonical(existing, error);
    if (!error) return (rest.empty() ? canonical : canonical / rest).lexically_normal();
    const fs::path parent = existing.parent_path();
    if (parent == existing || existing.empty()) return std::nullopt;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = parent;
  }
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto inner_part = inner.begin();
  for (auto outer_part = outer.begin(); outer_part != outer.end(); ++outer_part, ++inner_part) {
    // A trailing separator shows as an empty last component: it adds no level.
    if (outer_part->empty() && std::next(outer_part) == outer.end()) return true;
    if (inner_part == inner.end() || *inner_part != *outer_part) return false;
  }
  return true;
}

}  // namespace

void ensure_outside_data_folder(const fs::path& data_folder, const fs::path& chosen) {
  std::error_code error;
  const fs::path data = fs::canonical(data_folder.empty() ? fs::path(".") : data_folder, error);
  if (error) {
    throw AppError::io("could not verify the data folder location (" +
                       platform::os_error_text(error.value()) +
                       "); aborting to protect the patient store");
  }
  const std::optional<fs::path> resolved = resolve_chosen(chosen);
  if (!resolved) throw AppError::validation(std::string(kUnverifiableLocationMessage));
  if (is_within(*resolved, data)) throw AppError::validation(std::string(kInsideDataFolderMessage));
}

}  // namespace keldrin::storage
