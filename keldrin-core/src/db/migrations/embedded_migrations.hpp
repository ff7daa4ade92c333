#pragma once

// The schema migration scripts as compiled into the library. The definition of
// embedded_migrations() is generated at build time from migrations.list and the
// .sql files beside this header (keldrin-core/cmake/EmbedSql.cmake).

#include <cstdint>
#include <span>
#include <string_view>

namespace keldrin::db {

struct EmbeddedMigration {
  std::int64_t version;
  // Lower-case words separated by single blanks, stored with the applied version.
  std::string_view description;
  // The script's bytes exactly as in its .sql file; its SHA-384 is the checksum
  // that every database records for this version.
  std::string_view sql;
};

// Every migration in ascending version order, versions 1 to N without gaps. The
// data is static and immutable, so the span may be read from any thread.
std::span<const EmbeddedMigration> embedded_migrations();

}  // namespace keldrin::db
