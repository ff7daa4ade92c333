#include "keldrin/core/auth/password.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::auth {
namespace {

// A PHC string made by the Argon2 reference library's own encoder, an implementation
// independent of ours.
std::string reference_hash(argon2_type type, argon2_version version, std::uint32_t m,
                           std::uint32_t t, std::uint32_t p, const std::string& password) {
  const std::string salt = "reference-salt-16";
  std::vector<char> encoded(256);
  const int rc = argon2_hash(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                             nullptr, 32, encoded.data(), encoded.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return std::string(encoded.data());
}

std::string without(std::string text, const std::string& part) {
  const auto at = text.find(part);
  EXPECT_NE(at, std::string::npos);
  return text.erase(at, part.size());
}

TEST(AuthPassword, NewHashesHaveTheStoredFormAndFreshSalts) {
  const std::string first = hash_password("correct horse");
  const std::string second = hash_password("correct horse");
  const std::regex form(
      R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(first, form)) << first;
  EXPECT_TRUE(std::regex_match(second, form)) << second;
  EXPECT_NE(first, second);
  EXPECT_TRUE(verify_password("correct horse", first));
  EXPECT_TRUE(verify_password("correct horse", second));
  EXPECT_FALSE(verify_password("correct horsE", first));
  EXPECT_FALSE(verify_password("", first));
}

TEST(AuthPassword, VerifiesWithTheParametersStoredInTheHash) {
  const std::string pw = "s3cret-pass";
  const std::string id_v19 = reference_hash(Argon2_id, ARGON2_VERSION_13, 4096, 3, 1, pw);
  const std::string d_v16 = reference_hash(Argon2_d, ARGON2_VERSION_10, 1024, 1, 2, pw);
  struct Case {
    std::string name;
    std::string stored;
    bool expected;
  } cases[] = {
      {"argon2id m=4096 t=3 p=1", id_v19, true},
      {"argon2i version 19", reference_hash(Argon2_i, ARGON2_VERSION_13, 4096, 2, 1, pw), true},
      {"argon2d version 16, two lanes", d_v16, true},
      // An absent version field means 19 (the reference decoder would read it as 16).
      {"v=19 left out", without(id_v19, "v=19$"), true},
      {"v=16 left out now reads as 19", without(d_v16, "v=16$"), false},
      {"version 20", std::regex_replace(id_v19, std::regex("v=19"), "v=20"), false},
      {"unknown algorithm", std::regex_replace(id_v19, std::regex("^\\$argon2id"), "$argon2x"),
       false},
      {"memory beyond the limit", std::regex_replace(id_v19, std::regex("m=4096"), "m=4294967295"),
       false},
      {"secret key id parameter", std::regex_replace(id_v19, std::regex("p=1"), "p=1,keyid=abcd"),
       false},
      {"lanes missing", std::regex_replace(id_v19, std::regex(",p=1"), ""), false},
      {"output of 9 bytes",
       std::regex_replace(id_v19, std::regex("\\$[A-Za-z0-9+/]{43}$"), "$AAAAAAAAAAAA"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_password(pw, c.stored), c.expected) << c.name << ": " << c.stored;
    EXPECT_FALSE(verify_password(pw + "x", c.stored)) << c.name;
  }
}

TEST(AuthPassword, TextThatIsNotAHashIsACryptoError) {
  const std::string good = reference_hash(Argon2_id, ARGON2_VERSION_13, 1024, 1, 1, "pw");
  const std::vector<std::string> malformed = {
      "",
      "plain text",
      "argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$aGFzaA",
      "$argon2id$v=19$m=1024,t=1,p=1",
      "$argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ",
      "$argon2id$v=19$m=1024,t=1,p=1$c2Fs!HNhbHQ$aGFzaGhhc2hoYXNo",
      "$argon2id$v=19$m=1024,m=2048,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      "$Argon2id$v=19$m=1024,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",
      good + "$extra",
      good + "=",
  };
  for (const std::string& stored : malformed) {
    try {
      verify_password("pw", stored);
      ADD_FAILURE() << "accepted: " << stored;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::CryptoError) << stored;
      EXPECT_TRUE(e.message().starts_with("Invalid password hash format: ")) << e.message();
    }
    EXPECT_FALSE(verify_trimmed_secret("pw", stored)) << stored;
  }
}

TEST(AuthPassword, TrimmedSecretAcceptsSurroundingWhiteSpace) {
  const std::string stored = hash_password("4711");
  EXPECT_TRUE(verify_trimmed_secret("  4711\t\n", stored));
  EXPECT_FALSE(verify_password("  4711\t\n", stored));
  EXPECT_FALSE(verify_trimmed_secret(" 47 11 ", stored));
}

TEST(AuthPassword, EveryVerificationReachingTheComputationIsCounted) {
  const std::string stored = hash_password("pw-pw-pw");
  const std::uint64_t before = argon2_computation_count();
  EXPECT_TRUE(verify_password("pw-pw-pw", stored));
  EXPECT_FALSE(verify_password("other", stored));
  EXPECT_EQ(argon2_computation_count() - before, 2u);
}

}  // namespace
}  // namespace keldrin::auth
