#include "fake_host.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "keldrin/core/util/sha256.hpp"

namespace keldrin::client::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

TestCertificate make_certificate(long from_days, long until_days) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_time_adj_ex(X509_getm_notBefore(cert), from_days, 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert), until_days, 0, nullptr);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("test host"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("sign test certificate");
  TestCertificate made;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  made.certificate_pem = bio_text(cert_bio);
  made.key_pem = bio_text(key_bio);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  made.fingerprint_hex = util::sha256_hex(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(der), static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return made;
}

std::vector<std::string> SeenRequest::values(std::string_view wanted) const {
  std::vector<std::string> found;
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, wanted)) found.push_back(value);
  }
  return found;
}

Reply answer(int status, std::string body, std::string extra_headers) {
  Reply reply;
  reply.raw = "HTTP/1.1 " + std::to_string(status) +
              " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
              "\r\n" + body;
  return reply;
}

struct FakeHost::Impl {
  Handler handler;
  Options options;
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::vector<std::thread> workers;

  mutable std::mutex lock;
  std::condition_variable stopped_signal;
  bool stopping = false;
  std::vector<int> open_sockets;
  std::vector<std::chrono::steady_clock::time_point> accepted;
  std::vector<SeenRequest> seen;

  void serve(tcp::socket socket, std::size_t number) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return forget(stream.next_layer());
    beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request, ec);
      if (ec) break;
      SeenRequest view{std::string(request.method_string()),
                       std::string(request.target()),
                       {},
                       request.body(),
                       number};
      for (const auto& field : request) {
        view.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      const bool own_version = !options.version_body.empty() && view.target == "/version";
      if (!own_version) {
        std::lock_guard guard(lock);
        seen.push_back(view);
      }
      const Reply reply = own_version ? answer(200, options.version_body) : handler(view);
      asio::write(stream, asio::buffer(reply.raw), ec);
      for (std::size_t i = 0; !ec && i < reply.later.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (reply.before_later) reply.before_later(i);
        asio::write(stream, asio::buffer(reply.later[i]), ec);
      }
      if (ec) break;
      if (reply.hang) {
        std::unique_lock guard(lock);
        stopped_signal.wait(guard, [this] { return stopping; });
        break;
      }
      if (reply.close_after) break;
    }
    forget(stream.next_layer());
  }

  void forget(tcp::socket& socket) {
    std::lock_guard guard(lock);
    std::erase(open_sockets, socket.native_handle());
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  void accept_loop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard guard(lock);
      if (stopping) return;
      accepted.push_back(std::chrono::steady_clock::now());
      if (options.reset_every_handshake) {
        // Wait for the client's first handshake bytes, so the reset lands in its handshake
        // and not in its connect.
        char hello[512];
        socket.read_some(asio::buffer(hello), ec);
        socket.set_option(asio::socket_base::linger(true, 0), ec);
        socket.close(ec);
        continue;
      }
      open_sockets.push_back(socket.native_handle());
      workers.emplace_back(
          [this, s = std::move(socket), n = accepted.size()]() mutable { serve(std::move(s), n); });
    }
  }
};

FakeHost::FakeHost(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  const auto& cert = impl_->options.certificate;
  impl_->tls.use_certificate(asio::buffer(cert.certificate_pem), asio::ssl::context::pem);
  impl_->tls.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  if (impl_->options.max_tls_version != 0) {
    SSL_CTX_set_max_proto_version(impl_->tls.native_handle(), impl_->options.max_tls_version);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeHost::~FakeHost() {
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
    for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopped_signal.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  for (auto& worker : impl_->workers) worker.join();
}

std::uint16_t FakeHost::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeHost::url() const {
  const bool v6 = impl_->options.address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->options.address + "]" : impl_->options.address;
  return "https://" + host + ":" + std::to_string(port());
}

const std::string& FakeHost::fingerprint() const {
  return impl_->options.certificate.fingerprint_hex;
}

std::size_t FakeHost::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted.size();
}

std::vector<std::chrono::steady_clock::time_point> FakeHost::accept_times() const {
  std::lock_guard guard(impl_->lock);
  return impl_->accepted;
}

std::vector<SeenRequest> FakeHost::requests() const {
  std::lock_guard guard(impl_->lock);
  return impl_->seen;
}

void FakeHost::close_open_connections() {
  std::lock_guard guard(impl_->lock);
  for (int fd : impl_->open_sockets) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace keldrin::client::testing
