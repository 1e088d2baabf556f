#include "cmd/norvale-dns-bridge/doh_client.h"

#include <dirent.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <algorithm>
#include <cstdlib>

#include "cmd/norvale-dns-bridge/curl_client.h"
#include "cmd/norvale-dns-bridge/h2_origin.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"
#include "cmd/norvale-dns-bridge/url.h"
#include "internal/base/text.h"

namespace norvale::bridge {

struct DoHClient::Direct final : H2Request {
  DoHClient* client = nullptr;
  DoHWaiter* waiter = nullptr;
  std::string url;  // kept for a hand-over to the general client
  Clock::time_point deadline;
  void H2Done(const H2Result& result) override { client->directDone(this, result); }
};

DoHClient::DoHClient(asio::io_context& io, const config& cfg, size_t maxInFlight, size_t maxPending,
                     DoHClientSeams seams)
    : io_(io),
      maxInFlight_(maxInFlight),
      ownClock_(seams.clock == nullptr ? std::make_unique<SteadyLoopClock>(io) : nullptr),
      clock_(seams.clock != nullptr ? *seams.clock : *ownClock_),
      maxPending_(maxPending),
      lastDone_(clock_.Now()),
      pendingAlarm_(clock_.NewAlarm()),
      curl_(std::make_unique<CurlClient>(
          io, clock_, cfg.DoHURL, cfg.DoHBootstrapIP, maxInFlight,
          [this](DoHWaiter* waiter, const DoHReply& reply) { deliver(waiter, reply); },
          seams.curl)) {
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
  curl_.reset();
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
  curl_->Start(url, waiter, deadline, 10);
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
    curl_->UseHttp1Pool();
    if (left <= Clock::duration::zero())
      return fail(fmt::format("timed out after {}s", kDoHTimeoutMs / 1000));
    curl_->Start(d->url, waiter, deadline, 10);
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
    std::string location(result.location);
    std::optional<std::string> target;
    if (!curl_->ResolveRedirect(d->url, location, target, why)) return fail(why);
    if (!target) return fail(fmt::format("redirect to unusable location {}", Quote(location)));
    if (left <= Clock::duration::zero())
      return fail(fmt::format("timed out after {}s", kDoHTimeoutMs / 1000));
    curl_->Start(*target, waiter, deadline, 9);
    return release();
  }
  if (result.reply.error) return fail(fmt::format("{}", *result.reply.error));
  release();
  deliver(waiter, result.reply);
}

}  // namespace norvale::bridge
