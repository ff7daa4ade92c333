#pragma once
// What every connection applies when it opens: the file, the key, the pragmas and the busy
// time-out. Paths are handed to SQLite as paths; nothing here builds or cuts a URI, so a data
// folder whose path holds "?" or "mode=memory" opens exactly the file it names.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/db/key32.hpp"

namespace keldrin::db {

// How long every vault connection waits for a database lock before a statement fails as
// busy. Long enough to ride out a checkpoint or a peer program's write transaction; a
// shorter budget turns ordinary contention between the desktop and the MCP server into
// errors.
inline constexpr std::chrono::milliseconds BUSY_BUDGET{10'000};

// The page cache the vault pool is opened with, in MiB ("-65536" KiB).
inline constexpr std::uint32_t kDefaultCacheSizeMib = 64;

struct Pragma {
  std::string name;
  std::string value;
};

struct ConnectOptions {
  // The database file. Made absolute before it reaches SQLite. Ignored when in_memory.
  std::filesystem::path file;
  bool in_memory = false;
  // Applied first (through sqlite3_key, never as SQL text) when present.
  std::optional<Key32> key;
  // Run in this order right after the key.
  std::vector<Pragma> pragmas;
  // SQLite's busy time-out, in force from the moment the connection opens.
  std::chrono::milliseconds busy_timeout = BUSY_BUDGET;
  bool create_if_missing = true;
  bool read_only = false;
  // Logs each statement's SQL text (never its bound values) at debug level on
  // keldrin_core::db::trace. Statements that carry key material are never traced.
  bool trace_statements = false;

  // The value of a pragma, if set.
  const std::string* pragma(std::string_view name) const;
  void set_pragma(std::string_view name, std::string value);
};

// The file path named by a "sqlite:" URL. No path for text without the prefix, for
// ":memory:", for any text containing "mode=memory" and for an empty path; the path is cut
// at its first "?". Only for URL texts that come from configuration: the opener itself takes
// a path, because cutting a real path at "?" would open the wrong file.
std::optional<std::filesystem::path> parse_sqlite_url(std::string_view url);

// The settings of every vault connection: the key (when given), journal_mode WAL,
// foreign_keys ON, synchronous FULL, temp_store MEMORY, cache_size -65536, the busy budget,
// and create-if-missing unless existing_only.
ConnectOptions database_connect_options(const std::filesystem::path& file,
                                        const std::optional<Key32>& key, bool existing_only);
// The same settings on a private in-memory database (tests and scratch work).
ConnectOptions in_memory_connect_options();

// Sets (or, without a key, leaves) the key of the options.
ConnectOptions set_database_key(ConnectOptions options, const std::optional<Key32>& key);
// 64 leaves the options unchanged; any other size sets cache_size to "-" + size × 1024.
ConnectOptions set_cache_size_mib(ConnectOptions options, std::uint32_t size_mib);

// Milliseconds of a duration for the busy handler: seconds × 1000 + nanoseconds ÷ 10^6,
// saturating at the largest unsigned 64-bit value; negative durations give 0.
std::uint64_t busy_budget_millis(std::chrono::nanoseconds budget);

}  // namespace keldrin::db
