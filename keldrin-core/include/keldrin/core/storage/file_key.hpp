#pragma once
// Key material of the encrypted file store on disk: publishing a newly sealed file key, and
// reading the key of an unfinished key rotation from its manifest's hexadecimal text.
// No state; any thread may call.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::storage {

// <data folder>/secure/file-key.bin
std::filesystem::path file_key_path(const std::filesystem::path& data_folder);

// Creates `secure` (with its parents) and writes the sealed blob as file-key.bin, whole or
// not at all. IoError "create secure dir: <system error>" or "write file key: <system error>".
void write_file_key(const std::filesystem::path& data_folder,
                    std::span<const std::uint8_t> sealed_blob);

// Exactly 64 hexadecimal characters (either case), first byte first. ValidationError
// "rotation key length" or "rotation key hex".
db::Key32 parse_rotation_key(std::string_view text);

}  // namespace keldrin::storage
