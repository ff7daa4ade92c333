#pragma once
// The client TLS configuration behind its opaque name, for the library's connection code.

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "keldrin/client/tls.hpp"

namespace keldrin::client {

class TlsClientConfig {
 public:
  explicit TlsClientConfig(HostTlsTrust trust);
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  const HostTlsTrust& trust() const { return trust_; }

 private:
  HostTlsTrust trust_;
  boost::asio::ssl::context context_;
};

// True when this connection's handshake failed because the pin refused the certificate.
bool pin_refused(SSL* ssl);

// Announces `server_name` to the host when it is a DNS name (an address is never sent as one).
void set_server_name(SSL* ssl, const std::string& server_name);

// A connection the host closed under us: reset, aborted, broken pipe, end of stream, or a TLS
// stream cut short. Only these are worth a new handshake.
bool is_connection_closed(const boost::system::error_code& ec);

}  // namespace keldrin::client
