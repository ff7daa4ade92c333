#pragma once
// The client of one host workstation: its address, its pinned certificate, the session slot
// that holds the bearer token, and the request driver. Calls block their caller; the
// exchanges themselves run on the client's own I/O thread, so a call must never be made from
// that thread (nothing of this library calls back into user code there).

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keldrin/client/tls.hpp"
#include "keldrin/core/app_error.hpp"

namespace keldrin::client {

class TransferRegistry;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The number of the host interface's contract this build speaks; a host must announce the same.
inline constexpr std::uint32_t kContractVersion = 24;

// The parts of "https://host:port" with any trailing "/" removed. `dial_host` is the host
// without the brackets of an IPv6 literal (what the resolver takes); `authority` keeps them
// (what the Host header carries).
struct ClientHost {
  std::string host;
  std::uint16_t port = 0;
  std::string authority;
  std::string dial_host;
};

// Throws ValidationError "client host must start with https://", "client host must include a
// port, e.g. https://h:7421" or "invalid port in client host".
ClientHost parse_client_host(std::string_view address);

struct RequestOptions {
  // Sent after the fixed headers; one named like a fixed header replaces it (so a request
  // carries one Content-Type).
  Headers extra_headers;
  // Sent as the bearer token instead of the session's, even when empty.
  std::optional<std::string> token_override;
  // Marks the request as passive: the host does not count it as activity of the session.
  bool peek = false;
};

struct Answer {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// The answer path's bounds and the clock that measures idle connections and reading time.
// The defaults are the product's; tests inject a clock and may shorten the waits.
struct TransportLimits {
  std::uint64_t max_body_bytes = 268'435'456;
  std::chrono::milliseconds total_read_time = std::chrono::seconds(3600);
  std::chrono::milliseconds read_silence = std::chrono::seconds(60);
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Binds the session generation that requests built on this thread must find in the session
// slot while the scope lives; a sign-in of someone else in between makes them fail instead of
// going out with another user's token. Scopes nest; the inner one holds.
class ExpectedGenerationScope {
 public:
  explicit ExpectedGenerationScope(std::uint64_t generation);
  ~ExpectedGenerationScope();
  ExpectedGenerationScope(const ExpectedGenerationScope&) = delete;
  ExpectedGenerationScope& operator=(const ExpectedGenerationScope&) = delete;

 private:
  std::optional<std::uint64_t> previous_;
};

class HostClient {
 public:
  struct Impl;
  HostClient(ClientHost host, std::optional<PinnedCert> pin, std::optional<std::string> token,
             TransportLimits limits);
  ~HostClient();
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  const std::string& host() const;
  std::uint16_t port() const;
  const std::string& authority() const;
  const std::string& server_name() const;
  // False for the start-up placeholder, which never opens a connection.
  bool pinned() const;

  // Session slot. Every change of token and identity raises the generation by one.
  void set_host_session(std::optional<std::string> token, std::optional<std::string> identity);
  std::uint64_t session_generation() const;
  std::optional<std::string> signed_in_identity() const;
  // The token for the Authorization header ("" without one). Throws AuthenticationError
  // "missing or invalid session token" when this thread's expected generation is stale.
  std::string current_bearer_token() const;
  // Throws what current_bearer_token would, for work that must stop before it starts.
  void check_session_token() const;

  // Sign-out's end of the session: when the slot still holds `generation`, clears token and
  // identity, raises the generation and forgets the contract check's outcome. A sign-in that
  // came in between is left alone. True when it cleared.
  bool clear_session_if(std::uint64_t generation);

  // Asks the host's /version once and keeps the outcome: a host speaking another contract
  // makes every checked request fail with ContractMismatch before anything is sent, until
  // sign-out. A failed exchange keeps nothing. Throws AppError.
  void check_host_version();
  // The host's contract number from GET /version, keeping nothing. Throws AppError.
  std::uint32_t fetch_host_contract_version();

  // Sends one request and reads its whole answer (any status is an answer). Reuses an idle
  // connection when one is fresh, and sends once more on a fresh connection only when the
  // reused one took none of the request. Every path but "/version", "/api/logout" and
  // "/update/…" passes check_host_version first. Without `timeout` the answer head is awaited 30 s,
  // or 300 s for a body above 256 KiB. Throws AppError; a method other than GET and HEAD whose
  // outcome cannot be known fails with OutcomeUnknown.
  Answer send_with_retry(std::string_view method, std::string_view path, std::string body,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                         const RequestOptions& options = {});
  // The same, giving status and body.
  std::pair<std::uint16_t, std::string> send_api_request(
      std::string_view method, std::string_view path, std::string body,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
      const RequestOptions& options = {});

  // Start-up's builder step: the registry through which this client's transfers report
  // progress and can be cancelled. Replaces one attached before.
  HostClient& with_transfer_registry(std::shared_ptr<TransferRegistry> registry);
  // None until attached: transfers then run without events and cannot be cancelled by id.
  std::shared_ptr<TransferRegistry> transfer_registry() const;

  // Connections waiting for their next request (at most 8).
  std::size_t idle_connection_count() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A client pinned to the host's certificate: the only kind that may carry a token or a
// password. Throws the address error first, then the fingerprint error (an empty fingerprint
// included), then CryptoError.
std::shared_ptr<HostClient> new_host_client(std::string_view address, std::string_view token,
                                            std::string_view fingerprint,
                                            TransportLimits limits = {});
// With a fingerprint the same as new_host_client. Without one it builds the start-up
// placeholder: it holds no token (a non-empty one is refused with the fingerprint error) and
// fails every request before opening a connection.
std::shared_ptr<HostClient> build_host_client(std::string_view address, std::string_view token,
                                              std::optional<std::string_view> fingerprint,
                                              TransportLimits limits = {});

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(std::uint16_t status);

// The error an answer outside 2xx reports: the error record in its body when it holds one,
// whatever the status; else IoError "host returned HTTP <code> <reason phrase>".
AppError error_from_answer(std::uint16_t status, std::string_view body);

// For the paths that talk to the host in the background or for files: a transport failure
// (IoError, or OutcomeUnknown, which then becomes IoError) gets the prefix "the clinic host
// could not be reached: " once; every other error passes unchanged.
AppError map_unreachable_error(AppError error);
// For the upload paths: IoError and OutcomeUnknown become IoError "the upload wire exchange
// failed: …" (prefixed every time); every other error passes unchanged.
AppError upload_exchange_error(AppError error);
// True when retrying or resuming an upload cannot help, so it stops and reports the error.
bool is_final_upload_error(const AppError& error);

}  // namespace keldrin::client
