#pragma once
// The passphrase of the scheduled (encrypted) backups, kept sealed to the current user in
// `secure/backup-passphrase.bin` of the data folder: written when the schedule is set, read by
// the scheduled runs, by a scheduled backup started by hand, by verification and by the
// schedule display. The file holds the sealed blob and nothing else.
// Synchronous; safe from any thread. Two writers each replace the file whole; the last wins.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace keldrin::storage {

// Fixed for good: every passphrase file ever written opens only under it.
inline constexpr std::string_view kBackupPassphraseLabel =
    "keldrin.scheduled-backup-passphrase.format1";

std::filesystem::path backup_passphrase_path(const std::filesystem::path& data_folder);

// The passphrase, or nullopt for a missing, unreadable, foreign (another user's or another
// label's) or damaged file and for a value that is not UTF-8. Never throws.
std::optional<std::string> read_scheduled_backup_passphrase(
    const std::filesystem::path& data_folder) noexcept;
bool has_scheduled_backup_passphrase(const std::filesystem::path& data_folder) noexcept;

// Seals and stores the passphrase, creating `secure` when needed. Errors: the sealing's
// CryptoError (an empty passphrase included); IoError "create secure dir: <error>";
// IoError "write backup passphrase: <error>". A failed write leaves the previous file.
void write_scheduled_backup_passphrase(const std::filesystem::path& data_folder,
                                       std::string_view passphrase);

}  // namespace keldrin::storage
