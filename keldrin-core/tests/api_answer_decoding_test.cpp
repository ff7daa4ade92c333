// The client's reading of the host's answers: values, nothing, and error answers.
#include "keldrin/core/api/answer_decoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"

namespace keldrin::answertest {

struct Outcome {
  std::string token;
  std::vector<std::string> ids;
};
KELDRIN_JSON_RECORD(Outcome, "Outcome", req("token", &Outcome::token), def("ids", &Outcome::ids))

// Nests as deep as the text does.
struct Node {
  std::vector<Node> kids;
};
KELDRIN_JSON_RECORD(Node, "Node", def("kids", &Node::kids))

std::string decode_failure(std::string_view body) {
  try {
    const AppError e = api::decode_app_error(body);
    return "decoded " + e.diagnostic();
  } catch (const json::ReadError& e) {
    return e.message();
  }
}

TEST(AnswerDecoding, ErrorAnswersThatDecode) {
  struct Case {
    std::string body;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"type":"NotFound","message":"Patient not found"})", ErrorKind::NotFound,
       "Patient not found"},
      {R"({"extra":[1,{"a":null}],"type":"NotFound","message":"Patient not found"})",
       ErrorKind::NotFound, "Patient not found"},
      {R"({"type":"NotFound","message":"Patient not found","extra":true})", ErrorKind::NotFound,
       "Patient not found"},
      {R"({"message":"stale","type":"Conflict"})", ErrorKind::Conflict, "stale"},
      {R"({"type":"SessionExpired"})", ErrorKind::SessionExpired, ""},
      {R"({"type":"SessionExpired","message":null})", ErrorKind::SessionExpired, ""},
      {R"({"message":null,"type":"ExecutionBlocked"})", ErrorKind::ExecutionBlocked, ""},
      {R"({"type":{"Conflict":null},"message":"x"})", ErrorKind::Conflict, "x"},
      {R"(["Conflict","x"])", ErrorKind::Conflict, "x"},
      {R"(["SessionExpired",null])", ErrorKind::SessionExpired, ""},
      {" \n{\"type\":\"MfaRequired\",\"message\":\"\"}\r\n\t", ErrorKind::MfaRequired, ""},
      {R"({"type":"OutcomeUnknown","message":"caf\u00e9"})", ErrorKind::OutcomeUnknown,
       "caf\xC3\xA9"},
  };
  for (const Case& c : cases) {
    const AppError e = api::decode_app_error(c.body);
    EXPECT_EQ(e.kind(), c.kind) << c.body;
    EXPECT_EQ(e.message(), c.message) << c.body;
  }
}

TEST(AnswerDecoding, ErrorAnswersThatFail) {
  const std::string kinds =
      "expected one of `NotFound`, `ValidationError`, `DatabaseError`, `IoError`, `Conflict`, "
      "`AuthenticationError`, `MfaRequired`, `AuthorizationError`, `CryptoError`, "
      "`ContractMismatch`, `ExecutionBlocked`, `SessionExpired`, `SecondaryPasswordRequired`, "
      "`OutcomeUnknown`";
  struct Case {
    std::string body;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {R"({"type":"SessionExpired","message":"x"})",
       "invalid type: string \"x\", expected unit variant AppError::SessionExpired at line 1 "
       "column 38"},
      {R"({"message":"x","type":"SessionExpired"})",
       "invalid type: string \"x\", expected unit variant AppError::SessionExpired at line 1 "
       "column 38"},
      {R"({"type":"not_found","message":"x"})",
       "unknown variant `not_found`, " + kinds + " at line 1 column 19"},
      {R"(["SessionExpired"])",
       "invalid length 1, expected adjacently tagged enum AppError at line 1 column 18"},
      {"[]", "invalid length 0, expected adjacently tagged enum AppError at line 1 column 2"},
      {R"(["Conflict","x","y"])", "trailing characters at line 1 column 17"},
      {R"(["Conflict","x",])", "trailing comma at line 1 column 17"},
      {R"({"type":"NotFound"})", "missing field `message` at line 1 column 19"},
      {R"({"message":"x"})", "missing field `type` at line 1 column 15"},
      {R"({"other":1})", "missing field `type` at line 1 column 11"},
      {R"({"type":"NotFound","message":null})",
       "invalid type: null, expected a string at line 1 column 33"},
      {R"({"type":"NotFound","message":5})",
       "invalid type: integer `5`, expected a string at line 1 column 30"},
      {R"({"type":"Conflict","message":"a","message":"b"})",
       "duplicate field `message` at line 1 column 42"},
      {R"({"type":"Conflict","type":"Conflict"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type":null,"message":"x"})", "expected value at line 1 column 9"},
      {R"({"type":5,"message":"x"})", "expected value at line 1 column 9"},
      {R"({"type":{"Conflict":null,"x":1},"message":"x"})", "expected value at line 1 column 24"},
      {R"({"type":"Conflict","message":"x"} x)", "trailing characters at line 1 column 35"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"null", "invalid type: null, expected adjacently tagged enum AppError at line 1 column 4"},
      {"<html>Bad Gateway</html>", "expected value at line 1 column 1"},
      {R"({"type":"Conflict","message":"x")", "EOF while parsing an object at line 1 column 32"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_failure(c.body), c.failure) << c.body;
}

TEST(AnswerDecoding, SkippedValuesCostNoNestingButReadListsDo) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const AppError e =
      api::decode_app_error(R"({"detail":)" + deep + R"(,"type":"IoError","message":"disk"})");
  EXPECT_EQ(e.kind(), ErrorKind::IoError);
  EXPECT_EQ(e.message(), "disk");

  const auto skipped = api::decode_answer<Outcome>(R"({"token":"t","other":)" + deep + "}");
  EXPECT_EQ(skipped.token, "t");
  try {
    api::decode_answer<std::vector<Node>>(deep);
    ADD_FAILURE() << "a list nested 200 deep was read";
  } catch (const json::ReadError& error) {
    EXPECT_EQ(error.bare_message(), "recursion limit exceeded");
  }
}

TEST(AnswerDecoding, AnswersOfValuesAndOfNothing) {
  const auto outcome = api::decode_answer<Outcome>(R"({"ids":["a","b"],"token":"t"} )");
  EXPECT_EQ(outcome.token, "t");
  EXPECT_EQ(outcome.ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(api::decode_answer<std::optional<Outcome>>(" null "), std::nullopt);
  EXPECT_EQ(api::decode_answer<std::vector<std::string>>(R"(["x"])"),
            std::vector<std::string>{"x"});

  struct Case {
    std::string body;
    std::string failure;
  };
  // Positions follow the reader: an invalid type just after the value read.
  const std::vector<Case> outcome_failures = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":"t"}x)", "trailing characters at line 1 column 14"},
      {R"({"ids":[]})", "missing field `token` at line 1 column 10"},
      {R"({"token":"t","ids":null})",
       "invalid type: null, expected a sequence at line 1 column 23"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
  };
  for (const Case& c : outcome_failures) {
    try {
      api::decode_answer<Outcome>(c.body);
      ADD_FAILURE() << "read: " << c.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.failure) << c.body;
    }
  }
  try {
    api::decode_answer<std::optional<Outcome>>("nulx");
    ADD_FAILURE() << "read nulx";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.message(), "expected ident at line 1 column 4");
  }

  EXPECT_NO_THROW(api::decode_null_answer("\t null \n"));
  const std::vector<Case> null_failures = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected unit at line 1 column 0"},
      {"null x", "trailing characters at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected unit at line 1 column 1"},
  };
  for (const Case& c : null_failures) {
    try {
      api::decode_null_answer(c.body);
      ADD_FAILURE() << "read: " << c.body;
    } catch (const json::ReadError& e) {
      EXPECT_EQ(e.message(), c.failure) << c.body;
    }
  }
}

}  // namespace keldrin::answertest
