// The restore test of a single-file encrypted backup on the workstation that owns the vault:
// the backup is decrypted into a scratch folder under the data folder's "backups" folder,
// opened and checked there, and the findings answered as a report. The vault itself is not
// read or locked.

#include <filesystem>
#include <string>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/backup_passphrase.hpp"
#include "keldrin/core/storage/portable_backup_verify.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::service {
namespace {

constexpr const char* kNoStoredPassphraseMessage =
    "Enter the backup's passphrase: no scheduled-backup passphrase is stored on this computer.";
constexpr const char* kChooseBackupFileMessage = "Choose an existing backup file.";

}  // namespace

records::RestoreVerificationReport LocalService::verify_backup(
    std::string backup_path, std::optional<std::string> passphrase) const {
  // A passphrase of blanks only is taken as none given; any other is used exactly as typed,
  // blanks included, since they may be part of it.
  std::string chosen;
  if (passphrase && !util::trim_white_space(*passphrase).empty()) {
    chosen = std::move(*passphrase);
  } else {
    std::optional<std::string> stored = storage::read_scheduled_backup_passphrase(data_root());
    if (!stored) throw AppError::validation(kNoStoredPassphraseMessage);
    chosen = std::move(*stored);
  }
  const std::filesystem::path path(backup_path);
  std::error_code error;
  if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error)) {
    throw AppError::validation(kChooseBackupFileMessage);
  }
  db::tag_stats_fill::StoredTotalsRecount recount;
  return storage::verify_portable_backup(path, chosen, data_root(), recount);
}

}  // namespace keldrin::service
