#pragma once
// The frame every `/api/` handler runs in. A handler is a function whose parameters name the
// inputs it needs, in this order: the host state (HostContext&), the caller's RequestScope,
// the caller's Session, the peer address (PeerAddr, or std::optional<PeerAddr> where it may be
// missing), the request itself where it reads headers, and last the JSON body (JsonBody<T>).
// The frame takes them left to right; the first one that cannot be taken answers its
// plain-text rejection and nothing else runs: no gate, no operation, no audit row.
//
// The handler answers a record (written as JSON with status 200), JsonNull, or a Response of
// its own; a thrown AppError is answered by app_error_into_response.
//
// Include this header only from route sources: it pulls in the record layer's templates.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "keldrin/core/config/access_control_mode.hpp"
#include "keldrin/core/service/acting_session.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/server/route_table.hpp"
#include "keldrin/server/server.hpp"

namespace keldrin::server {

// Plain-text answers of inputs that could not be taken. Clients show the text after these
// prefixes as it comes, so the prefixes stay as they are.
inline constexpr std::string_view kMissingExtensionPrefix = "Missing request extension: ";
inline constexpr std::string_view kJsonContentTypeRejection =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";

// An input a handler could not take. Answered as plain text, never as an AppError.
class InputRejection : public std::runtime_error {
 public:
  InputRejection(int status, std::string text);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// The peer's IP address as text, without the port.
struct PeerAddr {
  std::string address;
};

// The body's argument record; JsonBody<T>::value holds it.
template <class T>
struct JsonBody {
  T value;
};

// The JSON `null` answer of routes that answer nothing else.
struct JsonNull {};

const RequestScope& scope_input(const Request& request);
const Session& session_input(const Request& request);
PeerAddr peer_input(const Request& request);
std::optional<PeerAddr> optional_peer_input(const Request& request);

namespace detail {
// 415 unless the request says its body is JSON.
void require_json_content_type(const Request& request);
// The body's reading failure: 400 for a text that is no JSON, 422 for JSON that is not the
// record.
[[noreturn]] void reject_body(const json::ReadError& failure);
}  // namespace detail

// The argument record of the body, or the frame's rejection (415, 400, 422).
template <class T>
T json_body(const Request& request) {
  detail::require_json_content_type(request);
  try {
    // The host's wire mode: the first value is the body, whatever text follows it.
    return json::read_record_from_bytes<T>(request.body, json::ReadMode::Host);
  } catch (const json::ReadError& failure) {
    detail::reject_body(failure);
  }
}

// ---- Settings gates ----------------------------------------------------------------------

// The mode the user-management gates read: the settings file's mode, and None (which refuses
// them) when the file is missing or cannot be read. Read afresh on every call.
config::AccessControlMode access_control_mode(const HostContext& host);

// The mode the protective checks read: the settings file's mode, and RoleBased (which makes
// them run) when the file is missing or cannot be read. The two readers fail closed in
// opposite directions because each one's fallback is the one that refuses.
config::AccessControlMode protective_access_control_mode(const HostContext& host);

// ValidationError "<phrase> requires role-based access control. …" unless the settings file
// says RoleBased.
void require_role_based_access(const HostContext& host, std::string_view phrase);

// AuthorizationError "cannot manage an account whose role holds permissions you do not hold"
// when the protective mode is RoleBased and the caller's role lacks a permission of `target`.
void require_target_role_covered(const HostContext& host, const Session& caller,
                                 std::string_view target_role);

// ---- Answers ------------------------------------------------------------------------------

// 200 with the record as JSON; a record that cannot be written answers 500 in plain text.
template <class R>
Response json_answer(const R& result) {
  if constexpr (std::is_same_v<R, JsonNull>) {
    return Response::json(200, "null");
  } else {
    std::string text;
    try {
      text = json::to_json_text(result);
    } catch (const std::exception& failure) {
      return Response::text(500, failure.what());
    }
    return Response::json(200, std::move(text));
  }
}

// ---- Input taking -------------------------------------------------------------------------

namespace detail {

template <class In>
struct InputOf;
template <>
struct InputOf<HostContext&> {
  static HostContext& take(HostContext& host, Request&) { return host; }
};
template <>
struct InputOf<const HostContext&> : InputOf<HostContext&> {};
template <>
struct InputOf<const RequestScope&> {
  static const RequestScope& take(HostContext&, Request& r) { return scope_input(r); }
};
template <>
struct InputOf<const Session&> {
  static const Session& take(HostContext&, Request& r) { return session_input(r); }
};
template <>
struct InputOf<PeerAddr> {
  static PeerAddr take(HostContext&, Request& r) { return peer_input(r); }
};
template <>
struct InputOf<std::optional<PeerAddr>> {
  static std::optional<PeerAddr> take(HostContext&, Request& r) { return optional_peer_input(r); }
};
template <>
struct InputOf<const Request&> {
  static const Request& take(HostContext&, Request& r) { return r; }
};
template <class T>
struct InputOf<JsonBody<T>> {
  static JsonBody<T> take(HostContext&, Request& r) { return JsonBody<T>{json_body<T>(r)}; }
};

template <class F>
struct HandlerSignature : HandlerSignature<decltype(&F::operator())> {};
template <class C, class R, class... In>
struct HandlerSignature<R (C::*)(In...) const> {
  using Result = R;
  using Inputs = std::tuple<In...>;
};
template <class R, class... In>
struct HandlerSignature<R (*)(In...)> {
  using Result = R;
  using Inputs = std::tuple<In...>;
};

template <class F, class R, class... In>
Response run_framed(HostContext& host, Request& request, const F& handler, std::tuple<In...>*) {
  // A braced list takes the inputs strictly left to right: the first that fails wins.
  std::tuple<In...> inputs{InputOf<In>::take(host, request)...};
  if constexpr (std::is_same_v<R, Response>) {
    return std::apply(handler, std::move(inputs));
  } else {
    return json_answer<R>(std::apply(handler, std::move(inputs)));
  }
}

// Logs a rejection by status and kind only: the text of a body failure quotes values from
// the body, which may be passwords or patient names.
void trace_rejection(int status);

}  // namespace detail

// The Handler of a frame route: takes the inputs the function names and answers its result.
template <class F>
Handler framed(std::shared_ptr<HostContext> host, F handler) {
  using Signature = detail::HandlerSignature<F>;
  using Result = std::decay_t<typename Signature::Result>;
  return [host = std::move(host), handler = std::move(handler)](Request& request) -> Response {
    // The service's own rules that depend on who acts (which roles may be given, whose name
    // may change) read the signed-in caller from here, on the handler's thread.
    std::optional<service::ActingSessionScope> acting;
    if (request.session)
      acting.emplace(service::ActingSession{request.session->user_id, request.session->role});
    try {
      return detail::run_framed<F, Result>(*host, request, handler,
                                           static_cast<typename Signature::Inputs*>(nullptr));
    } catch (const InputRejection& rejection) {
      detail::trace_rejection(rejection.status());
      return Response::text(rejection.status(), rejection.what());
    }
  };
}

// POST /api/<operation> in `group`, run in the frame.
template <class F>
void add_api_route(Router& router, const std::shared_ptr<const RouteGroup>& group,
                   const std::shared_ptr<HostContext>& host, std::string_view operation, F handler,
                   std::optional<std::uint64_t> body_limit = std::nullopt) {
  router.add("POST", "/api/" + std::string(operation), group, framed(host, std::move(handler)),
             body_limit);
}

// POST /api/<operation> in the table's main group, the group of the `/api/` routes.
template <class F>
void add_api_route(RouteTable& table, std::string_view operation, F handler,
                   std::optional<std::uint64_t> body_limit = std::nullopt) {
  add_api_route(table.router, table.groups.main, table.context, operation, std::move(handler),
                body_limit);
}

}  // namespace keldrin::server
