#include "cli.hpp"

#include <ostream>

#include <CLI/CLI.hpp>

#include "identity.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::mcp_server {
namespace {

constexpr char kClientIdHelp[] =
    "Optional UUID of the user driving this sidecar. A legacy `<name> (<uuid>)` value is reduced "
    "to its UUID; every other shape is recorded as unidentified. This keeps AI tool calls "
    "attributable without persisting caller-controlled text";

int usage_error(std::ostream& err, std::string_view message) {
  err << "error: " << message << "\n\n"
      << "Usage: " << kProgramName
      << " [--db-path <DB_PATH>] [--storage-path <STORAGE_PATH>] [--config <CONFIG>]"
         " [--log-level <LOG_LEVEL>] [--client-id <CLIENT_ID>]\n\n"
      << "For more information, try '--help'.\n";
  return 2;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
  Cli cli;
  std::string db_path = cli.db_path.string();
  std::string storage_path = cli.storage_path.string();
  std::string config = cli.config.string();
  std::string log_level = cli.log_level;
  std::string client_id;

  CLI::App app{std::string(kProgramDescription), std::string(kProgramName)};
  app.set_version_flag("-V,--version",
                       std::string(kProgramName) + " " + std::string(kProgramVersion));
  // One value per option: a second occurrence is a usage error, not a silent override.
  const auto single = CLI::MultiOptionPolicy::Throw;
  app.add_option("--db-path", db_path, "Path to the SQLite database file")
      ->type_name("<DB_PATH>")
      ->capture_default_str()
      ->multi_option_policy(single);
  app.add_option("--storage-path", storage_path, "Path to document file storage directory")
      ->type_name("<STORAGE_PATH>")
      ->capture_default_str()
      ->multi_option_policy(single);
  app.add_option("--config", config, "Path to MCP permissions config file")
      ->type_name("<CONFIG>")
      ->capture_default_str()
      ->multi_option_policy(single);
  app.add_option("--log-level", log_level, "Log level (error, warn, info, debug, trace)")
      ->type_name("<LOG_LEVEL>")
      ->capture_default_str()
      ->multi_option_policy(single);
  CLI::Option* client_option = app.add_option("--client-id", client_id, kClientIdHelp)
                                   ->type_name("<CLIENT_ID>")
                                   ->multi_option_policy(single);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return CliExit{0};
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return CliExit{0};
  } catch (const CLI::CallForVersion&) {
    out << kProgramName << " " << kProgramVersion << "\n";
    return CliExit{0};
  } catch (const CLI::ParseError& error) {
    return CliExit{usage_error(err, error.what())};
  }

  for (const auto& [name, value] :
       {std::pair<std::string_view, const std::string&>{"--db-path", db_path},
        {"--storage-path", storage_path},
        {"--config", config}}) {
    if (value.empty()) {
      return CliExit{usage_error(err, std::string("a value is required for '") + std::string(name) +
                                          "' but none was supplied")};
    }
  }
  if (!util::is_valid_utf8(log_level)) {
    return CliExit{usage_error(err, "invalid UTF-8 was detected in '--log-level'")};
  }
  if (!util::is_valid_utf8(client_id)) {
    return CliExit{usage_error(err, "invalid UTF-8 was detected in '--client-id'")};
  }

  cli.db_path = db_path;
  cli.storage_path = storage_path;
  cli.config = config;
  cli.log_level = log_level;
  if (client_option->count() > 0) cli.client_id = client_id;
  return cli;
}

std::optional<std::string> normalize_client_id(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view text = util::trim_white_space(*value);
  if (auto whole = util::canonical_uuid(text)) return whole;
  // The legacy form "<display name> (<uuid>)": only the last " (" counts, and the UUID must
  // run to the closing parenthesis that ends the value.
  const std::size_t open = text.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t inner_start = open + 2;
  if (inner_start >= text.size() || text.back() != ')') return std::nullopt;
  if (inner_start > text.size() - 1) return std::nullopt;
  return util::canonical_uuid(text.substr(inner_start, text.size() - 1 - inner_start));
}

util::LogFilter log_filter_for_level(std::string_view text) {
  if (auto filter = util::parse_log_filter(text)) return *filter;
  return util::LogFilter{};
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path trimmed(text);
  if (trimmed.empty() || !trimmed.has_relative_path()) return std::nullopt;
  return trimmed.parent_path();
}

std::filesystem::path data_folder_of_database(const std::filesystem::path& db_path) {
  if (auto parent = path_parent(db_path)) {
    if (auto grandparent = path_parent(*parent)) return *grandparent;
  }
  return "Keldrin_Data";
}

std::filesystem::path data_root_of_storage(const std::filesystem::path& storage_path) {
  if (auto parent = path_parent(storage_path)) return *parent;
  return storage_path;
}

}  // namespace keldrin::mcp_server
