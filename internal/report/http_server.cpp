// The HTTP/1.1 server on Boost.Beast: each I/O thread runs an event loop of
// its own and owns the connections handed to it, handlers run on a separate
// worker pool so that a slow database call never stalls the sockets. This
// file accepts connections, spreads them over the loops and keeps the
// admission bound; the connections themselves are in http_session*.

#include "internal/report/http_server.h"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "internal/report/http_session.h"

namespace norvale::report {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

bool ConnectionShared::admit(std::function<void()> start, size_t bytes) {
  std::unique_lock lock(mu_);
  if (inFlight_ < opts.maxInFlight) {
    ++inFlight_;
    lock.unlock();
    start();
    return true;
  }
  if (queuedBytes_ + bytes > opts.maxQueuedBytes) return false;
  queuedBytes_ += bytes;
  waiting_.push_back({std::move(start), bytes});
  return true;
}

void ConnectionShared::finished() {
  std::unique_lock lock(mu_);
  if (waiting_.empty()) {
    --inFlight_;
    if (inFlight_ == 0) idle_.notify_all();
    return;
  }
  Waiting next = std::move(waiting_.front());
  waiting_.pop_front();
  queuedBytes_ -= next.bytes;
  lock.unlock();
  next.start();
}

void ConnectionShared::dropWaiting() {
  std::deque<Waiting> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(waiting_);
    queuedBytes_ = 0;
  }
}

bool ConnectionShared::waitAnswered(std::chrono::steady_clock::time_point deadline) {
  // An answer moves from the handler (inFlight_) to the connection's queue
  // (answersPosted) to the socket (writing), each count raised before the
  // one before it falls: read in that order, all zero means all written.
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!idle_.wait_until(lock, deadline, [&] { return inFlight_ == 0 && waiting_.empty(); }))
        return false;
    }
    if (answersPosted.load() == 0 && writing.load() == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The last bytes are on their way to the socket: a short pause, not a
    // bound anything depends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Response plainResponse(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

namespace {

// The address of a HOST:PORT (HOST may be bracketed; empty means every
// IPv4 address).
Result<asio::ip::address> listenAddress(const std::string& listen) {
  std::string host = listen.substr(0, listen.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Fail(fmt::format("--listen: bad address {}", host));
  return addr;
}

// The devices open a connection per upload and never resume a session (a
// fresh client each time), so the server keeps no session state: no cache,
// whose inserts and periodic sweeps take a lock shared by every thread, and
// no tickets, two of which were sealed for each connection and never used
// (a browser on the admin pages keeps its connection instead). The chain
// sent is the one in the certificate file: the context has no store to
// complete it from, so looking for issuers at every handshake found nothing.
void tuneForNewConnections(SSL_CTX* ctx) {
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);  // nor TLS 1.2's
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
}

class Server final : public HttpServer {
 public:
  Server(const ServerOptions& opts, Handler handler)
      : workers_(opts.workers ? opts.workers
                              : std::max(2u, 2 * std::thread::hardware_concurrency())) {
    // One thread per loop: a connection's handlers then never wait for, nor
    // wake, another I/O thread (one loop shared by all threads woke a sleeping
    // one for nearly every step of a handshake, which cost more than the
    // handshake's own cryptography).
    for (size_t i = 0, n = ioThreadCount(opts); i < n; ++i)
      loops_.push_back(std::make_unique<Loop>());
    shared_ = std::make_shared<ConnectionShared>();
    shared_->opts = opts;
    shared_->handler = std::move(handler);
    shared_->workers = &workers_;
  }

  ~Server() override { stop(); }

  Status listen() {
    const auto& o = shared_->opts;
    if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
      tls_.emplace(ssl::context::tls_server);
      tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      boost::system::error_code ec;
      tls_->use_certificate_chain_file(o.tlsCert, ec);
      if (ec) return Fail(fmt::format("TLS certificate {}: {}", o.tlsCert, ec.message()));
      tls_->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
      if (ec) return Fail(fmt::format("TLS key {}: {}", o.tlsKey, ec.message()));
      tuneForNewConnections(tls_->native_handle());
    }
    size_t colon = o.listen.rfind(':');
    if (colon == std::string::npos) return Fail("--listen wants HOST:PORT");
    auto addr = listenAddress(o.listen);
    if (!addr) return Fail(addr.error());
    boost::system::error_code ec;
    unsigned long port = 0;
    try {
      port = std::stoul(o.listen.substr(colon + 1));
    } catch (...) {
      port = 70000;
    }
    if (port > 65535) return Fail("--listen: bad port");
    tcp::endpoint ep(*addr, static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("listen on {}: {}", o.listen, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    accept();
    threads_.emplace_back([this] { acceptLoop_.run(); });
    for (auto& loop : loops_) threads_.emplace_back([&ctx = loop->ctx] { ctx.run(); });
    return {};
  }

  uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    // No new connections; those open may still be answered.
    if (!threads_.empty()) {
      std::promise<void> closed;
      asio::post(acceptor_.get_executor(), [this, &closed] {
        boost::system::error_code ec;
        acceptor_.close(ec);
        acceptPause_.cancel();
        closed.set_value();
      });
      closed.get_future().wait();
      (void)shared_->waitAnswered(std::chrono::steady_clock::now() + shared_->opts.drainTimeout);
    }
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->ctx.stop();
    }
    acceptLoop_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Handlers still running post their answers into the stopped context,
    // which keeps them until it is destroyed.
    workers_.join();
    // Requests still waiting hold their sessions, which hold this state.
    shared_->dropWaiting();
  }

 private:
  void accept() {
    if (tls_ && shared_->handshaking.load() >= handshakeBound()) {
      // More handshakes under way than the loops work through in a few
      // milliseconds: leave the next connections in the listen queue (the
      // kernel holds and, when it overflows, drops them, and the clients
      // try again) rather than take them all and finish every one late.
      acceptPause_.expires_after(std::chrono::milliseconds(1));
      acceptPause_.async_wait([this](boost::system::error_code) {
        if (acceptor_.is_open()) accept();
      });
      return;
    }
    // Each connection belongs to the next loop in turn, for its whole life.
    auto& loop = *loops_[nextLoop_++ % loops_.size()];
    acceptor_.async_accept(loop.ctx, [this](boost::system::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        start(std::move(s));
        return accept();
      }
      // Out of descriptors (or memory) the connection
      // stays queued and the next accept fails at once:
      // a pause, so as not to spin on it.
      acceptPause_.expires_after(std::chrono::milliseconds(50));
      acceptPause_.async_wait([this](boost::system::error_code) {
        if (acceptor_.is_open()) accept();
      });
    });
  }

  void start(tcp::socket s) {
    if (shared_->connections.load() >= shared_->opts.maxConnections) {
      // Reset rather than closed: the client learns at once, before any TLS,
      // and a wave of refusals leaves no closing sockets behind.
      boost::system::error_code ec;
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
      return;
    }
    boost::system::error_code ec;
    auto remote = s.remote_endpoint(ec);
    std::string peer = ec ? "" : remote.address().to_string() + ":" + std::to_string(remote.port());
    s.set_option(tcp::no_delay(true), ec);
    // Its handshake counts from now: the ones posted to a loop and not yet
    // begun are the queue the bound is there to keep short.
    if (tls_) shared_->handshaking.fetch_add(1);
    // Started on the connection's own loop, where all its work then runs.
    auto ex = s.get_executor();
    asio::post(ex, [this, s = std::move(s), peer = std::move(peer)]() mutable {
      if (tls_) {
        startTlsSession(std::move(s), *tls_, shared_, std::move(peer));
      } else {
        startPlainSession(std::move(s), shared_, std::move(peer));
      }
    });
  }

  size_t handshakeBound() const {
    return shared_->opts.maxHandshakes ? shared_->opts.maxHandshakes : 32 * loops_.size();
  }

  static size_t ioThreadCount(const ServerOptions& o) {
    return o.ioThreads ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  }

  // An event loop and the thread that runs it. The hint of one thread lets
  // the loop queue its own follow-up work without locking or waking anyone.
  struct Loop {
    asio::io_context ctx{1};
    // Keeps the loop running while its connections have no operation
    // pending (a request in a handler) and the acceptor is already closed.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
        asio::make_work_guard(ctx)};
  };

  asio::thread_pool workers_;
  std::vector<std::unique_ptr<Loop>> loops_;
  size_t nextLoop_ = 0;  // touched on the accepting thread only
  // The acceptor has a loop and thread of its own, so that a burst of
  // handshakes never delays taking the next connection off the queue, and
  // stop() can close it while the other loops still serve.
  asio::io_context acceptLoop_{1};
  tcp::acceptor acceptor_{acceptLoop_};
  asio::steady_timer acceptPause_{acceptLoop_};
  std::optional<ssl::context> tls_;
  std::shared_ptr<ConnectionShared> shared_;
  std::vector<std::thread> threads_;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ServerOptions& opts, Handler handler) {
  auto s = std::make_unique<Server>(opts, std::move(handler));
  if (auto ok = s->listen(); !ok) return Fail(ok.error());
  return std::unique_ptr<HttpServer>(std::move(s));
}

Result<bool> isLoopbackListen(const std::string& listen) {
  auto addr = listenAddress(listen);
  if (!addr) return Fail(addr.error());
  if (addr->is_v6() && addr->to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr->to_v6()).is_loopback();
  return addr->is_loopback();
}

Status checkTlsFiles(const std::string& cert, const std::string& key) {
  ssl::context ctx(ssl::context::tls_server);
  boost::system::error_code ec;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec) return Fail(fmt::format("TLS certificate {}: {}", cert, ec.message()));
  ctx.use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return Fail(fmt::format("TLS key {}: {}", key, ec.message()));
  return {};
}

}  // namespace norvale::report
