#pragma once
// The extraction of a portable backup into plain files: the backup is restored into the
// backups folder's "__kdbk_extract_tmp__", its database opened read-only there, and the
// bulk export run from that copy into the chosen folder (its ownership record kept in the
// live data folder). The plaintext scratch folder is removed when the run ends, in success
// and in failure; the run holds the backup gate throughout, so no sweep meets it half-way.
//
// Blocking: run it on a worker thread.

#include <filesystem>
#include <string_view>

#include "keldrin/core/storage/folder_export.hpp"

namespace keldrin::storage {

BulkExportResult extract_portable_backup_to_folder(const std::filesystem::path& backup_path,
                                                   std::string_view passphrase,
                                                   const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& export_folder);

}  // namespace keldrin::storage
