#include "keldrin/core/storage/file_key.hpp"

#include <array>
#include <system_error>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"

namespace keldrin::storage {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::filesystem::path file_key_path(const std::filesystem::path& data_folder) {
  return data_folder / "secure" / "file-key.bin";
}

void write_file_key(const std::filesystem::path& data_folder,
                    std::span<const std::uint8_t> sealed_blob) {
  std::error_code error;
  std::filesystem::create_directories(data_folder / "secure", error);
  if (error) throw AppError::io("create secure dir: " + platform::os_error_text(error.value()));
  try {
    platform::write_file_atomic(file_key_path(data_folder), sealed_blob);
  } catch (const platform::OsError& failure) {
    throw AppError::io("write file key: " + platform::os_error_text(failure.code()));
  } catch (const AppError& failure) {
    throw AppError::io("write file key: " + failure.message());
  }
}

db::Key32 parse_rotation_key(std::string_view text) {
  if (text.size() != 2 * db::Key32::kSize) throw AppError::validation("rotation key length");
  std::array<std::uint8_t, db::Key32::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) throw AppError::validation("rotation key hex");
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  const db::Key32 key{std::span<const std::uint8_t, db::Key32::kSize>(bytes)};
  bytes.fill(0);  // the key lives on only in the returned object
  return key;
}

}  // namespace keldrin::storage
