#pragma once

// The one HTTPS client of the bridge, driven by the bridge's Asio event
// loop: requests to the DoH endpoint go over its own HTTP/2 connection
// (H2Origin); the rest are transfers on a curl multi handle (curl is loaded
// when the first of them starts). Concurrent queries share pooled (and,
// with HTTP/2, multiplexed) connections and no request owns a thread.

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/config.h"
#include "cmd/norvale-dns-bridge/doh_types.h"
#include "cmd/norvale-dns-bridge/loop_clock.h"
#include "cmd/norvale-dns-bridge/transport.h"
#include "internal/base/error.h"

namespace norvale::bridge {

class H2Origin;
class CurlClient;
struct CurlApi;
struct H2Result;

// How requests to the DoH endpoint travel. With HTTP/2 and a trust store in
// a file or directory (the usual case) they go through the endpoint's own
// connection (H2Origin), on this loop. Everything else goes through the
// general client, curl: a server that offers only HTTP/1.1, redirects (the
// endpoint's own client hands a 3xx answer over, with the time left and
// one redirect fewer), URLs with credentials, plain http.
// What tests put in place of the clock, of the connections to the
// endpoint (its HTTP/2 path then needs no trust store) and of the loaded
// curl library.
struct DoHClientSeams {
  LoopClock* clock = nullptr;
  StreamMaker streams;
  const CurlApi* curl = nullptr;
};

class DoHClient {
 public:
  // Only DoHURL and DoHBootstrapIP of the configuration are used.
  DoHClient(asio::io_context& io, const config& cfg, size_t maxInFlight = kDefaultMaxInFlight,
            size_t maxPending = kDefaultMaxPending, DoHClientSeams seams = {});
  ~DoHClient();
  DoHClient(const DoHClient&) = delete;
  DoHClient& operator=(const DoHClient&) = delete;

  // Starts a GET of `url` with "Accept: application/dns-message". The waiter
  // is called exactly once, later, from the event loop. Beyond the bound of
  // requests in flight, requests wait in a bounded queue for a free place,
  // within their own time limit. Returns false (and never calls the waiter)
  // when that queue is full, or when the upstream has stopped answering
  // (every place taken and nothing answered for a while).
  bool Get(const std::string& url, DoHWaiter* waiter);

  size_t InFlight() const { return inFlight_; }
  size_t Pending() const { return pending_.size(); }
  size_t MaxInFlight() const { return maxInFlight_; }
  // Whether requests to the endpoint can take the HTTP/2 path at all.
  bool HasDirectPath() const { return h2_ != nullptr; }

 private:
  struct Direct;
  friend struct Direct;

  // What the endpoint's own HTTP/2 client needs, when the URL suits it.
  static std::optional<OriginSettings> directOrigin(const config& cfg, std::string& prefix,
                                                    bool needTrustStore);
  struct Queued {
    std::string url;
    DoHWaiter* waiter;
    Clock::time_point deadline;
  };
  void start(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline);
  // Every place taken and no answer for kStuckAfter; true from then on
  // until the upstream answers again.
  bool stuck(Clock::time_point now);
  void schedulePending();
  void armPending();
  void runPending();
  // Hands a reply to its waiter and frees the request's place.
  void deliver(DoHWaiter* waiter, const DoHReply& reply);
  void directDone(Direct* d, const H2Result& result);

  asio::io_context& io_;
  size_t inFlight_ = 0;
  size_t maxInFlight_;

  std::unique_ptr<LoopClock> ownClock_;
  LoopClock& clock_;
  size_t maxPending_;
  Clock::time_point lastDone_;  // the last answer from the upstream
  std::deque<Queued> pending_;
  std::unique_ptr<Alarm> pendingAlarm_;
  bool pendingArmed_ = false;
  Clock::time_point pendingAt_;
  Clock::time_point fullSince_;  // when the last place in flight was taken
  bool stopped_ = false;         // the upstream stopped answering (see stuck)
  bool pendingPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<CurlClient> curl_;
  std::unique_ptr<TlsStreams> tls_;
  std::unique_ptr<H2Origin> h2_;
  std::string h2Prefix_;  // "https://authority" of every URL the direct path takes
  std::vector<std::unique_ptr<Direct>> directAll_;
  std::vector<Direct*> directFree_;
};

}  // namespace norvale::bridge
