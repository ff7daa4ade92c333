#pragma once
// Guards for text that becomes part of a path: a name chosen by a user (an uploaded file, a
// template, an export) or an id handed in by a caller. They keep such text inside its folder
// and away from names Windows refuses or treats as a device, so that a vault copied to a
// Windows machine stays readable there. Pure functions; safe on any thread.
//
// Lengths are counted in Unicode scalar values; invalid UTF-8 reads as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace keldrin::util {

// What an empty or unusable name becomes.
inline constexpr std::string_view kFallbackFileName = "document";
// Longest name of an uploaded or imported file: the common file-system limit.
inline constexpr std::size_t kUploadFileNameLimit = 255;
// Longest name of a stored template, a generated document or an exported file: leaves room
// for the folders above it within the classic Windows path limit.
inline constexpr std::size_t kStoredFileNameLimit = 120;

// CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, ASCII case ignored, as the part before the first
// "." with trailing white space removed, when that part is shorter than 16 bytes.
bool is_reserved_device_name(std::string_view text) noexcept;

// True when `text` may not be used unchanged as one path component: empty, holding "/", "\",
// ":" or a NUL byte (which would cut the name short at the system call), only full stops, or a
// reserved device name.
bool has_path_separator_chars(std::string_view text) noexcept;

// At most `max_chars` characters, keeping the extension (from the last "." that is not the
// first character) when it is shorter than the limit.
std::string truncate_file_name(std::string_view name, std::size_t max_chars);

// A safe, never empty file name of at most `max_chars` characters: the characters Windows
// refuses ("*/:<>?\| and the C0 and C1 controls, NUL included) become spaces, white space
// runs become one space, trailing full stops and surrounding white space go, an empty result
// becomes kFallbackFileName, and a reserved device name gets a leading "_".
std::string sanitize_file_name(std::string_view name, std::size_t max_chars);
inline std::string sanitize_file_name_255(std::string_view name) {
  return sanitize_file_name(name, kUploadFileNameLimit);
}

}  // namespace keldrin::util
