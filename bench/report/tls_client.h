#pragma once

// One uploader's HTTPS connection in the fleet simulation: bound to the
// simulated Mac's own loopback address, either opened and closed for every
// request (what the suite's uploader does today) or kept between requests.
// Linux only, like the rest of the generator.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "bench/report/http_client.h"
#include "internal/base/error.h"

namespace norvale::reportload {

// "https://HOST:PORT[/PREFIX]" taken apart as ParseServerURL does.
Result<ServerAddress> ParseTlsServerURL(const std::string& url);

// The source address of simulated Mac `index`: 127.1.0.0 + index, so that
// every Mac has an address of its own in 127.0.0.0/8 and a fleet of any
// size never runs out of ephemeral ports.
boost::asio::ip::address_v4 MacAddress(uint64_t index);

// The client side of TLS, shared by every connection of a thread's loop:
// no certificate check (the generator measures the server, not its
// certificate) and no session resumption, as a fresh curl handle has none.
class TlsClientContext {
 public:
  TlsClientContext();
  ~TlsClientContext();
  TlsClientContext(const TlsClientContext&) = delete;
  TlsClientContext& operator=(const TlsClientContext&) = delete;
  void* native() const;  // the boost::asio::ssl::context

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How a request went, beside its answer.
struct TlsExchange {
  bool dialled = false;          // a new connection was opened for it
  bool refused = false;          // the server refused or dropped it before TLS was up
  uint64_t handshakeMicros = 0;  // connect and TLS handshake, when dialled
  // When the whole answer was in: before the TLS close of a connection
  // per request, which the uploader does not wait for.
  std::chrono::steady_clock::time_point answered;
};

class TlsConnection {
 public:
  TlsConnection(boost::asio::io_context& io, TlsClientContext& tls, const ServerAddress& server,
                boost::asio::ip::address_v4 source, bool keepAlive,
                std::chrono::seconds limit = std::chrono::seconds(15));
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // POSTs a JSON body to prefix + path and reads the whole answer. With
  // keepAlive a connection the server closed while idle is dialled once
  // more, as curl does with a connection from its cache; otherwise the
  // connection ends after the answer, with a TLS close as curl sends it.
  boost::asio::awaitable<Result<Response>> Post(const std::string& path, const std::string& body,
                                                TlsExchange& how);

  bool open() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvale::reportload
