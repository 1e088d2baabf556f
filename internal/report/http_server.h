#pragma once

// The HTTP/1.1 front of the reporting server: keep-alive connections spread
// over I/O threads, optional TLS, handlers on a bounded worker pool, and the
// limits a server facing untrusted devices needs.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/report/http_message.h"

namespace norvale::report {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 picks a free one
  std::string tlsCert, tlsKey;            // PEM files; both empty for plain HTTP
  size_t ioThreads = 0;                   // event loops, a thread each; 0: one per core
  size_t workers = 0;                     // handler threads; 0: two per core
  size_t maxConnections = 20000;          // beyond, new connections are reset at once
  // TLS handshakes under way at once; beyond, new connections wait in the
  // listen queue. 0: 32 per event loop.
  size_t maxHandshakes = 0;
  size_t maxInFlight = 512;  // requests handed to the workers at once
  // Beyond maxInFlight requests wait their turn, up to this many bytes of
  // waiting bodies; beyond that, 503.
  size_t maxQueuedBytes = 256 * 1024 * 1024;
  size_t maxBodyBytes = kMaxBodyBytes;  // beyond, 413
  // A request, from its first byte to its last, and the quiet time of a
  // kept-alive connection both end here. The devices open a connection per
  // upload, so nothing of the fleet's waits on a kept one; an idle TLS
  // connection holds about 75 KiB, and a bound under the uploaders' 30 s
  // pass keeps a client that does keep them from holding one per Mac.
  std::chrono::seconds requestTimeout{30};
  std::chrono::seconds idleTimeout{20};
  // At stop, requests already taken get this long to be answered (within
  // the program's own stop bound); new connections are refused meanwhile.
  std::chrono::milliseconds drainTimeout{8000};
};

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // Binds, and serves on its own threads until stop() or destruction.
  static Result<std::unique_ptr<HttpServer>> start(const ServerOptions& opts, Handler handler);
  virtual ~HttpServer() = default;
  virtual uint16_t port() const = 0;
  // Stops accepting, lets the requests in progress be answered (up to
  // drainTimeout; a chunked download may be cut), then closes everything.
  virtual void stop() = 0;
};

// Whether a --listen HOST:PORT names a loopback address (127.0.0.0/8, ::1,
// or 127.x mapped into IPv6), reachable from this machine only; fails on
// anything that is not an address.
Result<bool> isLoopbackListen(const std::string& listen);

// Loads and checks a certificate and key pair as start() would.
Status checkTlsFiles(const std::string& cert, const std::string& key);

}  // namespace norvale::report
