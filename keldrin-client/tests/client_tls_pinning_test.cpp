// The pinned certificate against real TLS hosts on loopback.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "fake_host.hpp"
#include "keldrin/client/host_client.hpp"
#include "tls_config.hpp"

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
    const Answer answer = client->send_with_retry("GET", "/update/manifest", "");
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

// The handshake alone, as the discovery probes run it with a configuration of their own.
struct Handshake {
  bool ok = false;
  bool pin_refused = false;
  int version = 0;
};

Handshake handshake_with(TlsClientConfig& config, const FakeHost& host) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, config.context());
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), host.port()});
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  return {!ec, client::pin_refused(stream.native_handle()), SSL_version(stream.native_handle())};
}

TEST(ClientTlsPinning, AnyCertAcceptsAStrangeCertificateAndThePinOnlyItsOwn) {
  FakeHost expired(ok_answer(), {.certificate = testing::make_certificate(-30, -1)});
  const auto any = build_tls_config(AnyCert{});
  const Handshake open = handshake_with(*any, expired);
  EXPECT_TRUE(open.ok);
  EXPECT_EQ(open.version, TLS1_3_VERSION) << "TLS 1.3 is offered and taken";

  const auto pinned_elsewhere = build_tls_config(
      PinnedCert{parse_cert_fingerprint(testing::make_certificate().fingerprint_hex)});
  const Handshake refused = handshake_with(*pinned_elsewhere, expired);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.pin_refused);

  const auto pinned_here =
      build_tls_config(PinnedCert{parse_cert_fingerprint(expired.fingerprint())});
  EXPECT_TRUE(handshake_with(*pinned_here, expired).ok);
}

TEST(ClientTlsPinning, HostSpeakingOnlyTls12IsServedAndPinned) {
  FakeHost host(ok_answer(), {.max_tls_version = TLS1_2_VERSION});
  const auto pinned = build_tls_config(PinnedCert{parse_cert_fingerprint(host.fingerprint())});
  const Handshake done = handshake_with(*pinned, host);
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.version, TLS1_2_VERSION);
  const auto elsewhere = build_tls_config(
      PinnedCert{parse_cert_fingerprint(testing::make_certificate().fingerprint_hex)});
  EXPECT_TRUE(handshake_with(*elsewhere, host).pin_refused) << "the pin holds under TLS 1.2 too";
}

}  // namespace
}  // namespace keldrin::client
