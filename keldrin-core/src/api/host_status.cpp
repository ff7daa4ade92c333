#include "keldrin/core/api/host_status.hpp"

#include <algorithm>

#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::api {

KELDRIN_JSON_RECORD(HostHealth, "HostHealth", req("status", &HostHealth::status),
                    req("uptimeSeconds", &HostHealth::uptime_seconds),
                    req("contractVersion", &HostHealth::contract_version))

KELDRIN_JSON_RECORD(HostVersion, "HostVersion",
                    req("contractVersion", &HostVersion::contract_version),
                    opt_skip("serverName", &HostVersion::server_name))

KELDRIN_JSON_RECORD(HostUpdateManifest, "HostUpdateManifest",
                    req("version", &HostUpdateManifest::version),
                    opt("notes", &HostUpdateManifest::notes),
                    req("installerName", &HostUpdateManifest::installer_name),
                    req("contractVersion", &HostUpdateManifest::contract_version),
                    req("kduSha256", &HostUpdateManifest::kdu_sha256),
                    req("kduSize", &HostUpdateManifest::kdu_size))

namespace {

// The general categories Cc: C0, DEL and C1.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::u32string trimmed(std::u32string text) {
  const auto not_space = [](char32_t c) { return !util::is_unicode_whitespace(c); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
  text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
  return text;
}

}  // namespace

std::optional<std::string> host_server_name(std::optional<std::string_view> raw) {
  if (!raw || !util::is_valid_utf8(*raw)) return std::nullopt;
  std::u32string name = trimmed(util::utf8_to_utf32(*raw));
  std::erase_if(name, is_control);
  if (name.size() > kServerNameMaxChars) name.resize(kServerNameMaxChars);
  name = trimmed(std::move(name));
  if (name.empty()) return std::nullopt;
  return util::utf32_to_utf8(name);
}

}  // namespace keldrin::api
