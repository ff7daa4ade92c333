#include "keldrin/core/storage/backup_passphrase.hpp"

#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/seal.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::storage {
namespace {

// A sealed passphrase is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxPassphraseFile = 65'536;

}  // namespace

std::filesystem::path backup_passphrase_path(const std::filesystem::path& data_folder) {
  return data_folder / "secure" / "backup-passphrase.bin";
}

std::optional<std::string> read_scheduled_backup_passphrase(
    const std::filesystem::path& data_folder) noexcept {
  try {
    const std::vector<std::uint8_t> blob =
        platform::read_file(backup_passphrase_path(data_folder), kMaxPassphraseFile);
    const auto plain = platform::unseal(blob, kBackupPassphraseLabel);
    if (!plain) return std::nullopt;
    std::string text(plain->begin(), plain->end());
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool has_scheduled_backup_passphrase(const std::filesystem::path& data_folder) noexcept {
  return read_scheduled_backup_passphrase(data_folder).has_value();
}

void write_scheduled_backup_passphrase(const std::filesystem::path& data_folder,
                                       std::string_view passphrase) {
  const std::vector<std::uint8_t> sealed = platform::seal(
      std::span(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()),
      kBackupPassphraseLabel);
  const std::filesystem::path path = backup_passphrase_path(data_folder);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw AppError::io("create secure dir: " + ec.message());
  try {
    platform::write_file_atomic(path, sealed);
  } catch (const AppError& error) {
    throw AppError::io("write backup passphrase: " + error.message());
  }
}

}  // namespace keldrin::storage
