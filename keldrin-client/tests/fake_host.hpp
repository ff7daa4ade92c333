#pragma once
// Small TLS hosts on loopback for the client's tests: a real certificate (made here with
// OpenSSL, valid or already expired), real TCP and TLS, HTTP/1 read by Beast, and answers
// written byte for byte so a test can send what a real host would never send.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace keldrin::client::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;
  std::string fingerprint_hex;  // SHA-256 of the DER form, lower case
};

// A self-signed P-256 certificate valid from `from` to `until` days after now.
TestCertificate make_certificate(long from_days = 0, long until_days = 30);

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, from 1
  std::vector<std::string> values(std::string_view name) const;
};

struct Reply {
  std::string raw;           // written as it is after the request was read
  bool close_after = false;  // close the connection once written
  bool hang = false;         // write `raw`, then hold the connection open until the host stops
  // Written after `raw`, 50 ms apart, each after `before_later` was called with its index.
  std::vector<std::string> later;
  std::function<void(std::size_t)> before_later;
};

// "HTTP/1.1 <status> X" with Content-Length and the body.
Reply answer(int status, std::string body = {}, std::string extra_headers = {});

class FakeHost {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  struct Options {
    std::string address = "127.0.0.1";
    TestCertificate certificate = make_certificate();
    // Accept TCP, then reset it before any TLS byte is answered.
    bool reset_every_handshake = false;
    // The newest TLS version the host speaks (an OpenSSL version constant); 0: the library's.
    int max_tls_version = 0;
    // The host's own answer to GET /version, neither handed to the handler nor recorded;
    // empty: the handler answers it like any request.
    std::string version_body = R"({"contractVersion":24,"serverName":"test host"})";
  };

  FakeHost(Handler handler, Options options);
  explicit FakeHost(Handler handler) : FakeHost(std::move(handler), Options{}) {}
  ~FakeHost();

  std::uint16_t port() const;
  std::string url() const;  // https://<address>:<port>, brackets around IPv6
  const std::string& fingerprint() const;
  std::size_t connections() const;
  std::vector<std::chrono::steady_clock::time_point> accept_times() const;
  std::vector<SeenRequest> requests() const;
  // Closes every open connection from the host's side (as a host does with idle ones).
  void close_open_connections();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldrin::client::testing
