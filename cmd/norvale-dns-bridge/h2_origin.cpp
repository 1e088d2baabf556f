// Connection policy of the DoH endpoint's HTTP/2 path.

#include "cmd/norvale-dns-bridge/h2_origin.h"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>

#include "cmd/norvale-dns-bridge/body.h"
#include "cmd/norvale-dns-bridge/h2_session.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"

namespace norvale::bridge {

namespace {

// The connection's receive window: large enough that answers in flight never
// wait for a window update.
constexpr int32_t kConnectionWindow = 1 << 20;
// Times one request may be moved off a dead connection.
constexpr int kMaxMoves = 2;

}  // namespace

struct H2Origin::Req {
  H2Request* owner = nullptr;
  std::string path;
  Clock::time_point deadline;
  Clock::time_point sentAt;
  Req* prev = nullptr;  // deadline order
  Req* next = nullptr;
  Conn* conn = nullptr;  // set while a stream of that connection carries the request
  int32_t stream = -1;
  bool waiting = false;  // in waiting_
  bool retried = false;
  int moves = 0;
  bool finalSeen = false;  // the final (non-1xx) response headers came
  bool done = false;
  bool declined = false;
  long status = 0;
  std::string contentType;
  std::string encoding;
  std::string location;
  AnswerBody body;
  std::optional<Error> error;

  // Forgets a partial answer before the request goes out again.
  void restart() {
    finalSeen = false;
    status = 0;
    contentType.clear();
    encoding.clear();
    location.clear();
    body.Clear();
  }

  void reset() {
    owner = nullptr;
    prev = next = nullptr;
    conn = nullptr;
    stream = -1;
    waiting = retried = done = declined = false;
    moves = 0;
    restart();
    error.reset();
  }
};

struct H2Origin::Conn final : ByteStream::Events, H2Session::Events {
  enum State { kConnecting, kReady, kDead };

  H2Origin* origin = nullptr;
  std::weak_ptr<Conn> self;
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<H2Session> session;
  std::unique_ptr<Alarm> connectAlarm;
  std::unique_ptr<Alarm> watchAlarm;
  bool watching = false;
  State state = kConnecting;
  bool settingsSeen = false;  // the server's first SETTINGS came: requests may go
  bool goaway = false;        // no new requests here
  std::unordered_map<int32_t, Req*> streams;
  Clock::time_point lastRecv;
  WallClock::time_point lastRecvWall;
  std::optional<Clock::time_point> pingSent;
  std::string out;  // HTTP/2 frames gathered for one write

  Req* find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }
  std::shared_ptr<Conn> shared() { return self.lock(); }

  // The byte stream.
  void StreamUp(std::string_view alpn) override { origin->connUp(shared(), alpn); }
  void StreamBytes(std::string_view data) override { origin->connBytes(shared(), data); }
  void StreamDown(const Error& why) override {
    // Requests the server had not begun to answer go out again once.
    origin->closeConn(shared(), why, Leftovers::kRetryOnce, !streams.empty());
  }

  // The HTTP/2 session.
  void H2Header(int32_t id, std::string_view n, std::string_view v) override {
    Req* r = find(id);
    if (r == nullptr || r->finalSeen) return;  // trailers are of no interest
    if (n == ":status") {
      long s = 0;
      for (char ch : v) s = s * 10 + (ch - '0');  // the session checked it is three digits
      r->status = s;
    } else if (n == "content-type") {
      r->contentType.assign(v);
    } else if (n == "content-encoding") {
      r->encoding.assign(v);
    } else if (n == "location") {
      r->location.assign(v);
    }
  }

  void H2HeadersDone(int32_t id, bool ends) override {
    Req* r = find(id);
    if (r == nullptr || r->finalSeen) return;
    if (r->status >= 100 && r->status < 200) {
      // An interim answer; the real one follows.
      r->restart();
      return;
    }
    r->finalSeen = true;
    if (r->status != 200) {
      // Only a 200 answer's body is of use: stop the stream here.
      if (!ends) origin->complete(r);
      return;
    }
    if (auto st = r->body.Start(r->encoding); !st) origin->failReq(r, st.error());
  }

  void H2Data(int32_t id, std::string_view data) override {
    Req* r = find(id);
    if (r == nullptr || !r->finalSeen || r->status != 200) return;
    if (auto st = r->body.Append(data); !st) return origin->failReq(r, st.error());
    // What lies beyond the limit is not read: the answer ends here.
    if (r->body.Full()) origin->complete(r);
  }

  void H2StreamClosed(int32_t id, uint32_t code) override { origin->streamClosed(*this, id, code); }

  void H2Settings() override {
    if (settingsSeen) return;
    origin->connSettings(shared());
  }

  void H2GoAway() override {
    // No new streams here; those the server will not process are closed
    // with REFUSED_STREAM and go to a new connection.
    goaway = true;
  }

  void H2PingAck() override { pingSent.reset(); }
};

H2Origin::H2Origin(asio::io_context& io, LoopClock& clock, std::string authority,
                   StreamMaker streams, Logf log)
    : io_(io),
      clock_(clock),
      authority_(std::move(authority)),
      streams_(std::move(streams)),
      log_(std::move(log)),
      deadlineAlarm_(clock.NewAlarm()),
      idleAlarm_(clock.NewAlarm()) {}

H2Origin::~H2Origin() {
  *alive_ = false;
  // Requests still out are abandoned without calling their owners.
  auto drop = [](const std::shared_ptr<Conn>& c) {
    if (!c) return;
    c->state = Conn::kDead;
    c->stream->Close();
    c->connectAlarm->Cancel();
    c->watchAlarm->Cancel();
    c->origin = nullptr;
  };
  drop(current_);
  for (auto& c : draining_) drop(c);
  for (auto& r : all_) r->reset();
}

bool H2Origin::Usable() const {
  return !declinedAt_ || clock_.Now() - *declinedAt_ >= kDeclineRecheck;
}

size_t H2Origin::ConnectionsOpen() const { return (current_ ? 1 : 0) + draining_.size(); }

H2Origin::Req* H2Origin::acquire() {
  if (!free_.empty()) {
    Req* r = free_.back();
    free_.pop_back();
    return r;
  }
  all_.push_back(std::make_unique<Req>());
  return all_.back().get();
}

void H2Origin::Get(std::string_view path, Clock::time_point deadline, H2Request* owner) {
  Req* r = acquire();
  r->owner = owner;
  r->path.assign(path);
  r->deadline = deadline;
  // Every request has the same time limit, so the list stays in deadline
  // order by appending.
  r->prev = tail_;
  (tail_ != nullptr ? tail_->next : head_) = r;
  tail_ = r;
  lastUse_ = clock_.Now();
  armDeadline();
  if (declinedAt_ && !Usable()) {
    r->declined = true;
    complete(r);
    return;
  }
  send(r);
}

void H2Origin::retry(Req* r) {
  r->retried = true;
  send(r);
}

void H2Origin::send(Req* r) {
  r->restart();
  if (current_ && current_->state == Conn::kReady && !current_->goaway) {
    probeIfStale(current_);
    submit(current_, r);
    return;
  }
  r->waiting = true;
  waiting_.push_back(r);
  ensureConn();
}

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

void H2Origin::submit(std::shared_ptr<Conn> c, Req* r) {
  int32_t id = c->session->Get(authority_, r->path);
  if (id == H2Session::kNoStreamIds && !r->retried) {
    // This connection has used up its stream numbers: a fresh one.
    c->goaway = true;
    return retry(r);
  }
  if (id < 0) return failReq(r, Error(fmt::format("HTTP/2: {}", H2Session::ErrorText(id))));
  r->conn = c.get();
  r->stream = id;
  r->sentAt = clock_.Now();
  c->streams.emplace(id, r);
  watch(c);
  scheduleFlush();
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

void H2Origin::streamClosed(Conn& c, int32_t id, uint32_t code) {
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  Req* r = it->second;
  c.streams.erase(it);
  r->conn = nullptr;
  r->stream = -1;
  constexpr uint32_t kNoError = 0, kRefused = 7;
  if (code == kNoError && r->finalSeen) {
    complete(r);
  } else if ((code == kRefused || code == kNoError) && !r->finalSeen && !r->retried) {
    // Not answered at all: refused (the server going away, or too busy),
    // or closed without a word as a server does when it shuts down; in
    // the latter case on a new connection, this one takes no new requests.
    if (code == kNoError) c.goaway = true;
    retry(r);
  } else if (code == kNoError) {
    failReq(r, Error("HTTP/2 stream closed without an answer"));
  } else {
    failReq(r,
            Error(fmt::format("HTTP/2 stream reset by the server: {}", H2Session::CodeText(code))));
  }
  if (c.goaway || &c != current_.get()) scheduleFlush();  // may be the last stream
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

void H2Origin::failReq(Req* r, const Error& err) {
  if (r->done) return;
  r->error = err;
  complete(r);
}

void H2Origin::complete(Req* r) {
  if (r->done) return;
  r->done = true;
  (r->prev != nullptr ? r->prev->next : head_) = r->next;
  (r->next != nullptr ? r->next->prev : tail_) = r->prev;
  r->prev = r->next = nullptr;
  if (r->waiting) {
    r->waiting = false;
    std::erase(waiting_, r);
  }
  if (r->conn != nullptr) cancelStream(r);
  finished_.push_back(r);
  if (!dispatchPosted_) {
    dispatchPosted_ = true;
    AtPassEnd(io_, [this, alive = alive_] {
      if (*alive) dispatch();
    });
  }
}

void H2Origin::cancelStream(Req* r) {
  Conn* c = r->conn;
  c->streams.erase(r->stream);
  if (c->state != Conn::kDead) c->session->Cancel(r->stream);
  r->conn = nullptr;
  r->stream = -1;
  scheduleFlush();
}

void H2Origin::dispatch() {
  dispatchPosted_ = false;
  dispatching_.swap(finished_);
  for (Req* r : dispatching_) {
    H2Result res;
    res.declined = r->declined;
    res.reply.error = r->error;
    if (!r->error && !r->declined) {
      res.reply.status = r->status;
      res.reply.contentType = r->contentType;
      res.reply.body = r->body.Text();
      res.location = r->location;
    }
    // The reply's texts stay valid through the call: the request goes back
    // to the pool only afterwards.
    r->owner->H2Done(res);
    r->reset();
    free_.push_back(r);
  }
  dispatching_.clear();
}

void H2Origin::armDeadline() {
  if (deadlineArmed_ || head_ == nullptr) return;
  deadlineArmed_ = true;
  deadlineAlarm_->Set(head_->deadline, [this] {
    deadlineArmed_ = false;
    onDeadline();
  });
}

void H2Origin::onDeadline() {
  auto now = clock_.Now();
  while (head_ != nullptr && head_->deadline <= now) {
    std::string why = fmt::format("timed out after {}s", kDoHTimeoutMs / 1000);
    // Still waiting for a connection: say what held it up.
    if (head_->waiting && connectTrouble_) why += fmt::format(" ({})", *connectTrouble_);
    failReq(head_, Error(why));
  }
  armDeadline();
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
