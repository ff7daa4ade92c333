// The pinned certificate against real TLS hosts on loopback.

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "keldrin/client/host_client.hpp"

namespace keldrin::client {
namespace {

using testing::FakeHost;

FakeHost::Handler ok_answer() {
  return [](const testing::SeenRequest&) { return testing::answer(200, "null"); };
}

TEST(ClientTlsPinning, PinnedCertificateIsTrustedWhateverItsDates) {
  struct Case {
    const char* name;
    long from_days;
    long until_days;
  };
  const std::vector<Case> cases = {
      {"current", 0, 30}, {"expired", -30, -1}, {"not yet valid", 5, 30}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host(ok_answer(),
                  {.certificate = testing::make_certificate(c.from_days, c.until_days)});
    auto client = new_host_client(host.url(), "", host.fingerprint());
    const Answer answer = client->send_with_retry("GET", "/version", "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "null");
  }
}

TEST(ClientTlsPinning, AnotherCertificateIsRefusedAfterOneConnection) {
  FakeHost host_a(ok_answer());
  const testing::TestCertificate other = testing::make_certificate();
  auto client = new_host_client(host_a.url(), "secret-token", other.fingerprint_hex);
  try {
    client->send_with_retry("POST", "/api/list_tags", "");
    ADD_FAILURE() << "the host was trusted";
  } catch (const AppError& error) {
    EXPECT_EQ(error.kind(), ErrorKind::IoError);
    EXPECT_TRUE(error.message().starts_with("tls handshake failed: "));
    EXPECT_NE(error.message().find("certificate fingerprint not pinned"), std::string::npos)
        << error.message();
  }
  EXPECT_EQ(host_a.connections(), 1u) << "a refused pin is not retried";
  EXPECT_TRUE(host_a.requests().empty()) << "nothing, the token least of all, reached the host";
}

TEST(ClientTlsPinning, AFingerprintOffByOneByteIsRefused) {
  FakeHost host(ok_answer());
  std::string near = host.fingerprint();
  near.back() = near.back() == '0' ? '1' : '0';
  auto client = new_host_client(host.url(), "", near);
  EXPECT_THROW(client->send_with_retry("GET", "/version", ""), AppError);
  EXPECT_TRUE(host.requests().empty());
}

}  // namespace
}  // namespace keldrin::client
