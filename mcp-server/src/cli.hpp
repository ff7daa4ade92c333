#pragma once
// The command line of keldrin-mcp: five long options, each with one value, no positional
// arguments. Paths are kept exactly as written (relative ones resolve against the working
// directory the assistant starts the program in); nothing here touches the vault.

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "keldrin/core/util/logging.hpp"

namespace keldrin::mcp_server {

struct Cli {
  std::filesystem::path db_path = "Keldrin_Data/db/keldrin.db";
  std::filesystem::path storage_path = "Keldrin_Data/patients/";
  std::filesystem::path config = "Keldrin_Data/config/mcp-permissions.json";
  std::string log_level = "info";
  std::optional<std::string> client_id;
};

// The process should end with this status: 0 after --help or --version (written to `out`),
// 2 after a usage error (message and usage line written to `err`).
struct CliExit {
  int status = 0;
};

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

// The client id as canonical lower-case hyphenated UUID text, from a bare UUID in any of its
// standard forms or from the legacy "<name> (<uuid>)" form; every other value (and an absent
// or empty one) gives nullopt. The display name of the legacy form is dropped, never kept.
std::optional<std::string> normalize_client_id(const std::optional<std::string>& value);

// The filter of --log-level: directive text ("debug", "keldrin_mcp=trace,warn"); text that is
// not valid directive text gives the "info" filter, silently.
util::LogFilter log_filter_for_level(std::string_view text);

// The parent of a path the way the data-folder rules count levels: trailing separators do
// not make a level, the parent of a bare name is the empty path (the working directory), and
// the empty path and a root have none.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// The data folder of a database path: its grandparent, else "Keldrin_Data".
std::filesystem::path data_folder_of_database(const std::filesystem::path& db_path);

// The data root of the document store: the store's parent, else the store path itself.
std::filesystem::path data_root_of_storage(const std::filesystem::path& storage_path);

}  // namespace keldrin::mcp_server
