// Reading a host address and a pinned fingerprint, the TLS server name, building a client,
// and the spread of retry delays.

#include <gtest/gtest.h>

#include "keldrin/client/host_client.hpp"
#include "keldrin/client/tls.hpp"

namespace keldrin::client {
namespace {

using namespace std::chrono_literals;

struct AddressCase {
  std::string address;
  std::string host;
  std::uint16_t port;
  std::string authority;
  std::string dial_host;
};

TEST(ClientHostAddress, ReadsHostPortAndAuthority) {
  const std::vector<AddressCase> cases = {
      {"https://h:7421", "h", 7421, "h:7421", "h"},
      {"https://h:7421///", "h", 7421, "h:7421", "h"},
      {"https://h:+80", "h", 80, "h:80", "h"},
      {"https://10.0.0.5:0", "10.0.0.5", 0, "10.0.0.5:0", "10.0.0.5"},
      {"https://:7421", "", 7421, ":7421", ""},
      {"https://h:007421", "h", 7421, "h:7421", "h"},
      {"https://[fe80::1]:7421/", "[fe80::1]", 7421, "[fe80::1]:7421", "fe80::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const ClientHost parsed = parse_client_host(c.address);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.authority, c.authority);
    EXPECT_EQ(parsed.dial_host, c.dial_host);
  }
}

TEST(ClientHostAddress, RefusesWithTheStepThatFailed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "client host must start with https://"},
      {"HTTPS://h:1", "client host must start with https://"},
      {"https://h", "client host must include a port, e.g. https://h:7421"},
      {"https://h///", "client host must include a port, e.g. https://h:7421"},
      {"https://h:65536", "invalid port in client host"},
      {"https://h:", "invalid port in client host"},
      {"https://h:+", "invalid port in client host"},
      {"https://h:-1", "invalid port in client host"},
      {"https://h:74a1", "invalid port in client host"},
      {"https://h:7421/api", "invalid port in client host"},
      {"https://h:99999999999999999999", "invalid port in client host"},
  };
  for (const auto& [address, text] : cases) {
    SCOPED_TRACE(address);
    try {
      parse_client_host(address);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), text);
    }
  }
}

TEST(ClientCertFingerprint, ReadsSixtyFourHexDigitsInEitherCase) {
  const std::string lower(64, 'a');
  const auto bytes = parse_cert_fingerprint(" \n" + lower + "\t ");
  for (auto b : bytes) EXPECT_EQ(b, 0xaa);
  EXPECT_EQ(parse_cert_fingerprint(std::string(64, 'A')), bytes);
  std::string mixed = "00ff" + std::string(60, '1');
  const auto parsed = parse_cert_fingerprint(mixed);
  EXPECT_EQ(parsed[0], 0x00);
  EXPECT_EQ(parsed[1], 0xff);
  EXPECT_EQ(parsed[2], 0x11);
}

TEST(ClientCertFingerprint, RefusesEveryOtherForm) {
  std::string colons;
  for (int i = 0; i < 32; ++i) colons += (i ? ":" : "") + std::string("ab");
  const std::vector<std::string> cases = {
      "",     std::string(63, 'a'),       std::string(65, 'a'),
      colons, std::string(63, 'a') + "g", std::string(32, 'a') + " " + std::string(32, 'a')};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    try {
      parse_cert_fingerprint(text);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), "cert fingerprint must be 64 hex chars (SHA-256)");
    }
  }
}

TEST(ClientTlsServerName, NamesOrAddressesStandForThemselvesAnythingElseIsLocalhost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clinic-host.local", "clinic-host.local"},
      {"10.1.2.3", "10.1.2.3"},
      {"fe80::1", "fe80::1"},
      {"[fe80::1]", "localhost"},
      {"", "localhost"},
      {"bad host", "localhost"},
      {"-lead.example", "localhost"},
      {"1.2.3.999", "localhost"},
  };
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(tls_server_name_for(host), name);
  }
}

TEST(ClientBuild, AddressErrorComesBeforeFingerprintErrorAndTokensNeedAPin) {
  const std::string pin(64, 'b');
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::string>>
      cases = {
          {"http://h:1", "", std::string(""), "client host must start with https://"},
          {"https://h:1", "", std::string(""), "cert fingerprint must be 64 hex chars (SHA-256)"},
          {"https://h:1", "t", std::nullopt, "cert fingerprint must be 64 hex chars (SHA-256)"},
      };
  for (const auto& [address, token, fingerprint, text] : cases) {
    SCOPED_TRACE(address + " " + token);
    try {
      if (fingerprint) {
        build_host_client(address, token, std::string_view(*fingerprint));
      } else {
        build_host_client(address, token, std::nullopt);
      }
      ADD_FAILURE() << "built";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), text);
    }
  }
  auto client = new_host_client("https://h:7421/", "", pin);
  EXPECT_EQ(client->authority(), "h:7421");
  EXPECT_EQ(client->server_name(), "h");
  EXPECT_TRUE(client->pinned());
  EXPECT_EQ(client->current_bearer_token(), "");
  EXPECT_EQ(client->session_generation(), 0u);
  auto with_token = new_host_client("https://h:7421", "tok", pin);
  EXPECT_EQ(with_token->current_bearer_token(), "tok");
  EXPECT_FALSE(with_token->signed_in_identity());
}

TEST(ClientBuild, PlaceholderOpensNoConnection) {
  auto placeholder = build_host_client("https://127.0.0.1:1", "", std::nullopt);
  EXPECT_FALSE(placeholder->pinned());
  try {
    placeholder->send_with_retry("GET", "/version", "");
    ADD_FAILURE() << "sent";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_EQ(error.message(), "host unreachable: no pinned certificate for this host");
  }
}

TEST(ClientRetryJitter, FactorRunsFromHalfToJustUnderOneAndAHalf) {
  EXPECT_EQ(scale_by_jitter(0ns, 65535), 0ns);
  EXPECT_EQ(scale_by_jitter(200ms, 0), 100ms);
  EXPECT_EQ(scale_by_jitter(200ms, 32768), 200ms);
  // 0.5 + 65535/65536 of 65536 ns is exactly 98304 - 1 ns.
  EXPECT_EQ(scale_by_jitter(65536ns, 65535), 98303ns);
  EXPECT_LT(scale_by_jitter(800ms, 65535), 1200ms);
  bool below = false, above = false;
  for (int i = 0; i < 200; ++i) {
    const auto wait = retry_backoff_jitter(400ms);
    ASSERT_GE(wait, 200ms);
    ASSERT_LT(wait, 600ms);
    below = below || wait < 400ms;
    above = above || wait > 400ms;
  }
  EXPECT_TRUE(below && above) << "the draws are spread on both sides of the base";
}

}  // namespace
}  // namespace keldrin::client
