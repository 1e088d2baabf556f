// The HTTP/1.1 server on Boost.Beast: one strand per connection on a few
// I/O threads, handlers on a separate worker pool so that a slow database
// call never stalls the sockets.

#include "internal/report/http_server.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace norvale::report {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 16 * 1024;

struct Shared {
  ServerOptions opts;
  HttpServer::Handler handler;
  asio::thread_pool* workers = nullptr;
  std::atomic<size_t> connections{0};

  // Requests beyond the in-flight bound wait here rather than being turned
  // away: a connection sends its next request only after its answer, so a
  // waiting request also holds back the connection it came on.
  struct Waiting {
    std::function<void()> start;
    size_t bytes = 0;
  };
  std::mutex mu;
  size_t inFlight = 0;
  size_t queuedBytes = 0;
  std::deque<Waiting> waiting;

  // Starts the work now, queues it, or refuses it (false) when the queue is full.
  bool admit(std::function<void()> start, size_t bytes) {
    std::unique_lock lock(mu);
    if (inFlight < opts.maxInFlight) {
      ++inFlight;
      lock.unlock();
      start();
      return true;
    }
    if (queuedBytes + bytes > opts.maxQueuedBytes) return false;
    queuedBytes += bytes;
    waiting.push_back({std::move(start), bytes});
    return true;
  }

  // A request is answered: its slot goes to the longest-waiting one.
  void finished() {
    std::unique_lock lock(mu);
    if (waiting.empty()) {
      --inFlight;
      return;
    }
    Waiting next = std::move(waiting.front());
    waiting.pop_front();
    queuedBytes -= next.bytes;
    lock.unlock();
    next.start();
  }
};

Response plain(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text) + "\n";
  return r;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<Shared> shared, bool tls, std::string peer)
      : stream_(std::move(stream)), shared_(std::move(shared)), tls_(tls), peer_(std::move(peer)) {
    shared_->connections.fetch_add(1);
  }
  ~Session() { shared_->connections.fetch_sub(1); }

  void run() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readHeader();
    } else {
      beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->readHeader();
                              });
    }
  }

 private:
  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(shared_->opts.maxBodyBytes);
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.idleTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failed(ec);
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
    auto& req = parser_->get();
    // A client that waits before sending its body gets the go-ahead at once.
    if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
      continue_ = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *continue_,
                        [self = this->shared_from_this()](beast::error_code ec2, size_t) {
                          if (ec2) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->failed(ec);
                       self->dispatch();
                     });
  }

  void failed(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      keepAlive_ = false;
      return write(plain(413, "request body too large"));
    }
    if (ec == http::error::header_limit) {
      keepAlive_ = false;
      return write(plain(431, "request header too large"));
    }
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      return close();
    // Anything else is a malformed request.
    keepAlive_ = false;
    write(plain(400, "bad request"));
  }

  void dispatch() {
    auto msg = parser_->release();
    keepAlive_ = msg.keep_alive();
    Request r;
    r.method = std::string(msg.method_string());
    std::string_view target = msg.target();
    size_t qm = target.find('?');
    r.path = std::string(target.substr(0, qm));
    if (qm != std::string_view::npos) r.query = std::string(target.substr(qm + 1));
    for (const auto& f : msg) {
      std::string name(f.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace_back(std::move(name), std::string(f.value()));
    }
    r.body = std::move(msg.body());
    r.tls = tls_;
    r.peer = peer_;
    size_t bytes = r.body.size() + 1024;
    auto self = this->shared_from_this();
    auto start = [self, r = std::move(r)]() mutable {
      asio::post(*self->shared_->workers, [self, r = std::move(r)]() mutable {
        Response resp;
        try {
          resp = self->shared_->handler(r);
        } catch (const std::exception&) {
          resp = plain(500, "internal error");
        }
        self->shared_->finished();
        asio::post(self->stream_.get_executor(),
                   [self, resp = std::move(resp)]() mutable { self->write(std::move(resp)); });
      });
    };
    if (!shared_->admit(std::move(start), bytes)) {
      Response busy = plain(503, "server busy, try again");
      busy.headers.emplace_back("Retry-After", "1");
      write(std::move(busy));
    }
  }

  void write(Response resp) {
    if (resp.source) return writeHead(std::move(resp));
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.status));
    res->set(http::field::server, "norvale-report");
    for (auto& [k, v] : resp.headers) res->insert(k, v);
    res->body() = std::move(resp.body);
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    response_ = res;
    // The request may have waited its turn; the answer gets a full period.
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        self->response_.reset();
                        if (ec || !self->keepAlive_) return self->close();
                        self->readHeader();
                      });
  }

  // A body from a source: the head with chunked transfer, then each piece
  // as its own chunk, produced on a worker and written on the connection.
  void writeHead(Response resp) {
    auto head = std::make_shared<http::response<http::empty_body>>();
    head->version(11);
    head->result(static_cast<unsigned>(resp.status));
    head->set(http::field::server, "norvale-report");
    for (auto& [k, v] : resp.headers) head->insert(k, v);
    head->keep_alive(keepAlive_);
    head->chunked(true);
    source_ = std::move(resp.source);
    auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*head);
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
    http::async_write_header(
        stream_, *sr, [self = this->shared_from_this(), head, sr](beast::error_code ec, size_t) {
          if (ec) return self->endSource(false);
          self->nextPiece();
        });
  }

  void nextPiece() {
    asio::post(*shared_->workers, [self = this->shared_from_this()] {
      std::optional<std::string> piece;
      try {
        piece = self->source_();
      } catch (const std::exception&) {
        piece.reset();
      }
      asio::post(self->stream_.get_executor(), [self, piece = std::move(piece)]() mutable {
        self->writePiece(std::move(piece));
      });
    });
  }

  void writePiece(std::optional<std::string> piece) {
    // A body that failed midway must not end like a whole one.
    if (!piece) return endSource(false);
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
    if (piece->empty()) {
      asio::async_write(stream_, http::make_chunk_last(),
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          self->endSource(!ec);
                        });
      return;
    }
    piece_ = std::move(*piece);
    asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)),
                      [self = this->shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->endSource(false);
                        self->nextPiece();
                      });
  }

  void endSource(bool whole) {
    source_ = nullptr;
    piece_.clear();
    if (!whole) {
      keepAlive_ = false;
      beast::error_code ec;
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
    if (!keepAlive_) return close();
    readHeader();
  }

  void close() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Stream stream_;
  std::shared_ptr<Shared> shared_;
  bool tls_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::empty_body>> continue_;
  std::shared_ptr<http::response<http::string_body>> response_;
  bool keepAlive_ = true;
  BodySource source_;
  std::string piece_;
};

class Server final : public HttpServer {
 public:
  Server(const ServerOptions& opts, Handler handler)
      : workers_(opts.workers ? opts.workers
                              : std::max(2u, 2 * std::thread::hardware_concurrency())),
        acceptor_(ioc_) {
    shared_ = std::make_shared<Shared>();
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
      beast::error_code ec;
      tls_->use_certificate_chain_file(o.tlsCert, ec);
      if (ec) return Fail(fmt::format("TLS certificate {}: {}", o.tlsCert, ec.message()));
      tls_->use_private_key_file(o.tlsKey, ssl::context::pem, ec);
      if (ec) return Fail(fmt::format("TLS key {}: {}", o.tlsKey, ec.message()));
    }
    size_t colon = o.listen.rfind(':');
    if (colon == std::string::npos) return Fail("--listen wants HOST:PORT");
    std::string host = o.listen.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (host.empty()) host = "0.0.0.0";
    beast::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return Fail(fmt::format("--listen: bad address {}", host));
    unsigned long port = 0;
    try {
      port = std::stoul(o.listen.substr(colon + 1));
    } catch (...) {
      port = 70000;
    }
    if (port > 65535) return Fail("--listen: bad port");
    tcp::endpoint ep(addr, static_cast<uint16_t>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Fail(fmt::format("listen on {}: {}", o.listen, ec.message()));
    port_ = acceptor_.local_endpoint().port();
    accept();
    size_t n =
        o.ioThreads ? o.ioThreads : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
    return {};
  }

  uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
    });
    ioc_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // Handlers still running post their answers into the stopped context,
    // which keeps them until it is destroyed.
    workers_.join();
    // Requests still waiting hold their sessions, which hold this state.
    std::lock_guard lock(shared_->mu);
    shared_->waiting.clear();
  }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) start(std::move(s));
      accept();
    });
  }

  void start(tcp::socket s) {
    if (shared_->connections.load() >= shared_->opts.maxConnections) {
      beast::error_code ec;
      s.close(ec);
      return;
    }
    beast::error_code ec;
    auto remote = s.remote_endpoint(ec);
    std::string peer = ec ? "" : remote.address().to_string() + ":" + std::to_string(remote.port());
    s.set_option(tcp::no_delay(true), ec);
    if (tls_) {
      std::make_shared<Session<ssl::stream<beast::tcp_stream>>>(
          ssl::stream<beast::tcp_stream>(beast::tcp_stream(std::move(s)), *tls_), shared_, true,
          std::move(peer))
          ->run();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(beast::tcp_stream(std::move(s)), shared_, false,
                                                   std::move(peer))
          ->run();
    }
  }

  asio::thread_pool workers_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::optional<ssl::context> tls_;
  std::shared_ptr<Shared> shared_;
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

Status checkTlsFiles(const std::string& cert, const std::string& key) {
  ssl::context ctx(ssl::context::tls_server);
  beast::error_code ec;
  ctx.use_certificate_chain_file(cert, ec);
  if (ec) return Fail(fmt::format("TLS certificate {}: {}", cert, ec.message()));
  ctx.use_private_key_file(key, ssl::context::pem, ec);
  if (ec) return Fail(fmt::format("TLS key {}: {}", key, ec.message()));
  return {};
}

}  // namespace norvale::report
