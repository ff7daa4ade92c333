// The contract check against a TLS host on loopback: what the host's /version answer makes of
// the next requests, and what stays reachable while the two sides disagree.

#include <gtest/gtest.h>

#include <atomic>

#include "fake_host.hpp"
#include "keldrin/client/host_client.hpp"

namespace keldrin::client {
namespace {

using testing::FakeHost;
using testing::SeenRequest;

// A host whose /version answer is `version` and that answers everything else with null.
FakeHost::Handler versioned(testing::Reply version) {
  return [version](const SeenRequest& request) {
    return request.target == "/version" ? version : testing::answer(200, "null");
  };
}

std::size_t count(const FakeHost& host, std::string_view target) {
  std::size_t n = 0;
  for (const auto& request : host.requests()) n += request.target == target;
  return n;
}

TEST(ClientContractCheck, MatchingHostIsAskedOnce) {
  FakeHost host(versioned(testing::answer(200, R"({"serverName":"h","contractVersion":24})")),
                {.version_body = ""});
  auto client = new_host_client(host.url(), "", host.fingerprint());
  client->send_with_retry("POST", "/api/list_tags", "");
  client->send_with_retry("POST", "/api/list_tags", "");
  EXPECT_EQ(count(host, "/version"), 1u);
  EXPECT_EQ(count(host, "/api/list_tags"), 2u);
}

TEST(ClientContractCheck, UnusableVersionAnswersFailAndAreAskedAgain) {
  const std::string missing = "host /version missing contractVersion";
  struct Case {
    testing::Reply version;
    AppError expected;
  };
  const std::vector<Case> cases = {
      {testing::answer(200, R"({"contractVersion":"24"})"), AppError::io(missing)},
      {testing::answer(200, R"({"contractVersion":-1})"), AppError::io(missing)},
      {testing::answer(200, R"({"contractVersion":24.5})"), AppError::io(missing)},
      {testing::answer(200, R"({"contractVersion":4294967320})"), AppError::io(missing)},
      {testing::answer(200, R"({"serverName":"h"})"), AppError::io(missing)},
      {testing::answer(200, "24"), AppError::io(missing)},
      {testing::answer(200, "[24]"), AppError::io(missing)},
      {testing::answer(404), AppError::io("host returned HTTP 404 Not Found")},
      {testing::answer(500, R"({"type":"DatabaseError","message":"locked"})"),
       AppError::database("locked")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.raw);
    FakeHost host(versioned(c.version), {.version_body = ""});
    auto client = new_host_client(host.url(), "", host.fingerprint());
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        client->send_with_retry("POST", "/api/list_tags", "");
        ADD_FAILURE() << "sent";
      } catch (const AppError& error) {
        EXPECT_EQ(error.kind(), c.expected.kind());
        EXPECT_EQ(error.message(), c.expected.message());
      }
    }
    EXPECT_EQ(count(host, "/version"), 2u) << "nothing was kept from a failed check";
    EXPECT_EQ(count(host, "/api/list_tags"), 0u);
  }
}

TEST(ClientContractCheck, VersionBodyThatIsNoJsonNamesTheDecodeStep) {
  FakeHost host(versioned(testing::answer(200, "<html>")), {.version_body = ""});
  auto client = new_host_client(host.url(), "", host.fingerprint());
  try {
    client->send_with_retry("POST", "/api/list_tags", "");
    ADD_FAILURE() << "sent";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_TRUE(error.message().starts_with("decode /version: ")) << error.message();
  }
}

TEST(ClientContractCheck, OtherContractStopsCheckedRequestsUntilSignOut) {
  FakeHost host(versioned(testing::answer(200, R"({"contractVersion":23})")), {.version_body = ""});
  auto client = new_host_client(host.url(), "tok", host.fingerprint());
  const auto expect_mismatch = [&](const std::string& text) {
    try {
      client->send_with_retry("POST", "/api/list_tags", "");
      ADD_FAILURE() << "sent";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::ContractMismatch);
      EXPECT_EQ(error.message(), text);
    }
  };
  expect_mismatch("host contract version 23 != client 24 — update one to match");
  expect_mismatch(
      "host/client version mismatch (client contract 24) — update both to matching versions");
  EXPECT_EQ(count(host, "/version"), 1u) << "the stored outcome answers without the network";
  EXPECT_EQ(count(host, "/api/list_tags"), 0u);

  // What brings both sides to one version, and sign-out, still go out.
  client->send_with_retry("GET", "/update/manifest", "");
  client->send_with_retry("POST", "/api/logout", "");
  EXPECT_EQ(count(host, "/update/manifest"), 1u);
  EXPECT_EQ(count(host, "/api/logout"), 1u);

  const std::uint64_t generation = client->session_generation();
  client->set_host_session("newer", "u2");  // a sign-in that overtook the sign-out
  EXPECT_FALSE(client->clear_session_if(generation));
  expect_mismatch(
      "host/client version mismatch (client contract 24) — update both to matching versions");
  EXPECT_EQ(client->current_bearer_token(), "newer");

  EXPECT_TRUE(client->clear_session_if(client->session_generation()));
  EXPECT_EQ(client->current_bearer_token(), "");
  expect_mismatch("host contract version 23 != client 24 — update one to match");
  EXPECT_EQ(count(host, "/version"), 2u) << "sign-out re-arms the check";
}

}  // namespace
}  // namespace keldrin::client
