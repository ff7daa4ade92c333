#include "keldrin/core/audit/audit_chain.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "audit_test_helpers.hpp"
#include "keldrin/core/audit/mcp_audit.hpp"

namespace keldrin::audit {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An independent HMAC-SHA256 (OpenSSL's one-shot) over the concatenated texts, as hex.
std::string reference_hmac(const db::Key32& key, const std::string& data) {
  unsigned char out[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &length);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AuditChain, MinimalRowEncodesWithFramingAndNullMarkers) {
  const Bytes message = audit_mac_message("a", std::nullopt, std::nullopt, "read", "system",
                                          std::nullopt, std::nullopt, std::nullopt, "t");
  ASSERT_EQ(message.size(), 53u);
  const Bytes head = {0x01, 0,    0, 0, 0, 0, 0, 0, 0x01, 'a', 0x00,
                      0x00, 0x01, 0, 0, 0, 0, 0, 0, 0,    0x04};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), message.begin()));
  const Bytes tail = {0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x01, 't'};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), message.end() - static_cast<long>(tail.size())));
}

TEST(AuditChain, EveryFieldChangesTheEncodingAndEmptyDiffersFromNull) {
  const auto base = [] {
    return audit_mac_message("id", std::string("u"), std::string("name"), "update", "patient",
                             std::string("e"), std::string("p"), std::string("d"),
                             "2026-01-31T09:05:07.042Z");
  };
  struct Case {
    const char* name;
    Bytes message;
  };
  const std::vector<Case> variants = {
      {"details empty", audit_mac_message("id", std::string("u"), std::string("name"), "update",
                                          "patient", std::string("e"), std::string("p"),
                                          std::string(""), "2026-01-31T09:05:07.042Z")},
      {"details null", audit_mac_message("id", std::string("u"), std::string("name"), "update",
                                         "patient", std::string("e"), std::string("p"),
                                         std::nullopt, "2026-01-31T09:05:07.042Z")},
      {"created_at one digit",
       audit_mac_message("id", std::string("u"), std::string("name"), "update", "patient",
                         std::string("e"), std::string("p"), std::string("d"),
                         "2026-01-31T09:05:07.043Z")},
      // Moving bytes between neighbouring fields must not collide.
      {"shifted boundary", audit_mac_message("id", std::string("un"), std::string("ame"), "update",
                                             "patient", std::string("e"), std::string("p"),
                                             std::string("d"), "2026-01-31T09:05:07.042Z")},
      {"user null", audit_mac_message("id", std::nullopt, std::string("name"), "update", "patient",
                                      std::string("e"), std::string("p"), std::string("d"),
                                      "2026-01-31T09:05:07.042Z")},
  };
  const db::Key32 key = audittest::random_key();
  const std::string base_mac = audit_row_mac(key, std::nullopt, base());
  std::vector<std::string> macs = {base_mac};
  for (const Case& c : variants) {
    EXPECT_NE(c.message, base()) << c.name;
    macs.push_back(audit_row_mac(key, std::nullopt, c.message));
  }
  std::sort(macs.begin(), macs.end());
  EXPECT_EQ(std::unique(macs.begin(), macs.end()), macs.end()) << "two variants share a MAC";
  // The empty details carry a length of zero, the null one a single marker.
  EXPECT_EQ(variants[0].message.size(), variants[1].message.size() + 8);
}

TEST(AuditChain, RowMacCoversPreviousMacTextOrGenesisLabel) {
  const db::Key32 key = audittest::random_key();
  const Bytes message =
      audit_mac_message("row", std::nullopt, std::nullopt, "login", "user", std::nullopt,
                        std::nullopt, std::nullopt, "2026-01-31T09:05:07.042Z");
  const std::string prev = std::string(32, 'a') + std::string(32, '0');
  std::string prev_upper = prev;
  prev_upper[0] = 'A';

  struct Case {
    const char* name;
    std::optional<std::string> prev_mac;
    std::string fed_before_message;
  };
  const std::vector<Case> cases = {
      {"first chained row", std::nullopt, std::string(kAuditGenesisLabel)},
      {"later row: previous MAC as its 64 characters", prev, prev},
      {"one hex digit in another case", prev_upper, prev_upper},
  };
  std::vector<std::string> macs;
  for (const Case& c : cases) {
    const std::string mac = audit_row_mac(key, c.prev_mac, message);
    EXPECT_EQ(mac, reference_hmac(key, c.fed_before_message + as_text(message))) << c.name;
    EXPECT_EQ(mac.size(), kMacHexLength);
    EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    macs.push_back(mac);
  }
  EXPECT_NE(macs[0], macs[1]);
  EXPECT_NE(macs[1], macs[2]);
  // Another key gives another MAC.
  EXPECT_NE(audit_row_mac(audittest::random_key(), std::nullopt, message), macs[0]);
}

TEST(AuditChain, AnchorMacCoversCountsAndNewestMac) {
  const db::Key32 key = audittest::random_key();
  const std::string last(64, 'f');
  struct Case {
    std::int64_t legacy;
    std::int64_t chained;
    std::string text;
  };
  const std::vector<Case> cases = {
      {12, 1, "12:1:" + last},  // 69 characters
      {0, 1, "0:1:" + last},    // 68 characters
      {-3, 40, "-3:40:" + last},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audit_anchor_mac(key, c.legacy, c.chained, last), reference_hmac(key, c.text))
        << c.text.substr(0, 6);
  }
  EXPECT_EQ(cases[0].text.size(), 69u);
  EXPECT_EQ(cases[1].text.size(), 68u);
}

TEST(AuditChain, MacHexIsLowercaseAndZeroPadded) {
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 0x0a;
  digest[1] = 0xff;
  digest[31] = 0x01;
  const std::string hex = mac_hex(digest);
  EXPECT_EQ(hex, "0aff" + std::string(58, '0') + "01");
}

TEST(AuditChain, McpRowEncodingAndGenesisLabelDifferFromTheMainChain) {
  const db::Key32 key = audittest::random_key();
  const Bytes nulls = mcp_audit_canonical_row("id", "2026-01-31T09:05:07.042Z", std::nullopt,
                                              "list_patients", std::nullopt, "patients:read",
                                              "success", std::nullopt, "2026-01-31T09:05:07.042Z");
  const Bytes empties = mcp_audit_canonical_row(
      "id", "2026-01-31T09:05:07.042Z", std::string(), "list_patients", std::string(),
      "patients:read", "success", std::string(), "2026-01-31T09:05:07.042Z");
  // Six present fields of 9 framing bytes each plus their text, three single zero bytes.
  const std::size_t text = 2 + 24 + 13 + 13 + 7 + 24;
  EXPECT_EQ(nulls.size(), 6 * 9 + 3 + text);
  EXPECT_EQ(empties.size(), nulls.size() + 3 * 8);
  EXPECT_EQ(nulls[2 + 9 + 24 + 9], 0x00);  // client_id
  EXPECT_NE(mcp_audit_hmac(key, std::nullopt, nulls), mcp_audit_hmac(key, std::nullopt, empties));

  EXPECT_NE(kMcpAuditGenesisLabel, kAuditGenesisLabel);
  EXPECT_EQ(mcp_audit_hmac(key, std::nullopt, nulls),
            reference_hmac(key, std::string(kMcpAuditGenesisLabel) + as_text(nulls)));
  // The same bytes chained in the main chain give another MAC.
  EXPECT_NE(mcp_audit_hmac(key, std::nullopt, nulls), audit_row_mac(key, std::nullopt, nulls));
  const std::string prev(64, '1');
  EXPECT_EQ(mcp_audit_hmac(key, prev, nulls), reference_hmac(key, prev + as_text(nulls)));
}

}  // namespace
}  // namespace keldrin::audit
