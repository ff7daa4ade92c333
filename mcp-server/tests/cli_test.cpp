#include "cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace keldrin::mcp_server {
namespace {

constexpr char kId[] = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";

std::variant<Cli, CliExit> parse(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "keldrin-mcp");
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  std::ostringstream out;
  std::ostringstream error;
  auto result = parse_cli(static_cast<int>(argv.size()), argv.data(), out, error);
  if (err != nullptr) *err = error.str();
  return result;
}

int exit_status(std::vector<std::string> args) {
  const auto result = parse(std::move(args));
  return std::holds_alternative<CliExit>(result) ? std::get<CliExit>(result).status : -1;
}

TEST(McpCli, DefaultsAndValues) {
  const Cli defaults = std::get<Cli>(parse({}));
  EXPECT_EQ(defaults.db_path, "Keldrin_Data/db/keldrin.db");
  EXPECT_EQ(defaults.storage_path, "Keldrin_Data/patients/");
  EXPECT_EQ(defaults.config, "Keldrin_Data/config/mcp-permissions.json");
  EXPECT_EQ(defaults.log_level, "info");
  EXPECT_FALSE(defaults.client_id);

  const Cli given =
      std::get<Cli>(parse({"--db-path=/v/db/k.db", "--client-id", "", "--log-level", "debug"}));
  EXPECT_EQ(given.db_path, "/v/db/k.db");
  EXPECT_EQ(given.client_id, "");
  EXPECT_EQ(given.log_level, "debug");
}

TEST(McpCli, UsageErrorsEndWithTwoAndHelpWithZero) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--db-path", "a", "--db-path", "b"}, 2},
      {{"--db-path="}, 2},
      {{"--storage-path", ""}, 2},
      {{"--unknown", "x"}, 2},
      {{"positional"}, 2},
      {{"--config"}, 2},
      {{"--log-level", "\xff"}, 2},
      {{"--help"}, 0},
      {{"-V"}, 0},
  };
  for (const auto& [args, status] : cases) {
    EXPECT_EQ(exit_status(args), status) << (args.empty() ? "" : args[0]);
  }
  std::string err;
  parse({"--db-path", "a", "--db-path", "b"}, &err);
  EXPECT_NE(err.find("Usage: keldrin-mcp"), std::string::npos) << err;
}

TEST(McpCli, ClientIdIsReducedToItsUuidOrDropped) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", kId},
      {"{6f9619ff-8b86-d011-b42d-00cf4fc964ff}", kId},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff", kId},
      {"6f9619ff8b86d011b42d00cf4fc964ff", kId},
      {"  Dr Who (6f9619ff-8b86-d011-b42d-00cf4fc964ff)  ", kId},
      {"A (b) (6f9619ff-8b86-d011-b42d-00cf4fc964ff)", kId},
      {"Dr Who ( 6f9619ff-8b86-d011-b42d-00cf4fc964ff)", std::nullopt},
      {"(6f9619ff-8b86-d011-b42d-00cf4fc964ff)", std::nullopt},
      {"Dr (6f9619ff-8b86-d011-b42d-00cf4fc964ff) (", std::nullopt},
      {"Dr Who", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_client_id(input), expected) << input.value_or("<absent>");
  }
}

TEST(McpCli, LogDirectivesFallBackToInfoWhole) {
  const util::LogFilter mixed = log_filter_for_level("warn,keldrin_mcp=debug");
  EXPECT_EQ(mixed.level_for("keldrin_mcp"), spdlog::level::debug);
  EXPECT_EQ(mixed.level_for("keldrin_core::db"), spdlog::level::warn);
  const util::LogFilter target_only = log_filter_for_level("keldrin_core=trace");
  EXPECT_EQ(target_only.level_for("keldrin_core::storage::x"), spdlog::level::trace);
  EXPECT_EQ(target_only.level_for("keldrin_core_other"), spdlog::level::off);
  EXPECT_EQ(target_only.level_for("keldrin_mcp"), spdlog::level::off);
  for (const char* invalid :
       {"keldrin_mcp=loud", "debug,keldrin_mcp=loud", "", "=debug", "a b=info"}) {
    const util::LogFilter filter = log_filter_for_level(invalid);
    EXPECT_EQ(filter.level_for("keldrin_mcp"), spdlog::level::info) << invalid;
    EXPECT_TRUE(filter.directives.empty()) << invalid;
  }
}

TEST(McpCli, DataFolderRules) {
  EXPECT_EQ(data_folder_of_database("Keldrin_Data/db/keldrin.db"), "Keldrin_Data");
  EXPECT_EQ(data_folder_of_database("keldrin.db"), "Keldrin_Data");
  EXPECT_EQ(data_folder_of_database("db/keldrin.db"), "");
  EXPECT_EQ(data_folder_of_database("/v/db/keldrin.db"), "/v");
  EXPECT_EQ(data_folder_of_database("/keldrin.db"), "Keldrin_Data");
  EXPECT_EQ(data_root_of_storage("Keldrin_Data/patients/"), "Keldrin_Data");
  EXPECT_EQ(data_root_of_storage("patients"), "");
  EXPECT_EQ(data_root_of_storage("/"), "/");
}

}  // namespace
}  // namespace keldrin::mcp_server
