#include "keldrin/core/storage/portable_backup_extract.hpp"

#include <sys/stat.h>

#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/storage/backup_scratch.hpp"
#include "keldrin/core/storage/backup_verify.hpp"
#include "keldrin/core/storage/portable_backup_format.hpp"
#include "keldrin/core/storage/portable_backup_reader.hpp"

namespace keldrin::storage {
namespace fs = std::filesystem;
namespace {

// Removes the extraction folder when the run leaves by any path.
class ExtractScratchGuard {
 public:
  explicit ExtractScratchGuard(fs::path path) : path_(std::move(path)) {}
  ~ExtractScratchGuard() { remove_extract_scratch(path_); }
  ExtractScratchGuard(const ExtractScratchGuard&) = delete;
  ExtractScratchGuard& operator=(const ExtractScratchGuard&) = delete;

 private:
  fs::path path_;
};

}  // namespace

BulkExportResult extract_portable_backup_to_folder(const fs::path& backup_path,
                                                   std::string_view passphrase,
                                                   const fs::path& data_folder,
                                                   const fs::path& export_folder) {
  const BackupGateHold gate = hold_backup_gate();
  const fs::path backups = backups_dir_name(data_folder);
  const fs::path scratch = extract_backup_to_scratch(backup_path, passphrase, backups);
  ExtractScratchGuard guard(scratch);
  const fs::path database = scratch / std::string(kDatabaseEntryName);
  struct stat st {};
  if (::lstat(database.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw corrupt_backup_error();

  std::shared_ptr<db::Pool> pool = db::open_read_only_pool(database);
  BulkExportRequest request;
  request.pool = pool;
  request.source_folder = scratch;
  request.record_folder = data_folder;
  request.export_folder = export_folder;
  // The restored store files are plaintext: no keys.
  BulkExportResult result = write_bulk_export(request);
  pool->close();
  return result;
}

}  // namespace keldrin::storage
