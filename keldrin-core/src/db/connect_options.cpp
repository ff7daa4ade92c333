#include "keldrin/core/db/connect_options.hpp"

#include <limits>

#include <fmt/format.h>

namespace keldrin::db {

const std::string* ConnectOptions::pragma(std::string_view name) const {
  for (const auto& p : pragmas) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

void ConnectOptions::set_pragma(std::string_view name, std::string value) {
  for (auto& p : pragmas) {
    if (p.name == name) {
      p.value = std::move(value);
      return;
    }
  }
  pragmas.push_back({std::string(name), std::move(value)});
}

std::optional<std::filesystem::path> parse_sqlite_url(std::string_view url) {
  constexpr std::string_view kPrefix = "sqlite:";
  if (!url.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = url.substr(kPrefix.size());
  if (rest.starts_with(":memory:") || rest.find("mode=memory") != std::string_view::npos) {
    return std::nullopt;
  }
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty()) return std::nullopt;
  return std::filesystem::path(std::string(rest));
}

namespace {

ConnectOptions vault_settings() {
  ConnectOptions options;
  // The order matters: WAL first so that the following pragmas run in the final journal
  // mode; the key is applied before all of them.
  options.pragmas = {
      {"journal_mode", "WAL"},  {"foreign_keys", "ON"},   {"synchronous", "FULL"},
      {"temp_store", "MEMORY"}, {"cache_size", "-65536"},
  };
  options.busy_timeout = BUSY_BUDGET;
  return options;
}

}  // namespace

ConnectOptions database_connect_options(const std::filesystem::path& file,
                                        const std::optional<Key32>& key, bool existing_only) {
  ConnectOptions options = vault_settings();
  options.file = file;
  options.create_if_missing = !existing_only;
  return set_database_key(std::move(options), key);
}

ConnectOptions in_memory_connect_options() {
  ConnectOptions options = vault_settings();
  options.in_memory = true;
  return options;
}

ConnectOptions set_database_key(ConnectOptions options, const std::optional<Key32>& key) {
  if (key) options.key = *key;
  return options;
}

ConnectOptions set_cache_size_mib(ConnectOptions options, std::uint32_t size_mib) {
  if (size_mib == kDefaultCacheSizeMib) return options;
  options.set_pragma("cache_size", fmt::format("-{}", static_cast<std::uint64_t>(size_mib) * 1024));
  return options;
}

std::uint64_t busy_budget_millis(std::chrono::nanoseconds budget) {
  if (budget.count() <= 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(budget);
  const auto sub_millis = static_cast<std::uint64_t>((budget - secs).count() / 1'000'000);
  const auto whole = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (whole > (kMax - sub_millis) / 1000) return kMax;
  return whole * 1000 + sub_millis;
}

}  // namespace keldrin::db
