#pragma once
// A real HTTPS client for the tests: Beast over OpenSSL on loopback, pinning nothing (the
// tests check the fingerprint themselves), optionally bound to another loopback address so
// the server sees a peer from "another machine".

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace keldrin::server::testclient {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;
};

class Client {
 public:
  // Connects and completes the TLS handshake; throws std::runtime_error when refused.
  Client(std::uint16_t port, std::string local_address = "127.0.0.1");
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  Reply request(std::string method, std::string target, std::string body = {},
                std::vector<std::pair<std::string, std::string>> headers = {});
  // Sends a head announcing a body of `length` bytes but no body, and reads the answer: what
  // a server that refuses by the announced length says before any byte of the body.
  int request_declaring_length(std::string method, std::string target, std::uint64_t length,
                               std::vector<std::pair<std::string, std::string>> headers = {});
  // Sends a head announcing `declared_length` body bytes, then only `sent`, then drops the
  // connection: a client that goes away in the middle of an upload.
  void send_partial_body_then_drop(std::string method, std::string target,
                                   std::uint64_t declared_length, const std::string& sent,
                                   std::vector<std::pair<std::string, std::string>> headers = {});
  // Sends the request and reads only the response head, leaving the body unread (the client
  // stalls) until read_held_body reads it to its end: nullopt when the body ended broken.
  int request_head_only(std::string method, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {});
  std::optional<std::string> read_held_body();
  // Sends the request and reads only the response head, then drops the connection.
  int request_head_then_drop(std::string method, std::string target,
                             std::vector<std::pair<std::string, std::string>> headers = {});
  // Sends the request, reads the head and at least `at_least` bytes of the body, then drops
  // the connection; answers the body bytes received.
  std::size_t read_body_prefix_then_drop(std::string method, std::string target,
                                         std::size_t at_least);
  // GETs `target` and reads its body in 64 KiB reads no faster than `bytes_per_second`, like a
  // client on a slow link, without keeping it; answers the status and the body bytes read.
  std::pair<int, std::uint64_t> get_paced(std::string target, std::uint64_t bytes_per_second);
  // True when the server closed the connection within `wait`.
  bool closed_by_server_within(std::chrono::milliseconds wait);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A TCP connection only (no TLS): true when the server hung up within `wait`.
bool raw_connection_closed_within(std::uint16_t port, std::chrono::milliseconds wait,
                                  std::string local_address = "127.0.0.1");

}  // namespace keldrin::server::testclient
