#include "cmd/norvale-dns-bridge/server.h"

#include <sys/socket.h>

#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <functional>

#include "cmd/norvale-dns-bridge/compress.h"
#include "cmd/norvale-dns-bridge/config.h"
#include "cmd/norvale-dns-bridge/loop_pass.h"
#include "internal/base/text.h"
#include "internal/base/words.h"

namespace norvale::bridge {

Screen screenQuery(std::span<const uint8_t> wire, dns::Message& req) {
  auto hdr = dns::DecodeHeader(wire);
  if (!hdr) return Screen::kDrop;
  const dns::Header& h = hdr->header;
  if (h.qr) return Screen::kDrop;
  if (h.opcode != dns::kOpcodeQuery && h.opcode != dns::kOpcodeNotify) return Screen::kNotImp;
  if (hdr->qdcount != 1 || hdr->ancount > 1 || hdr->nscount > 1 || hdr->arcount > 2) {
    return Screen::kFormErr;
  }
  if (!dns::DecodeInto(wire, req)) return Screen::kFormErr;
  return Screen::kServe;
}

std::string rejectAnswer(std::span<const uint8_t> wire, Screen verdict) {
  // The query's ID and flags, QR set, AA and Z cleared, no records.
  std::string out(dns::kHeaderSize, '\0');
  out[0] = static_cast<char>(wire[0]);
  out[1] = static_cast<char>(wire[1]);
  uint8_t b2 = wire[2], b3 = wire[3];
  b2 |= 0x80;
  b2 &= static_cast<uint8_t>(~0x04);
  b3 &= static_cast<uint8_t>(~0x40);
  b3 &= 0xf0;
  if (verdict == Screen::kNotImp) {
    b3 |= dns::kRcodeNotImp;
  } else {
    b2 &= static_cast<uint8_t>(~0x78);
    b3 |= dns::kRcodeFormErr;
  }
  out[2] = static_cast<char>(b2);
  out[3] = static_cast<char>(b3);
  return out;
}

Result<asio::ip::address> listenHost(const std::string& addr, uint16_t& port) {
  auto split = SplitHostPort(addr);
  if (!split) return Fail(split.error());
  asio::error_code ec;
  auto ip = asio::ip::make_address(split->first, ec);
  if (ec) return Fail(fmt::format("listen {}: {}", addr, ec.message()));
  const std::string& p = split->second;
  if (p.empty()) {
    port = 0;
  } else if (p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos &&
             std::stoul(p) <= 65535) {
    port = static_cast<uint16_t>(std::stoul(p));
  } else {
    asio::io_context io;
    asio::ip::udp::resolver r(io);
    auto res = r.resolve(split->first, p, asio::ip::resolver_base::numeric_host, ec);
    if (ec || res.empty()) return Fail(fmt::format("listen {}: unknown port {}", addr, Quote(p)));
    port = res.begin()->endpoint().port();
  }
  return ip;
}

namespace {

bool transientSocketError(const asio::error_code& ec) {
  return ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::no_descriptors || ec == asio::error::message_size;
}

}  // namespace

// ---- UDP ----

AnswerSender::~AnswerSender() {
  *alive_ = false;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AnswerSender::sendOne(const Item& item) const {
  if (fd_ < 0) return;
  ::sendto(fd_, item.bytes.data(), item.bytes.size(), 0, item.to.data(),
           static_cast<socklen_t>(item.to.size()));
}

void AnswerSender::Send(const asio::ip::udp::endpoint& to, std::string bytes) {
  pending_.push_back(Item{to, std::move(bytes)});
  if (flushPosted_) return;
  flushPosted_ = true;
  AtPassEnd(io_, [this, alive = alive_] {
    if (*alive) flush();
  });
}

void AnswerSender::flush() {
  flushPosted_ = false;
  if (pending_.empty()) return;
  bool handOver;
  {
    std::lock_guard lock(mu_);
    // While the thread is at work everything goes its way, so answers keep
    // their order.
    handOver = busy_ || !handed_.empty() || pending_.size() > kInlineAnswers;
    if (handOver) {
      if (handed_.empty()) {
        handed_.swap(pending_);
      } else {
        for (auto& item : pending_) handed_.push_back(std::move(item));
      }
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
  }
  if (handOver) {
    wake_.notify_one();
  } else {
    for (const auto& item : pending_) sendOne(item);
  }
  pending_.clear();
}

void AnswerSender::run() {
  std::vector<Item> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !handed_.empty(); });
    if (handed_.empty()) break;  // stopping, and nothing left to send
    batch.swap(handed_);
    busy_ = true;
    lock.unlock();
    for (const auto& item : batch) sendOne(item);
    batch.clear();
    lock.lock();
    busy_ = false;
    if (handed_.empty()) idle_.notify_all();
  }
}

void AnswerSender::Drain() {
  flush();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return handed_.empty() && !busy_; });
}

UdpServer::UdpServer(asio::io_context& io, std::string addr, Handler handler)
    : io_(io), addr_(std::move(addr)), handler_(std::move(handler)), socket_(io), sender_(io) {}

Status UdpServer::Start() {
  uint16_t port = 0;
  auto ip = listenHost(addr_, port);
  if (!ip) return Fail(ip.error());
  asio::ip::udp::endpoint ep(*ip, port);
  asio::error_code ec;
  socket_.open(ep.protocol(), ec);
  if (ec) return Fail(fmt::format("listen udp {}: socket: {}", addr_, ec.message()));
  socket_.bind(ep, ec);
  if (ec) {
    asio::error_code ignored;
    socket_.close(ignored);
    return Fail(fmt::format("listen udp {}: bind: {}", addr_, ec.message()));
  }
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::socket_base::receive_buffer_size(kUdpReceiveBuffer), ec);
  sender_.Attach(socket_.native_handle());
  receive();
  return {};
}

void UdpServer::receive() {
  socket_.async_receive_from(
      asio::buffer(buf_), from_, [this, alive = alive_](const asio::error_code& ec, size_t n) {
        if (!*alive || stopping_ || ec == asio::error::operation_aborted) return;
        // The DoH requests and answers these queries make go out when this
        // handler is done, before the loop polls again.
        PassScope pass;
        if (ec) {
          if (transientSocketError(ec)) return receive();
          if (OnError) OnError(Error(fmt::format("read udp {}: {}", addr_, ec.message())));
          return;
        }
        handle(n, from_);
        // Whatever else is queued is read now, in this same pass: the DoH
        // requests of all these queries then leave together in one write.
        for (size_t i = 1; i < kUdpReadBatch && !stopping_; ++i) {
          asio::error_code rec;
          size_t got = socket_.receive_from(asio::buffer(buf_), from_, 0, rec);
          if (rec == asio::error::would_block || rec == asio::error::try_again) break;
          if (rec) {
            if (transientSocketError(rec)) continue;
            break;  // the asynchronous receive below reports it
          }
          handle(got, from_);
        }
        if (!stopping_) receive();
      });
}

void UdpServer::handle(size_t n, const asio::ip::udp::endpoint& from) {
  if (n < dns::kHeaderSize) return;
  std::span<const uint8_t> wire(buf_.data(), n);
  dns::Message req;
  Screen verdict = screenQuery(wire, req);
  if (verdict == Screen::kDrop) return;
  asio::error_code ec;
  if (verdict != Screen::kServe) {
    socket_.send_to(asio::buffer(rejectAnswer(wire, verdict)), from, 0, ec);
    return;
  }
  size_t limit = dns::UdpLimit(req);
  ++inFlight_;
  handler_(
      [this, alive = alive_, from, limit](dns::Message& answer) {
        if (!*alive) return;
        std::string out;
        AppendUdpAnswer(answer, limit, out);
        if (socket_.is_open()) sender_.Send(from, std::move(out));
        answered();
      },
      std::move(req));
}

void UdpServer::answered() {
  --inFlight_;
  if (stopping_ && inFlight_ == 0 && onStopped_) {
    asio::error_code ec;
    sender_.Drain();
    socket_.close(ec);
    asio::post(io_, std::exchange(onStopped_, nullptr));
  }
}

void UdpServer::Shutdown(std::function<void()> done) {
  stopping_ = true;
  asio::error_code ec;
  socket_.cancel(ec);
  if (inFlight_ == 0) {
    sender_.Drain();
    socket_.close(ec);
    asio::post(io_, std::move(done));
    return;
  }
  onStopped_ = std::move(done);
}

// ---- TCP ----

class TcpServer::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(TcpServer& server, asio::ip::tcp::socket sock)
      : server_(server), sock_(std::move(sock)), timer_(server.io_) {}

  void Start() { readNext(); }
  bool Busy() const { return busy_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ec;
    timer_.cancel();
    sock_.close(ec);
    auto self = shared_from_this();
    asio::post(server_.io_, [self] { self->server_.connClosed(self.get()); });
  }

 private:
  void readNext() {
    if (closed_) return;
    if (served_ >= kTcpQueriesPerConnection || server_.stopping_) return Close();
    auto self = shared_from_this();
    // The wait belongs to this read only: an expiry already queued when the
    // query came in (a busy loop can see both at once) must not close the
    // connection while the query is served, nor cut a later wait short.
    const uint64_t round = ++round_;
    reading_ = true;
    timer_.expires_after(served_ == 0 ? kTcpFirstQueryWait : kTcpNextQueryWait);
    timer_.async_wait([self, round](const asio::error_code& ec) {
      if (!ec && self->reading_ && self->round_ == round) self->Close();
    });
    asio::async_read(sock_, asio::buffer(len_), [self](const asio::error_code& ec, size_t) {
      if (ec || self->closed_) return self->Close();
      size_t len = (size_t{self->len_[0]} << 8) | self->len_[1];
      self->body_.resize(len);
      asio::async_read(self->sock_, asio::buffer(self->body_),
                       [self](const asio::error_code& ec, size_t) {
                         if (ec || self->closed_) return self->Close();
                         self->reading_ = false;
                         self->timer_.cancel();
                         self->process();
                       });
    });
  }

  void process() {
    ++served_;
    std::span<const uint8_t> wire(body_.data(), body_.size());
    dns::Message req;
    Screen verdict = screenQuery(wire, req);
    if (verdict == Screen::kDrop) return readNext();
    if (verdict != Screen::kServe) {
      out_.assign("\0\x0c", 2);
      out_.append(rejectAnswer(wire, verdict));
      // An answer on its way keeps the connection through a shutdown.
      busy_ = true;
      return send();
    }
    busy_ = true;
    auto self = shared_from_this();
    server_.handler_(
        [self](dns::Message& answer) {
          std::string& out = self->out_;
          out.assign(2, '\0');
          dns::AppendEncoded(answer, out);
          size_t len = out.size() - 2;
          if (len > 65535) {
            // Cannot be framed: nothing is written, the connection goes on.
            self->busy_ = false;
            return self->readNext();
          }
          out[0] = static_cast<char>(len >> 8);
          out[1] = static_cast<char>(len & 0xff);
          self->send();
        },
        std::move(req));
  }

  void send() {
    if (closed_) {
      busy_ = false;
      return;
    }
    auto self = shared_from_this();
    asio::async_write(sock_, asio::buffer(out_), [self](const asio::error_code& ec, size_t) {
      self->busy_ = false;
      if (ec) return self->Close();
      self->readNext();
    });
  }

  TcpServer& server_;
  asio::ip::tcp::socket sock_;
  asio::steady_timer timer_;
  std::array<uint8_t, 2> len_{};
  std::vector<uint8_t> body_;
  std::string out_;
  int served_ = 0;
  uint64_t round_ = 0;    // one per wait for a query
  bool reading_ = false;  // waiting for a query (its length or its body)
  bool busy_ = false;
  bool closed_ = false;
};

TcpServer::TcpServer(asio::io_context& io, std::string addr, Handler handler)
    : io_(io), addr_(std::move(addr)), handler_(std::move(handler)), acceptor_(io), retry_(io) {}

Status TcpServer::Start() {
  uint16_t port = 0;
  auto ip = listenHost(addr_, port);
  if (!ip) return Fail(ip.error());
  asio::ip::tcp::endpoint ep(*ip, port);
  asio::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (ec) return Fail(fmt::format("listen tcp {}: socket: {}", addr_, ec.message()));
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return Fail(fmt::format("listen tcp {}: bind: {}", addr_, ec.message()));
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    return Fail(fmt::format("listen tcp {}: listen: {}", addr_, ec.message()));
  }
  accept();
  return {};
}

void TcpServer::accept() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
    if (stopping_ || ec == asio::error::operation_aborted) return;
    if (ec) {
      if (!transientSocketError(ec)) {
        if (OnError) OnError(Error(fmt::format("accept tcp {}: {}", addr_, ec.message())));
        return;
      }
      // Out of descriptors or memory: wait a moment rather than spin.
      retry_.expires_after(std::chrono::milliseconds(100));
      retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) accept();
      });
      return;
    }
    asio::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto conn = std::make_shared<Conn>(*this, std::move(sock));
    conns_.insert(conn);
    conn->Start();
    accept();
  });
}

void TcpServer::connClosed(Conn* c) {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() == c) {
      conns_.erase(it);
      break;
    }
  }
  if (stopping_ && conns_.empty() && onStopped_)
    asio::post(io_, std::exchange(onStopped_, nullptr));
}

void TcpServer::Shutdown(std::function<void()> done) {
  stopping_ = true;
  asio::error_code ec;
  acceptor_.close(ec);
  retry_.cancel();
  // Idle connections go now; busy ones close after writing their answer.
  std::vector<std::shared_ptr<Conn>> idle;
  for (const auto& c : conns_) {
    if (!c->Busy()) idle.push_back(c);
  }
  for (const auto& c : idle) c->Close();
  if (conns_.empty()) {
    asio::post(io_, std::move(done));
    return;
  }
  onStopped_ = std::move(done);
}

}  // namespace norvale::bridge
