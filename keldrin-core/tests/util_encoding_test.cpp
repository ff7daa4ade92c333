#include "keldrin/core/util/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/util/random.hpp"

namespace keldrin::util {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 test vectors.
TEST(Encoding, MatchesTheRfcVectors) {
  struct Case {
    std::string data, base64, base32, hex;
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "MY", "66"},
      {"fo", "Zm8=", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const Bytes data = bytes_of(c.data);
    EXPECT_EQ(base64_encode(data), c.base64);
    EXPECT_EQ(base64_decode(c.base64), data);
    std::string unpadded = c.base64.substr(0, c.base64.find('='));
    EXPECT_EQ(base64url_encode(data), unpadded);
    EXPECT_EQ(base64url_decode(unpadded), data);
    EXPECT_EQ(base32_encode(data), c.base32);
    EXPECT_EQ(base32_decode(c.base32), data);
    EXPECT_EQ(hex_lower(data), c.hex);
    EXPECT_EQ(hex_decode(c.hex), data);
  }
}

TEST(Encoding, UrlAlphabetDiffersFromStandard) {
  const Bytes data = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64_encode(data), "+/+/");
  EXPECT_EQ(base64url_encode(data), "-_-_");
  EXPECT_EQ(base64url_decode("-_-_"), data);
  EXPECT_FALSE(base64url_decode("+/+/").has_value());
  EXPECT_FALSE(base64_decode("-_-_").has_value());
}

TEST(Encoding, DecodersRefuseNonCanonicalText) {
  struct Case {
    const char* what;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"padding", "Zg=="},
                                         {"impossible length", "Zm9vY"},
                                         {"trailing bits", "Zh"},
                                         {"space", "Zm 9v"}}) {
    EXPECT_FALSE(base64url_decode(c.text).has_value()) << c.what;
  }
  for (const Case& c : std::vector<Case>{{"missing padding", "Zg"},
                                         {"trailing bits", "Zh=="},
                                         {"padding inside", "Zg==Zg=="},
                                         {"too much padding", "Z==="},
                                         {"url alphabet", "Z_=="}}) {
    EXPECT_FALSE(base64_decode(c.text).has_value()) << c.what;
  }
  for (const Case& c : std::vector<Case>{{"lower case", "mzxw6"},
                                         {"padding", "MY======"},
                                         {"digit 1", "MZ1W6"},
                                         {"impossible length", "MZX"},
                                         {"trailing bits", "MZ"}}) {
    EXPECT_FALSE(base32_decode(c.text).has_value()) << c.what;
  }
  for (const Case& c : std::vector<Case>{{"odd length", "abc"}, {"not hex", "zz"}}) {
    EXPECT_FALSE(hex_decode(c.text).has_value()) << c.what;
  }
  EXPECT_EQ(hex_decode("ABcd"), (Bytes{0xAB, 0xCD}));
}

TEST(Encoding, RandomDataRoundTrips) {
  for (std::size_t size = 0; size < 70; ++size) {
    const Bytes data = random_bytes(size);
    ASSERT_EQ(data.size(), size);
    EXPECT_EQ(base64url_decode(base64url_encode(data)), data);
    EXPECT_EQ(base64_decode(base64_encode(data)), data);
    EXPECT_EQ(base32_decode(base32_encode(data)), data);
    EXPECT_EQ(hex_decode(hex_lower(data)), data);
  }
  // A TOTP secret: 20 bytes give 32 base32 characters without padding.
  EXPECT_EQ(base32_encode(random_bytes(20)).size(), 32u);
}

}  // namespace
}  // namespace keldrin::util
