#include "keldrin/core/auth/totp.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "keldrin/core/util/encoding.hpp"

namespace keldrin::auth {
namespace {

// The RFC 6238 SHA-1 seed "12345678901234567890" in base32.
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(AuthTotp, MatchesTheRfc6238Vectors) {
  // The RFC's eight-digit values, of which a six-digit code keeps the last six digits.
  const struct {
    std::uint64_t t;
    std::string code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_totp_code(kRfcSecret, c.code, c.t), (TotpMatch{true, c.t / 30})) << c.t;
  }
}

TEST(AuthTotp, ReadsTheCodeLeniently) {
  const struct {
    std::string code;
    bool matches;
  } cases[] = {
      {"287082", true},
      {"  287082\t", true},
      {"+287082", true},
      {"000287082", true},
      {"28708", false},
      {"287 082", false},
      {"-287082", false},
      {"++287082", false},
      {"", false},
      {"+", false},
      {"287082a", false},
      {"1287082", false},
      {"２８７０８２", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_totp_code(kRfcSecret, c.code, 59).matched, c.matches) << "'" << c.code << "'";
  }
  // Fewer than six digits: the value of step 37037036 (t = 1111111109) is 081804.
  EXPECT_TRUE(verify_totp_code(kRfcSecret, "81804", 1111111109).matched);
}

TEST(AuthTotp, AcceptsOneStepEitherSideAndNothingFurther) {
  const auto key = util::base32_decode(kRfcSecret).value();
  const auto code = [&](std::uint64_t step) {
    std::string text = std::to_string(totp_code_at_step(key, step));
    return std::string(6 - text.size(), '0') + text;
  };
  const std::uint64_t t = 1'700'000'015;  // step 56666667
  const std::uint64_t s = t / 30;
  EXPECT_EQ(verify_totp_code(kRfcSecret, code(s + 1), t), (TotpMatch{true, s + 1}));
  EXPECT_EQ(verify_totp_code(kRfcSecret, code(s - 1), t), (TotpMatch{true, s - 1}));
  EXPECT_FALSE(verify_totp_code(kRfcSecret, code(s + 2), t).matched);
  EXPECT_FALSE(verify_totp_code(kRfcSecret, code(s - 2), t).matched);
  // Before t = 30 there is no earlier step; the next one is still accepted.
  EXPECT_EQ(verify_totp_code(kRfcSecret, code(1), 29), (TotpMatch{true, 1}));
}

TEST(AuthTotp, SecretsThatDoNotDecodeMatchNothing) {
  for (std::string_view secret :
       {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====", ""}) {
    EXPECT_FALSE(verify_totp_code(secret, "287082", 59).matched) << secret;
  }
}

TEST(AuthTotp, GeneratedSecretsAreTwentyRandomBytesInBase32) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    const std::string secret = generate_totp_secret();
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
        << secret;
    EXPECT_EQ(util::base32_decode(secret).value().size(), kTotpSecretBytes);
    seen.insert(secret);
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
TEST(AuthTotp, CodesOfAStepMeetTheRfc4226Vectors) {
  const std::string secret = "12345678901234567890";
  const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(secret.data()),
                                          secret.size());
  const std::uint32_t expected[] = {755224, 287082, 359152, 969429, 338314,
                                    254676, 287922, 162583, 399871, 520489};
  for (std::uint64_t counter = 0; counter < 10; ++counter) {
    EXPECT_EQ(totp_code_at_step(key, counter), expected[counter]) << counter;
  }
}

TEST(AuthTotp, TheEnrolmentUriEncodesIssuerAndAccount) {
  EXPECT_EQ(
      build_totp_uri("JBSWY3DPEHPK3PXP", "dr ana@praxis.de", "Praxis Müller"),
      "otpauth://totp/Praxis%20M%C3%BCller:dr%20ana%40praxis.de?secret=JBSWY3DPEHPK3PXP&issuer="
      "Praxis%20M%C3%BCller&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(build_totp_uri("S", "a-b._~", "I"),
            "otpauth://totp/I:a-b._~?secret=S&issuer=I&algorithm=SHA1&digits=6&period=30");
}

}  // namespace keldrin::auth
