// The general client's transfers on a curl multi handle, driven by the
// bridge's event loop.

#include "cmd/norvale-dns-bridge/curl_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <string>

#include "cmd/norvale-dns-bridge/curl_api.h"
#include "cmd/norvale-dns-bridge/request.h"
#include "internal/base/error.h"

namespace norvale::bridge {

struct CurlClient::Transfer {
  const CurlApi* api = nullptr;
  CURL* easy = nullptr;
  DoHWaiter* waiter = nullptr;
  std::string body;
  bool capped = false;  // the body reached kMaxDoHBody; the rest was not read
  bool notOK = false;   // the status was not 200; the body was not read
  char errbuf[CURL_ERROR_SIZE];
  // The parsed request URL handed to curl. Requests differ only in their
  // query, so when a URL shares `base` (everything before "?") with the
  // previous one, only the query is replaced and the rest is not parsed
  // again. Null while the transfer uses a plain URL text.
  CURLU* url = nullptr;
  std::string base;
  // The request's own time limit, kept by the client rather than by curl:
  // curl does not count the time a transfer waits for a free connection.
  std::multimap<Clock::time_point, Transfer*>::iterator due;
  bool timed = false;
};

struct CurlClient::Socket {
  Socket(asio::io_context& io, curl_socket_t fd) : fd(fd), sd(io) {}
  curl_socket_t fd;
  asio::posix::stream_descriptor sd;
  int what = 0;
  bool readArmed = false;
  bool writeArmed = false;
  bool gone = false;  // curl is done with the socket (and may reuse its number)
};

std::string connectToEntry(std::string_view urlHost, std::string_view bootstrapIP) {
  if (bootstrapIP.empty() || urlHost.empty()) return {};
  auto bracket = [](std::string_view h) {
    return h.find(':') != std::string_view::npos ? fmt::format("[{}]", h) : std::string(h);
  };
  // HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT; the empty ports mean "any
  // port" and "the port the URL asked for".
  return fmt::format("{}::{}:", bracket(urlHost), bracket(bootstrapIP));
}

struct CurlClient::Callbacks {
  static int socket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int timer(CURLM* multi, long timeoutMs, void* userp);
  static size_t write(char* data, size_t size, size_t nmemb, void* userp);
  static bool caPathHidesBundle(const CurlApi& api);
  static CURLcode setURL(Transfer* t, const std::string& url);
};

CurlClient::CurlClient(asio::io_context& io, LoopClock& clock, std::string dohURL,
                       std::string bootstrapIP, size_t maxInFlight, Done done)
    : io_(io),
      clock_(clock),
      dohURL_(std::move(dohURL)),
      bootstrapIP_(std::move(bootstrapIP)),
      maxInFlight_(maxInFlight),
      done_(std::move(done)),
      timer_(io),
      curlAlarm_(clock_.NewAlarm()) {}

CurlClient::~CurlClient() {
  // Transfers still running are abandoned without calling their waiters.
  for (auto& [fd, sock] : sockets_) {
    sock->gone = true;
    sock->sd.release();
  }
  if (curl_ == nullptr) return;  // curl was never needed
  for (Transfer* t : all_) {
    curl_->multi_remove_handle(multi_, t->easy);
    curl_->easy_cleanup(t->easy);
    curl_->url_cleanup(t->url);
    delete t;
  }
  curl_->multi_cleanup(multi_);
  curl_->slist_free_all(headers_);
  curl_->slist_free_all(connectTo_);
}

void CurlClient::UseHttp1Pool() {
  std::string why;
  if (ensureCurl(why) != nullptr && hostConnections_ != kHttp1Connections) {
    hostConnections_ = kHttp1Connections;
    curl_->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
  }
}

bool CurlClient::ResolveRedirect(const std::string& base, const std::string& location,
                                 std::optional<std::string>& target, std::string& why) {
  const CurlApi* api = ensureCurl(why);
  if (api == nullptr) return false;
  if (CURLU* u = api->url()) {
    char* raw = nullptr;
    if (api->url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        api->url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        api->url_get(u, CURLUPART_URL, &raw, 0) == CURLUE_OK) {
      target.emplace(raw);
      api->free(raw);
    }
    api->url_cleanup(u);
  }
  return true;
}

bool CurlClient::Callbacks::caPathHidesBundle(const CurlApi& api) {
#if LIBCURL_VERSION_NUM >= 0x075400
  // A TLS library that reads its trust store from a bundle file can keep the
  // parsed store for later connections; a certificate directory searched per
  // lookup rules that out, so every new connection would parse the whole
  // bundle again (tens of milliseconds). When curl's defaults name both, the
  // bundle alone is used: the system keeps the two in step. Where no bundle
  // file is named (a platform store, or a directory only), the defaults stay
  // as they are.
  CURL* e = api.easy_init();
  if (e == nullptr) return false;
  const char* file = nullptr;
  const char* dir = nullptr;
  bool both = api.easy_getinfo(e, CURLINFO_CAINFO, &file) == CURLE_OK &&
              api.easy_getinfo(e, CURLINFO_CAPATH, &dir) == CURLE_OK && file != nullptr &&
              *file != '\0' && dir != nullptr && *dir != '\0';
  api.easy_cleanup(e);
  return both;
#else
  (void)api;
  return false;
#endif
}

const CurlApi* CurlClient::ensureCurl(std::string& why) {
  if (curl_ != nullptr) return curl_;
  const CurlApi* api = LoadCurl(why);
  if (api == nullptr) return nullptr;
  multi_ = api->multi_init();
  if (multi_ == nullptr) {
    why = "curl_multi_init failed";
    return nullptr;
  }
  api->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Callbacks::socket);
  api->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  api->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Callbacks::timer);
  api->multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  api->multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  // Idle connections kept for reuse, all hosts together.
  api->multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 64L);
  // Let one HTTP/2 connection carry every request in flight; curl's default
  // would open a second connection at 100 streams.
  api->multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(maxInFlight_));
  // Until the server's HTTP version is known, one connection per host: with
  // HTTP/2 requests beyond the server's stream limit wait for a free stream
  // instead of opening connection after connection (hundreds of them, each
  // with its TLS state, when the server stalls). See noteVersion.
  api->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);

  headers_ = api->slist_append(nullptr, "Accept: application/dns-message");
  dropCAPath_ = Callbacks::caPathHidesBundle(*api);
  if (!bootstrapIP_.empty()) {
    auto tmpl = DoHRequestTemplate::Parse(dohURL_);
    if (tmpl.Endpoint()) {
      std::string entry = connectToEntry(tmpl.Endpoint()->host, bootstrapIP_);
      if (!entry.empty()) connectTo_ = api->slist_append(nullptr, entry.c_str());
    }
  }
  curl_ = api;
  return curl_;
}

CurlClient::Transfer* CurlClient::acquire() {
  if (!free_.empty()) {
    Transfer* t = free_.back();
    free_.pop_back();
    return t;
  }
  auto* t = new Transfer;
  all_.push_back(t);
  CURL* e = curl_->easy_init();
  t->api = curl_;
  t->easy = e;
  curl_->easy_setopt(e, CURLOPT_PRIVATE, t);
  curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &Callbacks::write);
  curl_->easy_setopt(e, CURLOPT_WRITEDATA, t);
  curl_->easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_->easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_->easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kDoHTimeoutMs);
  curl_->easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  // Wait for a connection that can multiplex rather than opening another.
  curl_->easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  curl_->easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  // Never a proxy, whatever http_proxy, https_proxy or ALL_PROXY say.
  curl_->easy_setopt(e, CURLOPT_PROXY, "");
  curl_->easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_->easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_->easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_->easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_->easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_->easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_->easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  if (connectTo_) curl_->easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
  if (dropCAPath_) curl_->easy_setopt(e, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
  curl_->easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, kCACacheSeconds);
#endif
  return t;
}

void CurlClient::release(Transfer* t) {
  t->waiter = nullptr;
  // Keep a normal answer's worth of buffer; give back what a large one took.
  if (t->body.capacity() > 4096) std::string().swap(t->body);
  free_.push_back(t);
}

void CurlClient::Start(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline,
                       long maxRedirects) {
  std::string why;
  if (ensureCurl(why) == nullptr) {
    // The waiter is always called later, never from inside Get.
    asio::post(io_, [this, waiter, why] {
      DoHReply reply;
      reply.error = Error(fmt::format("doh request: {}", why));
      done_(waiter, reply);
    });
    return;
  }
  Transfer* t = acquire();
  t->waiter = waiter;
  t->body.clear();
  t->capped = false;
  t->notOK = false;
  t->errbuf[0] = '\0';
  t->timed = false;
  // The client's own deadline (see onCurlDeadline) comes first; curl's
  // limit is only a backstop.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
  curl_->easy_setopt(t->easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count() + 1000));
  curl_->easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 0L);
  t->due = curlDue_.emplace(deadline, t);
  armCurlDeadline();
  curl_->easy_setopt(t->easy, CURLOPT_MAXREDIRS, maxRedirects);
  CURLcode rc = Callbacks::setURL(t, url);
  if (rc == CURLE_OK) {
    CURLMcode mc = curl_->multi_add_handle(multi_, t->easy);
    if (mc == CURLM_OK) return;
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_->multi_strerror(mc));
    rc = CURLE_FAILED_INIT;
  }
  // The waiter is always called later, never from inside Get.
  asio::post(io_, [this, t, rc] { finish(t, rc); });
}

CURLcode CurlClient::Callbacks::setURL(Transfer* t, const std::string& url) {
  size_t q = url.find('?');
  if (t->url != nullptr && q != std::string::npos &&
      std::string_view(url).substr(0, q) == t->base && url.find('#', q) == std::string::npos &&
      t->api->url_set(t->url, CURLUPART_QUERY, url.c_str() + q + 1, 0) == CURLUE_OK) {
    return CURLE_OK;
  }
  // A new base: parse the whole URL once. A URL that curl's parser refuses
  // goes in as text, so the transfer fails with curl's own message.
  if (t->url == nullptr) t->url = t->api->url();
  if (t->url != nullptr && q != std::string::npos &&
      t->api->url_set(t->url, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    t->base.assign(url, 0, q);
    return t->api->easy_setopt(t->easy, CURLOPT_CURLU, t->url);
  }
  t->base.clear();
  t->api->easy_setopt(t->easy, CURLOPT_CURLU, nullptr);
  return t->api->easy_setopt(t->easy, CURLOPT_URL, url.c_str());
}

size_t CurlClient::Callbacks::write(char* data, size_t size, size_t nmemb, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t n = size * nmemb;
  long status = 0;
  t->api->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // Only a 200 answer's body is of use; stop the transfer here.
    t->notOK = true;
    return 0;
  }
  size_t room = kMaxDoHBody - t->body.size();
  if (n >= room) {
    t->body.append(data, room);
    // What lies beyond the limit is not read: end the transfer.
    t->capped = true;
    return room == n ? n : 0;
  }
  t->body.append(data, n);
  return n;
}

int CurlClient::Callbacks::socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlClient*>(userp);
  auto it = self->sockets_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      it->second->gone = true;
      // curl closes the socket itself; only stop watching it.
      it->second->sd.release();
      self->sockets_.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Socket> sock;
  if (it == self->sockets_.end()) {
    sock = std::make_shared<Socket>(self->io_, s);
    asio::error_code ec;
    sock->sd.assign(s, ec);
    // A socket the loop cannot watch: let curl's own time limit end it.
    if (ec) return 0;
    self->sockets_.emplace(s, sock);
  } else {
    sock = it->second;
  }
  sock->what = what;
  self->arm(sock);
  return 0;
}

void CurlClient::arm(const std::shared_ptr<Socket>& sock) {
  bool wantIn = (sock->what & CURL_POLL_IN) && !sock->readArmed;
  bool wantOut = (sock->what & CURL_POLL_OUT) && !sock->writeArmed;
  if (!wantIn && !wantOut) return;
  // The event loop reports readiness as edges (epoll, kqueue), but curl
  // need not read or write until it would block: bytes may be waiting
  // already, with no new edge to come. Ask the socket's level first.
  pollfd p{sock->fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
  int ready = ::poll(&p, 1, 0) > 0 ? p.revents : 0;
  bool bad = (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  auto fire = [this, sock](int dir, const asio::error_code& ec) {
    (dir == CURL_CSELECT_IN ? sock->readArmed : sock->writeArmed) = false;
    if (sock->gone || ec == asio::error::operation_aborted) return;
    int want = dir == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (sock->what & want) onSocketEvent(sock->fd, ec ? CURL_CSELECT_ERR : dir);
  };
  if (wantIn) {
    sock->readArmed = true;
    if ((ready & POLLIN) || bad) {
      asio::post(io_, [fire] { fire(CURL_CSELECT_IN, {}); });
    } else {
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                          [fire](const asio::error_code& ec) { fire(CURL_CSELECT_IN, ec); });
    }
  }
  if (wantOut) {
    sock->writeArmed = true;
    if ((ready & POLLOUT) || bad) {
      asio::post(io_, [fire] { fire(CURL_CSELECT_OUT, {}); });
    } else {
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                          [fire](const asio::error_code& ec) { fire(CURL_CSELECT_OUT, ec); });
    }
  }
}

void CurlClient::onSocketEvent(curl_socket_t fd, int flags) {
  int running = 0;
  curl_->multi_socket_action(multi_, fd, flags, &running);
  reapFinished();
  // The socket may have been dropped, or replaced by a new one with the
  // same number, while curl worked; watch whatever stands there now.
  if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second);
}

int CurlClient::Callbacks::timer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<CurlClient*>(userp);
  // A timer that fires earlier than curl asked is harmless (curl finds
  // nothing due and names the next deadline), so the loop's timer is only
  // moved forward in time, never pushed back: that spares a timer update
  // per request. A removed timeout likewise leaves the timer as it is.
  if (timeoutMs < 0) return 0;
  if (timeoutMs == 0) {
    // Even an immediate timeout runs from the loop, never inside this call.
    if (!self->immediatePosted_) {
      self->immediatePosted_ = true;
      asio::post(self->io_, [self] {
        self->immediatePosted_ = false;
        self->onTimeout();
      });
    }
    return 0;
  }
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (self->timerArmed_ && self->timerDue_ <= due) return 0;
  self->timerArmed_ = true;
  self->timerDue_ = due;
  self->timer_.expires_at(due);
  self->timer_.async_wait([self](const asio::error_code& ec) {
    if (ec) return;  // moved earlier; the newer wait owns the state
    self->timerArmed_ = false;
    self->onTimeout();
  });
  return 0;
}

void CurlClient::onTimeout() {
  int running = 0;
  curl_->multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  reapFinished();
}

void CurlClient::reapFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_->multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    Transfer* t = nullptr;
    curl_->easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_->multi_remove_handle(multi_, easy);
    finish(t, code);
  }
}

void CurlClient::noteVersion(CURL* easy) {
  long version = 0;
  if (curl_->easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0)
    return;
  // HTTP/1.1 carries one request per connection at a time, so it gets a
  // pool of connections; HTTP/2 multiplexes over one.
  long want = version >= CURL_HTTP_VERSION_2_0 ? 1 : kHttp1Connections;
  if (want == hostConnections_) return;
  hostConnections_ = want;
  curl_->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, want);
}

void CurlClient::armCurlDeadline() {
  if (curlDue_.empty()) return;
  auto first = curlDue_.begin()->first;
  if (curlAlarmArmed_ && curlAlarmAt_ <= first) return;
  curlAlarmArmed_ = true;
  curlAlarmAt_ = first;
  curlAlarm_->Set(first, [this] {
    curlAlarmArmed_ = false;
    onCurlDeadline();
  });
}

void CurlClient::onCurlDeadline() {
  auto now = clock_.Now();
  while (!curlDue_.empty() && curlDue_.begin()->first <= now) {
    Transfer* t = curlDue_.begin()->second;
    curlDue_.erase(curlDue_.begin());
    t->timed = true;
    // The connection under a request that ran out of time is closed, never
    // used again: with HTTP/1.1 its late answer would be read as the answer
    // to the next request on it.
    curl_->easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
    curl_off_t sentAt = 0;
    curl_->easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
    curl_->multi_remove_handle(multi_, t->easy);
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s",
                  sentAt > 0 ? fmt::format("timed out after {}s: no answer from the server",
                                           kDoHTimeoutMs / 1000)
                                   .c_str()
                             : fmt::format("timed out after {}s waiting for a connection to the "
                                           "server",
                                           kDoHTimeoutMs / 1000)
                                   .c_str());
    finish(t, CURLE_OPERATION_TIMEDOUT);
  }
  armCurlDeadline();
}

void CurlClient::finish(Transfer* t, int rawCode) {
  auto code = static_cast<CURLcode>(rawCode);
  DoHReply reply;
  if (!t->timed) curlDue_.erase(t->due);
  if (curlDue_.empty() && curlAlarmArmed_) {
    // Nothing left to time out: the loop need not wait for the alarm.
    curlAlarm_->Cancel();
    curlAlarmArmed_ = false;
  }
  noteVersion(t->easy);
  // A transfer ended on purpose by the write callback is a success here.
  if (code == CURLE_WRITE_ERROR && (t->capped || t->notOK)) code = CURLE_OK;
  if (code != CURLE_OK) {
    const char* why = t->errbuf[0] != '\0' ? t->errbuf : curl_->easy_strerror(code);
    reply.error = Error(fmt::format("doh request: {}", why));
  } else {
    curl_->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* ct = nullptr;
    curl_->easy_getinfo(t->easy, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) reply.contentType = ct;
    reply.body = t->body;
  }
  DoHWaiter* waiter = t->waiter;
  done_(waiter, reply);
  release(t);
}

}  // namespace norvale::bridge
