// The general client against a scripted curl and a manual clock: what the
// waiter gets for each thing curl reports, the requests' own time limits,
// curl's timer on the loop clock, the sockets it asks to have watched, and
// that every curl handle is freed, in curl's order, whatever state the
// client is left in.

#include "cmd/norvale-dns-bridge/curl_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/norvale-dns-bridge/doh_client.h"
#include "cmd/norvale-dns-bridge/testing/fake_curl.h"
#include "cmd/norvale-dns-bridge/testing/manual_clock.h"

namespace norvale::bridge {
namespace {

using namespace std::chrono_literals;
using testing::FakeCurl;
using testing::ManualClock;

struct CurlOutcome {
  std::optional<std::string> error;
  long status = 0;
  std::string contentType;
  std::string body;
  Clock::time_point at;
};

struct CurlWaiter final : DoHWaiter {
  std::vector<CurlOutcome> got;
  void DoHDone(const DoHReply&) override {}
};

class CurlClientTest : public ::testing::Test {
 public:
  CurlClientTest() { Make(); }

  void Make(std::string bootstrapIP = "") {
    client = std::make_unique<CurlClient>(
        io, clock, "https://dns.test/dns-query", std::move(bootstrapIP), 8,
        [this](DoHWaiter* w, const DoHReply& r) {
          CurlOutcome o;
          if (r.error) o.error = r.error->Text();
          o.status = r.status;
          o.contentType.assign(r.contentType);
          o.body.assign(r.body);
          o.at = clock.Now();
          static_cast<CurlWaiter*>(w)->got.push_back(o);
        },
        fake.Api());
  }

  CurlWaiter& Start(std::string query = "AAAB", Clock::duration limit = kDoHTimeout) {
    waiters.push_back(std::make_unique<CurlWaiter>());
    client->Start("https://dns.test/dns-query?dns=" + query, waiters.back().get(),
                  clock.Now() + limit, 10);
    return *waiters.back();
  }
  // Runs what is due now, on the loop and on the clock, until nothing is.
  void Settle() {
    do {
      clock.Advance(0ms);
      io.restart();
    } while (io.poll() > 0);
  }
  FakeCurl::Easy* Only() {
    auto r = fake.Running();
    EXPECT_EQ(r.size(), 1u);
    return r.empty() ? nullptr : r[0];
  }
  void ExpectAllFreed() {
    EXPECT_EQ(fake.easyLive, 0);
    EXPECT_EQ(fake.urlLive, 0);
    EXPECT_EQ(fake.slistLive, 0);
    EXPECT_FALSE(fake.multiLive);
    EXPECT_TRUE(fake.misuse.empty()) << fake.misuse.front();
  }

  asio::io_context io;
  ManualClock clock;
  FakeCurl fake;
  std::vector<std::unique_ptr<CurlWaiter>> waiters;
  std::unique_ptr<CurlClient> client;
};

// What curl reports for a transfer, and what its waiter gets.
TEST_F(CurlClientTest, OutcomeTable) {
  const std::string big(kMaxDoHBody + 100, 'x');
  struct Case {
    const char* name;
    std::function<void(FakeCurl&, FakeCurl::Easy*)> curl;
    std::optional<std::string> error;  // a part of the error text; nullopt: none
    long status;
    size_t bodySize;
  };
  const Case cases[] = {
      {"answer", [](auto& f, auto* e) { f.Answer(e, 200, "answer"); }, std::nullopt, 200, 6},
      {"answer in small pieces", [](auto& f, auto* e) { f.Answer(e, 200, "answer", 2, 1); },
       std::nullopt, 200, 6},
      // Only a 200 answer's body is read; the status goes up as it is.
      {"not found", [](auto& f, auto* e) { f.Answer(e, 404, "not here"); }, std::nullopt, 404, 0},
      // A body past the limit is cut there, and still an answer.
      {"oversized body", [&](auto& f, auto* e) { f.Answer(e, 200, big); }, std::nullopt, 200,
       kMaxDoHBody},
      {"body at the limit", [&](auto& f, auto* e) { f.Answer(e, 200, big.substr(0, kMaxDoHBody)); },
       std::nullopt, 200, kMaxDoHBody},
      // curl's own words, from the error buffer, or its text for the code.
      {"refused",
       [](auto& f, auto* e) {
         f.Fail(e, CURLE_COULDNT_CONNECT, "Failed to connect to dns.test port 443");
       },
       "doh request: Failed to connect to dns.test port 443", 0, 0},
      {"too many redirects",
       [](auto& f, auto* e) {
         f.Fail(e, CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed");
       },
       "Maximum (10) redirects followed", 0, 0},
      {"no words", [](auto& f, auto* e) { f.Fail(e, CURLE_RECV_ERROR, ""); },
       "doh request: fake curl error", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlWaiter& w = Start();
    FakeCurl::Easy* e = Only();
    ASSERT_NE(e, nullptr);
    c.curl(fake, e);
    EXPECT_TRUE(w.got.empty()) << "called back outside the loop";
    Settle();
    ASSERT_EQ(w.got.size(), 1u);
    const CurlOutcome& o = w.got[0];
    if (c.error) {
      ASSERT_TRUE(o.error);
      EXPECT_NE(o.error->find(*c.error), std::string::npos) << *o.error;
    } else {
      EXPECT_FALSE(o.error) << *o.error;
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.body.size(), c.bodySize);
      if (c.bodySize > 0) {
        EXPECT_EQ(o.contentType, "application/dns-message");
      }
    }
    EXPECT_TRUE(fake.Running().empty());
  }
  // One request at a time: one easy handle served them all (beside the
  // one that read curl's defaults and is gone), and was never touched
  // wrongly.
  EXPECT_EQ(fake.easyLive, 1);
  EXPECT_TRUE(fake.misuse.empty()) << fake.misuse.front();
}

// A request curl leaves hanging ends at its own limit, with the phase it
// was in; it leaves curl at once, and its connection is not used again.
TEST_F(CurlClientTest, RequestEndsAtItsDeadline) {
  struct Case {
    curl_off_t pretransfer;
    const char* why;
  };
  for (const Case& c :
       {Case{0, "doh request: timed out after 8s waiting for a connection to the server"},
        Case{1500, "doh request: timed out after 8s: no answer from the server"}}) {
    SCOPED_TRACE(c.why);
    auto start = clock.Now();
    CurlWaiter& w = Start();
    FakeCurl::Easy* e = Only();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->longs[CURLOPT_FORBID_REUSE], 0);
    // curl's limit is a backstop behind the client's own.
    EXPECT_GT(e->longs[CURLOPT_TIMEOUT_MS], kDoHTimeoutMs);
    e->pretransfer = c.pretransfer;
    clock.Advance(kDoHTimeout - 1ms);
    Settle();
    EXPECT_TRUE(w.got.empty());
    clock.Advance(1ms);
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].error.value_or(""), c.why);
    EXPECT_EQ(w.got[0].at, start + kDoHTimeout);
    EXPECT_TRUE(fake.Running().empty());
    EXPECT_EQ(e->longs[CURLOPT_FORBID_REUSE], 1);
    // A late answer to it goes nowhere.
    fake.Answer(e, 200, "late");
    Settle();
    EXPECT_EQ(w.got.size(), 1u);
  }
  // With nothing left to time out, no alarm holds the loop.
  EXPECT_EQ(clock.AlarmsSet(), 0u);
  EXPECT_TRUE(fake.misuse.empty()) << fake.misuse.front();
}

// Requests with different limits end each at its own, in order, and one
// answered in time is not disturbed by the others.
TEST_F(CurlClientTest, DeadlinesInOrder) {
  CurlWaiter& late = Start("A", 5s);
  CurlWaiter& early = Start("B", 2s);
  CurlWaiter& answered = Start("C", 3s);
  auto start = clock.Now();
  fake.Answer(fake.Running().at(2), 200, "c");
  Settle();
  clock.Advance(6s);
  ASSERT_EQ(early.got.size(), 1u);
  ASSERT_EQ(late.got.size(), 1u);
  ASSERT_EQ(answered.got.size(), 1u);
  EXPECT_EQ(early.got[0].at, start + 2s);
  EXPECT_EQ(late.got[0].at, start + 5s);
  EXPECT_FALSE(answered.got[0].error);
}

// curl's timer runs on the client's one alarm: called back when curl
// asked, never from inside curl's own call, and only moved earlier.
TEST_F(CurlClientTest, CurlTimerOnTheLoopClock) {
  Start();
  Settle();
  EXPECT_EQ(clock.Alarms(), 1u) << "the client keeps one alarm";
  int base = fake.timeoutActions;
  fake.AskTimer(500);
  fake.AskTimer(2000);  // later than the time set: the earlier one stands
  clock.Advance(499ms);
  EXPECT_EQ(fake.timeoutActions, base);
  clock.Advance(1ms);
  EXPECT_EQ(fake.timeoutActions, base + 1);
  // An immediate call-back runs from the loop, not inside AskTimer.
  fake.AskTimer(0);
  EXPECT_EQ(fake.timeoutActions, base + 1);
  Settle();
  EXPECT_EQ(fake.timeoutActions, base + 2);
  // A removed timeout asks for nothing more.
  fake.AskTimer(-1);
  clock.Advance(1s);
  EXPECT_EQ(fake.timeoutActions, base + 2);
  // An earlier time than the one set is kept.
  fake.AskTimer(2000);
  fake.AskTimer(300);
  clock.Advance(300ms);
  EXPECT_EQ(fake.timeoutActions, base + 3);
  // curl's timer and the request's limit share the alarm: the request
  // still ends at its own time.
  clock.Advance(kDoHTimeout);
  EXPECT_EQ(waiters[0]->got.size(), 1u);
  EXPECT_EQ(clock.Alarms(), 1u);
}

// Every curl handle is freed, in the order curl needs, whatever state the
// client is dropped in; waiters of abandoned requests are not called.
TEST_F(CurlClientTest, HandlesFreedOnEveryPath) {
  struct Case {
    const char* name;
    std::function<void(CurlClientTest&)> before;
  };
  const Case cases[] = {
      {"never used", [](CurlClientTest&) {}},
      {"answered",
       [](CurlClientTest& t) {
         t.Start();
         t.fake.Answer(t.Only(), 200, "a");
         t.Settle();
       }},
      {"in flight",
       [](CurlClientTest& t) {
         t.Start("A");
         t.Start("B");
         t.Settle();
       }},
      {"answered, not yet reaped",
       [](CurlClientTest& t) {
         t.Start();
         t.fake.Answer(t.Only(), 200, "a");
       }},
      {"timed out",
       [](CurlClientTest& t) {
         t.Start();
         t.clock.Advance(kDoHTimeout);
       }},
      {"refused by the multi handle, reply still queued",
       [](CurlClientTest& t) {
         t.fake.addResult = CURLM_OUT_OF_MEMORY;
         t.Start();
       }},
      {"redirect resolved",
       [](CurlClientTest& t) {
         std::optional<std::string> target;
         std::string why;
         EXPECT_TRUE(t.client->ResolveRedirect("https://dns.test/dns-query?dns=A", "/q?dns=A",
                                               target, why));
         EXPECT_EQ(target.value_or(""), "https://dns.test/q?dns=A");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waiters.clear();
    fake.addResult = CURLM_OK;
    Make();
    c.before(*this);
    std::vector<size_t> calls;
    for (auto& w : waiters) calls.push_back(w->got.size());
    client.reset();
    ExpectAllFreed();
    Settle();
    for (size_t i = 0; i < waiters.size(); ++i) EXPECT_EQ(waiters[i]->got.size(), calls[i]);
  }
  // A client that never needed curl never set it up.
  fake.multiInits = 0;
  Make();
  client.reset();
  EXPECT_EQ(fake.multiInits, 0);
}

// Transfers are kept for reuse: as many easy handles as requests were ever
// in flight at once.
TEST_F(CurlClientTest, TransfersReused) {
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) Start(std::to_string(i));
    for (auto* e : fake.Running()) fake.Answer(e, 200, "a");
    Settle();
  }
  EXPECT_EQ(fake.easyLive, 3);
  for (auto& w : waiters) EXPECT_EQ(w->got.size(), 1u);
  // Requests differ in their query only: the URL each transfer was last
  // given is the one of its last request.
  Start("new");
  EXPECT_EQ(Only()->URL(), "https://dns.test/dns-query?dns=new");
}

// Failures before a transfer runs reach the waiter later, from the loop.
TEST_F(CurlClientTest, FailuresBeforeTheTransfer) {
  struct Case {
    const char* name;
    std::function<void(FakeCurl&)> set;
    std::string error;
  };
  const Case cases[] = {
      {"no multi handle", [](FakeCurl& f) { f.failMultiInit = true; },
       "doh request: curl_multi_init failed"},
      {"no easy handle", [](FakeCurl& f) { f.failEasyInit = true; },
       "doh request: curl_easy_init failed"},
      {"refused by the multi handle", [](FakeCurl& f) { f.addResult = CURLM_OUT_OF_MEMORY; },
       "doh request: fake curl error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.failMultiInit = fake.failEasyInit = false;
    fake.addResult = CURLM_OK;
    Make();
    c.set(fake);
    CurlWaiter& w = Start();
    EXPECT_TRUE(w.got.empty()) << "called back from inside Start";
    Settle();
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_NE(w.got[0].error.value_or("").find(c.error), std::string::npos)
        << w.got[0].error.value_or("");
    EXPECT_EQ(clock.AlarmsSet(), 0u);
  }
  client.reset();
  ExpectAllFreed();
}

// The server's HTTP version sets the connections per host: one multiplexed
// connection for HTTP/2, a pool for HTTP/1.1.
TEST_F(CurlClientTest, ConnectionsFollowTheVersion) {
  Start();
  EXPECT_EQ(fake.maxHostConnections, 1);
  struct Case {
    long version;
    long connections;
  };
  for (Case c : {Case{CURL_HTTP_VERSION_1_1, kHttp1Connections}, Case{CURL_HTTP_VERSION_2_0, 1},
                 Case{0, 1}}) {
    fake.Answer(fake.Running().back(), 200, "a", c.version);
    Settle();
    EXPECT_EQ(fake.maxHostConnections, c.connections) << c.version;
    Start();
  }
  client->UseHttp1Pool();
  EXPECT_EQ(fake.maxHostConnections, kHttp1Connections);
}

// Every connection to the endpoint's host goes to the bootstrap address;
// the request carries the DoH media type and never uses a proxy.
TEST_F(CurlClientTest, TransferOptions) {
  Make("192.0.2.7");
  Start();
  FakeCurl::Easy* e = Only();
  ASSERT_NE(e, nullptr);
  curl_slist* to = e->lists[CURLOPT_CONNECT_TO];
  ASSERT_NE(to, nullptr);
  EXPECT_STREQ(to->data, "dns.test::192.0.2.7:");
  ASSERT_NE(e->lists[CURLOPT_HTTPHEADER], nullptr);
  EXPECT_STREQ(e->lists[CURLOPT_HTTPHEADER]->data, "Accept: application/dns-message");
  EXPECT_EQ(e->texts[CURLOPT_PROXY].value_or("?"), "");
  EXPECT_EQ(e->texts[CURLOPT_NOPROXY].value_or(""), "*");
  EXPECT_EQ(e->longs[CURLOPT_MAXREDIRS], 10);
}

// Sockets curl hands over are watched on the loop and left to curl: the
// client never closes them.
TEST_F(CurlClientTest, SocketsWatchedNotOwned) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  CurlWaiter& w = Start();
  Settle();
  fake.Watch(p[0], CURL_POLL_IN);
  Settle();
  EXPECT_TRUE(fake.socketActions.empty()) << "acted on a socket with nothing to read";
  fake.Answer(Only(), 200, "by socket");
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  io.restart();
  io.poll();
  ASSERT_FALSE(fake.socketActions.empty());
  EXPECT_EQ(fake.socketActions[0], std::make_pair(p[0], int{CURL_CSELECT_IN}));
  Settle();
  ASSERT_EQ(w.got.size(), 1u);
  EXPECT_EQ(w.got[0].body, "by socket");
  // Dropped by curl, or left watched when the client goes: open either way.
  fake.Watch(p[0], CURL_POLL_REMOVE);
  fake.Watch(p[1], CURL_POLL_OUT);
  client.reset();
  Settle();
  EXPECT_NE(::fcntl(p[0], F_GETFD), -1);
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);
  ::close(p[0]);
  ::close(p[1]);
  ExpectAllFreed();
}

// The DoH client's bound on requests in flight holds for requests that
// take the curl path (here: a plain-http endpoint).
TEST(CurlPathBound, InFlightAndQueue) {
  asio::io_context io;
  ManualClock clock;
  FakeCurl fake;
  config cfg;
  cfg.DoHURL = "http://dns.test/dns-query";
  DoHClientSeams seams;
  seams.clock = &clock;
  seams.curl = fake.Api();
  DoHClient client(io, cfg, 2, 1, seams);
  ASSERT_FALSE(client.HasDirectPath());
  struct Counted final : DoHWaiter {
    int calls = 0;
    std::optional<std::string> error;
    void DoHDone(const DoHReply& r) override {
      ++calls;
      if (r.error) error = r.error->Text();
    }
  };
  Counted a, b, c, d;
  EXPECT_TRUE(client.Get("http://dns.test/dns-query?dns=A", &a));
  EXPECT_TRUE(client.Get("http://dns.test/dns-query?dns=B", &b));
  EXPECT_TRUE(client.Get("http://dns.test/dns-query?dns=C", &c));
  EXPECT_FALSE(client.Get("http://dns.test/dns-query?dns=D", &d)) << "accepted beyond the queue";
  EXPECT_EQ(fake.Running().size(), 2u);
  fake.Answer(fake.Running().at(0), 200, "a");
  auto settle = [&] {
    do {
      clock.Advance(0ms);
      io.restart();
    } while (io.poll() > 0);
  };
  settle();
  EXPECT_EQ(a.calls, 1);
  // The queued request took the freed place.
  EXPECT_EQ(client.Pending(), 0u);
  ASSERT_EQ(fake.Running().size(), 2u);
  EXPECT_EQ(fake.Running().back()->URL(), "http://dns.test/dns-query?dns=C");
  clock.Advance(kDoHTimeout);
  settle();
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(c.calls, 1);
  EXPECT_TRUE(b.error);
  EXPECT_EQ(client.InFlight(), 0u);
  EXPECT_EQ(d.calls, 0);
}

}  // namespace
}  // namespace norvale::bridge
