/*
 * Tests the bridge's helpers with table cases: captive-portal domain matching, the byte prefix
 * used in logs, SERVFAIL construction, query screening and reject answers. Two forwarding tests
 * then run real event loops against local sockets. The first puts the DoH client on its own thread
 * and checks that the DNS loop stays alive until the reply is posted back. The second serves a
 * fixed DoH reply on a single shared loop and checks that replies whose question differs from the
 * query are refused.
 */
#include "cmd/norvale-dns-bridge/bridge.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <optional>
#include <thread>

#include "cmd/norvale-dns-bridge/server.h"

namespace norvale::bridge {
namespace {

// The cases show that matching is by whole labels at a dot boundary and ignores letter case. The
// trailing dot of the name is optional ("wifi.example" matches). A parent of a listed domain
// ("example.") does not match.
TEST(CaptivePortalDomain, WholeLabelsOnly) {
  const std::vector<std::string> list = {"portal.example", "wifi.example"};
  struct Case {
    std::string name;
    bool want;
  };
  std::vector<Case> cases = {
      {"portal.example.", true},
      {"login.portal.example.", true},
      {"LOGIN.Portal.Example.", true},
      {"wifi.example", true},
      {"myportal.example.", false},
      {"portal.example.net.", false},
      {"example.", false},
      {".", false},
      {"", false},
      {"xportal.example.", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(isCaptivePortalDomain(tc.name, list), tc.want) << tc.name;
  }
  // An empty domain list never matches.
  EXPECT_FALSE(isCaptivePortalDomain("portal.example.", {}));
}

TEST(FirstBytes, CutsAtTheLimit) {
  EXPECT_EQ(firstBytes("abc", 24), "abc");
  EXPECT_EQ(firstBytes(std::string(30, 'x'), 24), std::string(24, 'x'));
  EXPECT_EQ(firstBytes("", 24), "");
}

// AA, AD and TC are set on the query only so that the SERVFAIL test can check they are cleared.
// Two questions are added so it can check that only the first is kept.
dns::Message makeQuery(uint8_t opcode, bool rd, bool cd, bool withQuestion) {
  dns::Message q;
  q.header.id = 0xbeef;
  q.header.opcode = opcode;
  q.header.rd = rd;
  q.header.cd = cd;
  q.header.aa = true;
  q.header.ad = true;
  q.header.tc = true;
  if (withQuestion) {
    q.question.push_back({*dns::Name::Parse("a.example."), dns::type::kA, dns::kClassIN});
    q.question.push_back({*dns::Name::Parse("b.example."), dns::type::kA, dns::kClassIN});
  }
  dns::Edns e;
  e.udpSize = 4096;
  q.SetEdns(e);
  return q;
}

TEST(Servfail, Table) {
  struct Case {
    std::string label;
    dns::Message query;
    bool wantRD, wantCD;
    size_t wantQuestions;
  };
  // Opcode 4 (NOTIFY) has RD and CD cleared in its SERVFAIL, while opcode 0 keeps them. A query
  // without a question yields a SERVFAIL without one.
  std::vector<Case> cases = {
      {"query keeps RD and CD", makeQuery(0, true, true, true), true, true, 1},
      {"notify drops RD and CD", makeQuery(4, true, true, true), false, false, 1},
      {"no question", makeQuery(0, true, false, false), true, false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    dns::Message m = servfail(tc.query);
    EXPECT_EQ(m.header.id, 0xbeef);
    EXPECT_TRUE(m.header.qr);
    EXPECT_EQ(m.header.opcode, tc.query.header.opcode);
    EXPECT_EQ(m.header.rd, tc.wantRD);
    EXPECT_EQ(m.header.cd, tc.wantCD);
    // Whatever the query carried, AA, TC, RA, AD and Z are all clear in the answer.
    EXPECT_FALSE(m.header.aa || m.header.tc || m.header.ra || m.header.ad || m.header.z);
    EXPECT_EQ(m.header.rcode, dns::kRcodeServFail);
    ASSERT_EQ(m.question.size(), tc.wantQuestions);
    if (tc.wantQuestions) {
      EXPECT_EQ(m.question[0], tc.query.question[0]);
    }
    EXPECT_TRUE(m.answer.empty() && m.authority.empty() && m.additional.empty());
  }
}

std::string wireOf(const dns::Message& m) { return dns::Encode(m); }

std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Going by the cases, responses and anything shorter than a header (11 bytes) are dropped
// silently. An unsupported opcode gets NOTIMP. Malformed or oddly shaped queries get FORMERR: no
// question, two answer records, three additional records, or a truncated body.
TEST(Screen, Table) {
  dns::Message good;
  good.header.id = 7;
  good.header.rd = true;
  good.question.push_back({*dns::Name::Parse("a.example."), dns::type::kA, dns::kClassIN});

  auto with = [&](auto change) {
    dns::Message m = good;
    change(m);
    return wireOf(m);
  };
  // Removing the last two bytes cuts into the question. The 12-byte header still parses, so this
  // case gets FORMERR rather than being dropped like the 11-byte one.
  std::string cut = wireOf(good);
  cut.resize(cut.size() - 2);

  struct Case {
    std::string label;
    std::string wire;
    Screen want;
  };
  std::vector<Case> cases = {
      {"plain query", wireOf(good), Screen::kServe},
      {"notify", with([](dns::Message& m) { m.header.opcode = 4; }), Screen::kServe},
      {"response", with([](dns::Message& m) { m.header.qr = true; }), Screen::kDrop},
      {"short", std::string(11, '\0'), Screen::kDrop},
      {"update opcode", with([](dns::Message& m) { m.header.opcode = 5; }), Screen::kNotImp},
      {"no question", with([](dns::Message& m) { m.question.clear(); }), Screen::kFormErr},
      {"two answers", with([](dns::Message& m) {
         dns::RR rr{*dns::Name::Parse("a.example."), dns::type::kA, dns::kClassIN, 1,
                    std::string("\1\2\3\4", 4)};
         m.answer = {rr, rr};
       }),
       Screen::kFormErr},
      {"three additional", with([](dns::Message& m) {
         dns::RR rr{*dns::Name::Parse("a.example."), dns::type::kA, dns::kClassIN, 1,
                    std::string("\1\2\3\4", 4)};
         m.additional = {rr, rr, rr};
       }),
       Screen::kFormErr},
      {"cut short", cut, Screen::kFormErr},
  };
  for (const auto& tc : cases) {
    dns::Message req;
    EXPECT_EQ(screenQuery(span(tc.wire), req), tc.want) << tc.label;
  }
}

// In both expected answers the ID is kept and all four counts are zero, so no question is echoed.
// QR is set, AA and Z are cleared, and TC, RD, RA, AD and CD stay as sent. The rcode is 4 for
// NOTIMP and 1 for FORMERR. NOTIMP keeps opcode 2, while FORMERR zeroes it.
TEST(Screen, RejectAnswerHeader) {
  // ID 0x1234; QR clear, opcode 2, AA, TC, RD; RA, Z, AD, CD, RCODE 3.
  std::string wire("\x12\x34\x17\xf3\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string notimp = rejectAnswer(span(wire), Screen::kNotImp);
  EXPECT_EQ(notimp, std::string("\x12\x34\x93\xb4\x00\x00\x00\x00\x00\x00\x00\x00", 12));
  std::string formerr = rejectAnswer(span(wire), Screen::kFormErr);
  EXPECT_EQ(formerr, std::string("\x12\x34\x83\xb1\x00\x00\x00\x00\x00\x00\x00\x00", 12));
}

// A DoH request lives on the DoH client's loop until its reply is posted
// back, so the DNS loop must not run out of work while one is out: at
// shutdown that would end the process before the query is answered.
TEST(Forward, DNSLoopWaitsForTheDoHReply) {
  // Bound but not listening: the request fails at once with a refused
  // connection, on the other thread.
  asio::io_context probe;
  // Binding to port 0 takes a free port, and never calling listen makes connections to it refused.
  // The socket stays open so the port stays taken for the test.
  asio::ip::tcp::socket closed(probe);
  closed.open(asio::ip::tcp::v4());
  closed.bind({asio::ip::make_address("127.0.0.1"), 0});
  config cfg;
  cfg.DoHURL = fmt::format("http://127.0.0.1:{}/dns-query", closed.local_endpoint().port());

  asio::io_context io(1), dohIo(1);
  // The work guard keeps dohIo running on its thread until the explicit stop below, even while the
  // client has nothing queued.
  auto dohWork = asio::make_work_guard(dohIo);
  // The client sits in an optional so it can be destroyed only after its loop's thread has been
  // joined.
  std::optional<DoHClient> client(std::in_place, dohIo, cfg);
  std::thread dohThread([&] { dohIo.run(); });
  std::vector<std::string> logged;
  std::optional<Result<dns::Message>> got;
  {
    // The bridge is scoped so that it is destroyed before the DoH loop is stopped.
    bridge b(io, dohIo, cfg.DoHURL, *client, {}, {},
             [&](std::string_view line) { logged.emplace_back(line); });
    dns::Message q;
    q.header.id = 42;
    q.question.push_back({*dns::Name::Parse("a.example."), dns::type::kA, dns::kClassIN});
    b.forward(q, [&](Result<dns::Message> r) { got = std::move(r); });
    // Nothing but the request keeps this loop running.
    io.run();
  }
  // The DoH loop is stopped only after io.run has returned, that is, after the reply reached the
  // DNS loop.
  dohIo.stop();
  dohThread.join();
  client.reset();
  ASSERT_TRUE(got.has_value()) << "the DNS loop stopped before the reply came back";
  // The refused connection surfaces as an error result, not as an answer.
  EXPECT_FALSE(got->has_value());
}

// A plain HTTP/1.1 server on a thread that gives every request the same
// DNS message as its answer.
class FixedAnswerServer {
 public:
  // The server accepts exactly one connection, so each test case builds its own.
  explicit FixedAnswerServer(std::string body) : acceptor_(io_), body_(std::move(body)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      asio::error_code ec;
      asio::ip::tcp::socket s(io_);
      acceptor_.accept(s, ec);
      // If accept fails, as when the destructor closes the acceptor before any client connected,
      // the thread exits and join can return.
      if (ec) return;
      asio::streambuf buf;
      // Only the request headers are read; the reply is the same whatever was asked.
      asio::read_until(s, buf, "\r\n\r\n", ec);
      std::string reply = fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/dns-message\r\nContent-Length: "
          "{}\r\nConnection: close\r\n\r\n{}",
          body_.size(), body_);
      asio::write(s, asio::buffer(reply), ec);
    });
  }
  ~FixedAnswerServer() {
    asio::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string URL() const {
    return fmt::format("http://127.0.0.1:{}/dns-query", acceptor_.local_endpoint().port());
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  std::thread thread_;
};

// Whatever the upstream sends back must answer the question asked: a reply
// crossed with another query's (a connection out of step, a confused
// server) is refused rather than handed to the client as this one's.
TEST(Forward, AnswerMustMatchTheQuestion) {
  auto question = [](const char* name, uint16_t type, uint16_t cls = dns::kClassIN) {
    return dns::Question{*dns::Name::Parse(name), type, cls};
  };
  struct Case {
    const char* name;
    std::optional<dns::Question> answered;
    bool accepted;
  };
  // From these cases: names are compared ignoring letter case, type and class must be equal, and a
  // reply with no question is refused.
  const Case cases[] = {
      {"same question", question("www.example.com.", dns::type::kA), true},
      {"name in other letter case", question("WWW.Example.COM.", dns::type::kA), true},
      {"other name", question("mail.example.com.", dns::type::kA), false},
      {"other type", question("www.example.com.", dns::type::kAAAA), false},
      {"other class", question("www.example.com.", dns::type::kA, 3), false},
      {"no question", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Message reply;
    // The reply ID 7 differs from the query ID 42, yet the "same question" case is accepted.
    // Acceptance here turns on the question alone.
    reply.header.id = 7;
    reply.header.qr = true;
    if (c.answered) reply.question.push_back(*c.answered);
    FixedAnswerServer upstream(dns::Encode(reply));
    config cfg;
    cfg.DoHURL = upstream.URL();
    asio::io_context io;
    DoHClient client(io, cfg);
    std::vector<std::string> logged;
    // Passing io for both loops makes the lane hand requests over directly, with no second thread.
    bridge b(io, io, cfg.DoHURL, client, {}, {},
             [&](std::string_view line) { logged.emplace_back(line); });
    dns::Message q;
    q.header.id = 42;
    q.question.push_back(question("www.example.com.", dns::type::kA));
    std::optional<Result<dns::Message>> got;
    b.forward(q, [&](Result<dns::Message> r) { got = std::move(r); });
    io.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->has_value(), c.accepted);
    if (!c.accepted && !got->has_value()) {
      // A refusal is expected to name the mismatch in its error text.
      EXPECT_NE(got->error().Text().find("another question"), std::string::npos)
          << got->error().Text();
    }
  }
}

}  // namespace
}  // namespace norvale::bridge
