#include "cmd/norvale-dns-bridge/doh_client.h"

#include <dirent.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/stat.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <map>

#include "cmd/norvale-dns-bridge/curl_api.h"
#include "cmd/norvale-dns-bridge/h2_origin.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"
#include "cmd/norvale-dns-bridge/request.h"
#include "cmd/norvale-dns-bridge/url.h"
#include "internal/base/text.h"

namespace norvale::bridge {

struct DoHClient::Transfer {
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

struct DoHClient::Direct final : H2Request {
  DoHClient* client = nullptr;
  DoHWaiter* waiter = nullptr;
  std::string url;  // kept for a hand-over to the general client
  Clock::time_point deadline;
  void H2Done(const H2Result& result) override { client->directDone(this, result); }
};

struct DoHClient::Socket {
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

bool DoHClient::caPathHidesBundle(const CurlApi& api) {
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

DoHClient::DoHClient(asio::io_context& io, const config& cfg, size_t maxInFlight, size_t maxPending,
                     DoHClientSeams seams)
    : io_(io),
      timer_(io),
      maxInFlight_(maxInFlight),
      dohURL_(cfg.DoHURL),
      bootstrapIP_(cfg.DoHBootstrapIP),
      ownClock_(seams.clock == nullptr ? std::make_unique<SteadyLoopClock>(io) : nullptr),
      clock_(seams.clock != nullptr ? *seams.clock : *ownClock_),
      maxPending_(maxPending),
      lastDone_(clock_.Now()),
      pendingAlarm_(clock_.NewAlarm()),
      curlAlarm_(clock_.NewAlarm()) {
  if (auto origin = directOrigin(cfg, h2Prefix_, !seams.streams)) {
    StreamMaker streams = std::move(seams.streams);
    if (!streams) {
      tls_ = std::make_unique<TlsStreams>(io, *origin);
      streams = [tls = tls_.get()] { return tls->Make(); };
    }
    h2_ =
        std::make_unique<H2Origin>(io, clock_, origin->authority, std::move(streams), ProcessLog());
  }
}

const CurlApi* DoHClient::ensureCurl(std::string& why) {
  if (curl_ != nullptr) return curl_;
  const CurlApi* api = LoadCurl(why);
  if (api == nullptr) return nullptr;
  multi_ = api->multi_init();
  if (multi_ == nullptr) {
    why = "curl_multi_init failed";
    return nullptr;
  }
  api->multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &DoHClient::socketCallback);
  api->multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  api->multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &DoHClient::timerCallback);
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
  dropCAPath_ = caPathHidesBundle(*api);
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

namespace {

// Where the direct path reads its trust store: OpenSSL's default locations
// (SSL_CERT_DIR and SSL_CERT_FILE in the environment override them, as for
// any program built on it). A certificate directory is preferred: its
// certificates are read as a verification needs them, so the whole bundle
// is not held in memory for the life of the process. A directory is only of
// use when it holds the hashed names lookups go by ("1a2b3c4d.0"); some
// systems ship an empty one beside the bundle.
bool hasHashedNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() < 10 || name[8] != '.') continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    if (std::all_of(name.begin(), name.begin() + 8, hex) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

void defaultTrustStore(std::string& file, std::string& dir) {
  const char* d = std::getenv(X509_get_default_cert_dir_env());
  if (d == nullptr) d = X509_get_default_cert_dir();
  const char* f = std::getenv(X509_get_default_cert_file_env());
  if (f == nullptr) f = X509_get_default_cert_file();
  std::string dirs = d != nullptr ? d : "";
  // The variable may list several directories, separated by ":".
  for (size_t at = 0; at <= dirs.size();) {
    size_t colon = dirs.find(':', at);
    if (colon == std::string::npos) colon = dirs.size();
    if (colon > at && hasHashedNames(dirs.substr(at, colon - at))) {
      dir = dirs;
      return;
    }
    at = colon + 1;
  }
  struct stat st;
  if (f != nullptr && *f != '\0' && ::stat(f, &st) == 0 && S_ISREG(st.st_mode)) file = f;
}

}  // namespace

std::optional<OriginSettings> DoHClient::directOrigin(const config& cfg, std::string& prefix,
                                                      bool needTrustStore) {
  std::string caFile, caPath;
  defaultTrustStore(caFile, caPath);
  // No usable trust store here: everything stays with curl.
  if (needTrustStore && caFile.empty() && caPath.empty()) return std::nullopt;

  auto u = ParseURL(cfg.DoHURL);
  if (!u || u->scheme != "https" || u->host.empty()) return std::nullopt;
  // Credentials in the URL, or a zone index, are left to curl.
  if (u->hasUserinfo || !u->zoneId.empty()) return std::nullopt;
  // Request URLs are built from the same rendering of the endpoint; the
  // direct path takes those that begin with its "https://authority".
  prefix = u->Origin();

  OriginSettings o;
  // Host names are compared and sent in lower case.
  o.host = u->host;
  for (char& c : o.host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  o.port = u->PortOrDefault();
  std::string hostPart = u->ipv6() ? fmt::format("[{}]", o.host) : o.host;
  o.authority = o.port == "443" ? hostPart : fmt::format("{}:{}", hostPart, o.port);
  o.connectHost = cfg.DoHBootstrapIP.empty() ? o.host : cfg.DoHBootstrapIP;
  o.caFile = caFile;
  o.caPath = caPath;
  return o;
}

DoHClient::~DoHClient() {
  *alive_ = false;
  h2_.reset();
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

DoHClient::Transfer* DoHClient::acquire() {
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
  curl_->easy_setopt(e, CURLOPT_WRITEFUNCTION, &DoHClient::writeCallback);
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

void DoHClient::release(Transfer* t) {
  t->waiter = nullptr;
  // Keep a normal answer's worth of buffer; give back what a large one took.
  if (t->body.capacity() > 4096) std::string().swap(t->body);
  free_.push_back(t);
}

bool DoHClient::Get(const std::string& url, DoHWaiter* waiter) {
  auto now = clock_.Now();
  if (inFlight_ < maxInFlight_ && pending_.empty()) {
    start(url, waiter, now + kDoHTimeout);
    return true;
  }
  // Every place is taken. A burst waits for places to free up; only a full
  // queue, or an upstream that has stopped answering, turns queries away.
  if (stuck(now)) {
    if (!pending_.empty()) schedulePending();
    return false;
  }
  if (pending_.size() >= maxPending_) return false;
  pending_.push_back({url, waiter, now + kDoHTimeout});
  armPending();
  return true;
}

bool DoHClient::stuck(Clock::time_point now) {
  // Once seen, a stopped upstream stays stopped until it answers: places
  // freed by requests that ran out of time are taken by new queries, but no
  // query queues again for another kStuckAfter behind a server that is
  // known not to answer.
  if (!stopped_ && inFlight_ >= maxInFlight_ &&
      now - std::max(lastDone_, fullSince_) >= kStuckAfter)
    stopped_ = true;
  return stopped_;
}

void DoHClient::armPending() {
  if (pending_.empty()) return;
  // The next queued request's time limit, or the moment the upstream counts
  // as stopped if nothing is answered before.
  auto when = pending_.front().deadline;
  if (inFlight_ >= maxInFlight_ && !stopped_)
    when = std::min(when, std::max(lastDone_, fullSince_) + kStuckAfter);
  if (pendingArmed_ && pendingAt_ <= when) return;
  pendingArmed_ = true;
  pendingAt_ = when;
  pendingAlarm_->Set(when, [this] {
    pendingArmed_ = false;
    runPending();
  });
}

void DoHClient::schedulePending() {
  if (pendingPosted_) return;
  pendingPosted_ = true;
  AtPassEnd(io_, [this, alive = alive_] {
    if (!*alive) return;
    pendingPosted_ = false;
    runPending();
  });
}

void DoHClient::runPending() {
  auto now = clock_.Now();
  bool gone = stuck(now);
  while (!pending_.empty()) {
    Queued& p = pending_.front();
    if (p.deadline <= now || gone) {
      // Waited its whole time limit for a place, or the upstream stopped
      // answering while it waited.
      DoHReply reply;
      reply.overloaded = p.deadline > now;
      reply.error = Error(p.deadline <= now
                              ? fmt::format("doh request: timed out after {}s waiting for a free "
                                            "request slot",
                                            kDoHTimeoutMs / 1000)
                              : std::string("doh request: the server stopped answering"));
      DoHWaiter* w = p.waiter;
      pending_.pop_front();
      w->DoHDone(reply);
      continue;
    }
    if (inFlight_ >= maxInFlight_) break;
    Queued next = std::move(p);
    pending_.pop_front();
    start(next.url, next.waiter, next.deadline);
  }
  armPending();
}

void DoHClient::deliver(DoHWaiter* waiter, const DoHReply& reply) {
  --inFlight_;
  // Only an answer shows the upstream at work: requests that time out or
  // lose their connection say nothing of the kind.
  if (!reply.error) {
    lastDone_ = clock_.Now();
    stopped_ = false;
  }
  waiter->DoHDone(reply);
  // A place is free: the next waiting request takes it, from the loop.
  if (!pending_.empty()) schedulePending();
}

void DoHClient::start(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline) {
  if (++inFlight_ == maxInFlight_) fullSince_ = clock_.Now();
  if (h2_ && url.size() > h2Prefix_.size() && url[h2Prefix_.size()] == '/' &&
      url.starts_with(h2Prefix_) && h2_->Usable()) {
    std::string_view path = std::string_view(url).substr(h2Prefix_.size());
    // Anything curl would still have to escape or cut (blanks, non-ASCII,
    // a fragment) stays with curl.
    bool plain = std::all_of(path.begin(), path.end(),
                             [](char c) { return c > 0x20 && c < 0x7f && c != '#'; });
    if (plain) {
      Direct* d;
      if (!directFree_.empty()) {
        d = directFree_.back();
        directFree_.pop_back();
      } else {
        directAll_.push_back(std::make_unique<Direct>());
        d = directAll_.back().get();
        d->client = this;
      }
      d->waiter = waiter;
      d->url.assign(url);
      d->deadline = deadline;
      h2_->Get(path, deadline, d);
      return;
    }
  }
  startCurl(url, waiter, deadline, 10);
}

void DoHClient::startCurl(const std::string& url, DoHWaiter* waiter, Clock::time_point deadline,
                          long maxRedirects) {
  std::string why;
  if (ensureCurl(why) == nullptr) {
    // The waiter is always called later, never from inside Get.
    asio::post(io_, [this, waiter, why] {
      DoHReply reply;
      reply.error = Error(fmt::format("doh request: {}", why));
      deliver(waiter, reply);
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
  CURLcode rc = setURL(t, url);
  if (rc == CURLE_OK) {
    CURLMcode mc = curl_->multi_add_handle(multi_, t->easy);
    if (mc == CURLM_OK) return;
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_->multi_strerror(mc));
    rc = CURLE_FAILED_INIT;
  }
  // The waiter is always called later, never from inside Get.
  asio::post(io_, [this, t, rc] { finish(t, rc); });
}

void DoHClient::directDone(Direct* d, const H2Result& result) {
  DoHWaiter* waiter = d->waiter;
  Clock::time_point deadline = d->deadline;
  auto left = deadline - clock_.Now();
  auto release = [this, d] {
    d->waiter = nullptr;
    directFree_.push_back(d);
  };
  auto fail = [&](const std::string& why) {
    DoHReply reply;
    reply.error = Error(fmt::format("doh request: {}", why));
    release();
    deliver(waiter, reply);
  };
  if (result.declined) {
    // The server speaks HTTP/1.1 only; curl carries the request instead.
    // The handshake told so already: curl gets its pool of connections for
    // HTTP/1.1 now, rather than after its first answer (until then it would
    // keep one connection, and every request would queue behind the first).
    std::string why;
    if (ensureCurl(why) != nullptr && hostConnections_ != kHttp1Connections) {
      hostConnections_ = kHttp1Connections;
      curl_->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
    }
    if (left <= Clock::duration::zero())
      return fail(fmt::format("timed out after {}s", kDoHTimeoutMs / 1000));
    startCurl(d->url, waiter, deadline, 10);
    return release();
  }
  long status = result.reply.status;
  bool redirect =
      !result.reply.error && !result.location.empty() &&
      (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
  if (redirect) {
    // Followed by curl from here, within the same overall limit and the same
    // count of redirects.
    std::string why;
    const CurlApi* api = ensureCurl(why);
    if (api == nullptr) return fail(why);
    std::string location(result.location);
    std::optional<std::string> target;
    if (CURLU* u = api->url()) {
      char* raw = nullptr;
      if (api->url_set(u, CURLUPART_URL, d->url.c_str(), 0) == CURLUE_OK &&
          api->url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
          api->url_get(u, CURLUPART_URL, &raw, 0) == CURLUE_OK) {
        target.emplace(raw);
        api->free(raw);
      }
      api->url_cleanup(u);
    }
    if (!target) return fail(fmt::format("redirect to unusable location {}", Quote(location)));
    if (left <= Clock::duration::zero())
      return fail(fmt::format("timed out after {}s", kDoHTimeoutMs / 1000));
    startCurl(*target, waiter, deadline, 9);
    return release();
  }
  if (result.reply.error) return fail(fmt::format("{}", *result.reply.error));
  release();
  deliver(waiter, result.reply);
}

CURLcode DoHClient::setURL(Transfer* t, const std::string& url) {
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

size_t DoHClient::writeCallback(char* data, size_t size, size_t nmemb, void* userp) {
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

int DoHClient::socketCallback(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<DoHClient*>(userp);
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

void DoHClient::arm(const std::shared_ptr<Socket>& sock) {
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

void DoHClient::onSocketEvent(curl_socket_t fd, int flags) {
  int running = 0;
  curl_->multi_socket_action(multi_, fd, flags, &running);
  reapFinished();
  // The socket may have been dropped, or replaced by a new one with the
  // same number, while curl worked; watch whatever stands there now.
  if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second);
}

int DoHClient::timerCallback(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<DoHClient*>(userp);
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

void DoHClient::onTimeout() {
  int running = 0;
  curl_->multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  reapFinished();
}

void DoHClient::reapFinished() {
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

void DoHClient::noteVersion(CURL* easy) {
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

void DoHClient::armCurlDeadline() {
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

void DoHClient::onCurlDeadline() {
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

void DoHClient::finish(Transfer* t, CURLcode code) {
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
  deliver(waiter, reply);
  release(t);
}

}  // namespace norvale::bridge
