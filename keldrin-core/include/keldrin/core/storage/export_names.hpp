#pragma once
// Names of files that leave the vault as plain files: what Windows accepts, what cannot
// reach outside the chosen folder, and what stays unique in one folder without regard to
// case. The backups share the reserved-name rule. Pure functions; safe on any thread
// (the used-name sets belong to one caller).

#include <cstddef>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace keldrin::storage {

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 (ASCII case ignored) as the part before the
// first ".", when that part is shorter than 16 bytes.
bool is_reserved_device_name(std::string_view component);
// Empty, holds "/", "\" or ":", only dots, or a reserved device name.
bool has_path_separator_chars(std::string_view name);
// Every '"', "*", "/", ":", "<", ">", "?", "\", "|" and character below 32 becomes "_".
std::string replace_unsafe_name_chars(std::string_view text);
// At most `limit` characters, keeping a short extension.
std::string truncate_file_name_chars(std::string_view name, std::size_t limit);

// Longest exported name, in characters.
inline constexpr std::size_t kExportNameLimit = 120;
// A name Windows accepts and that stays inside its folder; "unnamed" when nothing is left.
std::string sanitize_export_file_name(std::string_view name);

// Lower-case forms of the names handed out in one folder.
using UsedNames = std::set<std::string>;
// "scan.jpg", then "scan (2).jpg", "scan (3).jpg", … (case ignored); records the result.
std::string unique_export_file_name(const std::string& name, UsedNames& used);
// The number always at the end: "Smith, Ann [12345678] (2)".
std::string unique_export_folder_name(const std::string& name, UsedNames& used);

// The destination of a single exported document must be a plain name keeping the stored
// document's extension. ValidationError "Export name must keep the document extension and
// contain no path separators".
void check_export_destination_name(std::string_view stored_file_name,
                                   const std::filesystem::path& destination);

}  // namespace keldrin::storage
