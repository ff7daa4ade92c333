// The JSON call forms over a TLS host on loopback: the answer read as the operation's type,
// error answers turned back into errors, and answers that do not fit.

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "keldrin/client/api_calls.hpp"

namespace keldrin::client {
namespace {

using testing::FakeHost;
using testing::SeenRequest;

// Answers each operation by its name: the test's table of host answers.
FakeHost::Handler answers(std::map<std::string, testing::Reply> by_target) {
  return [by_target = std::move(by_target)](const SeenRequest& request) {
    auto found = by_target.find(request.target);
    return found == by_target.end() ? testing::answer(404) : found->second;
  };
}

void expect_error(const std::function<void()>& call, const AppError& expected) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), expected.kind()) << error.message();
    EXPECT_EQ(error.message(), expected.message());
  }
}

TEST(ClientApiCalls, AnswersAreReadAsTheOperationsTypeAndErrorsComeBack) {
  FakeHost host(answers({
      {"/api/get_session_permissions", testing::answer(200, R"(["a","b"] )")},
      {"/api/delete_patient", testing::answer(200, " null ")},
      {"/api/get_patient", testing::answer(500, R"({"type":"NotFound","message":"x"})")},
      {"/api/list_tags", testing::answer(200, R"({"items":[]})")},
      {"/api/delete_role", testing::answer(200, "")},
      {"/files/p/original/a.jpg", testing::answer(200, "\x01\x02")},
      {"/files/p/original/b.jpg", testing::answer(502)},
  }));
  auto client = new_host_client(host.url(), "tok", host.fingerprint());
  EXPECT_EQ(post_api_json<std::vector<std::string>>(*client, "get_session_permissions", ""),
            (std::vector<std::string>{"a", "b"}));
  post_api_null(*client, "delete_patient", R"({"patientId":"p"})");
  EXPECT_EQ(host.requests().back().method, "POST");
  EXPECT_EQ(host.requests().back().body, R"({"patientId":"p"})");
  expect_error([&] { post_api_json<std::vector<std::string>>(*client, "get_patient", ""); },
               AppError::not_found("x"));
  try {
    post_api_json<std::vector<std::string>>(*client, "list_tags", "");
    ADD_FAILURE() << "an object read as a list";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_TRUE(error.message().starts_with("decode response: ")) << error.message();
  }
  try {
    post_api_null(*client, "delete_role", "");
    ADD_FAILURE() << "an empty answer taken for null";
  } catch (const AppError& error) {
    EXPECT_TRUE(error.message().starts_with("decode response: ")) << error.message();
  }
  EXPECT_EQ(post_api_record<std::vector<std::string>>(*client, "get_session_permissions",
                                                      std::vector<std::string>{"q"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(host.requests().back().body, R"(["q"])");
  EXPECT_EQ(get_document_file(*client, "p", "original", "a.jpg"), std::string("\x01\x02"));
  EXPECT_EQ(host.requests().back().method, "GET");
  expect_error([&] { get_bytes(*client, "/files/p/original/b.jpg"); },
               AppError::io("host returned HTTP 502 Bad Gateway"));
}

TEST(ClientApiCalls, TemplateIdsThatMayStandInAPath) {
  EXPECT_EQ(check_template_id("tpl-01-AB"), "tpl-01-AB");
  EXPECT_EQ(check_template_id(std::string(128, 'a')), std::string(128, 'a'));
  const std::vector<std::string> refused = {
      "", std::string(129, 'a'), "../x", "a/b", "a b", "a_b", "\xc3\xa9"};
  for (const std::string& bad : refused) {
    SCOPED_TRACE(bad);
    expect_error([&] { check_template_id(bad); }, AppError::validation("template id is invalid"));
  }
}

}  // namespace
}  // namespace keldrin::client
