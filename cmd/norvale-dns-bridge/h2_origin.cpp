// Connection policy of the DoH endpoint's HTTP/2 path: the requests, from
// Get to their owner's call, and their time limits.

#include "cmd/norvale-dns-bridge/h2_origin.h"

#include <fmt/format.h>
#include <algorithm>

#include "cmd/norvale-dns-bridge/h2_origin_parts.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"

namespace norvale::bridge {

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

}  // namespace norvale::bridge
