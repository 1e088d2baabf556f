#pragma once

// The DoH endpoint's own HTTP/2 connections: which connection a request
// takes, when a connection is made, probed, drained and closed, and what
// happens to requests whose connection fails. Every query of the Mac becomes
// one GET to the same origin, so the common case gets a client of its own,
// driven by the bridge's event loop with no thread hand-off. Requests made
// while the loop is busy leave together in one write.
//
// Below it: the byte stream (transport.h) and the HTTP/2 session
// (h2_session.h). It knows only this origin and only HTTP/2. When the
// server does not offer HTTP/2, or answers with a redirect, the general
// client (DoHClient) takes the request over; see there.

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvale-dns-bridge/doh_types.h"
#include "cmd/norvale-dns-bridge/loop_clock.h"
#include "cmd/norvale-dns-bridge/transport.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace norvale::bridge {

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
// Connecting, the TLS handshake and the server's first settings together.
inline constexpr std::chrono::seconds kConnectLimit{8};
// A connection whose requests have waited this long with nothing at all
// received is asked for a PING...
inline constexpr std::chrono::milliseconds kStallProbe{800};
// ...and retired when no byte comes back within this time: its requests go
// out again on a fresh connection. A path that silently died (sleep, a new
// Wi-Fi network, a NAT that forgot the mapping) is never told otherwise.
inline constexpr std::chrono::milliseconds kPingWait{1000};
// A connection unused for this long, or across a sleep of the machine, is
// asked for a PING along with the request that uses it again.
inline constexpr std::chrono::seconds kIdleProbe{10};
// A gap this much larger on the calendar clock than on the steady clock
// means the machine slept.
inline constexpr std::chrono::seconds kSleepGap{5};
// Connections to the origin at once: the one taking requests and those
// finishing their streams after the server said goodbye or reset them.
inline constexpr size_t kMaxConnections = 4;
// How often a connection with requests out checks on its liveness.
inline constexpr std::chrono::milliseconds kLivenessTick{200};

class H2Origin {
 public:
  // `streams` makes a new byte stream to the origin; `log` gets one line
  // for every connection that ends abnormally, with the reason.
  H2Origin(asio::io_context& io, LoopClock& clock, std::string authority, StreamMaker streams,
           Logf log = nullptr);
  ~H2Origin();
  H2Origin(const H2Origin&) = delete;
  H2Origin& operator=(const H2Origin&) = delete;

  // False for a while after the server declined HTTP/2.
  bool Usable() const;
  // Sends GET `path` (":path", query included). `r` is called exactly once,
  // later, from the loop; by `deadline` at the latest.
  void Get(std::string_view path, Clock::time_point deadline, H2Request* r);

  // Connections opened since start, and open now (for tests and the
  // benchmark's checks).
  uint64_t ConnectionsOpened() const { return opened_; }
  size_t ConnectionsOpen() const;

 private:
  struct Req;
  struct Conn;
  friend struct Conn;

  Req* acquire();
  void ensureConn();
  void trimDraining();
  void connectTimedOut(const std::shared_ptr<Conn>& c);
  void connUp(const std::shared_ptr<Conn>& c, std::string_view alpn);
  void connBytes(const std::shared_ptr<Conn>& c, std::string_view data);
  void connSettings(const std::shared_ptr<Conn>& c);
  void submit(std::shared_ptr<Conn> c, Req* r);
  void retry(Req* r);
  // To the current connection when it takes requests, else to the queue of
  // the one being made.
  void send(Req* r);
  void sendWaiting(const std::shared_ptr<Conn>& c);
  void probeIfStale(const std::shared_ptr<Conn>& c);
  void watch(const std::shared_ptr<Conn>& c);
  void checkLiveness(const std::shared_ptr<Conn>& c);
  void flushConn(std::shared_ptr<Conn> c);
  void scheduleFlush();
  void flushAll();
  // How requests still open on a connection that ends are treated.
  enum class Leftovers {
    kFail,       // fail with the connection's error
    kRetryOnce,  // those not yet answered go out once more, the rest fail
    kMove,       // all go to a fresh connection (the old one is dead, not the server)
  };
  void closeConn(std::shared_ptr<Conn> c, const Error& err, Leftovers leftovers, bool logIt);
  void streamClosed(Conn& c, int32_t stream, uint32_t code);
  void complete(Req* r);
  void failReq(Req* r, const Error& err);
  void cancelStream(Req* r);
  void dispatch();
  void armDeadline();
  void onDeadline();
  void armIdle();
  void onIdle();

  asio::io_context& io_;
  LoopClock& clock_;
  std::string authority_;
  StreamMaker streams_;
  Logf log_;
  std::shared_ptr<Conn> current_;
  std::vector<std::shared_ptr<Conn>> draining_;  // finishing their streams, no new ones

  // Every live request in order of deadline (all share one time limit).
  Req* head_ = nullptr;
  Req* tail_ = nullptr;
  // Requests waiting for a connection to be ready.
  std::vector<Req*> waiting_;
  std::vector<Req*> finished_;
  std::vector<Req*> dispatching_;
  std::vector<std::unique_ptr<Req>> all_;
  std::vector<Req*> free_;

  std::unique_ptr<Alarm> deadlineAlarm_;
  bool deadlineArmed_ = false;
  std::unique_ptr<Alarm> idleAlarm_;
  bool idleArmed_ = false;
  Clock::time_point lastUse_;
  bool flushPosted_ = false;
  bool dispatchPosted_ = false;

  std::optional<Clock::time_point> declinedAt_;
  // Why the last connection attempt failed, until one succeeds.
  std::optional<Error> connectTrouble_;
  uint64_t opened_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvale::bridge
