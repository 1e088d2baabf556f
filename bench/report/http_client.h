#pragma once

// One keep-alive HTTP/1.1 connection of the load generator (Boost.Beast on
// Asio coroutines). A request on a connection the server has closed while it
// sat idle is sent once more on a fresh one, as a browser or curl would.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/base/error.h"

namespace norvale::reportload {

// Where the server is: host and port for the socket and the Host header,
// and the path prefix in front of /api/... (may be empty).
struct ServerAddress {
  std::string host;
  std::string port;
  std::string prefix;
  boost::asio::ip::tcp::endpoint endpoint;
};

// Takes "http://HOST:PORT[/PREFIX]" apart and resolves HOST (numeric or a
// name the resolver knows).
Result<ServerAddress> ParseServerURL(const std::string& url);

struct Response {
  int status = 0;
  std::string body;
};

class Connection {
 public:
  Connection(boost::asio::io_context& io, const ServerAddress& server,
             std::chrono::seconds limit = std::chrono::seconds(15));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // POSTs a JSON body to prefix + path and reads the whole answer.
  boost::asio::awaitable<Result<Response>> Post(const std::string& path, const std::string& body);

  // Connections opened so far (the first one included): a figure of the run.
  uint64_t opened() const { return opened_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t opened_ = 0;
};

}  // namespace norvale::reportload
