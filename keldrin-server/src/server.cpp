#include "keldrin/server/server.hpp"

#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <set>
#include <thread>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/sessions.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/server/background_loops.hpp"
#include "request_auth.hpp"

namespace keldrin::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;

// ---- Gate ----

std::size_t Gate::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

bool Gate::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return false;
  --available_;
  return true;
}

std::uint64_t Gate::enqueue(std::function<void()> granted) {
  std::function<void()> run_now;
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = ++next_id_;
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      run_now = std::move(granted);
    } else {
      waiters_.emplace_back(id, std::move(granted));
    }
  }
  if (run_now) run_now();
  return id;
}

bool Gate::cancel(std::uint64_t waiter) {
  std::lock_guard lock(mutex_);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->first == waiter) {
      waiters_.erase(it);
      return true;
    }
  }
  return false;
}

void Gate::release() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      if (available_ < capacity_) ++available_;
      return;
    }
    next = std::move(waiters_.front().second);
    waiters_.pop_front();
  }
  next();
}

// ---- Router ----

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

void Router::add(std::string method, std::string pattern, std::shared_ptr<const RouteGroup> group,
                 Handler handler, std::optional<std::uint64_t> body_limit) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(group),
                          std::move(handler), body_limit});
}

const Route* Router::match(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>& params,
                           bool& path_known) const {
  path_known = false;
  const auto parts = split_path(path);
  for (const auto& route : routes_) {
    const auto pattern = split_path(route.pattern);
    if (pattern.size() != parts.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      if (!pattern[i].empty() && pattern[i][0] == ':') {
        if (parts[i].empty()) ok = false;
        found.emplace_back(std::string(pattern[i].substr(1)), std::string(parts[i]));
      } else {
        ok = pattern[i] == parts[i];
      }
    }
    if (!ok) continue;
    path_known = true;
    if (route.method == method) {
      params = std::move(found);
      return &route;
    }
  }
  return nullptr;
}

// ---- Server ----

namespace {

// The io thread as workers reach it: closed at the stop, after which a worker that finishes
// an abandoned handler drops its answer instead of posting into a context that is gone.
struct IoBridge {
  std::mutex mutex;
  asio::io_context* io = nullptr;

  template <class F>
  void post(F&& work) {
    std::lock_guard lock(mutex);
    if (io != nullptr) asio::post(*io, std::forward<F>(work));
  }
  void close() {
    std::lock_guard lock(mutex);
    io = nullptr;
  }
};

// Threads that run handlers and authentication. Each owns a share of the queue, so a thread
// still inside a handler when the server stops may finish it after the server is gone: the
// stop waits for the threads only until its grace ends and abandons the rest.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) : shared_(std::make_shared<Shared>()) {
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([shared = shared_] { run(*shared); }).detach();
      ++shared_->alive;
    }
  }
  ~WorkerPool() { stop(Clock::now()); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) return;
      shared_->queue.push_back(std::move(task));
    }
    shared_->changed.notify_one();
  }

  // Takes no more tasks and drops those not started; waits for the threads until `deadline`.
  // Answers how many were still running a task then.
  std::size_t stop(Clock::time_point deadline) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
    shared_->changed.notify_all();
    shared_->changed.wait_until(lock, deadline, [&] { return shared_->busy == 0; });
    const std::size_t running = shared_->busy;
    lock.unlock();
    return running;  // `dropped` goes outside the lock: its closures may take locks of their own
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::size_t alive = 0;
    std::size_t busy = 0;
  };

  static void run(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.changed.wait(lock, [&] { return shared.stopping || !shared.queue.empty(); });
      if (shared.stopping) break;
      auto task = std::move(shared.queue.front());
      shared.queue.pop_front();
      ++shared.busy;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Tasks report their own failures; nothing may end the thread.
      }
      task = nullptr;
      lock.lock();
      --shared.busy;
    }
    --shared.alive;
    shared.changed.notify_all();
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

struct Connection {
  explicit Connection(Stream s) : stream(std::move(s)) {}
  Stream stream;
  bool idle = true;
};

namespace {

constexpr std::size_t kBodyPiece = 1u << 20;

// A request body read on demand: the handler's worker asks for a piece, the io thread reads it
// from the connection and hands it over, so the body never sits in the host whole.
struct BodyPipe {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> piece;
  std::optional<std::string> failure;
  bool done = false;  // the last piece was handed over
  // io thread only
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::shared_ptr<Connection> connection;
  beast::flat_buffer* buffer = nullptr;
  bool request_over = false;
};

// One asked-for piece. Delivered exactly once: when it is dropped undelivered (the server
// stopped, or the request is over) the handler's read fails instead of waiting for ever.
struct PieceOrder {
  explicit PieceOrder(std::shared_ptr<BodyPipe> p) : pipe(std::move(p)) {}
  PieceOrder(const PieceOrder&) = delete;
  PieceOrder& operator=(const PieceOrder&) = delete;
  ~PieceOrder() {
    if (!delivered) fail("the request ended before its body was read");
  }
  void deliver(std::string bytes, bool last) {
    std::lock_guard lock(pipe->mutex);
    delivered = true;
    pipe->piece = std::move(bytes);
    pipe->done = last;
    pipe->ready.notify_all();
  }
  void fail(std::string why) {
    std::lock_guard lock(pipe->mutex);
    delivered = true;
    pipe->failure = std::move(why);
    pipe->ready.notify_all();
  }
  std::shared_ptr<BodyPipe> pipe;
  bool delivered = false;
};

asio::awaitable<void> read_body_piece_on_io(std::shared_ptr<PieceOrder> order) {
  BodyPipe& pipe = *order->pipe;
  if (pipe.request_over) co_return;  // dropped undelivered: the read fails
  auto& parser = *pipe.parser;
  std::string out;
  while (!parser.is_done()) {
    out.resize(kBodyPiece);
    parser.get().body().data = out.data();
    parser.get().body().size = out.size();
    boost::system::error_code ec;
    co_await http::async_read_some(pipe.connection->stream, *pipe.buffer, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    out.resize(kBodyPiece - parser.get().body().size);
    if (ec) {
      order->fail("read a request body: " + ec.message());
      co_return;
    }
    if (!out.empty()) break;
  }
  order->deliver(std::move(out), parser.is_done());
}

}  // namespace

struct HostServer::Impl {
  Impl(const HostTls& tls, Router r, std::shared_ptr<HostContext> c, ServerOptions o)
      : ssl(tls.server_config),
        acceptor(std::in_place, io),
        router(std::move(r)),
        context(std::move(c)),
        options(o),
        workers(o.worker_threads) {
    bridge->io = io_owner.get();
  }

  // Torn down first and by hand: destroying the context destroys the suspended connection
  // coroutines, whose clean-up still reads the members below.
  ~Impl() {
    acceptor.reset();
    io_owner.reset();
  }
  std::unique_ptr<asio::io_context> io_owner = std::make_unique<asio::io_context>();
  asio::io_context& io = *io_owner;
  std::shared_ptr<asio::ssl::context> ssl;
  std::optional<tcp::acceptor> acceptor;
  Router router;
  std::shared_ptr<HostContext> context;
  std::unique_ptr<PoolProbeLoop> pool_probe;
  ServerOptions options;
  std::shared_ptr<IoBridge> bridge = std::make_shared<IoBridge>();
  WorkerPool workers;
  std::thread io_thread;
  // Absent without a database pool.
  std::unique_ptr<SessionActivityRecorder> activity;

  std::atomic<bool> shutdown{false};
  // Set when the accept loop ended by a fault rather than at the stop.
  std::atomic<bool> accept_failed{false};
  std::atomic<std::uint64_t> workstations{0};
  std::atomic<std::size_t> open{0};
  // io thread only
  std::size_t permits_used = 0;
  std::size_t reserve_used = 0;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopped = false;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Connection> connection, tcp::endpoint peer,
                              bool reserve);
  asio::awaitable<Response> handle(Request& head_only, const Route* route, bool path_known,
                                   http::request_parser<http::empty_body>& head_parser,
                                   const std::shared_ptr<Connection>& connection,
                                   beast::flat_buffer& buffer, bool& body_unread);
  // `work` is taken by reference and copied inside: GCC 12 destroys non-trivial temporaries
  // of a co_await expression twice.
  asio::awaitable<std::optional<Response>> on_workers(Clock::time_point deadline,
                                                      const std::function<Response()>& work);
  asio::awaitable<bool> acquire(const std::shared_ptr<Gate>& gate, Clock::time_point deadline);
  void close_idle();
};

namespace {

asio::ip::address canonical(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// A body that outgrows the limit while it is read (no declared length gave it away before)
// is the handler's input that could not be taken: its plain-text rejection is given here.
Response body_too_large() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Clock::time_point earlier(Clock::time_point a, std::optional<std::chrono::milliseconds> after) {
  if (!after) return a;
  return std::min(a, Clock::now() + *after);
}

}  // namespace

asio::awaitable<std::optional<Response>> HostServer::Impl::on_workers(
    Clock::time_point deadline, const std::function<Response()>& work) {
  // The worker holds only this state and the bridge, never the timer or the server, so a
  // handler abandoned at a deadline or at the stop may finish whenever it does.
  struct State {
    std::optional<Response> result;
    std::exception_ptr error;
    bool done = false;  // io thread only
    std::weak_ptr<asio::steady_timer> timer;
  };
  auto state = std::make_shared<State>();
  auto timer = std::make_shared<asio::steady_timer>(io, deadline);
  state->timer = timer;
  workers.post([bridge = bridge, state, task = work]() mutable {
    std::optional<Response> result;
    std::exception_ptr error;
    try {
      result = task();
    } catch (...) {
      error = std::current_exception();
    }
    task = nullptr;
    bridge->post([state, result = std::move(result), error]() mutable {
      state->result = std::move(result);
      state->error = error;
      state->done = true;
      if (auto waiting = state->timer.lock()) waiting->cancel();
    });
  });
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->done) co_return std::nullopt;  // deadline: the work is abandoned
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->result);
}

asio::awaitable<bool> HostServer::Impl::acquire(const std::shared_ptr<Gate>& gate,
                                                Clock::time_point deadline) {
  if (gate->try_acquire()) co_return true;
  struct Wait {
    std::atomic<bool> granted{false};
    std::weak_ptr<asio::steady_timer> timer;
  };
  auto timer = std::make_shared<asio::steady_timer>(io, deadline);
  auto wait = std::make_shared<Wait>();
  wait->timer = timer;
  const auto id = gate->enqueue([bridge = bridge, wait] {
    wait->granted = true;
    bridge->post([wait] {
      if (auto waiting = wait->timer.lock()) waiting->cancel();
    });
  });
  // Leaves the queue however the wait ends (deadline, or the request dropped at the stop);
  // a permit granted meanwhile is handed back.
  struct Leave {
    std::shared_ptr<Gate> gate;
    std::uint64_t id;
    bool keep = false;
    ~Leave() {
      if (!keep && !gate->cancel(id)) gate->release();
    }
  } leave{gate, id};
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  leave.keep = wait->granted;
  co_return leave.keep;
}

asio::awaitable<void> HostServer::Impl::accept_loop() {
  auto last_warning = std::optional<Clock::time_point>();
  std::uint64_t suppressed = 0;
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(io);
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (shutdown) co_return;
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        spdlog::debug("accept error on one connection: {}", ec.message());
        continue;
      }
      if (!last_warning || Clock::now() - *last_warning >= std::chrono::seconds(60)) {
        spdlog::warn(
            "accept error: {}; new connections wait 1 s before the next accept "
            "suppressed={}",
            ec.message(), suppressed);
        suppressed = 0;
        last_warning = Clock::now();
      } else if (suppressed != UINT64_MAX) {
        ++suppressed;
      }
      asio::steady_timer pause(io, std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (shutdown) co_return;
      continue;
    }
    if (options.accepted) options.accepted();
    boost::system::error_code peer_ec, local_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const auto local = socket.local_endpoint(local_ec);
    if (peer_ec) continue;
    const bool same_host = !local_ec && canonical(peer.address()) == canonical(local.address());
    bool reserve = false;
    if (permits_used < options.max_connections) {
      ++permits_used;
    } else if (same_host && reserve_used < options.same_host_reserve) {
      ++reserve_used;
      reserve = true;
    } else {
      if (same_host) {
        spdlog::warn(
            "connection limit ({}) and the same-host reserve ({}) both full; dropping a "
            "new local connection",
            options.max_connections, options.same_host_reserve);
      } else {
        spdlog::warn("connection limit ({}) reached; dropping a new connection",
                     options.max_connections);
      }
      socket.close(ec);
      ++context->metrics->connections_rejected;
      continue;
    }
    auto connection = std::make_shared<Connection>(Stream(std::move(socket), *ssl));
    connections.insert(connection);
    ++open;
    ++context->metrics->connections_open;
    asio::co_spawn(io, serve(connection, peer, reserve), asio::detached);
  }
}

asio::awaitable<void> HostServer::Impl::serve(std::shared_ptr<Connection> connection,
                                              tcp::endpoint peer, bool reserve) {
  auto& stream = connection->stream;
  auto& lowest = beast::get_lowest_layer(stream);
  const auto peer_ip = canonical(peer.address());
  boost::system::error_code ec;
  const auto local = lowest.socket().local_endpoint(ec);
  const bool workstation =
      !(peer_ip.is_loopback() || (!ec && canonical(local.address()) == peer_ip));
  if (workstation) ++workstations;
  struct Done {
    Impl* impl;
    std::shared_ptr<Connection> connection;
    bool reserve;
    bool workstation;
    ~Done() {
      if (workstation) --impl->workstations;
      (reserve ? impl->reserve_used : impl->permits_used)--;
      impl->connections.erase(connection);
      --impl->open;
      --impl->context->metrics->connections_open;
      if (impl->shutdown && impl->connections.empty()) impl->close_idle();
    }
  } done{this, connection, reserve, workstation};

  lowest.expires_after(options.handshake_timeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec || shutdown) co_return;

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    connection->idle = true;
    lowest.expires_after(first ? options.request_head_timeout : options.idle_timeout);
    first = false;
    http::request_parser<http::empty_body> head_parser;
    head_parser.header_limit(64 * 1024);
    head_parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, head_parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    connection->idle = false;
    lowest.expires_never();
    const auto& head = head_parser.get();
    Request request;
    request.method = std::string(head.method_string());
    std::string_view target = head.target();
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    if (request.path.empty()) request.path = "/";
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    for (const auto& field : head) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.peer = peer_ip.to_string();
    bool path_known = false;
    const Route* route = router.match(request.method, request.path, request.params, path_known);

    const auto started = Clock::now();
    const std::string method = request.method;  // handle() takes the request
    auto route_class = classify_route(request.path, route != nullptr);
    auto& metrics = *context->metrics;
    ++metrics.classes[static_cast<std::size_t>(route_class)].in_flight;
    bool body_unread = head_parser.content_length().value_or(0) > 0 || head_parser.chunked();
    Response response;
    try {
      response =
          co_await handle(request, route, path_known, head_parser, connection, buffer, body_unread);
    } catch (const AppError& error) {
      response = app_error_into_response(error);
    } catch (const std::exception& error) {
      spdlog::error("request failed with an internal fault");
      response = Response::status_only(500);
    }
    --metrics.classes[static_cast<std::size_t>(route_class)].in_flight;
    if (route_class == RouteClass::files_original && response.stream) {
      route_class = RouteClass::files_stream;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
    metrics.count(route_class, response.status, elapsed);
    // The route class stands for the path, which may name a patient's file.
    static const auto trace = util::get_logger("keldrin_server::http");
    const double latency_ms = static_cast<double>(elapsed.count()) / 1000.0;
    if (response.status >= 500) {
      trace->error("request failed method={} class={} status={} latency_ms={:.1f}", method,
                   route_class_name(route_class), response.status, latency_ms);
    } else {
      trace->debug("request served method={} class={} status={} latency_ms={:.1f}", method,
                   route_class_name(route_class), response.status, latency_ms);
    }

    const bool keep_alive = head_parser.get().keep_alive() && !body_unread && !shutdown;
    lowest.expires_after(std::chrono::seconds(60));
    if (method == "HEAD") {
      // The head of the answer the same GET would get, and never a body: one would be read
      // as the start of the next answer.
      http::response<http::empty_body> out{static_cast<http::status>(response.status), 11};
      for (const auto& [name, value] : response.headers) out.set(name, value);
      out.content_length(response.stream ? response.content_length.value_or(0)
                                         : response.body.size());
      out.keep_alive(keep_alive);
      response.stream = nullptr;
      response.keep_alive.reset();
      co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else if (!response.stream) {
      http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
      for (const auto& [name, value] : response.headers) out.set(name, value);
      out.body() = std::move(response.body);
      out.keep_alive(keep_alive);
      out.prepare_payload();
      co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    } else {
      http::response<http::buffer_body> out{static_cast<http::status>(response.status), 11};
      for (const auto& [name, value] : response.headers) out.set(name, value);
      out.content_length(response.content_length.value_or(0));
      out.keep_alive(keep_alive);
      out.body().data = nullptr;
      out.body().more = true;
      http::response_serializer<http::buffer_body> serializer{out};
      co_await http::async_write_header(stream, serializer,
                                        asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      bool failed = false;
      // Shared with the worker that produces each piece, which may outlive this connection.
      auto source = std::make_shared<BodySource>(std::move(response.stream));
      const std::function<Response()> next = [source] {
        Response r;
        r.body = (*source)();
        return r;
      };
      for (;;) {
        std::string chunk;
        try {
          auto piece = co_await on_workers(Clock::time_point::max(), next);
          if (!piece) throw AppError::io("a streamed body piece was not produced");
          chunk = std::move(piece->body);
        } catch (const std::exception&) {
          spdlog::warn("aborting a streamed body: the source could not be read");
          failed = true;
          break;
        }
        lowest.expires_after(std::chrono::seconds(60));
        if (chunk.empty()) {
          out.body().data = nullptr;
          out.body().more = false;
        } else {
          out.body().data = chunk.data();
          out.body().size = chunk.size();
          out.body().more = true;
        }
        co_await http::async_write(stream, serializer,
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          failed = true;
          break;
        }
        if (chunk.empty()) break;
      }
      response.keep_alive.reset();
      if (failed) break;
    }
    response.keep_alive.reset();
    if (!keep_alive) break;
  }
  lowest.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  lowest.close();
}

asio::awaitable<Response> HostServer::Impl::handle(
    Request& request, const Route* route, bool path_known,
    http::request_parser<http::empty_body>& head_parser,
    const std::shared_ptr<Connection>& connection, beast::flat_buffer& buffer, bool& body_unread) {
  if (!route) co_return Response::status_only(path_known ? 405 : 404);
  const RouteGroup& group = *route->group;
  auto deadline = earlier(Clock::time_point::max(), group.outer_timeout);
  if (group.budget && !group.budget->try_spend(request.peer)) {
    co_return Response::status_only(429);
  }
  auto shared = std::make_shared<Request>(std::move(request));
  if (group.authenticate) {
    auto ctx = context;
    // Shared, not borrowed: an authentication abandoned at a deadline may record after the
    // server is gone.
    std::shared_ptr<auth::SessionActivityBuffer> buffer = activity ? activity->buffer() : nullptr;
    const std::function<Response()> check = [ctx, shared, buffer]() -> Response {
      try {
        authenticate_request(*ctx, *shared, buffer.get());
        return Response::status_only(0);
      } catch (const AppError& error) {
        return app_error_into_response(error);
      }
    };
    auto answer = co_await on_workers(deadline, check);
    if (!answer) co_return Response::status_only(408);
    if (answer->status != 0) co_return std::move(*answer);
    if (activity) activity->start_activity_writer();
  }
  deadline = earlier(deadline, group.inner_timeout);
  std::shared_ptr<void> permit;
  if (group.gate && (!group.gate_put_only || shared->method == "PUT")) {
    const auto wait_started = Clock::now();
    auto& slot = context->metrics->gates[group.gate_slot];
    if (!co_await acquire(group.gate, deadline)) co_return Response::status_only(408);
    if (Clock::now() - wait_started > std::chrono::seconds(1)) ++slot.waits_over_1s;
    permit = std::shared_ptr<void>(nullptr, [gate = group.gate](void*) { gate->release(); });
  }
  const auto limit = route->body_limit ? route->body_limit : group.body_limit;
  std::shared_ptr<BodyPipe> pipe;
  // Ends the pipe with the request, however handle() returns: a later read fails at once.
  struct PipeEnd {
    std::shared_ptr<BodyPipe>* pipe;
    ~PipeEnd() {
      if (*pipe) (*pipe)->request_over = true;
    }
  } pipe_end{&pipe};
  if (group.stream_body && !route->body_limit) {
    if (!body_unread) {
      shared->read_body_piece = [] { return std::string(); };
    } else {
      pipe = std::make_shared<BodyPipe>();
      pipe->parser.emplace(std::move(head_parser));
      pipe->parser->body_limit(boost::none);
      pipe->connection = connection;
      pipe->buffer = &buffer;
      shared->read_body_piece = [pipe, bridge = bridge]() -> std::string {
        {
          std::lock_guard lock(pipe->mutex);
          if (pipe->failure) throw AppError::io(*pipe->failure);
          if (pipe->done) return {};
          pipe->piece.reset();
        }
        auto order = std::make_shared<PieceOrder>(pipe);
        bridge->post([order]() mutable {
          auto executor = order->pipe->connection->stream.get_executor();
          asio::co_spawn(executor, read_body_piece_on_io(std::move(order)), asio::detached);
        });
        order.reset();  // the io side holds it now, or it was dropped and has failed
        std::unique_lock lock(pipe->mutex);
        pipe->ready.wait(lock, [&] { return pipe->piece || pipe->failure; });
        if (pipe->failure) throw AppError::io(*pipe->failure);
        std::string piece = std::move(*pipe->piece);
        pipe->piece.reset();
        return piece;
      };
    }
  } else if (body_unread) {
    if (limit && head_parser.content_length() && *head_parser.content_length() > *limit) {
      co_return Response::status_only(413);
    }
    http::request_parser<http::string_body> body_parser{std::move(head_parser)};
    if (limit) {
      body_parser.body_limit(*limit);
    } else {
      body_parser.body_limit(boost::none);
    }
    auto& lowest = beast::get_lowest_layer(connection->stream);
    if (deadline != Clock::time_point::max()) lowest.expires_at(deadline);
    boost::system::error_code ec;
    co_await http::async_read(connection->stream, buffer, body_parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    lowest.expires_never();
    if (ec == http::error::body_limit) co_return body_too_large();
    if (ec) throw AppError::io("read a request body: " + ec.message());
    body_unread = false;
    shared->body = std::move(body_parser.get().body());
    head_parser.get().keep_alive(body_parser.get().keep_alive());
  }
  // The permit travels with the work: a handler still running past its deadline (answered
  // 408) keeps its gate slot until it ends, so the gate keeps bounding the work that runs.
  const std::function<Response()> run = [shared, handler = route->handler, permit]() -> Response {
    try {
      return handler(*shared);
    } catch (const AppError& error) {
      return app_error_into_response(error);
    }
  };
  auto answer = co_await on_workers(deadline, run);
  if (pipe) {
    // What the handler left unread closes the connection after the answer.
    std::lock_guard lock(pipe->mutex);
    body_unread = !pipe->done;
    head_parser.get().keep_alive(pipe->parser->get().keep_alive());
  }
  if (!answer) co_return Response::status_only(408);
  if (answer->stream && permit) {
    // The permit lives as long as the streamed body.
    answer->keep_alive = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>(
        std::move(permit), std::move(answer->keep_alive));
  }
  co_return std::move(*answer);
}

void HostServer::Impl::close_idle() {
  for (const auto& connection : connections) {
    if (connection->idle) beast::get_lowest_layer(connection->stream).cancel();
  }
}

HostServer::HostServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostServer::~HostServer() {
  if (impl_ && !impl_->stopped) serve_until_shutdown(std::chrono::seconds(5));
}

std::unique_ptr<HostServer> HostServer::serve_host(const HostTls& tls, const std::string& address,
                                                   std::uint16_t port, Router router,
                                                   std::shared_ptr<HostContext> context,
                                                   ServerOptions options) {
  auto impl = std::make_unique<Impl>(tls, std::move(router), std::move(context), options);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec) throw AppError::validation("not an IP address: " + address);
  tcp::endpoint endpoint(ip, port);
  impl->acceptor->open(endpoint.protocol(), ec);
  // Without address reuse a stop followed at once by a start fails while the old
  // connections sit in TIME_WAIT.
  if (!ec) impl->acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(128, ec);
  if (ec) throw AppError::io("bind the host address: " + ec.message());
  auto* raw = impl.get();
  // Before the first connection: handlers read it without a lock.
  if (raw->context->pool) {
    raw->activity = std::make_unique<SessionActivityRecorder>(
        raw->context->pool, options.activity_flush_period, options.final_activity_flush_limit);
  }
  asio::co_spawn(raw->io, raw->accept_loop(), [raw](std::exception_ptr fault) {
    if (!fault) return;
    // Nothing accepts any more: close the listener so peers are refused, not left waiting.
    raw->accept_failed = true;
    boost::system::error_code ec;
    raw->acceptor->close(ec);
  });
  raw->io_thread = std::thread([raw] {
    auto guard = asio::make_work_guard(raw->io);
    raw->io.run();
  });
  if (raw->context->pool) {
    raw->pool_probe = std::make_unique<PoolProbeLoop>(raw->context->metrics, raw->context->pool);
  }
  return std::unique_ptr<HostServer>(new HostServer(std::move(impl)));
}

std::uint16_t HostServer::port() const noexcept {
  if (!impl_->acceptor) return 0;
  boost::system::error_code ec;
  return impl_->acceptor->local_endpoint(ec).port();
}

std::uint64_t HostServer::workstation_connections() const noexcept { return impl_->workstations; }
std::size_t HostServer::open_connections() const noexcept { return impl_->open; }

void HostServer::serve_until_shutdown(std::chrono::milliseconds grace) {
  auto& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  const auto deadline = Clock::now() + grace;
  asio::post(impl.io, [&impl] {
    impl.shutdown = true;
    boost::system::error_code ec;
    impl.acceptor->close(ec);
    impl.close_idle();
  });
  while (impl.open > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    asio::post(impl.io, [&impl] { impl.close_idle(); });
  }
  // What still runs at the grace is abandoned: its connections end with the io thread, and a
  // handler that finishes later finds the bridge closed.
  impl.bridge->close();
  impl.io.stop();
  if (impl.io_thread.joinable()) impl.io_thread.join();
  // Ends the remaining connections (their peers see the close) and the listener.
  impl.acceptor.reset();
  impl.io_owner.reset();
  const auto abandoned = impl.workers.stop(deadline);
  if (abandoned > 0)
    spdlog::warn("handlers still running at the stop abandoned count={}", abandoned);
  if (impl.activity) impl.activity->stop();
  impl.pool_probe.reset();
  if (impl.accept_failed) {
    util::get_logger("keldrin_server::host")
        ->error("a background task of the served router ended with a panic");
  }
}

}  // namespace keldrin::server
