#pragma once
// The request and response as the host's layers and handlers see them; the wire form
// (Beast over TLS) stays inside the server so this header is cheap to include.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/core/auth/caller_scope.hpp"

namespace keldrin {
class AppError;
namespace db {
class Pool;
}
namespace service {
class ClinicService;
}
}  // namespace keldrin

namespace keldrin::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The signed-in caller of a request.
struct Session {
  std::string user_id;
  std::string username;
  std::string role;
};

// What handlers call: the caller's group ids (absent for an unrestricted caller), the
// service and the pool.
struct RequestScope {
  std::optional<std::vector<std::string>> access_groups;
  std::shared_ptr<const service::ClinicService> service;
  std::shared_ptr<db::Pool> pool;
};

struct Request {
  std::string method;
  std::string path;  // without the query; "/" when empty
  std::string query;
  Headers headers;
  std::string body;
  // The peer's IP address in canonical form (an IPv4-mapped IPv6 address as IPv4).
  std::string peer;
  // Path parameters of the matched route, by name without the colon.
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<Session> session;
  std::optional<RequestScope> scope;
  // Set on the routes of a group that streams bodies (and has no limit of its own): the body
  // is not read before the handler, which takes it here piece by piece instead of `body`.
  // Each call answers the next piece (at most 1 MiB), an empty one once the body is complete.
  // Throws IoError when the client went away, sent a malformed body, or the server stopped.
  std::function<std::string()> read_body_piece;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string_view> header(std::string_view name) const;
  std::string_view param(std::string_view name) const;
};

// A body sent piece by piece: each call answers the next piece, an empty piece at the end.
// Runs on a worker thread; a throw aborts the connection (the length no longer holds).
using BodySource = std::function<std::string()>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set for a streamed body; `content_length` must then be set too.
  BodySource stream;
  std::optional<std::uint64_t> content_length;
  // Released when the body has been sent (or the connection ended): a gate permit that must
  // live as long as the streamed body.
  std::shared_ptr<void> keep_alive;

  static Response status_only(int status) {
    Response response;
    response.status = status;
    return response;
  }
  static Response json(int status, std::string body);
  // Content type "text/plain; charset=utf-8": the answers of inputs a handler could not take.
  static Response text(int status, std::string body);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The host's answer for an AppError: status by kind, JSON body, and the text of database,
// file-system, cryptography and unknown-outcome failures replaced by "internal server error".
Response app_error_into_response(const AppError& error);

}  // namespace keldrin::server
