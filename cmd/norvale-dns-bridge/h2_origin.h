#pragma once

// The DoH endpoint's own HTTP/2 connection. Every query of the Mac becomes
// one GET to the same origin, so the common case gets a client of its own:
// one TLS connection, one HTTP/2 session, driven by the bridge's event loop
// with no thread hand-off. Requests made while the loop is busy leave
// together in one TLS record and one write; answers that arrive together
// are read in one go.
//
// It knows only this origin and only HTTP/2. When the server does not offer
// HTTP/2, or answers with a redirect, the general client (DoHClient) takes
// the request over; see there.

#include <openssl/ssl.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvale-dns-bridge/doh_client.h"
#include "internal/base/error.h"

namespace norvale::bridge {

using Clock = std::chrono::steady_clock;

// Where and how to reach the origin.
struct OriginSettings {
  std::string host;         // URL host, no brackets: TLS server name and certificate name
  std::string authority;    // ":authority" of every request (host, and port when not 443)
  std::string port;         // port to connect to (numeric)
  std::string connectHost;  // the bootstrap address, or `host` to be resolved
  std::string caFile;       // trust store: a bundle file, a directory, or both
  std::string caPath;
};

// The outcome of one request, valid only during the call.
struct H2Result {
  // The server did not agree to HTTP/2; the request was never sent.
  bool declined = false;
  DoHReply reply;
  std::string_view location;  // "location" of a 3xx answer
};

class H2Request {
 public:
  virtual void H2Done(const H2Result& result) = 0;

 protected:
  ~H2Request() = default;
};

// How long a server that declined HTTP/2 is left to the general client
// before it is asked again.
inline constexpr std::chrono::minutes kDeclineRecheck{10};
// An idle connection is closed after this long without a request.
inline constexpr std::chrono::seconds kIdleClose{90};

class H2Origin {
 public:
  H2Origin(asio::io_context& io, OriginSettings settings);
  ~H2Origin();
  H2Origin(const H2Origin&) = delete;
  H2Origin& operator=(const H2Origin&) = delete;

  // False for a while after the server declined HTTP/2.
  bool Usable() const;
  // Sends GET `path` (":path", query included). `r` is called exactly once,
  // later, from the loop; by `deadline` at the latest.
  void Get(std::string_view path, Clock::time_point deadline, H2Request* r);

  // Connections opened since start (for tests and the benchmark's checks).
  uint64_t ConnectionsOpened() const { return opened_; }

 private:
  struct Req;
  struct Conn;
  friend struct Conn;

  Req* acquire();
  void ensureConn();
  void startConnect(std::shared_ptr<Conn> c);
  void connected(std::shared_ptr<Conn> c);
  void pump(std::shared_ptr<Conn> c);
  void readMore(std::shared_ptr<Conn> c);
  void writeOut(std::shared_ptr<Conn> c);
  void handshakeDone(std::shared_ptr<Conn> c);
  void submit(std::shared_ptr<Conn> c, Req* r);
  void retry(Req* r);
  // To the current connection when it takes requests, else to the queue of
  // the one being made.
  void send(Req* r);
  void sendWaiting(std::shared_ptr<Conn> c);
  void flushConn(std::shared_ptr<Conn> c);
  void scheduleFlush();
  void flushAll();
  void failConn(std::shared_ptr<Conn> c, const Error& err, bool retryable);
  void retireConn(std::shared_ptr<Conn> c);
  void complete(Req* r);
  void failReq(Req* r, const Error& err);
  void cancelStream(Req* r);
  void dispatch();
  void armDeadline();
  void onDeadline();
  void armIdle();
  void onIdle();
  SSL_CTX* context(Error& err);

  // The HTTP/2 session's callbacks.
  struct Callbacks;
  friend struct Callbacks;

  asio::io_context& io_;
  OriginSettings settings_;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Conn>> draining_;  // after GOAWAY, finishing their streams

  // Every live request in order of deadline (all share one time limit).
  Req* head_ = nullptr;
  Req* tail_ = nullptr;
  // Requests waiting for a connection to be ready.
  std::vector<Req*> waiting_;
  std::vector<Req*> finished_;
  std::vector<Req*> dispatching_;
  std::vector<std::unique_ptr<Req>> all_;
  std::vector<Req*> free_;

  asio::steady_timer deadlineTimer_;
  bool deadlineArmed_ = false;
  Clock::time_point deadlineAt_;
  asio::steady_timer idleTimer_;
  bool idleArmed_ = false;
  Clock::time_point lastUse_;
  bool flushPosted_ = false;
  bool dispatchPosted_ = false;

  SSL_CTX* ctx_ = nullptr;
  Clock::time_point ctxMade_;
  SSL_SESSION* resume_ = nullptr;  // the last session the server gave, for a quicker reconnect
  std::optional<Clock::time_point> declinedAt_;
  uint64_t opened_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvale::bridge
