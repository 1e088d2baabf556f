// Connection policy of the DoH endpoint's HTTP/2 path: connections, from
// the attempt to the goodbye, their liveness probes and idle close, and
// what happens to requests still open on one that ends.

#include <fmt/format.h>
#include <algorithm>

#include "cmd/norvale-dns-bridge/h2_origin.h"
#include "cmd/norvale-dns-bridge/h2_origin_parts.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"

namespace norvale::bridge {

namespace {

// The connection's receive window: large enough that answers in flight never
// wait for a window update.
constexpr int32_t kConnectionWindow = 1 << 20;
// Times one request may be moved off a dead connection.
constexpr int kMaxMoves = 2;

}  // namespace

void H2Origin::ensureConn() {
  if (current_ && !current_->goaway && current_->state != Conn::kDead) return;
  if (current_) {
    if (current_->state != Conn::kDead) draining_.push_back(current_);
    current_.reset();
  }
  auto c = std::make_shared<Conn>();
  c->origin = this;
  c->self = c;
  c->stream = streams_();
  c->connectAlarm = clock_.NewAlarm();
  c->watchAlarm = clock_.NewAlarm();
  current_ = c;
  ++opened_;
  c->connectAlarm->Set(clock_.Now() + kConnectLimit, [this, c] { connectTimedOut(c); });
  c->stream->Open(c.get());
  // Connections finishing their streams are bounded: a server that resets
  // or refuses every stream must not make the bridge pile up connections
  // (and run out of descriptors).
  trimDraining();
}

void H2Origin::connectTimedOut(const std::shared_ptr<Conn>& c) {
  Error err(fmt::format("connecting to {} timed out", authority_));
  std::vector<Req*> waiting;
  if (current_ == c) waiting.swap(waiting_);
  closeConn(c, err, Leftovers::kFail, false);
  // Requests that came while this attempt hung still have time of their
  // own: they wait for the next attempt rather than failing early with the
  // first ones (a stalled server would otherwise fail a fresh batch of
  // requests every time an attempt gives up). Their time-out says why.
  connectTrouble_ = err;
  auto now = clock_.Now();
  for (Req* r : waiting) {
    r->waiting = false;
    if (r->deadline <= now) {
      failReq(r, err);
    } else {
      send(r);
    }
  }
}

void H2Origin::trimDraining() {
  while (draining_.size() + 1 > kMaxConnections) {
    closeConn(draining_.front(), Error("too many connections to the server"), Leftovers::kRetryOnce,
              true);
  }
}

void H2Origin::connUp(const std::shared_ptr<Conn>& c, std::string_view alpn) {
  if (c->state == Conn::kDead) return;
  auto now = clock_.Now();
  c->lastRecv = now;
  c->lastRecvWall = clock_.WallNow();
  if (alpn != "h2") {
    // The server speaks HTTP/1.1 only: those requests, and the next ones for
    // a while, belong to the general client. They go there now, once, for
    // the whole connection's worth of them.
    declinedAt_ = now;
    std::vector<Req*> waiting;
    if (current_ == c) waiting.swap(waiting_);
    closeConn(c, Error("the server does not speak HTTP/2"), Leftovers::kFail, false);
    for (Req* r : waiting) {
      r->waiting = false;
      r->declined = true;
      complete(r);
    }
    return;
  }
  declinedAt_.reset();
  auto session = H2Session::Client(*c, kConnectionWindow);
  if (!session) return closeConn(c, session.error(), Leftovers::kFail, true);
  c->session = std::move(*session);
  // The waiting requests go once the server's settings are in (see
  // connSettings): sent before, more of them than the server allows at
  // once would be refused.
  scheduleFlush();
  armIdle();
}

void H2Origin::connSettings(const std::shared_ptr<Conn>& c) {
  // Now the server's stream limit is known: the requests waiting for this
  // connection go out, and nghttp2 holds back those beyond it.
  c->settingsSeen = true;
  c->state = Conn::kReady;
  connectTrouble_.reset();
  c->connectAlarm->Cancel();
  if (current_ == c) sendWaiting(c);
}

void H2Origin::connBytes(const std::shared_ptr<Conn>& c, std::string_view data) {
  if (c->state == Conn::kDead || !c->session) return;
  // Anything at all from the server shows the path is alive.
  c->lastRecv = clock_.Now();
  c->lastRecvWall = clock_.WallNow();
  c->pingSent.reset();
  if (auto st = c->session->Receive(data); !st) {
    return closeConn(c, st.error(), Leftovers::kRetryOnce, true);
  }
  if (c->state == Conn::kDead) return;
  scheduleFlush();
}

void H2Origin::sendWaiting(const std::shared_ptr<Conn>& c) {
  std::vector<Req*> waiting;
  waiting.swap(waiting_);
  for (Req* r : waiting) {
    r->waiting = false;
    submit(c, r);
  }
}

void H2Origin::probeIfStale(const std::shared_ptr<Conn>& c) {
  if (c->pingSent) return;
  auto now = clock_.Now();
  auto quiet = now - c->lastRecv;
  auto wallQuiet = clock_.WallNow() - c->lastRecvWall;
  bool slept = wallQuiet - std::chrono::duration_cast<WallClock::duration>(quiet) >= kSleepGap;
  if (quiet < kIdleProbe && !slept) return;
  // Unused for a while, or the machine slept: the network may have changed
  // under the connection. The request goes out at once anyway; an answer
  // to the PING (or anything else) shows the path still works.
  c->session->Ping();
  c->pingSent = now;
  scheduleFlush();
  watch(c);
}

void H2Origin::watch(const std::shared_ptr<Conn>& c) {
  if (c->watching || c->state == Conn::kDead) return;
  if (c->streams.empty() && !c->pingSent) return;
  c->watching = true;
  c->watchAlarm->Set(clock_.Now() + kLivenessTick, [this, c] {
    c->watching = false;
    checkLiveness(c);
  });
}

void H2Origin::checkLiveness(const std::shared_ptr<Conn>& c) {
  if (c->state == Conn::kDead) return;
  auto now = clock_.Now();
  if (c->pingSent && now - *c->pingSent >= kPingWait) {
    // Nothing came back, not even the PING's answer: the path is gone.
    // Everything open here goes out again on a fresh connection.
    return closeConn(c,
                     Error(fmt::format("no answer to a PING within {} ms",
                                       std::chrono::milliseconds(kPingWait).count())),
                     Leftovers::kMove, true);
  }
  if (!c->pingSent && now - c->lastRecv >= kStallProbe) {
    bool stalled = std::any_of(c->streams.begin(), c->streams.end(), [&](const auto& e) {
      return now - e.second->sentAt >= kStallProbe;
    });
    if (stalled) {
      c->session->Ping();
      c->pingSent = now;
      scheduleFlush();
    }
  }
  watch(c);
}

void H2Origin::scheduleFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  // Requests made while the loop works through what is ready now leave
  // together, in one write.
  AtPassEnd(io_, [this, alive = alive_] {
    if (*alive) flushAll();
  });
}

void H2Origin::flushAll() {
  flushPosted_ = false;
  if (current_) flushConn(current_);
  // flushConn may close a connection: walk a copy.
  auto draining = draining_;
  for (auto& c : draining) flushConn(c);
}

void H2Origin::flushConn(std::shared_ptr<Conn> c) {
  if (c->state == Conn::kDead || !c->session) return;
  if (c != current_ && c->streams.empty()) {
    // A connection that takes no new requests and has none left: goodbye.
    c->session->Shutdown();
  }
  if (auto st = c->session->TakeOutput(c->out); !st) {
    return closeConn(c, st.error(), Leftovers::kRetryOnce, true);
  }
  if (!c->out.empty()) {
    c->stream->Send(c->out);
    c->out.clear();
  }
  if (c->state == Conn::kDead) return;
  if (c->session->Finished() || (c != current_ && c->streams.empty())) {
    // Over: both sides said goodbye, or nothing is left to wait for.
    std::string why = c->session->Trouble();
    closeConn(c, Error(why.empty() ? std::string("connection closed") : why), Leftovers::kRetryOnce,
              !why.empty());
  }
}

void H2Origin::closeConn(std::shared_ptr<Conn> c, const Error& err, Leftovers leftovers,
                         bool logIt) {
  if (!c || c->state == Conn::kDead) return;
  // Requests wait for a connection until it has the server's settings.
  bool wasReady = c->state == Conn::kReady;
  c->state = Conn::kDead;
  c->stream->Close();
  c->connectAlarm->Cancel();
  c->watchAlarm->Cancel();
  bool wasCurrent = current_ == c;
  if (wasCurrent) {
    current_.reset();
  } else {
    std::erase(draining_, c);
  }
  // The connection's objects may be in use further up the call stack (this
  // may run inside its own session's callbacks): they go at the pass's end.
  AtPassEnd(io_, [keep = c] {});
  if (logIt && log_) {
    log_(fmt::format("connection to {} closed: {}{}", authority_, err,
                     c->streams.empty() ? std::string()
                                        : fmt::format(" ({} requests open)", c->streams.size())));
  }
  std::vector<Req*> again;
  for (auto& [id, r] : c->streams) {
    r->conn = nullptr;
    r->stream = -1;
    bool resend = false;
    if (leftovers == Leftovers::kMove && r->moves < kMaxMoves) {
      ++r->moves;
      resend = true;
    } else if (leftovers != Leftovers::kFail && !r->finalSeen && !r->retried) {
      r->retried = true;
      resend = true;
    }
    if (resend) {
      again.push_back(r);
    } else {
      failReq(r, err);
    }
  }
  c->streams.clear();
  if (wasCurrent && !wasReady) {
    std::vector<Req*> waiting;
    waiting.swap(waiting_);
    for (Req* r : waiting) {
      r->waiting = false;
      failReq(r, err);
    }
  }
  std::sort(again.begin(), again.end(),
            [](const Req* a, const Req* b) { return a->deadline < b->deadline; });
  for (Req* r : again) {
    if (!r->done) send(r);
  }
}

void H2Origin::armIdle() {
  if (idleArmed_) return;
  idleArmed_ = true;
  idleAlarm_->Set(lastUse_ + kIdleClose, [this] {
    idleArmed_ = false;
    onIdle();
  });
}

void H2Origin::onIdle() {
  if (!current_ || current_->state != Conn::kReady) return;
  if (!current_->streams.empty() || clock_.Now() - lastUse_ < kIdleClose) return armIdle();
  // Unused for the whole idle period: say goodbye and close.
  auto c = current_;
  c->session->Shutdown();
  flushConn(c);
  closeConn(c, Error("idle"), Leftovers::kFail, false);
}

}  // namespace norvale::bridge
