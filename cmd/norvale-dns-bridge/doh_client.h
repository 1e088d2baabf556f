#pragma once

// The one HTTPS client of the bridge, driven by the bridge's Asio event
// loop: requests to the DoH endpoint go over its own HTTP/2 connection
// (H2Origin); the rest are transfers on a curl multi handle (curl is loaded
// when the first of them starts). Concurrent queries share pooled (and,
// with HTTP/2, multiplexed) connections and no request owns a thread.

#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/norvale-dns-bridge/config.h"
#include "cmd/norvale-dns-bridge/doh_types.h"
#include "cmd/norvale-dns-bridge/loop_clock.h"
#include "cmd/norvale-dns-bridge/transport.h"
#include "internal/base/error.h"

namespace norvale::bridge {

// The CURLOPT_CONNECT_TO entry that sends every connection to the URL's host
// (any port) to the bootstrap address; empty when none applies (no bootstrap
// address, or a URL without a host).
std::string connectToEntry(std::string_view urlHost, std::string_view bootstrapIP);

class H2Origin;
struct CurlApi;
struct H2Result;

// How requests to the DoH endpoint travel. With HTTP/2 and a trust store in
// a file or directory (the usual case) they go through the endpoint's own
// connection (H2Origin), on this loop. Everything else goes through the
// general client, curl: a server that offers only HTTP/1.1, redirects (the
// endpoint's own client hands a 3xx answer over, with the time left and
// one redirect fewer), URLs with credentials, plain http.
// What tests put in place of the clock and of the connections to the
// endpoint (its HTTP/2 path then needs no trust store).
struct DoHClientSeams {
  LoopClock* clock = nullptr;
  StreamMaker streams;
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
  struct Transfer;
  struct Socket;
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
  void startCurl(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline,
                 long maxRedirects);
  void armCurlDeadline();
  void onCurlDeadline();
  void directDone(Direct* d, const H2Result& result);

  static int socketCallback(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int timerCallback(CURLM* multi, long timeoutMs, void* userp);
  static size_t writeCallback(char* data, size_t size, size_t nmemb, void* userp);

  // Loads curl and sets up the multi handle, the first time; null (with
  // the reason) when curl cannot be loaded.
  const CurlApi* ensureCurl(std::string& why);
  static bool caPathHidesBundle(const CurlApi& api);
  static CURLcode setURL(Transfer* t, const std::string& url);
  Transfer* acquire();
  void release(Transfer* t);
  void arm(const std::shared_ptr<Socket>& sock);
  void onSocketEvent(curl_socket_t fd, int flags);
  void onTimeout();
  void reapFinished();
  void finish(Transfer* t, CURLcode code);
  void noteVersion(CURL* easy);

  asio::io_context& io_;
  const CurlApi* curl_ = nullptr;  // set once curl is loaded
  CURLM* multi_ = nullptr;
  asio::steady_timer timer_;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point timerDue_;
  bool immediatePosted_ = false;
  curl_slist* headers_ = nullptr;
  curl_slist* connectTo_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::vector<Transfer*> all_;
  std::vector<Transfer*> free_;
  size_t inFlight_ = 0;
  size_t maxInFlight_;
  long hostConnections_ = 1;
  bool dropCAPath_ = false;
  std::string dohURL_;
  std::string bootstrapIP_;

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
  std::multimap<Clock::time_point, Transfer*> curlDue_;
  std::unique_ptr<Alarm> curlAlarm_;
  bool curlAlarmArmed_ = false;
  Clock::time_point curlAlarmAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<TlsStreams> tls_;
  std::unique_ptr<H2Origin> h2_;
  std::string h2Prefix_;  // "https://authority" of every URL the direct path takes
  std::vector<std::unique_ptr<Direct>> directAll_;
  std::vector<Direct*> directFree_;
};

}  // namespace norvale::bridge
