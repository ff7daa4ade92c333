#include "keldrin/core/mcp/mcp_permissions.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/audit_log.hpp"
#include "keldrin/core/config/settings_file.hpp"
#include "keldrin/core/platform/fault_injection.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "temp_dir.hpp"

namespace keldrin::mcp {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string sha256_hex_of(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return util::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

const McpPermissionLoadError* error_of(const McpPermissionLoad& load) {
  return std::get_if<McpPermissionLoadError>(&load);
}
const LoadedMcpPermissions* loaded_of(const McpPermissionLoad& load) {
  return std::get_if<LoadedMcpPermissions>(&load);
}

// The tag of a record as the JSON array the file carries.
std::string tag_json(const McpPermissionConfig& config, const db::Key32& key) {
  std::string out = "[";
  for (std::uint8_t byte : mcp_permissions_mac(config, key)) {
    if (out.size() > 1) out += ',';
    out += std::to_string(byte);
  }
  return out + "]";
}

class McpPermissions : public ::testing::Test {
 protected:
  testing::TempDir dir_{"keldrin-mcp"};
  fs::path file_ = mcp_permissions_path(dir_.path());
  db::Key32 key_ = audittest::random_key();
};

TEST_F(McpPermissions, DefaultRecordRoundTripsThroughTheSignedFile) {
  testing::LogCapture log({"keldrin_core::mcp::permissions"});
  McpPermissionConfig config = default_mcp_permissions();
  config.permissions["patients:read"] = true;
  config.provider_notice_acknowledged = true;
  save_mcp_permissions(config, file_, key_);

  const McpPermissionLoad load = load_mcp_permissions(file_, &key_, false, true);
  const LoadedMcpPermissions* loaded = loaded_of(load);
  ASSERT_TRUE(loaded) << error_of(load)->message;
  EXPECT_EQ(loaded->config, config);
  EXPECT_FALSE(loaded->was_unsigned);
  EXPECT_TRUE(mcp_gate_open(loaded->config, "patients:read"));
  EXPECT_FALSE(mcp_gate_open(loaded->config, "patients:delete"));
  EXPECT_TRUE(audittest::messages_of(log).empty());
  EXPECT_FALSE(fs::exists(fs::path(file_.string() + ".tmp")));

  const std::string text = read_file(file_);
  EXPECT_TRUE(text.starts_with(
      "{\n  \"version\": 1,\n  \"provider_notice_acknowledged\": true,\n  \"permissions\": {\n"
      "    \"app_audit:read\": false,\n    \"audit:read\": false,\n"))
      << text.substr(0, 200);
  EXPECT_NE(
      text.find("  },\n  \"data_classification\": {\n    \"clinical_notes\": \"sensitive\",\n"
                "    \"demographics\": \"standard\",\n    \"document_content\": \"sensitive\"\n"
                "  },\n  \"integrityTag\": [\n    "),
      std::string::npos);
  EXPECT_TRUE(text.ends_with("\n  ]\n}"));
  // 32 numbers, one per line, at the next indentation level.
  const std::string_view opening = "\"integrityTag\": [\n";
  const std::size_t open = text.find(opening) + opening.size();
  const std::string numbers = text.substr(open, text.rfind("\n  ]") - open);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < numbers.size(); at = numbers.find('\n', at) + 1) {
    EXPECT_EQ(numbers.compare(at, 4, "    "), 0);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(numbers[at + 4])));
    ++lines;
    if (numbers.find('\n', at) == std::string::npos) break;
  }
  EXPECT_EQ(lines, 32u);
}

TEST_F(McpPermissions, TagCoversContentNotLayout) {
  McpPermissionConfig config = default_mcp_permissions();
  config.data_classification.clear();
  const std::string tag = tag_json(config, key_);
  std::string permissions;
  for (const auto& [k, v] : config.permissions) {
    permissions += (permissions.empty() ? "" : ",") + ("\"" + k + "\":" + (v ? "true" : "false"));
  }
  // Compact, members reordered, an unknown member added: still the same record.
  fs::create_directories(file_.parent_path());
  write_file(file_, "{\"integrityTag\":" + tag + ",\"data_classification\":{},\"other\":[1]," +
                        "\"permissions\":{" + permissions +
                        "},\"provider_notice_acknowledged\":false,\"version\":1}\n  ");
  const McpPermissionLoad load = load_mcp_permissions(file_, &key_, false, true);
  ASSERT_TRUE(loaded_of(load)) << error_of(load)->message;
  EXPECT_EQ(loaded_of(load)->config, config);
}

TEST_F(McpPermissions, OneFlippedGateFailsTheIntegrityCheck) {
  save_mcp_permissions(default_mcp_permissions(), file_, key_);
  std::string text = read_file(file_);
  const std::string gate = "\"backup:create\": false";
  ASSERT_NE(text.find(gate), std::string::npos);
  text.replace(text.find(gate), gate.size(), "\"backup:create\": true");
  write_file(file_, text);

  const McpPermissionLoad load = load_mcp_permissions(file_, &key_, true, true);
  ASSERT_TRUE(error_of(load));
  EXPECT_EQ(error_of(load)->message, "MCP permission config integrity verification failed");
  EXPECT_EQ(error_of(load)->digest, sha256_hex_of(text));
}

TEST_F(McpPermissions, LoaderOutcomes) {
  const McpPermissionConfig config = default_mcp_permissions();
  const std::string unsigned_text = json::to_json_text(config);
  const std::string body = unsigned_text.substr(1, unsigned_text.size() - 2);
  const auto with_tag = [&](const std::string& tag) {
    return "{" + body + ",\"integrityTag\":" + tag + "}";
  };
  std::string tag31 = tag_json(config, key_);
  tag31 = tag31.substr(0, tag31.rfind(',')) + "]";
  std::string tag33 = tag_json(config, key_);
  tag33.insert(tag33.size() - 1, ",0");
  std::string tag256 = tag_json(config, key_);
  tag256.replace(1, tag256.find(',') - 1, "256");
  std::string tag_negative = tag_json(config, key_);
  tag_negative.replace(1, tag_negative.find(',') - 1, "-1");
  const db::Key32 other = audittest::random_key();

  enum class Key { Ours, None, Other };
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Key key;
    bool accept_unsigned;
    bool tampering;
    std::optional<std::string_view> message;  // nullopt: loads
    bool digest;
    bool was_unsigned;
  };
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, Key::Ours, false, true, kMcpReadFailed, false, false},
      {"not JSON", "{\"version\":", Key::Ours, false, true, kMcpParseFailed, true, false},
      {"trailing text", unsigned_text + " x", Key::Ours, true, true, kMcpParseFailed, true, false},
      {"not an object", "[1,false,{},{}]", Key::Ours, true, true, kMcpParseFailed, true, false},
      {"empty object", "{}", Key::Ours, true, true, kMcpParseFailed, true, false},
      {"no data_classification",
       R"({"version":1,"provider_notice_acknowledged":false,"permissions":{}})", Key::Ours, true,
       true, kMcpParseFailed, true, false},
      {"gate not a boolean",
       R"({"version":1,"provider_notice_acknowledged":false,)"
       R"("permissions":{"tags:read":1},"data_classification":{}})",
       Key::Ours, true, true, kMcpParseFailed, true, false},
      {"gate repeated",
       R"({"version":1,"provider_notice_acknowledged":false,)"
       R"("permissions":{"tags:read":false,"tags:read":true},"data_classification":{}})",
       Key::Ours, true, true, kMcpParseFailed, true, false},
      {"classification repeated",
       R"({"version":1,"provider_notice_acknowledged":false,"permissions":{},)"
       R"("data_classification":{"patients":"a","patients":"b"}})",
       Key::Ours, true, true, kMcpParseFailed, true, false},
      {"tag of 31 bytes", with_tag(tag31), Key::Ours, false, true, kMcpIntegrityFailed, true,
       false},
      {"tag of 33 bytes", with_tag(tag33), Key::Ours, false, true, kMcpIntegrityFailed, true,
       false},
      {"tag byte 256", with_tag(tag256), Key::Ours, false, true, kMcpParseFailed, true, false},
      {"tag byte -1", with_tag(tag_negative), Key::Ours, false, true, kMcpParseFailed, true, false},
      {"tag not an array", with_tag("\"abc\""), Key::Ours, false, true, kMcpParseFailed, true,
       false},
      {"signed, read without key", with_tag(tag_json(config, key_)), Key::None, false, true,
       kMcpIntegrityFailed, true, false},
      {"signed under another key", with_tag(tag_json(config, other)), Key::Ours, false, true,
       kMcpIntegrityFailed, true, false},
      {"signed", with_tag(tag_json(config, key_)), Key::Ours, false, false, std::nullopt, false,
       false},
      {"unsigned let through for signing", unsigned_text, Key::Ours, true, true, std::nullopt,
       false, true},
      {"unsigned, desktop refuses", unsigned_text, Key::Ours, false, true, kMcpIntegrityFailed,
       true, false},
      {"unsigned, MCP server refuses", unsigned_text, Key::Ours, false, false,
       kMcpLegacyNeedsSigning, false, false},
      {"unsigned without key, desktop", unsigned_text, Key::None, true, true, kMcpIntegrityFailed,
       true, false},
      {"unsigned without key, server", unsigned_text, Key::None, true, false,
       kMcpLegacyNeedsSigning, false, false},
      {"unsigned as positional array is not an object", "[1,false,{},{}]", Key::Ours, true, false,
       kMcpParseFailed, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file_);
    fs::create_directories(file_.parent_path());
    if (c.content) write_file(file_, *c.content);
    const db::Key32* key = c.key == Key::Ours ? &key_ : c.key == Key::Other ? &other : nullptr;
    const McpPermissionLoad load = load_mcp_permissions(file_, key, c.accept_unsigned, c.tampering);
    if (!c.message) {
      ASSERT_TRUE(loaded_of(load)) << error_of(load)->message;
      EXPECT_EQ(loaded_of(load)->config, config);
      EXPECT_EQ(loaded_of(load)->was_unsigned, c.was_unsigned);
      continue;
    }
    ASSERT_TRUE(error_of(load));
    EXPECT_EQ(error_of(load)->message, *c.message);
    EXPECT_EQ(error_of(load)->digest,
              c.digest ? std::optional<std::string>(sha256_hex_of(*c.content)) : std::nullopt);
  }
}

TEST_F(McpPermissions, VerifiedFileWithMissingOrUnknownGatesWarnsAndStaysClosed) {
  struct Case {
    const char* name;
    std::function<void(McpPermissionConfig&)> change;
    std::string warning;
    const char* closed_gate;
  };
  const std::vector<Case> cases = {
      {"missing gate", [](McpPermissionConfig& c) { c.permissions.erase("backup:create"); },
       "Allowlisted MCP permission gate is missing; defaulting it to denied "
       "permission_gate=backup:create config_path=<redacted>",
       "backup:create"},
      {"unknown gate", [](McpPermissionConfig& c) { c.permissions["shell:run"] = true; },
       "Unrecognized MCP permission key was ignored: <redacted>", "shell:run"},
  };
  for (const Case& c : cases) {
    McpPermissionConfig config = default_mcp_permissions();
    c.change(config);
    save_mcp_permissions(config, file_, key_);
    testing::LogCapture log({"keldrin_core::mcp::permissions"});
    const McpPermissionLoad load = load_mcp_permissions(file_, &key_, false, false);
    ASSERT_TRUE(loaded_of(load)) << c.name;
    EXPECT_EQ(loaded_of(load)->config, config) << c.name;
    EXPECT_FALSE(mcp_gate_open(loaded_of(load)->config, c.closed_gate)) << c.name;
    EXPECT_EQ(audittest::messages_of(log), std::vector<std::string>{c.warning}) << c.name;
  }
}

TEST_F(McpPermissions, CanonicalTextEscapesKeysAndLabels) {
  McpPermissionConfig config;
  config.version = 7;
  config.permissions = {{"b", true}, {"a\"q\\/", false}, {std::string("c\x01\n", 3), true}};
  config.data_classification = {{"x", "t\tab \xC3\xA9"}};
  EXPECT_EQ(mcp_permissions_canonical_text(config),
            "[7,false,{\"a\\\"q\\\\/\":false,\"b\":true,\"c\\u0001\\n\":true},"
            "{\"x\":\"t\\tab \xC3\xA9\"}]");
  // Such a record survives the file.
  save_mcp_permissions(config, file_, key_);
  const McpPermissionLoad load = load_mcp_permissions(file_, &key_, false, true);
  ASSERT_TRUE(loaded_of(load));
  EXPECT_EQ(loaded_of(load)->config, config);

  config.data_classification["y"] = std::string("\xC3", 1);  // not UTF-8
  try {
    mcp_permissions_mac(config, key_);
    ADD_FAILURE() << "invalid UTF-8 was signed";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::CryptoError);
    EXPECT_EQ(error.message(), "MCP permission integrity verification failed");
  }
}

TEST_F(McpPermissions, FailedWriteKeepsThePreviousFileAndLeavesNoStagingFile) {
  McpPermissionConfig first = default_mcp_permissions();
  save_mcp_permissions(first, file_, key_);
  const std::string before = read_file(file_);
  McpPermissionConfig changed = first;
  changed.permissions["tags:read"] = true;

  const auto io_message = [&](const std::function<void()>& body) -> std::string {
    try {
      body();
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::IoError);
      return error.message();
    }
    return "no error";
  };

  {
    platform::ScopedFsFaults faults(platform::FsOp::Rename, 1);
    EXPECT_EQ(io_message([&] { save_mcp_permissions(changed, file_, key_); }),
              "MCP permission config publication failed: <redacted>");
  }
  EXPECT_EQ(read_file(file_), before);
  EXPECT_FALSE(fs::exists(fs::path(file_.string() + ".tmp")));

  fs::create_directory(fs::path(file_.string() + ".tmp"));  // the staging name is taken
  EXPECT_EQ(io_message([&] { save_mcp_permissions(changed, file_, key_); }),
            "MCP permission config staging write failed: <redacted>");
  EXPECT_EQ(read_file(file_), before);
  fs::remove(fs::path(file_.string() + ".tmp"));

  write_file(dir_.path() / "blocker", "x");
  EXPECT_EQ(io_message([&] {
              save_mcp_permissions(changed, dir_.path() / "blocker" / "config" / "p.json", key_);
            }),
            "MCP permission config directory creation failed: <redacted>");

  // And the next write succeeds.
  save_mcp_permissions(changed, file_, key_);
  const McpPermissionLoad load = load_mcp_permissions(file_, &key_, false, true);
  ASSERT_TRUE(loaded_of(load));
  EXPECT_TRUE(mcp_gate_open(loaded_of(load)->config, "tags:read"));
}

TEST_F(McpPermissions, SigningReceiptKeepsEveryOtherSetting) {
  EXPECT_EQ(mcp_policy_signed_at(dir_.path()), std::nullopt);
  record_mcp_policy_signing(dir_.path(), "2026-01-31T09:05:07.042Z");
  EXPECT_EQ(mcp_policy_signed_at(dir_.path()), "2026-01-31T09:05:07.042Z");

  const fs::path settings = config::settings_file_path(dir_.path());
  write_file(
      settings,
      R"({"databaseMode":"Sqlite","accessControlMode":"None","role":"host","mcpPolicySignedAt":"old","zoom":1.5})");
  record_mcp_policy_signing(dir_.path(), "2026-02-01T00:00:00.000Z");
  EXPECT_EQ(read_file(settings),
            "{\n  \"databaseMode\": \"Sqlite\",\n  \"accessControlMode\": \"None\",\n"
            "  \"role\": \"host\",\n  \"mcpPolicySignedAt\": \"2026-02-01T00:00:00.000Z\",\n"
            "  \"zoom\": 1.5\n}");

  // Files that do not read as settings are left as they are.
  for (const char* refused :
       {"[1]", R"({"role":"host","mcpPolicySignedAt":"old","zoom":1.5,"mcpPolicySignedAt":"x"})"}) {
    SCOPED_TRACE(refused);
    write_file(settings, refused);
    try {
      record_mcp_policy_signing(dir_.path(), "2026-02-02T00:00:00.000Z");
      ADD_FAILURE() << "a settings file that does not read was overwritten";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::IoError);
      EXPECT_EQ(error.message(), "MCP policy signing receipt could not be saved");
    }
    EXPECT_EQ(read_file(settings), refused);
  }
  write_file(settings, "[1]");
  EXPECT_THROW(mcp_policy_signed_at(dir_.path()), AppError);

  // A repeated receipt is no receipt to trust: reading it fails, so an unsigned file is refused.
  write_file(settings,
             R"({"mcpPolicySignedAt":"2026-01-01T00:00:00.000Z","mcpPolicySignedAt":"x"})");
  EXPECT_THROW(mcp_policy_signed_at(dir_.path()), AppError);
  // Settings that read without a receipt have none; a receipt that is no text makes the
  // settings unreadable, and the unsigned file is then refused, never let through.
  write_file(settings, R"({"databaseMode":"Sqlite","accessControlMode":"None","zoom":1})");
  EXPECT_EQ(mcp_policy_signed_at(dir_.path()), std::nullopt);
  write_file(settings,
             R"({"databaseMode":"Sqlite","accessControlMode":"None","mcpPolicySignedAt":null})");
  EXPECT_EQ(mcp_policy_signed_at(dir_.path()), std::nullopt);
  write_file(settings,
             R"({"databaseMode":"Sqlite","accessControlMode":"None","mcpPolicySignedAt":5})");
  EXPECT_THROW(mcp_policy_signed_at(dir_.path()), AppError);
}

TEST_F(McpPermissions, UnsignedFileIsSignedOnceThenReportedAsTampering) {
  audittest::Vault vault;
  const fs::path data = vault.data_folder();
  const fs::path file = mcp_permissions_path(data);
  fs::create_directories(file.parent_path());
  const std::string legacy = json::to_json_text(default_mcp_permissions(), true);
  write_file(file, legacy);
  const db::Key32 key = vault.audit_key();

  // The desktop: an unsigned file passes only while no receipt exists; it is signed at once.
  McpPermissionLoad load = load_mcp_permissions(file, &key, !mcp_policy_signed_at(data), true);
  ASSERT_TRUE(loaded_of(load));
  ASSERT_TRUE(loaded_of(load)->was_unsigned);
  save_mcp_permissions(loaded_of(load)->config, file, key);
  record_mcp_policy_signing(data, "2026-01-31T09:05:07.042Z");

  load = load_mcp_permissions(file, &key, !mcp_policy_signed_at(data), true);
  ASSERT_TRUE(loaded_of(load));
  EXPECT_FALSE(loaded_of(load)->was_unsigned);

  // An unsigned file put back afterwards is tampering, recorded once per file content.
  write_file(file, legacy);
  for (int attempt = 0; attempt < 2; ++attempt) {
    load = load_mcp_permissions(file, &key, !mcp_policy_signed_at(data), true);
    ASSERT_TRUE(error_of(load));
    EXPECT_EQ(error_of(load)->message, kMcpIntegrityFailed);
    ASSERT_TRUE(error_of(load)->digest);
    audit::record_permission_integrity_failure(vault.pool(), &key, *error_of(load)->digest);
  }
  EXPECT_EQ(vault.count("SELECT COUNT(*) FROM audit_log WHERE action = 'access_denied' AND "
                        "entity_id = '" +
                        sha256_hex_of(legacy) + "'"),
            1);
}

}  // namespace
}  // namespace keldrin::mcp
