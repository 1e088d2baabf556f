// The DoH client's bound on requests in flight and the queue behind it,
// against scripted HTTP/2 servers and a manual clock.

#include "cmd/norvale-dns-bridge/doh_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/testing/manual_clock.h"
#include "cmd/norvale-dns-bridge/testing/scripted_peer.h"

namespace norvale::bridge {
namespace {

using namespace std::chrono_literals;

struct Waiter final : DoHWaiter {
  std::optional<std::string> error;
  bool overloaded = false;
  std::string body;
  int calls = 0;
  void DoHDone(const DoHReply& r) override {
    ++calls;
    if (r.error) error = r.error->Text();
    overloaded = r.overloaded;
    body.assign(r.body);
  }
};

class QueueTest : public ::testing::Test {
 protected:
  static constexpr size_t kInFlight = 4, kQueue = 3;

  QueueTest() : peers(io), client(io, cfg(), kInFlight, kQueue, {&clock, peers.Maker()}) {}
  static config cfg() {
    config c;
    c.DoHURL = "https://dns.test/dns-query";
    return c;
  }

  bool Get(int i) {
    waiters.push_back(std::make_unique<Waiter>());
    return client.Get("https://dns.test/dns-query?dns=" + std::to_string(i), waiters.back().get());
  }
  testing::H2Server& server() { return peers.peers.at(0)->server; }
  size_t AnswerAll() {
    size_t n = 0;
    for (auto& r : server().requests) {
      if (!r.answered) {
        server().Respond(r.stream, 200, "answer " + r.path.substr(15));
        ++n;
      }
    }
    peers.Settle();
    return n;
  }

  asio::io_context io;
  testing::ManualClock clock;
  testing::ScriptedPeers peers;
  DoHClient client;
  std::vector<std::unique_ptr<Waiter>> waiters;
};

// A burst beyond the places in flight waits for them; only a full queue
// turns a query away.
TEST_F(QueueTest, BurstWaitsForFreePlaces) {
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(Get(i)) << i;
  EXPECT_FALSE(Get(7)) << "accepted beyond the queue";
  peers.Settle();
  EXPECT_EQ(server().requests.size(), kInFlight);
  EXPECT_EQ(client.Pending(), kQueue);
  EXPECT_EQ(AnswerAll(), kInFlight);
  EXPECT_EQ(server().requests.size(), 7u);
  EXPECT_EQ(AnswerAll(), 3u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(waiters[i]->calls, 1);
    EXPECT_FALSE(waiters[i]->error) << *waiters[i]->error;
    EXPECT_EQ(waiters[i]->body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(waiters[7]->calls, 0);
  EXPECT_EQ(client.InFlight(), 0u);
}

// An upstream that holds every place and answers nothing (its connection
// alive: PINGs are answered) is taken to have stopped: the queue is turned
// away, and so are new queries, until it answers again.
TEST_F(QueueTest, StoppedUpstreamTurnsQueriesAwayUntilItAnswers) {
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Get(i));
  peers.Run(clock, kStuckAfter - 100ms, 100ms);
  EXPECT_EQ(client.Pending(), 2u);
  EXPECT_EQ(waiters[4]->calls, 0);
  peers.Run(clock, 200ms, 100ms);
  for (int i : {4, 5}) {
    EXPECT_EQ(waiters[i]->calls, 1);
    EXPECT_TRUE(waiters[i]->overloaded);
  }
  EXPECT_FALSE(Get(6)) << "a query queued behind a stopped upstream";
  // Requests in flight run out of time and free their places: new queries
  // take them, but no query queues behind the stopped upstream again.
  peers.Run(clock, kDoHTimeout - kStuckAfter, 100ms);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(waiters[i]->calls, 1);
    EXPECT_TRUE(waiters[i]->error) << i;
  }
  for (int i = 7; i < 11; ++i) EXPECT_TRUE(Get(i)) << i;
  EXPECT_FALSE(Get(11)) << "queued again behind a stopped upstream";
  EXPECT_EQ(client.Pending(), 0u);
  peers.Settle();
  // It answers again: places free up and queries are taken once more.
  AnswerAll();
  EXPECT_EQ(waiters[7]->body, "answer 7");
  for (int i = 12; i < 18; ++i) EXPECT_TRUE(Get(i)) << i;
  EXPECT_EQ(client.Pending(), 2u) << "a burst queues again once the upstream answers";
  peers.Settle();
  AnswerAll();
  AnswerAll();
  EXPECT_FALSE(waiters[17]->error);
  EXPECT_EQ(waiters[17]->body, "answer 17");
}

}  // namespace
}  // namespace norvale::bridge
