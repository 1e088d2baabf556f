// The HTTP/2 path's connection policy against scripted servers and a manual
// clock: answers, silent deaths, probes after idleness and sleep, resets,
// goodbyes, protocol errors and servers that decline HTTP/2.

#include "cmd/norvale-dns-bridge/h2_origin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/testing/manual_clock.h"
#include "cmd/norvale-dns-bridge/testing/scripted_peer.h"

namespace norvale::bridge {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::ScriptedPeers;

struct Outcome {
  std::string error;  // empty: none
  bool declined = false;
  long status = 0;
  std::string body;
  Clock::time_point at;
};

struct OriginWaiter final : H2Request {
  ManualClock* clock = nullptr;
  std::optional<Outcome> got;
  int calls = 0;
  void H2Done(const H2Result& r) override {
    ++calls;
    Outcome o;
    if (r.reply.error) o.error = r.reply.error->Text();
    o.declined = r.declined;
    o.status = r.reply.status;
    o.body.assign(r.reply.body);
    o.at = clock->Now();
    got = o;
  }
};

class OriginTest : public ::testing::Test {
 protected:
  OriginTest()
      : peers(io), origin(io, clock, "dns.test", peers.Maker(), [this](std::string_view line) {
          log.emplace_back(line);
        }) {}

  OriginWaiter& Get(std::string path = "/dns-query?dns=AAAB") {
    waiters.push_back(std::make_unique<OriginWaiter>());
    OriginWaiter& w = *waiters.back();
    w.clock = &clock;
    origin.Get(path, clock.Now() + kDoHTimeout, &w);
    return w;
  }
  testing::Peer& peer(size_t i) { return *peers.peers.at(i); }
  // Answers every request of peer `i` not answered yet.
  void AnswerAll(size_t i, const std::string& body = "answer") {
    for (auto& r : peer(i).server.requests) {
      if (!r.answered) peer(i).server.Respond(r.stream, 200, body);
    }
    peers.Settle();
  }
  bool LogHas(std::string_view text) const {
    for (auto& l : log) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  asio::io_context io;
  ManualClock clock;
  ScriptedPeers peers;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<OriginWaiter>> waiters;
  H2Origin origin;
};

TEST_F(OriginTest, RequestsShareOneConnectionAndGetTheirOwnAnswers) {
  OriginWaiter& a = Get("/dns-query?dns=AAAA");
  OriginWaiter& b = Get("/dns-query?dns=BBBB");
  peers.Settle();
  ASSERT_EQ(peers.peers.size(), 1u);
  auto& reqs = peer(0).server.requests;
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].authority, "dns.test");
  // Answered in the other order: each body still reaches its own request.
  for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
    peer(0).server.Respond(it->stream, 200, "for " + it->path.substr(15),
                           {{"content-type", "application/dns-message"}});
  }
  peers.Settle();
  ASSERT_TRUE(a.got && b.got);
  EXPECT_EQ(a.got->error, "");
  EXPECT_EQ(a.got->body, "for AAAA");
  EXPECT_EQ(b.got->body, "for BBBB");
  EXPECT_EQ(origin.ConnectionsOpened(), 1u);
}

// The path under a connection dies without a word (sleep, a new network, a
// NAT that forgot the mapping): the requests on it go out again on a fresh
// connection within about two seconds, well inside their own time limit.
TEST_F(OriginTest, SilentDeathMovesOpenRequestsToAFreshConnection) {
  OriginWaiter& w = Get();
  peers.Settle();
  ASSERT_EQ(peer(0).server.requests.size(), 1u);
  const auto start = clock.Now();
  peer(0).silent = true;
  peers.Run(clock, 2500ms);
  ASSERT_EQ(peers.peers.size(), 2u) << "no fresh connection after the old one fell silent";
  EXPECT_TRUE(peer(0).closed);
  ASSERT_EQ(peer(1).server.requests.size(), 1u);
  EXPECT_FALSE(w.got.has_value());
  AnswerAll(1);
  ASSERT_TRUE(w.got);
  EXPECT_EQ(w.got->error, "");
  EXPECT_EQ(w.got->body, "answer");
  EXPECT_LE(w.got->at - start, 2500ms);
  EXPECT_TRUE(LogHas("no answer to a PING")) << (log.empty() ? "" : log[0]);
  // New requests take the new connection.
  OriginWaiter& next = Get();
  peers.Settle();
  AnswerAll(1);
  ASSERT_TRUE(next.got);
  EXPECT_EQ(next.got->error, "");
  EXPECT_EQ(peers.peers.size(), 2u);
}

// A server that is alive but slow answers the PING: its requests stay
// where they are and end at their own time limit, with no new connection.
TEST_F(OriginTest, SlowButAliveServerKeepsItsConnection) {
  OriginWaiter& w = Get();
  peers.Run(clock, 5s);
  EXPECT_GE(peer(0).server.pings, 1);
  EXPECT_EQ(peers.peers.size(), 1u);
  peers.Run(clock, 3500ms);
  ASSERT_TRUE(w.got);
  EXPECT_EQ(w.got->error, "timed out after 8s");
  EXPECT_EQ(peers.peers.size(), 1u);
  EXPECT_FALSE(peer(0).closed);
}

// Before a connection is used again after a long quiet spell, or after the
// machine slept, it is probed; a dead one is replaced at once.
TEST_F(OriginTest, StaleConnectionIsProbedWhenUsedAgain) {
  struct Case {
    const char* name;
    Clock::duration idle;   // the steady clock moves
    Clock::duration sleep;  // only the calendar moves
  };
  const Case cases[] = {
      {"idle", kIdleProbe + 1s, 0s},
      {"slept", 0s, std::chrono::minutes(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeers fresh(io);
    H2Origin o(io, clock, "dns.test", fresh.Maker());
    OriginWaiter first, second;
    first.clock = second.clock = &clock;
    o.Get("/q1", clock.Now() + kDoHTimeout, &first);
    fresh.Settle();
    fresh.peers[0]->server.Respond(fresh.peers[0]->server.requests[0].stream, 200, "one");
    fresh.Settle();
    ASSERT_TRUE(first.got);
    const int pingsBefore = fresh.peers[0]->server.pings;
    fresh.Run(clock, c.idle, 1s);
    clock.Sleep(c.sleep);
    fresh.peers[0]->silent = true;
    o.Get("/q2", clock.Now() + kDoHTimeout, &second);
    fresh.Settle();
    // Too early for the stall probe: what is seen here is the reuse probe.
    fresh.Run(clock, 1300ms);
    ASSERT_EQ(fresh.peers.size(), 2u);
    EXPECT_EQ(fresh.peers[0]->server.pings, pingsBefore);  // the probe never arrived
    ASSERT_EQ(fresh.peers[1]->server.requests.size(), 1u);
    EXPECT_EQ(fresh.peers[1]->server.requests[0].path, "/q2");
  }
}

// A server that resets every stream: each request ends (retried once where
// that can help), and connections never pile up.
TEST_F(OriginTest, ResetStreamsNeverPileUpConnections) {
  struct Case {
    const char* name;
    uint32_t code;
    const char* error;
  };
  const Case cases[] = {
      {"no error", NGHTTP2_NO_ERROR, "HTTP/2 stream closed without an answer"},
      {"refused", NGHTTP2_REFUSED_STREAM, "REFUSED_STREAM"},
      {"cancel", NGHTTP2_CANCEL, "CANCEL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeers fresh(io);
    fresh.defaults.server.resetEvery = c.code;
    H2Origin o(io, clock, "dns.test", fresh.Maker());
    std::vector<std::unique_ptr<OriginWaiter>> ws;
    size_t mostOpen = 0;
    for (int round = 0; round < 25; ++round) {
      for (int i = 0; i < 4; ++i) {
        ws.push_back(std::make_unique<OriginWaiter>());
        ws.back()->clock = &clock;
        o.Get("/q", clock.Now() + kDoHTimeout, ws.back().get());
      }
      fresh.Run(clock, 50ms, 10ms);
      mostOpen = std::max(mostOpen, fresh.OpenCount());
      ASSERT_LE(o.ConnectionsOpen(), kMaxConnections);
    }
    EXPECT_LE(mostOpen, kMaxConnections);
    for (auto& w : ws) {
      ASSERT_TRUE(w->got);
      EXPECT_EQ(w->calls, 1);
      EXPECT_NE(w->got->error.find(c.error), std::string::npos) << w->got->error;
    }
    // The server mends its ways: the next request is answered.
    fresh.defaults.server.resetEvery.reset();
    for (auto& p : fresh.peers) p->server.resetEvery.reset();
    OriginWaiter ok;
    ok.clock = &clock;
    o.Get("/q", clock.Now() + kDoHTimeout, &ok);
    fresh.Settle();
    for (auto& p : fresh.peers) {
      for (auto& r : p->server.requests) {
        if (!p->closed && !r.answered && p->server.resetEvery == std::nullopt)
          p->server.Respond(r.stream, 200, "fine");
      }
    }
    fresh.Settle();
    ASSERT_TRUE(ok.got);
    EXPECT_EQ(ok.got->body, "fine");
    EXPECT_LE(fresh.OpenCount(), 1u);
  }
}

// After GOAWAY the old connection finishes what it has and is closed; new
// requests take a new one.
TEST_F(OriginTest, GoAwayDrainsThenCloses) {
  OriginWaiter& old = Get("/old");
  peers.Settle();
  peer(0).server.GoAway();
  peers.Settle();
  OriginWaiter& fresh = Get("/new");
  peers.Settle();
  ASSERT_EQ(peers.peers.size(), 2u);
  EXPECT_FALSE(peer(0).closed) << "closed with a request still open";
  ASSERT_EQ(peer(1).server.requests.size(), 1u);
  EXPECT_EQ(peer(1).server.requests[0].path, "/new");
  AnswerAll(0, "late");
  AnswerAll(1, "new");
  ASSERT_TRUE(old.got && fresh.got);
  EXPECT_EQ(old.got->body, "late");
  EXPECT_EQ(fresh.got->body, "new");
  EXPECT_TRUE(peer(0).closed);
  EXPECT_EQ(origin.ConnectionsOpen(), 1u);
}

// A server breaking the protocol: the connection ends and the log line
// says what nghttp2 found wrong, not just that it closed.
TEST_F(OriginTest, ProtocolErrorIsLoggedWithItsReason) {
  OriginWaiter& w = Get();
  peers.Settle();
  // A DATA frame on stream 0 is a connection error.
  peer(0).raw = std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00zzzz", 13);
  peers.Settle();
  EXPECT_TRUE(peer(0).closed);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("connection to dns.test closed: sent GOAWAY PROTOCOL_ERROR: DATA"),
            std::string::npos)
      << log[0];
  // The request had no answer yet: it goes out once more.
  ASSERT_EQ(peers.peers.size(), 2u);
  AnswerAll(1);
  ASSERT_TRUE(w.got);
  EXPECT_EQ(w.got->error, "");
}

TEST_F(OriginTest, ServerWithoutHTTP2IsLeftToTheGeneralClient) {
  peers.defaults.alpn = "http/1.1";
  OriginWaiter& w = Get();
  peers.Settle();
  ASSERT_TRUE(w.got);
  EXPECT_TRUE(w.got->declined);
  EXPECT_TRUE(peer(0).closed);
  EXPECT_FALSE(origin.Usable());
  clock.Advance(kDeclineRecheck);
  EXPECT_TRUE(origin.Usable());
}

// A connection attempt that hangs ends at the connect limit. The requests
// that waited for it from the start end with it; one that came later keeps
// its own time and goes out on the next attempt.
TEST_F(OriginTest, HungConnectAttemptEndsButLaterRequestsKeepTheirTime) {
  peers.defaults.holdConnect = true;
  OriginWaiter& first = Get();
  peers.Settle();
  peers.defaults.holdConnect = false;
  peers.Run(clock, 2s, 500ms);
  OriginWaiter& later = Get();
  peers.Run(clock, kConnectLimit - 2s + 100ms, 500ms);
  ASSERT_TRUE(first.got);
  EXPECT_NE(first.got->error.find("timed out"), std::string::npos) << first.got->error;
  EXPECT_TRUE(peer(0).closed);
  EXPECT_FALSE(later.got.has_value()) << later.got->error;
  ASSERT_EQ(peers.peers.size(), 2u);
  AnswerAll(1);
  ASSERT_TRUE(later.got);
  EXPECT_EQ(later.got->error, "");
  EXPECT_EQ(later.got->body, "answer");
}

// When no attempt gets through, a waiting request ends at its own time
// limit, and the error says what held it up.
TEST_F(OriginTest, RequestWaitingOnHungConnectsSaysWhy) {
  peers.defaults.holdConnect = true;
  Get();
  peers.Run(clock, 3s, 500ms);
  OriginWaiter& later = Get();
  peers.Run(clock, kConnectLimit + 3s + 100ms, 500ms);
  ASSERT_TRUE(later.got);
  EXPECT_NE(later.got->error.find("timed out after 8s (connecting to dns.test timed out)"),
            std::string::npos)
      << later.got->error;
  EXPECT_EQ(peers.peers.size(), 2u) << "one attempt at a time";
  EXPECT_EQ(peers.OpenCount(), 1u);
}

TEST_F(OriginTest, GzipBodyIsUndoneAndCapped) {
  // "hello" gzip-compressed.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86"
      "\xa6\x10\x36\x05\x00\x00\x00",
      25);
  OriginWaiter& a = Get("/gz");
  OriginWaiter& b = Get("/big");
  peers.Settle();
  auto& reqs = peer(0).server.requests;
  peer(0).server.Respond(reqs[0].stream, 200, gz, {{"content-encoding", "GZIP"}});
  peer(0).server.Respond(reqs[1].stream, 200, std::string(kMaxDoHBody + 5000, 'x'));
  peers.Settle();
  ASSERT_TRUE(a.got && b.got);
  EXPECT_EQ(a.got->body, "hello");
  EXPECT_EQ(b.got->body.size(), kMaxDoHBody);
  EXPECT_EQ(b.got->error, "");
}

}  // namespace
}  // namespace norvale::bridge
