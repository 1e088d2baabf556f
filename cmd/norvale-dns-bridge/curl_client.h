#pragma once

// The general HTTPS client of the bridge: DoH requests the endpoint's own
// HTTP/2 connection leaves over (a server that offers only HTTP/1.1,
// redirects, URLs with credentials, plain http) run as transfers on a curl
// multi handle driven by the bridge's event loop. curl is loaded when the
// first of them starts; its headers stay inside this unit.

#include <asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cmd/norvale-dns-bridge/doh_types.h"
#include "cmd/norvale-dns-bridge/loop_clock.h"

// curl's handle types, as curl itself declares them, so that this header
// need not include curl's.
typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace norvale::bridge {

// The CURLOPT_CONNECT_TO entry that sends every connection to the URL's host
// (any port) to the bootstrap address; empty when none applies (no bootstrap
// address, or a URL without a host).
std::string connectToEntry(std::string_view urlHost, std::string_view bootstrapIP);

struct CurlApi;

class CurlClient {
 public:
  // Called exactly once per request, later, from the loop.
  using Done = std::function<void(DoHWaiter*, const DoHReply&)>;

  // `dohURL` and `bootstrapIP` give the address every connection to the
  // endpoint's host goes to; `maxStreams` the requests one HTTP/2
  // connection may carry at once. `api` stands in for the loaded library
  // (tests script what "curl" does through it); null loads libcurl when
  // the first request needs it.
  CurlClient(asio::io_context& io, LoopClock& clock, std::string dohURL, std::string bootstrapIP,
             size_t maxStreams, Done done, const CurlApi* api = nullptr);
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // Starts a GET of `url` that ends by `deadline`, following at most
  // `maxRedirects` redirects.
  void Start(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline,
             long maxRedirects);
  // The endpoint speaks HTTP/1.1 only: from now on a pool of connections
  // per host rather than one.
  void UseHttp1Pool();
  // `location` resolved against `base`; nullopt when it is no usable URL.
  // False (with the reason) when curl cannot be loaded.
  bool ResolveRedirect(const std::string& base, const std::string& location,
                       std::optional<std::string>& target, std::string& why);

 private:
  // Handles of curl's kind, each freed through the table it came from.
  struct MultiFree {
    const CurlApi* api;
    void operator()(CURLM* m) const;
  };
  struct SlistFree {
    const CurlApi* api;
    void operator()(curl_slist* l) const;
  };
  struct Transfer;
  struct Socket;
  // The functions curl calls back (their types are curl's).
  struct Callbacks;
  friend struct Callbacks;

  // Loads curl and sets up the multi handle, the first time; null (with
  // the reason) when curl cannot be loaded.
  const CurlApi* ensureCurl(std::string& why);
  Transfer* acquire();
  void release(Transfer* t);
  void arm(const std::shared_ptr<Socket>& sock);
  void onSocketEvent(int fd, int flags);
  void reapFinished();
  void finish(Transfer* t, int code);  // a CURLcode
  void noteVersion(CURL* easy);
  // The client's one alarm serves both curl's timer and the requests' own
  // time limits: it is set for whichever comes first.
  void wakeAt(Clock::time_point when);
  void onAlarm();
  void expire(Transfer* t);

  asio::io_context& io_;
  LoopClock& clock_;
  std::string dohURL_;
  std::string bootstrapIP_;
  size_t maxInFlight_;
  Done done_;
  const CurlApi* given_;           // the table put in place of the library, if any
  const CurlApi* curl_ = nullptr;  // set once curl is loaded
  // Declared before the transfers: their easy handles refer to these lists
  // and leave the multi handle before it is cleaned up.
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::unique_ptr<curl_slist, SlistFree> connectTo_;
  std::unordered_map<int, std::shared_ptr<Socket>> sockets_;
  std::vector<std::unique_ptr<Transfer>> all_;
  std::vector<Transfer*> free_;
  long hostConnections_ = 1;
  bool dropCAPath_ = false;
  // Each request's own time limit, kept here rather than by curl: curl does
  // not count the time a transfer waits for a free connection.
  std::multimap<Clock::time_point, Transfer*> due_;
  // When curl asked to be called back, if it did.
  std::optional<Clock::time_point> curlDue_;
  std::unique_ptr<Alarm> alarm_;
  bool alarmArmed_ = false;
  Clock::time_point alarmAt_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvale::bridge
