// The request driver against TLS hosts on loopback: the headers a request carries, the session
// generation a scope expects, connection reuse, and what is retried and what is not.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fake_host.hpp"
#include "keldrin/client/host_client.hpp"
#include "manual_clock.hpp"

namespace keldrin::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::SeenRequest;

FakeHost::Handler ok_answer() {
  return [](const SeenRequest&) { return testing::answer(200, "null"); };
}

void expect_error(const std::function<void()>& call, ErrorKind kind, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), kind) << error.message();
    EXPECT_EQ(error.message(), text);
  }
}

TEST(ClientRequestDriver, RequestCarriesHostBearerAndOneOfEachDefaultHeader) {
  FakeHost host(ok_answer());
  const std::string authority = "127.0.0.1:" + std::to_string(host.port());
  struct Case {
    const char* name;
    std::string client_token;
    RequestOptions options;
    std::string authorization;
    std::string content_type;
    std::vector<std::string> peek;
  };
  const std::vector<Case> cases = {
      // A host's HTTP parser drops the space that ends "Bearer " (trailing white space of a
      // field value is no part of it), so an empty token arrives as "Bearer".
      {"before sign-in", "", {}, "Bearer", "application/json", {}},
      {"session token", "tok", {}, "Bearer tok", "application/json", {}},
      {"empty override wins", "tok", {.token_override = ""}, "Bearer", "application/json", {}},
      {"override", "tok", {.token_override = "other"}, "Bearer other", "application/json", {}},
      {"extra replaces default",
       "",
       {.extra_headers = {{"content-type", "application/octet-stream"}, {"x-kd-file", "a"}}},
       "Bearer",
       "application/octet-stream",
       {}},
      {"peek", "", {.peek = true}, "Bearer", "application/json", {"peek"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = new_host_client(host.url(), c.client_token, host.fingerprint());
    const std::size_t before = host.requests().size();
    client->send_with_retry("POST", "/api/list_tags", "{}", std::nullopt, c.options);
    const auto seen = host.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& request = seen.back();
    EXPECT_EQ(request.target, "/api/list_tags");
    EXPECT_EQ(request.body, "{}");
    EXPECT_EQ(request.values("Host"), std::vector<std::string>{authority});
    EXPECT_EQ(request.values("Authorization"), std::vector<std::string>{c.authorization});
    EXPECT_EQ(request.values("Content-Type"), std::vector<std::string>{c.content_type});
    EXPECT_EQ(request.values("x-kd-session-touch"), c.peek);
  }
}

TEST(ClientRequestDriver, UnsafeRequestPiecesAreRefusedBeforeAnythingIsSent) {
  FakeHost host(ok_answer());
  auto client = new_host_client(host.url(), "", host.fingerprint());
  const RequestOptions smuggled{.extra_headers = {{"x-kd-file", "a\r\nAuthorization: Bearer x"}}};
  expect_error([&] { client->send_with_retry("POST", "/api/x", "", std::nullopt, smuggled); },
               ErrorKind::IoError, "build request: invalid header value");
  expect_error([&] { client->send_with_retry("POST", "/api/x y", ""); }, ErrorKind::IoError,
               "build request: invalid request target");
  expect_error([&] { client->send_with_retry("PO ST", "/api/x", ""); }, ErrorKind::IoError,
               "build request: invalid method");
  EXPECT_TRUE(host.requests().empty());
}

TEST(ClientRequestDriver, BracketedIpv6HostIsDialledBareAndNamedWithBrackets) {
  std::unique_ptr<FakeHost> host;
  try {
    host = std::make_unique<FakeHost>(ok_answer(), FakeHost::Options{.address = "::1"});
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  auto client = new_host_client(host->url(), "", host->fingerprint());
  EXPECT_EQ(client->server_name(), "localhost");
  client->send_with_retry("POST", "/api/list_tags", "");
  ASSERT_EQ(host->requests().size(), 1u);
  EXPECT_EQ(host->requests()[0].values("Host"),
            std::vector<std::string>{"[::1]:" + std::to_string(host->port())});
}

TEST(ClientRequestDriver, ScopeExpectingAnOldSessionGenerationSendsNothing) {
  FakeHost host(ok_answer());
  auto client = new_host_client(host.url(), "first", host.fingerprint());
  const std::uint64_t started = client->session_generation();
  {
    ExpectedGenerationScope scope(started);
    client->send_with_retry("POST", "/upload-stream/p1", "");
    EXPECT_EQ(host.requests().back().values("Authorization"),
              std::vector<std::string>{"Bearer first"});
    client->set_host_session("second", "user-2");
    EXPECT_EQ(client->session_generation(), started + 1);
    expect_error([&] { client->send_with_retry("POST", "/upload-stream/p1", ""); },
                 ErrorKind::AuthenticationError, "missing or invalid session token");
  }
  EXPECT_EQ(host.requests().size(), 1u);
  client->send_with_retry("POST", "/api/list_tags", "");
  EXPECT_EQ(host.requests().back().values("Authorization"),
            std::vector<std::string>{"Bearer second"});
  EXPECT_EQ(client->signed_in_identity(), "user-2");
}

TEST(ClientRequestDriver, IdleConnectionIsReusedUnderFiveSecondsOnly) {
  FakeHost host(ok_answer());
  keldrin::testing::ManualMonotonic clock;
  auto client = new_host_client(host.url(), "", host.fingerprint(), {.clock = clock.clock()});
  client->send_with_retry("GET", "/update/manifest", "");
  EXPECT_EQ(client->idle_connection_count(), 1u);
  clock.advance(4900ms);
  client->send_with_retry("GET", "/update/manifest", "");
  EXPECT_EQ(host.connections(), 1u) << "4.9 s idle is reused";
  clock.advance(5000ms);
  client->send_with_retry("GET", "/update/manifest", "");
  EXPECT_EQ(host.connections(), 2u) << "5 s idle is discarded";
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].connection, 1u);
  EXPECT_EQ(seen[2].connection, 2u);
}

TEST(ClientRequestDriver, AtMostEightConnectionsWaitIdle) {
  constexpr int kCallers = 9;
  std::barrier all_arrived(kCallers);
  FakeHost host([&](const SeenRequest&) {
    all_arrived.arrive_and_wait();  // every caller holds its own connection at once
    return testing::answer(200, "null");
  });
  auto client = new_host_client(host.url(), "", host.fingerprint());
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] { client->send_with_retry("GET", "/version", ""); });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(host.connections(), static_cast<std::size_t>(kCallers));
  EXPECT_EQ(client->idle_connection_count(), 8u);
}

TEST(ClientRequestDriver, PostOnAConnectionTheHostClosedRunsOnceOnAFreshOne) {
  FakeHost host(ok_answer());
  auto client = new_host_client(host.url(), "", host.fingerprint());
  client->send_with_retry("GET", "/update/manifest", "");
  host.close_open_connections();
  std::this_thread::sleep_for(50ms);  // let the close reach the client's socket
  const Answer answer = client->send_with_retry("POST", "/api/create_tag", R"({"name":"a"})");
  EXPECT_EQ(answer.status, 200);
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u) << "the POST reached the host exactly once";
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].connection, 2u);
}

TEST(ClientRequestDriver, HandshakeCutShortIsTriedFourTimesWithSpreadWaits) {
  FakeHost host(ok_answer(), {.reset_every_handshake = true});
  auto client = new_host_client(host.url(), "", host.fingerprint());
  try {
    client->send_with_retry("GET", "/version", "");
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_TRUE(error.message().starts_with(
        "host unreachable: the connection closed during the TLS handshake after 4 attempts; the "
        "host may be busy or restarting ("))
        << error.message();
  }
  const auto times = host.accept_times();
  ASSERT_EQ(times.size(), 4u);
  // The gaps hold the jittered waits plus a loopback connect; the slack covers a busy machine.
  const std::array<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>, 3> windows = {
      {{100ms, 300ms}, {200ms, 600ms}, {400ms, 1200ms}}};
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
    SCOPED_TRACE(i);
    EXPECT_GE(gap, windows[i].first);
    EXPECT_LT(gap, windows[i].second + 250ms);
  }
}

TEST(ClientRequestDriver, UnreachableHostIsReportedAndTriedAfreshNextTime) {
  std::uint16_t port = 0;
  std::string fingerprint;
  {
    FakeHost gone(ok_answer());
    port = gone.port();
    fingerprint = gone.fingerprint();
  }
  auto client = new_host_client("https://127.0.0.1:" + std::to_string(port), "", fingerprint);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      client->send_with_retry("POST", "/api/x", "");
      ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::IoError);
      EXPECT_TRUE(error.message().starts_with("host unreachable: ")) << error.message();
    }
  }
}

}  // namespace
}  // namespace keldrin::client
