// The who-am-I answer as the client reads it: defaults, refusals and what may follow it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keldrin/client/whoami_answer.hpp"

namespace keldrin::client {
namespace {

struct Accepted {
  const char* name;
  std::string body;
  bool keep;
  std::optional<std::int64_t> age;
};

TEST(ClientWhoAmIAnswer, ReadsTheSessionKeysAndDefaults) {
  const std::string session = R"("userId":"u1","username":"ana","role":"dentist")";
  const Accepted cases[] = {
      {"session keys only", "{" + session + "}", false, std::nullopt},
      {"age null", "{" + session + R"(,"sessionAgeSecs":null})", false, std::nullopt},
      {"all keys", "{" + session + R"(,"keepSessionOnClose":true,"sessionAgeSecs":-5})", true, -5},
      {"largest age", "{" + session + R"(,"sessionAgeSecs":9223372036854775807})", false,
       INT64_MAX},
      {"other keys ignored, whitespace after",
       R"({"extra":{"userId":1},)" + session + R"(,"keepSessionOnClose":false} )" + "\n\t", false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WhoAmIAnswer answer = decode_whoami_answer(c.body);
    EXPECT_EQ(answer.user_id, "u1");
    EXPECT_EQ(answer.username, "ana");
    EXPECT_EQ(answer.role, "dentist");
    EXPECT_EQ(answer.keep_session_on_close, c.keep);
    EXPECT_EQ(answer.session_age_secs, c.age);
  }
}

struct Refused {
  const char* name;
  std::string body;
  const char* message_part;
};

TEST(ClientWhoAmIAnswer, RefusesAnswersThatAreNotTheRecord) {
  const Refused cases[] = {
      {"session nested under a key",
       R"({"session":{"userId":"u1","username":"ana","role":"dentist"}})",
       "missing field `userId`"},
      {"role missing", R"({"userId":"u1","username":"ana"})", "missing field `role`"},
      {"fractional age", R"({"userId":"u1","username":"ana","role":"r","sessionAgeSecs":1.5})",
       "invalid type"},
      {"age beyond 64 bits",
       R"({"userId":"u1","username":"ana","role":"r","sessionAgeSecs":9223372036854775808})",
       "expected i64"},
      {"keep as text", R"({"userId":"u1","username":"ana","role":"r","keepSessionOnClose":"yes"})",
       "invalid type"},
      {"id as number", R"({"userId":7,"username":"ana","role":"r"})", "invalid type"},
      {"username null", R"({"userId":"u1","username":null,"role":"r"})", "invalid type"},
      {"duplicate keep",
       R"({"userId":"u1","username":"ana","role":"r","keepSessionOnClose":true,"keepSessionOnClose":false})",
       "duplicate field `keepSessionOnClose`"},
      {"duplicate age",
       R"({"userId":"u1","username":"ana","role":"r","sessionAgeSecs":1,"sessionAgeSecs":null})",
       "duplicate field `sessionAgeSecs`"},
      {"duplicate role", R"({"userId":"u1","username":"ana","role":"r","role":"admin"})",
       "duplicate field `role`"},
      {"trailing value", R"({"userId":"u1","username":"ana","role":"r"} {})", "trailing"},
      {"not an object", R"("u1")", "invalid type: string \"u1\", expected struct WhoAmIResponse"},
      {"positional form", R"( ["u1","ana","r"])",
       "invalid type: sequence, expected struct WhoAmIResponse"},
      {"empty body", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      decode_whoami_answer(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError) << error.message();
      EXPECT_NE(error.message().find(c.message_part), std::string::npos) << error.message();
    }
  }
}

}  // namespace
}  // namespace keldrin::client
