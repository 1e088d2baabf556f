#include "cmd/norvale-dns-bridge/bridge.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <memory>

#include "cmd/norvale-dns-bridge/config.h"
#include "internal/base/words.h"

namespace norvale::bridge {

bool isCaptivePortalDomain(std::string_view name, const std::vector<std::string>& domains) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view n = lower;
  for (const auto& d : domains) {
    if (n == d) return true;
    if (n.size() > d.size() && n.ends_with(d) && n[n.size() - d.size() - 1] == '.') return true;
  }
  return false;
}

std::string_view firstBytes(std::string_view b, size_t limit) {
  return b.size() <= limit ? b : b.substr(0, limit);
}

dns::Message servfail(const dns::Message& req) {
  dns::Message m;
  m.header.id = req.header.id;
  m.header.qr = true;
  m.header.opcode = req.header.opcode;
  if (req.header.opcode == dns::kOpcodeQuery) {
    m.header.rd = req.header.rd;
    m.header.cd = req.header.cd;
  }
  m.header.rcode = dns::kRcodeServFail;
  if (!req.question.empty()) m.question.push_back(req.question.front());
  return m;
}

namespace {

std::string hexOf(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// One plain DNS exchange. The timer bounds everything (name lookup,
// connecting, sending, receiving); whichever finishes first settles the
// outcome, and the other handlers find `settled` set.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(asio::io_context& io, const dns::Message& req, const std::string& addr,
           std::string_view transport, MessageDone done)
      : io_(io),
        tcp_(transport == "tcp"),
        udpSock_(io),
        tcpSock_(io),
        timer_(io),
        udpResolver_(io),
        tcpResolver_(io),
        addr_(addr),
        label_(fmt::format("{} {}", transport, addr)),
        id_(req.header.id),
        recvSize_(dns::UdpLimit(req)),
        done_(std::move(done)) {
    // A deep copy on the wire: the caller's query is not touched.
    wire_ = dns::Encode(req);
  }

  void Start(std::string_view transport) {
    auto self = shared_from_this();
    timer_.expires_after(kCaptiveExchangeLimit);
    timer_.async_wait([self](const asio::error_code& ec) {
      if (!ec) self->fail("i/o timeout");
    });
    if (transport != "udp" && transport != "tcp") {
      asio::post(io_, [self, t = std::string(transport)] { self->fail("unknown network " + t); });
      return;
    }
    auto split = SplitHostPort(addr_);
    if (!split) {
      asio::post(io_, [self, e = split.error()] { self->failWith(e); });
      return;
    }
    auto [host, port] = *split;
    asio::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    uint16_t portNum = 0;
    bool numericPort = !port.empty() && port.size() <= 5 &&
                       port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stoul(port) <= 65535;
    if (numericPort) portNum = static_cast<uint16_t>(std::stoul(port));
    if (!ec && numericPort) {
      asio::post(io_, [self, ip, portNum] { self->connect(ip, portNum); });
      return;
    }
    if (tcp_) {
      tcpResolver_.async_resolve(host, port, [self](const asio::error_code& ec, auto results) {
        if (self->settled_) return;
        if (ec) return self->fail(ec.message());
        self->tcpConnect(results);
      });
    } else {
      udpResolver_.async_resolve(host, port, [self](const asio::error_code& ec, auto results) {
        if (self->settled_) return;
        if (ec || results.empty()) return self->fail(ec ? ec.message() : "no address");
        auto ep = results.begin()->endpoint();
        self->connect(ep.address(), ep.port());
      });
    }
  }

 private:
  void connect(const asio::ip::address& ip, uint16_t port) {
    if (settled_) return;
    if (tcp_) {
      asio::ip::tcp::endpoint ep(ip, port);
      auto self = shared_from_this();
      tcpSock_.async_connect(ep, [self](const asio::error_code& ec) {
        if (self->settled_) return;
        if (ec) return self->fail(ec.message());
        self->tcpSend();
      });
      return;
    }
    asio::error_code ec;
    asio::ip::udp::endpoint ep(ip, port);
    udpSock_.open(ep.protocol(), ec);
    // Connected, so the kernel only hands us datagrams from the resolver.
    if (!ec) udpSock_.connect(ep, ec);
    if (ec) return fail(ec.message());
    auto self = shared_from_this();
    udpSock_.async_send(asio::buffer(wire_), [self](const asio::error_code& ec, size_t) {
      if (self->settled_) return;
      if (ec) return self->fail(ec.message());
      self->buf_.resize(self->recvSize_);
      self->udpReceive();
    });
  }

  void udpReceive() {
    auto self = shared_from_this();
    udpSock_.async_receive(asio::buffer(buf_), [self](const asio::error_code& ec, size_t n) {
      if (self->settled_) return;
      if (ec) return self->fail(ec.message());
      std::string_view got(reinterpret_cast<const char*>(self->buf_.data()), n);
      auto hdr = dns::DecodeHeader(got);
      // Stray answers to someone else's query are skipped.
      if (hdr && hdr->header.id != self->id_) return self->udpReceive();
      self->settle(dns::Decode(got));
    });
  }

  template <class Results>
  void tcpConnect(const Results& results) {
    auto self = shared_from_this();
    asio::async_connect(tcpSock_, results, [self](const asio::error_code& ec, const auto&) {
      if (self->settled_) return;
      if (ec) return self->fail(ec.message());
      self->tcpSend();
    });
  }

  void tcpSend() {
    framed_.clear();
    framed_.push_back(static_cast<char>(wire_.size() >> 8));
    framed_.push_back(static_cast<char>(wire_.size() & 0xff));
    framed_.append(wire_);
    auto self = shared_from_this();
    asio::async_write(tcpSock_, asio::buffer(framed_), [self](const asio::error_code& ec, size_t) {
      if (self->settled_) return;
      if (ec) return self->fail(ec.message());
      self->buf_.resize(2);
      asio::async_read(self->tcpSock_, asio::buffer(self->buf_),
                       [self](const asio::error_code& ec, size_t) {
                         if (self->settled_) return;
                         if (ec) return self->fail(ec.message());
                         size_t len = (size_t{self->buf_[0]} << 8) | self->buf_[1];
                         self->buf_.resize(len);
                         self->tcpBody();
                       });
    });
  }

  void tcpBody() {
    auto self = shared_from_this();
    asio::async_read(tcpSock_, asio::buffer(buf_), [self](const asio::error_code& ec, size_t n) {
      if (self->settled_) return;
      if (ec) return self->fail(ec.message());
      auto msg = dns::Decode(std::span<const uint8_t>(self->buf_.data(), n));
      if (msg && msg->header.id != self->id_) return self->fail("id mismatch");
      self->settle(std::move(msg));
    });
  }

  void fail(const std::string& cause) { failWith(Error(cause)); }
  void failWith(const Error& cause) { settle(Fail(cause)); }

  void settle(Result<dns::Message> r) {
    if (settled_) return;
    settled_ = true;
    timer_.cancel();
    udpResolver_.cancel();
    tcpResolver_.cancel();
    asio::error_code ignored;
    udpSock_.close(ignored);
    tcpSock_.close(ignored);
    if (!r) r = Fail(r.error().Wrap(label_));
    auto done = std::move(done_);
    done(std::move(r));
  }

  asio::io_context& io_;
  bool tcp_;
  asio::ip::udp::socket udpSock_;
  asio::ip::tcp::socket tcpSock_;
  asio::steady_timer timer_;
  asio::ip::udp::resolver udpResolver_;
  asio::ip::tcp::resolver tcpResolver_;
  std::string addr_;
  std::string label_;
  uint16_t id_;
  size_t recvSize_;
  MessageDone done_;
  std::string wire_;
  std::string framed_;
  std::vector<uint8_t> buf_;
  bool settled_ = false;
};

// Walks the captive resolvers in order: UDP, then TCP when the UDP answer
// is truncated; the first answer of any RCODE wins.
class CaptiveWalk : public std::enable_shared_from_this<CaptiveWalk> {
 public:
  CaptiveWalk(asio::io_context& io, const dns::Message& req,
              const std::vector<std::string>& resolvers, MessageDone done)
      : io_(io), req_(req), resolvers_(resolvers), done_(std::move(done)) {}

  void Next() {
    if (index_ >= resolvers_.size()) {
      done_(Fail(lastErr_));
      return;
    }
    auto self = shared_from_this();
    const std::string& addr = resolvers_[index_];
    exchangeDNS(io_, req_, addr, "udp", [self, &addr](Result<dns::Message> r) {
      if (r && r->header.tc) {
        exchangeDNS(self->io_, self->req_, addr, "tcp",
                    [self](Result<dns::Message> r) { self->outcome(std::move(r)); });
        return;
      }
      self->outcome(std::move(r));
    });
  }

 private:
  void outcome(Result<dns::Message> r) {
    if (r) {
      done_(std::move(r));
      return;
    }
    lastErr_ = r.error();
    ++index_;
    Next();
  }

  asio::io_context& io_;
  dns::Message req_;
  const std::vector<std::string>& resolvers_;
  MessageDone done_;
  size_t index_ = 0;
  Error lastErr_;
};

}  // namespace

// A DoH request in flight. Made and settled on the DNS loop; between the
// two it belongs to the DoH loop, which only fills in the reply.
class ForwardOp final : public DoHWaiter {
 public:
  ForwardOp(DoHLane& lane, const dns::Message& req, MessageDone done)
      : lane_(lane), done_(std::move(done)) {
    if (!req.question.empty()) question_ = req.question.front();
  }
  std::string url;

  // DoH loop.
  void DoHDone(const DoHReply& reply) override {
    if (reply.overloaded) return Refused();
    error_ = reply.error;
    status_ = reply.status;
    contentType_.assign(reply.contentType);
    body_.assign(reply.body);
    lane_.Back(this);
  }
  void Refused() {
    error_ = Error(ErrorKind::Overloaded, std::string(kTurnedAway));
    lane_.Back(this);
  }

  // DNS loop, for a request that never left.
  void FailNow(const Error& err) {
    error_ = err;
    Settle();
  }

  // DNS loop: the answer is decoded here, beside the rest of the codec work.
  void Settle() {
    std::unique_ptr<ForwardOp> self(this);
    if (error_) return done_(Fail(*error_));
    if (status_ != 200) return done_(Fail(fmt::format("DoH server returned HTTP {}", status_)));
    auto msg = dns::Decode(body_);
    if (!msg) {
      return done_(Fail(msg.error().Wrap(
          fmt::format("unpack DoH response ({}, {} bytes, first bytes {})", contentType_,
                      body_.size(), hexOf(firstBytes(body_, kFirstBytesShown))))));
    }
    // An answer to another question is a wrong answer, whatever its
    // content: a crossed reply must never reach the client as this one's.
    if (question_ && !answers(*msg, *question_)) {
      return done_(Fail(fmt::format("DoH answer is for another question ({} {}, asked {} {})",
                                    msg->question.empty() ? "none" : msg->question[0].name.Text(),
                                    msg->question.empty() ? 0 : msg->question[0].type,
                                    question_->name.Text(), question_->type)));
    }
    done_(std::move(msg));
  }

 private:
  static bool answers(const dns::Message& m, const dns::Question& q) {
    if (m.question.empty()) return false;
    const dns::Question& a = m.question.front();
    return a.type == q.type && a.cls == q.cls && a.name.EqualFold(q.name);
  }

  DoHLane& lane_;
  MessageDone done_;
  std::optional<dns::Question> question_;
  std::optional<Error> error_;
  long status_ = 0;
  std::string contentType_;
  std::string body_;
};

DoHLane::DoHLane(asio::io_context& dnsIo, asio::io_context& dohIo, DoHClient& client)
    : dnsIo_(dnsIo), dohIo_(dohIo), client_(client), direct_(&dnsIo == &dohIo) {}

void DoHLane::Send(ForwardOp* op) {
  if (direct_) {
    // One loop: the client never calls back from inside Get.
    if (!client_.Get(op->url, op)) op->Refused();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = toDoH_.empty();
    toDoH_.push_back(op);
  }
  // One wake-up per batch: requests that pile up while the DoH loop is busy
  // ride along with the first.
  if (wake) asio::post(dohIo_, [this] { startBatch(); });
}

void DoHLane::startBatch() {
  {
    std::lock_guard lock(mu_);
    std::swap(batchDoH_, toDoH_);
  }
  for (ForwardOp* op : batchDoH_) {
    if (!client_.Get(op->url, op)) op->Refused();
  }
  batchDoH_.clear();
}

void DoHLane::Back(ForwardOp* op) {
  if (direct_) {
    if (--inFlight_ == 0) busy_.reset();
    op->Settle();
    return;
  }
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = toDNS_.empty();
    toDNS_.push_back(op);
  }
  if (wake) asio::post(dnsIo_, [this] { settleBatch(); });
}

void DoHLane::settleBatch() {
  {
    std::lock_guard lock(mu_);
    std::swap(batchDNS_, toDNS_);
  }
  inFlight_ -= batchDNS_.size();
  for (ForwardOp* op : batchDNS_) op->Settle();
  batchDNS_.clear();
  if (inFlight_ == 0) busy_.reset();
}

void exchangeDNS(asio::io_context& io, const dns::Message& req, const std::string& addr,
                 std::string_view transport, MessageDone done) {
  auto ex = std::make_shared<Exchange>(io, req, addr, transport, std::move(done));
  ex->Start(transport);
}

bridge::bridge(asio::io_context& io, asio::io_context& dohIo, std::string dohURL, DoHClient& client,
               std::vector<std::string> captiveResolvers, std::vector<std::string> captiveDomains,
               Logf logf)
    : io_(io),
      dohURL_(std::move(dohURL)),
      lane_(io, dohIo, client),
      captiveResolvers_(std::move(captiveResolvers)),
      captiveDomains_(std::move(captiveDomains)),
      logf_(std::move(logf)),
      request_(DoHRequestTemplate::Parse(dohURL_)),
      overloadTimer_(io) {}

bool bridge::isCaptivePortalQuery(const dns::Message& req) const {
  if (req.question.empty() || captiveDomains_.empty()) return false;
  return isCaptivePortalDomain(req.question.front().name.Text(), captiveDomains_);
}

void bridge::resolveCaptivePortal(const dns::Message& req, MessageDone done) {
  if (captiveResolvers_.empty()) {
    done(Fail("no captive portal resolvers configured"));
    return;
  }
  auto walk = std::make_shared<CaptiveWalk>(io_, req, captiveResolvers_, std::move(done));
  walk->Next();
}

void bridge::forward(const dns::Message& req, MessageDone done) {
  // The codec encodes any decoded message, so packing cannot fail here.
  std::string wire = dns::Encode(req);
  auto op = std::make_unique<ForwardOp>(lane_, req, std::move(done));
  auto built = request_.BuildURL(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()),
      op->url);
  if (!built) return op.release()->FailNow(built.error());
  lane_.Count();
  lane_.Send(op.release());
}

void bridge::writeAnswer(ReplyWriter& w, const dns::Message& req, dns::Message& answer) {
  answer.header.id = req.header.id;
  w(answer);
}

void bridge::noteOverload() {
  ++overloadTotal_;
  ++overloadPending_;
  if (!overloadTimerArmed_) reportOverload();
}

void bridge::reportOverload() {
  // The first overload is reported at once, later ones at most once a second.
  logf_(fmt::format("doh requests in flight at limit {}: answered {} queries SERVFAIL",
                    kMaxInFlight, overloadPending_));
  overloadPending_ = 0;
  overloadTimerArmed_ = true;
  overloadTimer_.expires_after(std::chrono::seconds(1));
  overloadTimer_.async_wait([this](const asio::error_code& ec) {
    if (ec) return;
    overloadTimerArmed_ = false;
    if (overloadPending_ > 0) reportOverload();
  });
}

void bridge::serveDNS(ReplyWriter w, dns::Message req) {
  struct Task {
    ReplyWriter w;
    dns::Message req;
  };
  auto task = std::make_shared<Task>(Task{std::move(w), std::move(req)});

  auto viaDoH = [this](std::shared_ptr<Task> task) {
    // The bound on requests in flight, and the queue beyond it, are the DoH
    // client's; a query it turns away is counted here, not logged alone.
    forward(task->req, [this, task](Result<dns::Message> r) {
      dns::Message answer;
      if (r) {
        answer = std::move(*r);
      } else {
        if (r.error().Is(ErrorKind::Overloaded)) {
          noteOverload();
        } else {
          logf_(fmt::format("forward error: {}", r.error()));
        }
        answer = servfail(task->req);
      }
      writeAnswer(task->w, task->req, answer);
    });
  };

  if (isCaptivePortalQuery(task->req)) {
    resolveCaptivePortal(task->req, [this, task, viaDoH](Result<dns::Message> r) {
      if (r) {
        writeAnswer(task->w, task->req, *r);
        return;
      }
      logf_(fmt::format("captive portal DNS fallback failed: {}", r.error()));
      viaDoH(task);
    });
    return;
  }
  viaDoH(task);
}

}  // namespace norvale::bridge
