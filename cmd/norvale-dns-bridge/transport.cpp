// TCP and TLS to the DoH endpoint. TLS runs over memory buffers, so that
// the records of many HTTP/2 frames leave in one write and everything read
// in one go is decrypted in one pass.

#include "cmd/norvale-dns-bridge/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <array>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <optional>

#include "cmd/norvale-dns-bridge/loop_pass.h"

namespace norvale::bridge {

namespace {

// How long the parsed trust store serves new connections.
constexpr std::chrono::seconds kTrustStoreReload{600};
constexpr int kKeepAliveSeconds = 30;

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const {
    SSL_CTX_set_app_data(c, nullptr);
    SSL_CTX_free(c);
  }
};
struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};

bool isIPLiteral(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unexpected end of the TLS stream";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

struct TlsStreams::Shared {
  Shared(asio::io_context& io, OriginSettings s) : io(io), settings(std::move(s)) {}
  asio::io_context& io;
  OriginSettings settings;
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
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
    std::unique_ptr<SSL_CTX, CtxFree> fresh(SSL_CTX_new(TLS_client_method()));
    if (!fresh) {
      err = Error(fmt::format("TLS setup: {}", tlsErrorText()));
      return ctx.get();
    }
    SSL_CTX_set_min_proto_version(fresh.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(fresh.get(), SSL_VERIFY_PEER, nullptr);
    const char* file = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
    const char* dir = settings.caPath.empty() ? nullptr : settings.caPath.c_str();
    if (SSL_CTX_load_verify_locations(fresh.get(), file, dir) != 1) {
      err = Error(fmt::format("TLS trust store: {}", tlsErrorText()));
      return ctx.get();  // the older store, if there is one, still serves
    }
    static const unsigned char kALPN[] = "\x02h2\x08http/1.1";
    SSL_CTX_set_alpn_protos(fresh.get(), kALPN, sizeof kALPN - 1);
    SSL_CTX_set_session_cache_mode(fresh.get(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(fresh.get(), &Shared::onNewSession);
    SSL_CTX_set_app_data(fresh.get(), this);
    // Connections still using the old context keep their own reference.
    ctx = std::move(fresh);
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
    std::unique_ptr<SSL, SslFree> ssl;  // owns both memory buffers
    BIO* rbio = nullptr;                // bytes from the socket, for TLS to read
    BIO* wbio = nullptr;                // TLS records, for the socket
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
      st->ssl.reset(SSL_new(ctx));
      BIO* rbio = BIO_new(BIO_s_mem());
      BIO* wbio = BIO_new(BIO_s_mem());
      if (!st->ssl || rbio == nullptr || wbio == nullptr) {
        BIO_free(rbio);
        BIO_free(wbio);
        return st->down(Error(fmt::format("TLS setup: {}", tlsErrorText())));
      }
      // An empty read buffer means "wait for more", not the end of the stream.
      BIO_set_mem_eof_return(rbio, -1);
      SSL_set_bio(st->ssl.get(), rbio, wbio);
      st->rbio = rbio;
      st->wbio = wbio;
      SSL* ssl = st->ssl.get();
      const std::string& host = st->shared->settings.host;
      if (isIPLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
      }
      if (st->shared->resume) SSL_set_session(ssl, st->shared->resume.get());
      SSL_set_connect_state(ssl);
      st->phase = Phase::kHandshake;
      readMore(st);
      pump(st);
    }

    // Moves TLS records from the memory buffer to the socket.
    static void drainRecords(const std::shared_ptr<State>& st) {
      if (size_t pending = BIO_ctrl_pending(st->wbio); pending > 0) {
        size_t old = st->out.size();
        st->out.resize(old + pending);
        BIO_read(st->wbio, st->out.data() + old, static_cast<int>(pending));
      }
      writeOut(st);
    }

    static void pump(const std::shared_ptr<State>& st) {
      if (st->phase == Phase::kHandshake) {
        ERR_clear_error();
        int r = SSL_do_handshake(st->ssl.get());
        if (r != 1) {
          int e = SSL_get_error(st->ssl.get(), r);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
            long verify = SSL_get_verify_result(st->ssl.get());
            std::string why =
                verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tlsErrorText();
            return st->down(
                Error(fmt::format("TLS handshake with {}: {}", st->shared->settings.host, why)));
          }
          return drainRecords(st);
        }
        st->phase = Phase::kUp;
        drainRecords(st);
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(st->ssl.get(), &proto, &len);
        if (st->events != nullptr)
          st->events->StreamUp(std::string_view(reinterpret_cast<const char*>(proto), len));
        if (st->phase != Phase::kUp) return;
      }
      if (st->phase != Phase::kUp) return;
      // Everything readable now goes up in one piece.
      st->plain.clear();
      uint8_t buf[16384];
      std::optional<Error> failed;
      for (;;) {
        ERR_clear_error();
        int n = SSL_read(st->ssl.get(), buf, sizeof buf);
        if (n > 0) {
          st->plain.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
          continue;
        }
        int e = SSL_get_error(st->ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ) break;
        failed = e == SSL_ERROR_ZERO_RETURN ? Error("connection closed by the server")
                                            : Error(fmt::format("TLS: {}", tlsErrorText()));
        break;
      }
      if (!st->plain.empty() && st->events != nullptr) st->events->StreamBytes(st->plain);
      if (st->phase != Phase::kUp) return;
      if (failed) return st->down(*failed);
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
        BIO_write(st->rbio, st->rbuf.data(), static_cast<int>(n));
        pump(st);
        readMore(st);
      });
    }

    static void send(const std::shared_ptr<State>& st, std::string_view data) {
      if (st->phase != Phase::kUp || data.empty()) return;
      // A memory buffer below TLS: the write is always whole.
      SSL_write(st->ssl.get(), data.data(), static_cast<int>(data.size()));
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
