#pragma once
// The checks every door through which files enter or leave the vault makes before real
// work: type tests by extension, the MIME type of an extension, the types never opened in an
// outside program, the free-space check and the SHA-256 of bytes.
//
// Extensions are given without their dot and compared after full Unicode lower-casing; an
// empty extension matches nothing. Every function is safe from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "keldrin/core/util/sha256.hpp"

namespace keldrin::jobs {

bool is_image_extension(std::string_view extension);
bool is_video_extension(std::string_view extension);
// Only with the switch on: the file name's extension (after the last dot; a name that is only
// a leading dot has none) is a video type.
bool is_video_path(const std::filesystem::path& path, bool videos_enabled);
bool is_supported_import_extension(std::string_view extension);
// "application/octet-stream" for every extension without a type of its own.
std::string_view mime_type_for_extension(std::string_view extension) noexcept;
// Throws ExecutionBlocked for executable, script and package types.
void ensure_extension_not_blocked(std::string_view extension);

// Free bytes on the volume that holds a path; nullopt when they cannot be read.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> system_free_space(const std::filesystem::path& path);

inline constexpr std::string_view kNotEnoughSpace =
    "not enough free space to store it; free up space on the clinic host and try again";
// Reserves the doors use: 2 GiB keeps the database and its journal writable after an import;
// 16 MiB is the client's margin for downloads.
inline constexpr std::uint64_t kImportReserveBytes = 2'147'483'648ULL;
inline constexpr std::uint64_t kDownloadReserveBytes = 16'777'216ULL;

// nullopt when the volume keeps at least `reserve_bytes` after `required_bytes` (or its
// free space cannot be read); otherwise kNotEnoughSpace. Refusals are logged at most once a
// minute for the whole process, each warning counting the ones held back.
std::optional<std::string> ensure_free_disk_space(const std::filesystem::path& path,
                                                  std::uint64_t required_bytes,
                                                  std::uint64_t reserve_bytes,
                                                  const FreeSpaceProbe& probe);
std::optional<std::string> ensure_disk_space_16mib(const std::filesystem::path& path,
                                                   std::uint64_t required_bytes);

// 64 lower-case hex digits: the one digest text of the core.
using util::sha256_hex;

// For tests of the refusal warning: forgets the last warning and the count.
void reset_free_space_warning_for_tests();
// The clock of the refusal warning; empty restores std::chrono::steady_clock.
void set_free_space_warning_clock_for_tests(
    std::function<std::chrono::steady_clock::time_point()> clock);

}  // namespace keldrin::jobs
