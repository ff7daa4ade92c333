#include "keldrin/client/host_client.hpp"

// GCC 12 pairs the coroutine frame's sized delete of Asio's awaitables with the wrong
// allocation function and warns; the frames are allocated and freed by Asio's own pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <future>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "keldrin/client/download.hpp"
#include "keldrin/client/transfer_registry.hpp"
#include "keldrin/core/api/answer_decoding.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "tls_config.hpp"

namespace keldrin::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kStepLimit = 5s;
constexpr std::size_t kMaxIdleConnections = 8;
constexpr auto kMaxIdleTime = 5s;
constexpr std::array<std::chrono::milliseconds, 3> kTlsRetryDelays = {200ms, 400ms, 800ms};
constexpr std::size_t kLargeBody = 262'144;
constexpr auto kDefaultTimeout = 30s;
constexpr auto kLargeBodyTimeout = 300s;

thread_local std::optional<std::uint64_t> t_expected_generation;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::uint16_t parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) throw AppError::validation("invalid port in client host");
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw AppError::validation("invalid port in client host");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) throw AppError::validation("invalid port in client host");
  }
  return static_cast<std::uint16_t>(value);
}

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A value the HTTP layer would pass on unchanged but that could smuggle a header or a second
// request: line breaks and other control characters (a tab is allowed).
bool is_field_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

bool is_origin_form(std::string_view path) {
  return !path.empty() && path.front() == '/' && std::all_of(path.begin(), path.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

struct ValidatedHeader {
  std::string name;
  std::string value;
};

}  // namespace

using Request = http::request<http::string_body>;

// One open HTTP/1 connection over TLS over TCP. Used by one exchange at a time, on the
// client's I/O thread.
struct Connection {
  Connection(asio::any_io_executor executor, asio::ssl::context& context)
      : stream(executor, context) {}
  beast::ssl_stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;

  // A connection resting in the pool must be silent: anything readable (the host's close,
  // its close_notify, a reset) means it is no longer usable for a request.
  bool is_closed() {
    auto& socket = beast::get_lowest_layer(stream).socket();
    if (!socket.is_open() || buffer.size() != 0) return true;
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    return ::poll(&descriptor, 1, 0) != 0;
  }
};

struct IdleConnection {
  std::shared_ptr<Connection> connection;
  std::chrono::steady_clock::time_point since;
};

// What one exchange on a connection gives: an answer, the request handed back because none of
// it left the client, or the error that ends the call.
struct SendOutcome {
  enum class Kind { Answered, NotSent } kind = Kind::Answered;
  Answer answer;
  bool keep_alive = true;
};

struct HostClient::Impl {
  ClientHost address;
  std::string server_name;
  std::shared_ptr<TlsClientConfig> tls;  // absent for the placeholder
  TransportLimits limits;

  mutable std::shared_mutex session_lock;
  std::optional<std::string> token;
  std::optional<std::string> identity;
  std::uint64_t generation = 0;

  enum class Contract { Unchecked, Compatible, Mismatch };
  mutable std::mutex contract_lock;
  Contract contract = Contract::Unchecked;

  mutable std::mutex idle_lock;
  std::vector<IdleConnection> idle;

  mutable std::mutex registry_lock;
  std::shared_ptr<TransferRegistry> transfer_registry;

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread io_thread;

  std::chrono::steady_clock::time_point now() const {
    return limits.clock ? limits.clock() : std::chrono::steady_clock::now();
  }

  Request build_host_request(std::string_view method, std::string_view path, std::string body,
                             const RequestOptions& options) const;
  std::string bearer_token() const;

  std::shared_ptr<Connection> take_idle_connection();
  void return_idle_connection(std::shared_ptr<Connection> connection);
  asio::awaitable<std::shared_ptr<Connection>> connect_with_retries();
  asio::awaitable<SendOutcome> send_and_read(Connection& connection, Request& request,
                                             std::chrono::milliseconds timeout);
  asio::awaitable<Answer> exchange(Request request, std::chrono::milliseconds timeout);
};

ExpectedGenerationScope::ExpectedGenerationScope(std::uint64_t generation)
    : previous_(t_expected_generation) {
  t_expected_generation = generation;
}

ExpectedGenerationScope::~ExpectedGenerationScope() { t_expected_generation = previous_; }

std::string Answer::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

ClientHost parse_client_host(std::string_view address) {
  constexpr std::string_view kScheme = "https://";
  if (!address.starts_with(kScheme)) {
    throw AppError::validation("client host must start with https://");
  }
  std::string_view rest = address.substr(kScheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    throw AppError::validation("client host must include a port, e.g. https://h:7421");
  }
  ClientHost parsed;
  parsed.port = parse_port(rest.substr(colon + 1));
  parsed.host = std::string(rest.substr(0, colon));
  parsed.authority = parsed.host + ":" + std::to_string(parsed.port);
  parsed.dial_host = parsed.host;
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.dial_host = parsed.host.substr(1, parsed.host.size() - 2);
  }
  return parsed;
}

HostClient::HostClient(ClientHost host, std::optional<PinnedCert> pin,
                       std::optional<std::string> token, TransportLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->server_name = tls_server_name_for(host.host);
  impl_->address = std::move(host);
  if (pin) impl_->tls = build_tls_config(*pin);
  impl_->token = std::move(token);
  impl_->limits = std::move(limits);
  impl_->io_thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HostClient::~HostClient() {
  impl_->work.reset();
  impl_->io.stop();
  impl_->io_thread.join();
  std::lock_guard lock(impl_->idle_lock);
  impl_->idle.clear();
}

const std::string& HostClient::host() const { return impl_->address.host; }
std::uint16_t HostClient::port() const { return impl_->address.port; }
const std::string& HostClient::authority() const { return impl_->address.authority; }
const std::string& HostClient::server_name() const { return impl_->server_name; }
bool HostClient::pinned() const { return impl_->tls != nullptr; }

void HostClient::set_host_session(std::optional<std::string> token,
                                  std::optional<std::string> identity) {
  std::unique_lock lock(impl_->session_lock);
  impl_->token = std::move(token);
  impl_->identity = std::move(identity);
  ++impl_->generation;
}

std::uint64_t HostClient::session_generation() const {
  std::shared_lock lock(impl_->session_lock);
  return impl_->generation;
}

std::optional<std::string> HostClient::signed_in_identity() const {
  std::shared_lock lock(impl_->session_lock);
  return impl_->identity;
}

std::string HostClient::current_bearer_token() const { return impl_->bearer_token(); }

bool HostClient::clear_session_if(std::uint64_t generation) {
  std::unique_lock lock(impl_->session_lock);
  if (impl_->generation != generation) return false;
  impl_->token.reset();
  impl_->identity.reset();
  ++impl_->generation;
  // Taken inside the session lock: the one nesting of the client's locks.
  std::lock_guard contract(impl_->contract_lock);
  impl_->contract = Impl::Contract::Unchecked;
  return true;
}

std::uint32_t HostClient::fetch_host_contract_version() {
  auto [status, body] = send_api_request("GET", "/version", "");
  if (status < 200 || status > 299) throw error_from_answer(status, body);
  json::Value version;
  try {
    version = json::parse(body);
  } catch (const json::ReadError& error) {
    throw AppError::io("decode /version: " + error.message());
  }
  const json::Value* number =
      version.type() == json::Type::Object ? version.find("contractVersion") : nullptr;
  // A number beyond 32 bits is no contract any host announces: refused like a missing one.
  if (number == nullptr || number->type() != json::Type::Number ||
      number->number_kind() != json::NumberKind::Unsigned ||
      number->as_unsigned() > std::numeric_limits<std::uint32_t>::max()) {
    throw AppError::io("host /version missing contractVersion");
  }
  return static_cast<std::uint32_t>(number->as_unsigned());
}

void HostClient::check_host_version() {
  Impl::Contract state;
  {
    std::lock_guard lock(impl_->contract_lock);
    state = impl_->contract;
  }
  if (state == Impl::Contract::Compatible) return;
  if (state == Impl::Contract::Mismatch) {
    throw AppError::contract_mismatch(fmt::format(
        "host/client version mismatch (client contract {}) — update both to matching versions",
        kContractVersion));
  }
  const std::uint32_t announced = fetch_host_contract_version();
  {
    std::lock_guard lock(impl_->contract_lock);
    impl_->contract =
        announced == kContractVersion ? Impl::Contract::Compatible : Impl::Contract::Mismatch;
  }
  if (announced != kContractVersion) {
    throw AppError::contract_mismatch(
        fmt::format("host contract version {} != client {} — update one to match", announced,
                    kContractVersion));
  }
}

void HostClient::check_session_token() const { impl_->bearer_token(); }

std::string HostClient::Impl::bearer_token() const {
  std::shared_lock lock(session_lock);
  if (t_expected_generation && *t_expected_generation != generation) {
    throw AppError::authentication("missing or invalid session token");
  }
  return token.value_or(std::string());
}

Request HostClient::Impl::build_host_request(std::string_view method, std::string_view path,
                                             std::string body,
                                             const RequestOptions& options) const {
  std::string bearer = options.token_override ? *options.token_override : bearer_token();
  if (!is_token(method)) throw AppError::io("build request: invalid method");
  if (!is_origin_form(path)) throw AppError::io("build request: invalid request target");
  std::vector<ValidatedHeader> fields = {
      {"Host", address.authority},
      {"Authorization", "Bearer " + bearer},
      {"Content-Type", "application/json"},
  };
  if (options.peek) fields.push_back({"x-kd-session-touch", "peek"});
  const std::size_t fixed = fields.size();
  for (const auto& extra : options.extra_headers) {
    const std::string& name = extra.first;
    const std::string& value = extra.second;
    if (!is_token(name)) throw AppError::io("build request: invalid header name");
    if (!is_field_value(value)) throw AppError::io("build request: invalid header value");
    auto same = std::find_if(fields.begin(), fields.begin() + static_cast<long>(fixed),
                             [&](const ValidatedHeader& f) { return iequals(f.name, name); });
    if (same != fields.begin() + static_cast<long>(fixed)) {
      same->value = value;
    } else {
      fields.push_back({name, value});
    }
  }
  for (const auto& field : fields) {
    if (!is_field_value(field.value)) throw AppError::io("build request: invalid header value");
  }
  Request request;
  request.method_string(method);
  request.target(path);
  request.version(11);
  for (const auto& field : fields) request.insert(field.name, field.value);
  request.body() = std::move(body);
  request.prepare_payload();
  return request;
}

std::shared_ptr<Connection> HostClient::Impl::take_idle_connection() {
  std::lock_guard lock(idle_lock);
  while (!idle.empty()) {
    IdleConnection entry = std::move(idle.back());
    idle.pop_back();
    const auto idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - entry.since);
    if (entry.connection->is_closed() || idle_seconds >= kMaxIdleTime) continue;
    return std::move(entry.connection);
  }
  return nullptr;
}

void HostClient::Impl::return_idle_connection(std::shared_ptr<Connection> connection) {
  if (connection->is_closed()) return;
  std::lock_guard lock(idle_lock);
  if (idle.size() < kMaxIdleConnections) idle.push_back({std::move(connection), now()});
}

asio::awaitable<std::shared_ptr<Connection>> HostClient::Impl::connect_with_retries() {
  // The placeholder has no pin to trust a host by, so it never dials.
  if (!tls) throw AppError::io("host unreachable: no pinned certificate for this host");
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t retries = 0;; ++retries) {
    auto connection = std::make_shared<Connection>(executor, tls->context());
    auto& tcp_stream = beast::get_lowest_layer(connection->stream);
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] =
        co_await resolver.async_resolve(address.dial_host, std::to_string(address.port), kTuple);
    if (resolve_error) throw AppError::io("host unreachable: " + resolve_error.message());
    tcp_stream.expires_at(deadline);
    auto [connect_error, endpoint] = co_await tcp_stream.async_connect(endpoints, kTuple);
    if (connect_error == beast::error::timeout) {
      throw AppError::io("host unreachable: connect timed out");
    }
    if (connect_error) throw AppError::io("host unreachable: " + connect_error.message());

    SSL* native = connection->stream.native_handle();
    set_server_name(native, server_name);
    tcp_stream.expires_after(kStepLimit);
    auto [handshake_error] =
        co_await connection->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (!handshake_error) {
      tcp_stream.expires_never();
      co_return connection;
    }
    if (handshake_error == beast::error::timeout) throw AppError::io("tls handshake timed out");
    if (pin_refused(native)) {
      throw AppError::io(fmt::format("tls handshake failed: {} ({})", kFingerprintNotPinned,
                                     handshake_error.message()));
    }
    if (!is_connection_closed(handshake_error)) {
      throw AppError::io("tls handshake failed: " + handshake_error.message());
    }
    if (retries == kTlsRetryDelays.size()) {
      throw AppError::io(fmt::format(
          "host unreachable: the connection closed during the TLS handshake after {} attempts; "
          "the host may be busy or restarting ({})",
          retries + 1, handshake_error.message()));
    }
    spdlog::debug("tls handshake closed by host, retrying attempt={}", retries + 2);
    asio::steady_timer pause(executor, retry_backoff_jitter(kTlsRetryDelays[retries]));
    co_await pause.async_wait(kTuple);
  }
}

asio::awaitable<SendOutcome> HostClient::Impl::send_and_read(Connection& connection,
                                                             Request& request,
                                                             std::chrono::milliseconds timeout) {
  const bool may_change_state =
      request.method() != http::verb::get && request.method() != http::verb::head;
  const auto failed = [&](std::string text) {
    return may_change_state ? AppError::outcome_unknown(std::move(text))
                            : AppError::io(std::move(text));
  };
  auto& tcp_stream = beast::get_lowest_layer(connection.stream);
  tcp_stream.expires_after(timeout);
  http::request_serializer<http::string_body> serializer(request);
  auto [write_error, written] = co_await http::async_write(connection.stream, serializer, kTuple);
  if (write_error == beast::error::timeout) throw failed("host did not respond in time");
  if (write_error) {
    if (written == 0) co_return SendOutcome{SendOutcome::Kind::NotSent, {}};
    throw failed("request failed: " + write_error.message());
  }

  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  auto [head_error, head_bytes] =
      co_await http::async_read_header(connection.stream, connection.buffer, parser, kTuple);
  if (head_error == beast::error::timeout) throw failed("host did not respond in time");
  if (head_error) throw failed("request failed: " + head_error.message());
  // An announced size above the bound is refused before any of the body is read.
  if (const auto length = parser.content_length(); length && *length > limits.max_body_bytes) {
    throw AppError::io("host response exceeds the size limit");
  }
  parser.body_limit(limits.max_body_bytes);

  const auto started = now();
  while (!parser.is_done()) {
    if (now() - started > limits.total_read_time) {
      throw AppError::io("host response exceeded the total time limit");
    }
    tcp_stream.expires_after(limits.read_silence);
    auto [read_error, read_bytes] =
        co_await http::async_read_some(connection.stream, connection.buffer, parser, kTuple);
    if (read_error == http::error::body_limit) {
      throw AppError::io("host response exceeds the size limit");
    }
    if (read_error == beast::error::timeout) throw AppError::io("host stalled mid-response");
    if (read_error) throw AppError::io("read response: " + read_error.message());
    if (parser.get().body().size() > limits.max_body_bytes) {
      throw AppError::io("host response exceeds the size limit");
    }
  }
  tcp_stream.expires_never();

  SendOutcome outcome;
  auto& response = parser.get();
  outcome.answer.status = static_cast<std::uint16_t>(response.result_int());
  for (const auto& field : response) {
    outcome.answer.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
  }
  outcome.answer.body = std::move(response.body());
  outcome.keep_alive = response.keep_alive();
  co_return outcome;
}

asio::awaitable<Answer> HostClient::Impl::exchange(Request request,
                                                   std::chrono::milliseconds timeout) {
  if (auto reused = take_idle_connection()) {
    SendOutcome outcome = co_await send_and_read(*reused, request, timeout);
    if (outcome.kind == SendOutcome::Kind::Answered) {
      if (outcome.keep_alive) return_idle_connection(std::move(reused));
      co_return std::move(outcome.answer);
    }
  }
  auto fresh = co_await connect_with_retries();
  SendOutcome outcome = co_await send_and_read(*fresh, request, timeout);
  if (outcome.kind == SendOutcome::Kind::NotSent) throw AppError::io("host connection not ready");
  if (outcome.keep_alive) return_idle_connection(std::move(fresh));
  co_return std::move(outcome.answer);
}

Answer HostClient::send_with_retry(std::string_view method, std::string_view path, std::string body,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   const RequestOptions& options) {
  // The calls that bring both sides to one version, and the check's own, go unchecked.
  if (path != "/version" && path != "/api/logout" && !path.starts_with("/update/")) {
    check_host_version();
  }
  const std::chrono::milliseconds wait =
      timeout.value_or(body.size() <= kLargeBody ? std::chrono::milliseconds(kDefaultTimeout)
                                                 : std::chrono::milliseconds(kLargeBodyTimeout));
  // Built here, on the caller's thread, so its expected session generation applies.
  Request request = impl_->build_host_request(method, path, std::move(body), options);
  auto pending =
      asio::co_spawn(impl_->io, impl_->exchange(std::move(request), wait), asio::use_future);
  return pending.get();
}

std::pair<std::uint16_t, std::string> HostClient::send_api_request(
    std::string_view method, std::string_view path, std::string body,
    std::optional<std::chrono::milliseconds> timeout, const RequestOptions& options) {
  Answer answer = send_with_retry(method, path, std::move(body), timeout, options);
  return {answer.status, std::move(answer.body)};
}

std::size_t HostClient::idle_connection_count() const {
  std::lock_guard lock(impl_->idle_lock);
  return impl_->idle.size();
}

HostClient& HostClient::with_transfer_registry(std::shared_ptr<TransferRegistry> registry) {
  std::lock_guard lock(impl_->registry_lock);
  impl_->transfer_registry = std::move(registry);
  return *this;
}

std::shared_ptr<TransferRegistry> HostClient::transfer_registry() const {
  std::lock_guard lock(impl_->registry_lock);
  return impl_->transfer_registry;
}

std::shared_ptr<HostClient> build_host_client(std::string_view address, std::string_view token,
                                              std::optional<std::string_view> fingerprint,
                                              TransportLimits limits) {
  ClientHost host = parse_client_host(address);
  std::optional<PinnedCert> pin;
  if (fingerprint) {
    pin = PinnedCert{parse_cert_fingerprint(*fingerprint)};
  } else if (!token.empty()) {
    // A token must never travel to a host that was not pinned.
    throw AppError::validation("cert fingerprint must be 64 hex chars (SHA-256)");
  }
  std::optional<std::string> held;
  if (!token.empty()) held = std::string(token);
  return std::make_shared<HostClient>(std::move(host), pin, std::move(held), std::move(limits));
}

std::shared_ptr<HostClient> new_host_client(std::string_view address, std::string_view token,
                                            std::string_view fingerprint, TransportLimits limits) {
  return build_host_client(address, token, fingerprint, std::move(limits));
}

std::string_view http_reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

AppError error_from_answer(std::uint16_t status, std::string_view body) {
  try {
    return api::decode_app_error(body);
  } catch (const json::ReadError&) {
    return AppError::io(
        fmt::format("host returned HTTP {} {}", status, http_reason_phrase(status)));
  }
}

namespace {
constexpr std::string_view kUnreachablePrefix = "the clinic host could not be reached: ";
constexpr std::string_view kUploadExchangePrefix = "the upload wire exchange failed: ";

bool is_transport_failure(const AppError& error) {
  return error.kind() == ErrorKind::IoError || error.kind() == ErrorKind::OutcomeUnknown;
}
}  // namespace

AppError map_unreachable_error(AppError error) {
  if (!is_transport_failure(error) || error.message().starts_with(kUnreachablePrefix)) {
    return error;
  }
  return AppError::io(std::string(kUnreachablePrefix) + error.message());
}

AppError upload_exchange_error(AppError error) {
  if (!is_transport_failure(error)) return error;
  return AppError::io(std::string(kUploadExchangePrefix) + error.message());
}

bool is_final_upload_error(const AppError& error) {
  switch (error.kind()) {
    case ErrorKind::AuthenticationError:
    case ErrorKind::MfaRequired:
    case ErrorKind::AuthorizationError:
    case ErrorKind::ContractMismatch:
    case ErrorKind::SessionExpired:
      return true;
    case ErrorKind::ValidationError:
      return error.message().find("not enough free space") != std::string::npos;
    case ErrorKind::IoError:
      return error.message() == "the transfer was cancelled" ||
             error.message().starts_with(kUploadExchangePrefix);
    default:
      return false;
  }
}

// ---- Streamed answers ----

struct StreamedAnswer::State {
  HostClient::Impl* client = nullptr;
  std::shared_ptr<Connection> connection;
  http::response_parser<http::buffer_body> parser;
  std::uint16_t status = 0;
  Headers headers;
  std::optional<std::uint64_t> declared_length;
};

namespace {

// A truncated body would otherwise look complete to a caller that passed no expected length.
AppError short_body_error() {
  return AppError::io(
      "the host closed the connection before the file was complete, so it was discarded");
}

bool is_early_close(const beast::error_code& error) {
  return error == http::error::partial_message || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated || error == asio::error::connection_reset;
}

// A plain decimal of at most 64 bits with one optional "+", white space around it allowed.
std::optional<std::uint64_t> parse_declared_length(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return std::nullopt;
  }
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t result = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    result = result * 10 + digit;
  }
  return result;
}

asio::awaitable<std::size_t> read_body_piece(StreamedAnswer::State& state, char* data,
                                             std::size_t capacity,
                                             std::chrono::milliseconds silence) {
  auto& connection = *state.connection;
  auto& body = state.parser.get().body();
  while (!state.parser.is_done()) {
    body.data = data;
    body.size = capacity;
    beast::get_lowest_layer(connection.stream).expires_after(silence);
    auto [error, ignored] =
        co_await http::async_read_some(connection.stream, connection.buffer, state.parser, kTuple);
    (void)ignored;
    const std::size_t got = capacity - body.size;
    if (error == http::error::need_buffer) error = {};
    if (error == beast::error::timeout) throw AppError::io("host stalled mid-response");
    if (error == asio::error::operation_aborted) throw transfer_cancelled_error();
    if (error && is_early_close(error)) throw short_body_error();
    if (error) throw AppError::io("read response: " + error.message());
    // A piece without data (the end of a chunk, trailing headers) is not the body's end.
    if (got > 0) co_return got;
  }
  co_return 0;
}

asio::awaitable<std::unique_ptr<StreamedAnswer::State>> open_streamed_answer(
    HostClient::Impl& client, Request request, std::chrono::milliseconds deadline) {
  auto state = std::make_unique<StreamedAnswer::State>();
  state->client = &client;
  state->connection = co_await client.connect_with_retries();
  auto& connection = *state->connection;
  auto& tcp_stream = beast::get_lowest_layer(connection.stream);
  tcp_stream.expires_after(deadline);
  http::request_serializer<http::string_body> serializer(request);
  auto [write_error, written] = co_await http::async_write(connection.stream, serializer, kTuple);
  (void)written;
  if (write_error == beast::error::timeout) throw AppError::io("host did not respond in time");
  if (write_error) throw AppError::io("request failed: " + write_error.message());
  state->parser.body_limit(boost::none);
  auto [head_error, head_bytes] =
      co_await http::async_read_header(connection.stream, connection.buffer, state->parser, kTuple);
  (void)head_bytes;
  if (head_error == beast::error::timeout) throw AppError::io("host did not respond in time");
  if (head_error) throw AppError::io("request failed: " + head_error.message());
  tcp_stream.expires_never();

  const auto& response = state->parser.get();
  state->status = static_cast<std::uint16_t>(response.result_int());
  for (const auto& field : response) {
    state->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (state->status >= 200 && state->status <= 299) {
    if (const auto it = response.find(http::field::content_length); it != response.end()) {
      state->declared_length = parse_declared_length(it->value());
    }
    co_return state;
  }
  // An error answer is small and read whole, within the answer path's bound.
  std::string body;
  std::array<char, 16384> piece{};
  for (;;) {
    const std::size_t got =
        co_await read_body_piece(*state, piece.data(), piece.size(), client.limits.read_silence);
    if (got == 0) break;
    if (body.size() + got > client.limits.max_body_bytes) {
      throw AppError::io("host response exceeds the size limit");
    }
    body.append(piece.data(), got);
  }
  throw error_from_answer(state->status, body);
}

}  // namespace

AppError transfer_cancelled_error() { return AppError::io("the transfer was cancelled"); }

StreamedAnswer::StreamedAnswer(std::unique_ptr<State> state) : state_(std::move(state)) {}
StreamedAnswer::~StreamedAnswer() = default;
StreamedAnswer::StreamedAnswer(StreamedAnswer&&) noexcept = default;
std::uint16_t StreamedAnswer::status() const { return state_->status; }
const Headers& StreamedAnswer::headers() const { return state_->headers; }
std::optional<std::uint64_t> StreamedAnswer::declared_length() const {
  return state_->declared_length;
}

std::size_t StreamedAnswer::read_piece(std::span<char> buffer, std::chrono::milliseconds silence,
                                       const std::atomic<bool>* cancel_flag) {
  auto& io = state_->client->io;
  auto pending = asio::co_spawn(io, read_body_piece(*state_, buffer.data(), buffer.size(), silence),
                                asio::use_future);
  if (cancel_flag) {
    // Cancellation must not wait for the host's next byte: it aborts the read in flight.
    while (pending.wait_for(20ms) != std::future_status::ready) {
      if (cancel_flag->load()) {
        asio::post(io, [connection = state_->connection] {
          beast::get_lowest_layer(connection->stream).cancel();
        });
        break;
      }
    }
  }
  return pending.get();
}

StreamedAnswer send_with_deadline(HostClient& client, std::string_view method,
                                  std::string_view path, std::string body,
                                  std::chrono::milliseconds deadline) {
  auto& impl = client.impl();
  Request request = impl.build_host_request(method, path, std::move(body), {});
  auto pending = asio::co_spawn(impl.io, open_streamed_answer(impl, std::move(request), deadline),
                                asio::use_future);
  return StreamedAnswer(pending.get());
}

}  // namespace keldrin::client
