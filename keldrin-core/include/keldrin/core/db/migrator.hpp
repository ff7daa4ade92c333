#pragma once
// The schema migration runner and the compiled list of the vault's migrations.
//
// Each migration runs in its own write transaction together with its bookkeeping row in
// `_schema_migrations` (version, description, installed_on, success, checksum = SHA-384 of
// the script's exact bytes, execution_time in nanoseconds). An applied script is frozen: its
// checksum is stored in every database that applied it, so a fix is a new migration.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/util/encoding.hpp"

namespace keldrin::db {

class Connection;

using Checksum = std::array<std::uint8_t, 48>;

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  Checksum checksum;  // SHA-384 of sql
};

// SHA-384 of the bytes.
Checksum sha384(std::string_view bytes);

class Migrator {
 public:
  // Versions must ascend strictly; the checksums are computed here.
  struct Script {
    std::int64_t version;
    std::string_view description;
    std::string_view sql;
  };
  explicit Migrator(std::span<const Script> scripts);

  std::span<const Migration> migrations() const noexcept { return migrations_; }
  // The highest version of the list (0 for an empty list): the ceiling above which a
  // database is refused as written by a newer program.
  std::int64_t highest_version() const noexcept;

  // Brings the database to the last version on this one connection. Throws DatabaseError
  // with the runner's text:
  //   "migration {v} is partially applied; fix and remove row from `_schema_migrations` table"
  //   "migration {v} was previously applied but is missing in the resolved migrations"
  //   "migration {v} was previously applied but has been modified"
  //   "while executing migration {v}: {cause}"
  //   "while executing migrations: {cause}"
  // Migrations committed before a failure stay applied.
  void run(Connection& connection) const;

 private:
  std::vector<Migration> migrations_;
};

// The vault's compiled list (versions 1 to 73).
const Migrator& MIGRATOR();

// "this clinic's data was written by a newer version of Keldrin (database version N, this
// program knows up to M). Install that version of Keldrin or a later one to open it. The
// clinic's data was not modified."
std::string schema_too_new_message(std::int64_t database_version,
                                   std::int64_t highest_known_version);

using util::hex_lower;

}  // namespace keldrin::db
