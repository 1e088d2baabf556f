// TCP and TLS to the DoH endpoint. TLS runs over memory buffers, so that
// the records of many HTTP/2 frames leave in one write and everything read
// in one go is decrypted in one pass.

#include "cmd/norvale-dns-bridge/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <optional>

#include "cmd/norvale-dns-bridge/loop_pass.h"
#include "cmd/norvale-dns-bridge/tls_engine.h"

namespace norvale::bridge {

namespace {

// How long the parsed trust store serves new connections.
constexpr std::chrono::seconds kTrustStoreReload{600};
constexpr int kKeepAliveSeconds = 30;

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

}  // namespace

struct TlsStreams::Shared {
  Shared(asio::io_context& io, OriginSettings s) : io(io), settings(std::move(s)) {}
  asio::io_context& io;
  OriginSettings settings;
  TlsContext ctx;
  Clock::time_point ctxMade;
  // The last session the server gave, for a quicker reconnect.
  std::unique_ptr<SSL_SESSION, SessionFree> resume;

  static int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* sh = static_cast<Shared*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (sh == nullptr) return 0;
    sh->resume.reset(session);
    return 1;  // the reference is ours now
  }

  SSL_CTX* context(Error& err) {
    auto now = Clock::now();
    if (ctx && now - ctxMade < kTrustStoreReload) return ctx.get();
    auto fresh = NewTlsClientContext(settings.caFile, settings.caPath);
    if (!fresh) {
      err = fresh.error();
      return ctx.get();  // the older store, if there is one, still serves
    }
    SSL_CTX_set_session_cache_mode(fresh->get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(fresh->get(), &Shared::onNewSession);
    SSL_CTX_set_app_data(fresh->get(), this);
    // Connections still using the old context keep their own reference.
    ctx = std::move(*fresh);
    ctxMade = now;
    return ctx.get();
  }
};

namespace {

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::shared_ptr<TlsStreams::Shared> shared)
      : st_(std::make_shared<State>(std::move(shared))) {}
  ~TlsStream() override { Close(); }

  void Open(Events* events) override {
    st_->events = events;
    State::connect(st_);
  }
  void Send(std::string_view data) override { State::send(st_, data); }
  void Close() override { st_->close(); }

 private:
  enum class Phase { kConnecting, kHandshake, kUp, kClosed };

  // Everything the asynchronous handlers touch; they hold it alive.
  struct State {
    explicit State(std::shared_ptr<TlsStreams::Shared> sh)
        : shared(std::move(sh)), sock(shared->io), resolver(shared->io) {}

    std::shared_ptr<TlsStreams::Shared> shared;
    Events* events = nullptr;
    asio::ip::tcp::socket sock;
    asio::ip::tcp::resolver resolver;
    std::unique_ptr<TlsEngine> tls;
    Phase phase = Phase::kConnecting;
    bool reading = false;
    bool writing = false;
    std::array<uint8_t, 16384> rbuf;
    std::string plain;    // decrypted bytes handed up in one call
    std::string out;      // TLS records not yet written
    std::string sending;  // the part an asynchronous write is working on

    void close() {
      if (phase == Phase::kClosed) return;
      phase = Phase::kClosed;
      events = nullptr;
      asio::error_code ec;
      sock.close(ec);
      resolver.cancel();
    }

    void down(const Error& why) {
      if (phase == Phase::kClosed) return;
      Events* ev = events;
      close();
      if (ev != nullptr) ev->StreamDown(why);
    }

    static void connect(const std::shared_ptr<State>& st) {
      const OriginSettings& s = st->shared->settings;
      auto onConnect = [st](const asio::error_code& ec) {
        if (st->phase == Phase::kClosed) return;
        const OriginSettings& s = st->shared->settings;
        if (ec) {
          return st->down(
              Error(fmt::format("connect to {} port {}: {}", s.connectHost, s.port, ec.message())));
        }
        connected(st);
      };
      asio::error_code ec;
      auto ip = asio::ip::make_address(s.connectHost, ec);
      if (!ec) {
        auto port = static_cast<uint16_t>(std::stoul(s.port));
        st->sock.async_connect(asio::ip::tcp::endpoint(ip, port), onConnect);
        return;
      }
      st->resolver.async_resolve(
          s.connectHost, s.port,
          [st, onConnect](const asio::error_code& ec,
                          asio::ip::tcp::resolver::results_type results) {
            if (st->phase == Phase::kClosed) return;
            if (ec) {
              return st->down(Error(
                  fmt::format("resolve {}: {}", st->shared->settings.connectHost, ec.message())));
            }
            asio::async_connect(
                st->sock, results,
                [onConnect](const asio::error_code& ec, const auto&) { onConnect(ec); });
          });
    }

    static void connected(const std::shared_ptr<State>& st) {
      asio::error_code ec;
      st->sock.set_option(asio::ip::tcp::no_delay(true), ec);
      st->sock.set_option(asio::socket_base::keep_alive(true), ec);
      int fd = st->sock.native_handle();
      int secs = kKeepAliveSeconds;
#ifdef TCP_KEEPIDLE
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
      st->sock.non_blocking(true, ec);

      Error err;
      SSL_CTX* ctx = st->shared->context(err);
      if (ctx == nullptr) return st->down(err);
      auto tls = TlsEngine::Connect(ctx, st->shared->settings.host, st->shared->resume.get());
      if (!tls) return st->down(tls.error());
      st->tls = std::move(*tls);
      st->phase = Phase::kHandshake;
      readMore(st);
      pump(st);
    }

    // Moves TLS records from the memory buffer to the socket.
    static void drainRecords(const std::shared_ptr<State>& st) {
      st->tls->Drain(st->out);
      writeOut(st);
    }

    static void pump(const std::shared_ptr<State>& st) {
      if (st->phase == Phase::kHandshake) {
        auto done = st->tls->Handshake();
        if (!done) return st->down(done.error());
        if (!*done) return drainRecords(st);
        st->phase = Phase::kUp;
        drainRecords(st);
        if (st->events != nullptr) st->events->StreamUp(st->tls->Alpn());
        if (st->phase != Phase::kUp) return;
      }
      if (st->phase != Phase::kUp) return;
      // Everything readable now goes up in one piece.
      st->plain.clear();
      Status read = st->tls->Read(st->plain);
      if (!st->plain.empty() && st->events != nullptr) st->events->StreamBytes(st->plain);
      if (st->phase != Phase::kUp) return;
      if (!read) return st->down(read.error());
      // Reading may have produced records of its own (key updates, alerts).
      drainRecords(st);
    }

    static void readMore(const std::shared_ptr<State>& st) {
      if (st->reading || st->phase == Phase::kClosed) return;
      st->reading = true;
      st->sock.async_read_some(asio::buffer(st->rbuf), [st](const asio::error_code& ec, size_t n) {
        st->reading = false;
        if (st->phase == Phase::kClosed) return;
        // Replies read here are handed on, and what that sends is
        // flushed, before the loop polls again.
        PassScope pass;
        if (ec) {
          return st->down(Error(ec == asio::error::eof
                                    ? std::string("connection closed by the server")
                                    : fmt::format("read: {}", ec.message())));
        }
        st->tls->Feed(std::string_view(reinterpret_cast<const char*>(st->rbuf.data()), n));
        pump(st);
        readMore(st);
      });
    }

    static void send(const std::shared_ptr<State>& st, std::string_view data) {
      if (st->phase != Phase::kUp || data.empty()) return;
      st->tls->Write(data);
      drainRecords(st);
    }

    static void writeOut(const std::shared_ptr<State>& st) {
      if (st->writing || st->out.empty() || st->phase == Phase::kClosed) return;
      // Try at once: nearly always the whole batch goes in this one call.
      asio::error_code ec;
      size_t n = st->sock.write_some(asio::buffer(st->out), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        n = 0;
      } else if (ec) {
        // Reported from the loop, never from inside Send.
        st->writing = true;
        asio::post(st->shared->io, [st, ec] {
          st->writing = false;
          st->down(Error(fmt::format("write: {}", ec.message())));
        });
        return;
      }
      st->out.erase(0, n);
      if (st->out.empty()) return;
      st->writing = true;
      st->sending.swap(st->out);
      asio::async_write(st->sock, asio::buffer(st->sending),
                        [st](const asio::error_code& ec, size_t) {
                          st->writing = false;
                          st->sending.clear();
                          if (st->phase == Phase::kClosed) return;
                          if (ec) return st->down(Error(fmt::format("write: {}", ec.message())));
                          writeOut(st);
                        });
    }
  };

  std::shared_ptr<State> st_;
};

}  // namespace

TlsStreams::TlsStreams(asio::io_context& io, OriginSettings settings)
    : shared_(std::make_shared<Shared>(io, std::move(settings))) {}

TlsStreams::~TlsStreams() = default;

std::unique_ptr<ByteStream> TlsStreams::Make() { return std::make_unique<TlsStream>(shared_); }

}  // namespace norvale::bridge
