// The general client's transfers on a curl multi handle, driven by the
// bridge's event loop and timed by its clock.

#include "cmd/norvale-dns-bridge/curl_client.h"

#include <asio/post.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <cstdio>
#include <string>

#include "cmd/norvale-dns-bridge/curl_client_parts.h"
#include "cmd/norvale-dns-bridge/request.h"
#include "internal/base/error.h"

namespace norvale::bridge {

void CurlClient::MultiFree::operator()(CURLM* m) const { api->multi_cleanup(m); }
void CurlClient::SlistFree::operator()(curl_slist* l) const { api->slist_free_all(l); }

CurlClient::CurlClient(asio::io_context& io, LoopClock& clock, std::string dohURL,
                       std::string bootstrapIP, size_t maxInFlight, Done done, const CurlApi* api)
    : io_(io),
      clock_(clock),
      dohURL_(std::move(dohURL)),
      bootstrapIP_(std::move(bootstrapIP)),
      maxInFlight_(maxInFlight),
      done_(std::move(done)),
      given_(api),
      alarm_(clock_.NewAlarm()) {}

CurlClient::~CurlClient() {
  *alive_ = false;
  alarm_->Cancel();
  for (auto& [fd, sock] : sockets_) {
    sock->gone = true;
    sock->sd.release();
  }
  if (curl_ == nullptr) return;  // curl was never needed
  // Transfers still running are abandoned without calling their waiters.
  // The order matters to curl: easy handles leave the multi handle and are
  // cleaned up first, and the multi handle goes while this client, which
  // its callbacks reach, is still whole.
  for (auto& t : all_) {
    if (t->added) curl_->multi_remove_handle(multi_.get(), t->easy.get());
  }
  free_.clear();
  all_.clear();
  multi_.reset();
  sockets_.clear();
}

void CurlClient::UseHttp1Pool() {
  std::string why;
  if (ensureCurl(why) != nullptr && hostConnections_ != kHttp1Connections) {
    hostConnections_ = kHttp1Connections;
    curl_->multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
  }
}

bool CurlClient::ResolveRedirect(const std::string& base, const std::string& location,
                                 std::optional<std::string>& target, std::string& why) {
  const CurlApi* api = ensureCurl(why);
  if (api == nullptr) return false;
  std::unique_ptr<CURLU, CurlUrlFree> u(api->url(), CurlUrlFree{api});
  char* raw = nullptr;
  if (u && api->url_set(u.get(), CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      api->url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      api->url_get(u.get(), CURLUPART_URL, &raw, 0) == CURLUE_OK) {
    target.emplace(raw);
    api->free(raw);
  }
  return true;
}

const CurlApi* CurlClient::ensureCurl(std::string& why) {
  if (curl_ != nullptr) return curl_;
  const CurlApi* api = given_ != nullptr ? given_ : LoadCurl(why);
  if (api == nullptr) return nullptr;
  std::unique_ptr<CURLM, MultiFree> multi(api->multi_init(), MultiFree{api});
  if (!multi) {
    why = "curl_multi_init failed";
    return nullptr;
  }
  CURLM* m = multi.get();
  api->multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Callbacks::socket);
  api->multi_setopt(m, CURLMOPT_SOCKETDATA, this);
  api->multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Callbacks::timer);
  api->multi_setopt(m, CURLMOPT_TIMERDATA, this);
  api->multi_setopt(m, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
  // Idle connections kept for reuse, all hosts together.
  api->multi_setopt(m, CURLMOPT_MAXCONNECTS, 64L);
  // Let one HTTP/2 connection carry every request in flight; curl's default
  // would open a second connection at 100 streams.
  api->multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(maxInFlight_));
  // Until the server's HTTP version is known, one connection per host: with
  // HTTP/2 requests beyond the server's stream limit wait for a free stream
  // instead of opening connection after connection (hundreds of them, each
  // with its TLS state, when the server stalls). See noteVersion.
  api->multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);

  headers_ = std::unique_ptr<curl_slist, SlistFree>(
      api->slist_append(nullptr, "Accept: application/dns-message"), SlistFree{api});
  connectTo_ = std::unique_ptr<curl_slist, SlistFree>(nullptr, SlistFree{api});
  dropCAPath_ = Callbacks::caPathHidesBundle(*api);
  if (!bootstrapIP_.empty()) {
    auto tmpl = DoHRequestTemplate::Parse(dohURL_);
    if (tmpl.Endpoint()) {
      std::string entry = connectToEntry(tmpl.Endpoint()->host, bootstrapIP_);
      if (!entry.empty()) connectTo_.reset(api->slist_append(nullptr, entry.c_str()));
    }
  }
  multi_ = std::move(multi);
  curl_ = api;
  return curl_;
}

CurlClient::Transfer* CurlClient::acquire() {
  if (!free_.empty()) {
    Transfer* t = free_.back();
    free_.pop_back();
    return t;
  }
  CURL* e = curl_->easy_init();
  if (e == nullptr) return nullptr;
  all_.push_back(std::make_unique<Transfer>(curl_, e));
  Transfer* t = all_.back().get();
  Callbacks::setUp(*this, *t);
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
  Transfer* t = nullptr;
  if (ensureCurl(why) != nullptr) {
    t = acquire();
    if (t == nullptr) why = "curl_easy_init failed";
  }
  if (t == nullptr) {
    // The waiter is always called later, never from inside Get.
    asio::post(io_, [this, waiter, why, alive = alive_] {
      if (!*alive) return;
      DoHReply reply;
      reply.error = Error(fmt::format("doh request: {}", why));
      done_(waiter, reply);
    });
    return;
  }
  t->waiter = waiter;
  t->body.clear();
  t->capped = false;
  t->notOK = false;
  t->errbuf[0] = '\0';
  t->timed = false;
  CURL* e = t->easy.get();
  // The client's own deadline (see expire) comes first; curl's limit is
  // only a backstop.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_.Now());
  curl_->easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count() + 1000));
  curl_->easy_setopt(e, CURLOPT_FORBID_REUSE, 0L);
  t->due = due_.emplace(deadline, t);
  wakeAt(deadline);
  curl_->easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects);
  CURLcode rc = Callbacks::setURL(t, url);
  if (rc == CURLE_OK) {
    CURLMcode mc = curl_->multi_add_handle(multi_.get(), e);
    if (mc == CURLM_OK) {
      t->added = true;
      return;
    }
    std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_->multi_strerror(mc));
    rc = CURLE_FAILED_INIT;
  }
  // The waiter is always called later, never from inside Get.
  asio::post(io_, [this, t, rc, alive = alive_] {
    if (*alive) finish(t, rc);
  });
}

int CurlClient::Callbacks::timer(CURLM*, long timeoutMs, void* userp) {
  auto* self = static_cast<CurlClient*>(userp);
  // A wake-up earlier than curl asked is harmless (curl finds nothing due
  // and names the next deadline), so curl's time is only moved forward,
  // never pushed back: that spares an alarm update per request. A removed
  // timeout likewise leaves it as it is. Even an immediate timeout runs
  // from the loop, never inside this call: an alarm never fires in Set.
  if (timeoutMs < 0) return 0;
  auto due = self->clock_.Now() + std::chrono::milliseconds(timeoutMs);
  if (self->curlDue_ && *self->curlDue_ <= due) return 0;
  self->curlDue_ = due;
  self->wakeAt(due);
  return 0;
}

void CurlClient::wakeAt(Clock::time_point when) {
  if (alarmArmed_ && alarmAt_ <= when) return;
  alarmArmed_ = true;
  alarmAt_ = when;
  alarm_->Set(when, [this] {
    alarmArmed_ = false;
    onAlarm();
  });
}

void CurlClient::onAlarm() {
  auto now = clock_.Now();
  if (curlDue_ && *curlDue_ <= now) {
    curlDue_.reset();
    int running = 0;
    curl_->multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    reapFinished();
  }
  while (!due_.empty() && due_.begin()->first <= now) expire(due_.begin()->second);
  if (curlDue_) wakeAt(*curlDue_);
  if (!due_.empty()) wakeAt(due_.begin()->first);
}

void CurlClient::reapFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_->multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    Transfer* t = nullptr;
    curl_->easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    curl_->multi_remove_handle(multi_.get(), easy);
    t->added = false;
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
  curl_->multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, want);
}

void CurlClient::expire(Transfer* t) {
  due_.erase(t->due);
  t->timed = true;
  CURL* e = t->easy.get();
  // The connection under a request that ran out of time is closed, never
  // used again: with HTTP/1.1 its late answer would be read as the answer
  // to the next request on it.
  curl_->easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_off_t sentAt = 0;
  curl_->easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
  if (t->added) curl_->multi_remove_handle(multi_.get(), e);
  t->added = false;
  std::string why =
      sentAt > 0
          ? fmt::format("timed out after {}s: no answer from the server", kDoHTimeoutMs / 1000)
          : fmt::format("timed out after {}s waiting for a connection to the server",
                        kDoHTimeoutMs / 1000);
  std::snprintf(t->errbuf, sizeof t->errbuf, "%s", why.c_str());
  finish(t, CURLE_OPERATION_TIMEDOUT);
}

void CurlClient::finish(Transfer* t, int rawCode) {
  auto code = static_cast<CURLcode>(rawCode);
  if (!t->timed) due_.erase(t->due);
  if (due_.empty() && !curlDue_ && alarmArmed_) {
    // Nothing left to time out: the loop need not wait for the alarm.
    alarm_->Cancel();
    alarmArmed_ = false;
  }
  CURL* e = t->easy.get();
  noteVersion(e);
  // A transfer ended on purpose by the write callback is a success here.
  if (code == CURLE_WRITE_ERROR && (t->capped || t->notOK)) code = CURLE_OK;
  DoHReply reply;
  if (code != CURLE_OK) {
    const char* why = t->errbuf[0] != '\0' ? t->errbuf : curl_->easy_strerror(code);
    reply.error = Error(fmt::format("doh request: {}", why));
  } else {
    curl_->easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply.status);
    const char* ct = nullptr;
    curl_->easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);
    if (ct != nullptr) reply.contentType = ct;
    reply.body = t->body;
  }
  done_(t->waiter, reply);
  release(t);
}

}  // namespace norvale::bridge
