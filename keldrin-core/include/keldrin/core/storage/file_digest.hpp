#pragma once
// The SHA-256 of a staged template file, compared with the digest its ".synced" marker
// recorded at the last successful upload: equal means the file still holds that content.

#include <cstdint>
#include <filesystem>
#include <string>

namespace keldrin::storage {

// The largest template file the vault takes.
inline constexpr std::uint64_t kTemplateFileLimit = 26'214'400;
// Bytes digested at most: one past the limit, so that a file grown past the limit never
// digests like one at the limit, without reading a huge file whole.
inline constexpr std::uint64_t kTemplateDigestReadLimit = kTemplateFileLimit + 1;

// 64 lower-case hex digits over the file's first kTemplateDigestReadLimit bytes (the whole
// file when smaller). The file is read while other processes may keep writing or deleting
// it. Throws platform::OsError for a failed open or read; the file is closed on every path.
std::string sha256_hex_of_file(const std::filesystem::path& path);

}  // namespace keldrin::storage
