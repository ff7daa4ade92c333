#pragma once
// A real vault in a temporary folder: a data folder, a sealing folder of its own (through
// KELDRIN_SEAL_DIR, restored afterwards), the sealed database key and an encrypted database
// migrated to the current version, opened like the programs open it.
//
//   keldrin::testing::TempVault vault;
//   auto connection = vault.pool()->acquire();
//
// Not thread-safe to construct (it sets an environment variable); the pool it holds is.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "keldrin/core/db/key32.hpp"
#include "keldrin/core/db/open_database.hpp"
#include "keldrin/core/db/pool.hpp"
#include "temp_dir.hpp"

namespace keldrin::testing {

class TempVault {
 public:
  struct Options {
    // false: folders and key only; open() later (or never).
    bool open_database = true;
    std::uint32_t max_connections = 5;
  };

  TempVault();
  explicit TempVault(Options options);
  ~TempVault();
  TempVault(const TempVault&) = delete;
  TempVault& operator=(const TempVault&) = delete;

  const std::filesystem::path& data_folder() const noexcept { return data_folder_; }
  // data_folder/db/keldrin.db
  std::filesystem::path database_path() const;
  // The folder KELDRIN_SEAL_DIR points at while the vault lives.
  const std::filesystem::path& seal_dir() const noexcept { return seal_dir_; }
  const db::Key32& key() const noexcept { return key_; }

  // The options open() uses: this vault's file and key, the given connection count.
  db::OpenDatabaseOptions open_options() const;
  // Opens (again) with open_options(); the pool replaces any earlier one.
  std::shared_ptr<db::Pool> open();
  // The open pool; throws std::logic_error before open().
  const std::shared_ptr<db::Pool>& pool() const;
  // Lets go of the pool (connections close when the last holder lets go).
  void close();

 private:
  TempDir root_;
  std::filesystem::path data_folder_;
  std::filesystem::path seal_dir_;
  ScopedEnv seal_env_;
  Options options_;
  db::Key32 key_;
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace keldrin::testing
