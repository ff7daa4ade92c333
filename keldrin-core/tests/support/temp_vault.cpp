#include "temp_vault.hpp"

#include <stdexcept>

#include "keldrin/core/db/key_file.hpp"
#include "keldrin/core/service/open_vault.hpp"
#include "keldrin/core/storage/at_rest_evidence.hpp"

namespace keldrin::testing {

TempVault::TempVault() : TempVault(Options{}) {}

TempVault::TempVault(Options options)
    : root_("keldrin-vault"),
      data_folder_(root_.path() / "data"),
      seal_dir_(root_.path() / "seal"),
      seal_env_("KELDRIN_SEAL_DIR", seal_dir_.string()),
      options_(options) {
  std::filesystem::create_directories(data_folder_ / "db");
  // The same encrypted-files check the programs run before a key is made; a fresh folder
  // passes it.
  key_ = db::db_key_file(data_folder_, storage::ensure_no_encrypted_files);
  if (options_.open_database) open();
}

TempVault::~TempVault() { pool_.reset(); }

std::filesystem::path TempVault::database_path() const {
  return db::vault_database_path(data_folder_);
}

db::OpenDatabaseOptions TempVault::open_options() const {
  db::OpenDatabaseOptions options;
  options.file = database_path();
  options.key = key_;
  options.max_connections = options_.max_connections;
  return options;
}

std::shared_ptr<db::Pool> TempVault::open() {
  pool_.reset();
  pool_ = service::open_vault_database(open_options());
  return pool_;
}

const std::shared_ptr<db::Pool>& TempVault::pool() const {
  if (!pool_) throw std::logic_error("the vault is not open");
  return pool_;
}

void TempVault::close() { pool_.reset(); }

}  // namespace keldrin::testing
