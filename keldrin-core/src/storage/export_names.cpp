#include "keldrin/core/storage/export_names.hpp"

#include <array>
#include <optional>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/util/file_name_guards.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The extension of a final name part: after the last "."; none when the only dot leads or
// the name is "..".
std::optional<std::string_view> extension_of(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string with_number(std::string_view stem, std::string_view extension, int n) {
  return std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension);
}

std::string unique_with(const std::string& name, UsedNames& used, bool split_extension) {
  if (used.insert(util::to_lower_full(name)).second) return name;
  std::string_view stem = name;
  std::string_view extension;
  if (split_extension) {
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
      stem = std::string_view(name).substr(0, dot);
      extension = std::string_view(name).substr(dot);
    }
  }
  for (int n = 2;; ++n) {
    std::string candidate = with_number(stem, extension, n);
    if (used.insert(util::to_lower_full(candidate)).second) return candidate;
  }
}

}  // namespace

bool is_reserved_device_name(std::string_view component) {
  return util::is_reserved_device_name(component);
}

bool has_path_separator_chars(std::string_view name) {
  return util::has_path_separator_chars(name);
}

std::string replace_unsafe_name_chars(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32 ||
        std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos)
      c = '_';
  }
  return out;
}

std::string truncate_file_name_chars(std::string_view name, std::size_t limit) {
  const std::u32string chars = util::utf8_to_utf32(name);
  if (chars.size() <= limit) return std::string(name);
  const auto dot = chars.rfind(U'.');
  if (dot != std::u32string::npos && dot > 0 && chars.size() - dot < limit) {
    const std::size_t extension = chars.size() - dot;
    return util::utf32_to_utf8(chars.substr(0, limit - extension)) +
           util::utf32_to_utf8(chars.substr(dot));
  }
  return util::utf32_to_utf8(chars.substr(0, limit));
}

std::string sanitize_export_file_name(std::string_view name) {
  std::string safe = replace_unsafe_name_chars(name);
  safe = std::string(util::trim_unicode(safe));
  while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
  if (safe.empty()) return "unnamed";
  safe = truncate_file_name_chars(safe, kExportNameLimit);
  const std::string_view stem = std::string_view(safe).substr(0, safe.find('.'));
  if (!stem.empty() && is_reserved_device_name(stem))
    safe = truncate_file_name_chars("_" + safe, kExportNameLimit);
  return safe;
}

std::string unique_export_file_name(const std::string& name, UsedNames& used) {
  return unique_with(name, used, true);
}
std::string unique_export_folder_name(const std::string& name, UsedNames& used) {
  return unique_with(name, used, false);
}

void check_export_destination_name(std::string_view stored_file_name,
                                   const std::filesystem::path& destination) {
  const auto refuse = [] {
    throw AppError::validation(
        "Export name must keep the document extension and contain no path separators");
  };
  if (!destination.has_filename()) refuse();
  const std::string final_part = destination.filename().string();
  if (final_part == "." || final_part == "..") refuse();
  if (!util::is_valid_utf8(final_part) || has_path_separator_chars(final_part) ||
      final_part.find("..") != std::string::npos || final_part.find('\0') != std::string::npos) {
    refuse();
  }
  std::optional<std::string_view> stored_extension;
  if (util::is_valid_utf8(stored_file_name)) stored_extension = extension_of(stored_file_name);
  const std::optional<std::string_view> extension = extension_of(final_part);
  if (!extension) {
    if (stored_extension) refuse();
    return;
  }
  if (!stored_extension || stored_extension->size() != extension->size()) refuse();
  for (std::size_t i = 0; i < extension->size(); ++i) {
    if (upper_ascii((*extension)[i]) != upper_ascii((*stored_extension)[i])) refuse();
  }
}

}  // namespace keldrin::storage
