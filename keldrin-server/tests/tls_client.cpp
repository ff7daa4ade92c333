#include "tls_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <stdexcept>
#include <thread>

namespace keldrin::server::testclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

struct Client::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  beast::ssl_stream<beast::tcp_stream> stream{io, ssl};
  beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> held;
};

Client::Client(std::uint16_t port, std::string local_address) : impl_(std::make_unique<Impl>()) {
  auto& lowest = beast::get_lowest_layer(impl_->stream);
  auto& socket = lowest.socket();
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(asio::ip::make_address(local_address), 0));
  lowest.expires_after(std::chrono::seconds(10));
  lowest.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ssl.set_verify_mode(asio::ssl::verify_none);
  impl_->stream.handshake(asio::ssl::stream_base::client);
}

Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Reply Client::request(std::string method, std::string target, std::string body,
                      std::vector<std::pair<std::string, std::string>> headers) {
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = std::move(body);
  req.prepare_payload();
  auto& lowest = beast::get_lowest_layer(impl_->stream);
  lowest.expires_after(std::chrono::seconds(30));
  http::write(impl_->stream, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  // The answer to a HEAD announces a length it does not send.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(impl_->stream, impl_->buffer, parser);
  Reply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = parser.get().body();
  return reply;
}

namespace {

http::request<http::empty_body> head_of(
    std::string method, std::string target,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [name, value] : headers) req.set(name, value);
  return req;
}

// Writes only the head of a request announcing a body of `length` bytes.
template <class Stream>
void write_head_announcing(Stream& stream, std::string method, std::string target,
                           std::uint64_t length,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  auto req = head_of(std::move(method), std::move(target), headers);
  req.set(http::field::content_length, std::to_string(length));
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  http::request_serializer<http::empty_body> serializer{req};
  http::write_header(stream, serializer);
}

}  // namespace

int Client::request_declaring_length(std::string method, std::string target, std::uint64_t length,
                                     std::vector<std::pair<std::string, std::string>> headers) {
  write_head_announcing(impl_->stream, std::move(method), std::move(target), length, headers);
  http::response_parser<http::string_body> parser;
  http::read(impl_->stream, impl_->buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

void Client::send_partial_body_then_drop(std::string method, std::string target,
                                         std::uint64_t declared_length, const std::string& sent,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  write_head_announcing(impl_->stream, std::move(method), std::move(target), declared_length,
                        headers);
  asio::write(impl_->stream, asio::buffer(sent));
  beast::get_lowest_layer(impl_->stream).close();
}

int Client::request_head_only(std::string method, std::string target,
                              std::vector<std::pair<std::string, std::string>> headers) {
  auto req = head_of(std::move(method), std::move(target), headers);
  beast::get_lowest_layer(impl_->stream).expires_after(std::chrono::seconds(30));
  http::write(impl_->stream, req);
  auto& parser = impl_->held.emplace();
  parser.body_limit(boost::none);
  http::read_header(impl_->stream, impl_->buffer, parser);
  return static_cast<int>(parser.get().result_int());
}

std::optional<std::string> Client::read_held_body() {
  auto& lowest = beast::get_lowest_layer(impl_->stream);
  lowest.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  http::read(impl_->stream, impl_->buffer, *impl_->held, ec);
  if (ec) return std::nullopt;
  return impl_->held->get().body();
}

int Client::request_head_then_drop(std::string method, std::string target,
                                   std::vector<std::pair<std::string, std::string>> headers) {
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(impl_->stream, req);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  http::read_header(impl_->stream, impl_->buffer, parser);
  const int status = static_cast<int>(parser.get().result_int());
  beast::get_lowest_layer(impl_->stream).close();
  return status;
}

std::size_t Client::read_body_prefix_then_drop(std::string method, std::string target,
                                               std::size_t at_least) {
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "localhost");
  http::write(impl_->stream, req);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(impl_->stream, impl_->buffer, parser);
  std::vector<char> chunk(64 * 1024);
  std::size_t received = 0;
  while (received < at_least && !parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read(impl_->stream, impl_->buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    received += chunk.size() - parser.get().body().size;
    if (ec) break;
  }
  beast::get_lowest_layer(impl_->stream).close();
  return received;
}

std::pair<int, std::uint64_t> Client::get_paced(std::string target,
                                                std::uint64_t bytes_per_second) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost");
  http::write(impl_->stream, req);
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);
  http::read_header(impl_->stream, impl_->buffer, parser);
  std::vector<char> chunk(64 * 1024);
  std::uint64_t received = 0;
  const auto started = std::chrono::steady_clock::now();
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    beast::error_code ec;
    http::read(impl_->stream, impl_->buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    received += chunk.size() - parser.get().body().size;
    if (ec) break;
    const auto due = started + std::chrono::microseconds(received * 1'000'000 / bytes_per_second);
    std::this_thread::sleep_until(due);
  }
  return {static_cast<int>(parser.get().result_int()), received};
}

bool Client::closed_by_server_within(std::chrono::milliseconds wait) {
  auto& lowest = beast::get_lowest_layer(impl_->stream);
  lowest.expires_after(wait);
  char byte;
  beast::error_code ec;
  impl_->stream.read_some(asio::buffer(&byte, 1), ec);
  return ec && ec != beast::error::timeout;
}

bool raw_connection_closed_within(std::uint16_t port, std::chrono::milliseconds wait,
                                  std::string local_address) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.socket().open(tcp::v4());
  stream.socket().bind(tcp::endpoint(asio::ip::make_address(local_address), 0));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(wait);
  char byte;
  beast::error_code ec;
  stream.read_some(asio::buffer(&byte, 1), ec);
  return ec && ec != beast::error::timeout;
}

}  // namespace keldrin::server::testclient
