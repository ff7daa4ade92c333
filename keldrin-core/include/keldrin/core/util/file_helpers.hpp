#pragma once
// Small helpers around stored files and their derived pictures, cached reads and error labels
// that many modules share. Stateless; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "keldrin/core/app_error.hpp"

namespace keldrin::util {

// The last component's extension in full Unicode lower case; empty when there is none (no
// point, only a leading point, "..") or it is not UTF-8. "name." has an empty one.
std::string lowercase_extension(const std::filesystem::path& path);

// data/patients/{patient}/previews; the id is not checked.
std::filesystem::path patient_previews_dir(const std::filesystem::path& data_dir,
                                           std::string_view patient_id);
// The stem of a stored name, or "unknown" when it has none or it is not UTF-8.
std::string stored_file_stem(std::string_view stored_filename);
// Removes {stem}_preview.jpg of the document; a missing file is fine, other failures are
// logged (without the path) and swallowed.
void remove_document_preview(const std::filesystem::path& data_dir, std::string_view patient_id,
                             std::string_view stored_filename) noexcept;
// base/.template-edit/{name}; the name is not checked.
std::filesystem::path template_edit_dir(const std::filesystem::path& base, std::string_view name);

// "\"{name}-{mtime ns hex}-{length hex}\"", or nullopt when the metadata cannot be read or
// the time lies before the epoch.
std::optional<std::string> stored_file_etag(const std::filesystem::path& path,
                                            std::string_view name);
// Weak comparison of an If-None-Match header with a tag: "*" matches everything.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The snake_case label of an error kind that logs and metrics use.
std::string_view error_kind_label(ErrorKind kind) noexcept;
// ValidationError "model_viewer_input_too_large" above the limit.
void check_model_viewer_input_size(std::uint64_t size, std::uint64_t limit);

}  // namespace keldrin::util
