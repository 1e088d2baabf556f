// The fleet's HTTPS client on Beast: a connection per request or kept, the
// socket bound to the simulated Mac's address before it connects.

#include "bench/report/tls_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace norvale::reportload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Stream = ssl::stream<beast::tcp_stream>;
}  // namespace

Result<ServerAddress> ParseTlsServerURL(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme))
    return Fail(fmt::format("server url {}: the fleet speaks https:// only", url));
  auto out = ParseServerURL("http://" + url.substr(kScheme.size()));
  if (!out) return Fail(fmt::format("server url {}: {}", url, out.error().Text()));
  return out;
}

asio::ip::address_v4 MacAddress(uint64_t index) {
  return asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(0x7F010000u + index));
}

struct TlsClientContext::Impl {
  ssl::context ctx{ssl::context::tls_client};
};

TlsClientContext::TlsClientContext() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.set_verify_mode(ssl::verify_none);
  SSL_CTX_set_session_cache_mode(impl_->ctx.native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(impl_->ctx.native_handle(), SSL_OP_NO_TICKET);
}
TlsClientContext::~TlsClientContext() = default;
void* TlsClientContext::native() const { return &impl_->ctx; }

struct TlsConnection::Impl {
  asio::io_context& io;
  ssl::context& tls;
  const ServerAddress& server;
  asio::ip::address_v4 source;
  bool keepAlive;
  std::chrono::seconds limit;
  std::optional<Stream> stream;
  beast::flat_buffer buffer;

  // A new TCP connection from the Mac's address, and TLS over it.
  asio::awaitable<Status> dial(TlsExchange& how) {
    stream.emplace(beast::tcp_stream(io), tls);
    buffer.clear();
    auto& sock = beast::get_lowest_layer(*stream).socket();
    beast::error_code ec;
    sock.open(tcp::v4(), ec);
    if (ec) co_return Fail(fmt::format("socket: {}", ec.message()));
    // The port is picked at connect time for the whole address pair, not
    // at bind time for the source address alone.
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sock.bind(tcp::endpoint(source, 0), ec);
    if (ec) co_return Fail(fmt::format("bind {}: {}", source.to_string(), ec.message()));
    how.dialled = true;
    auto t0 = Clock::now();
    beast::get_lowest_layer(*stream).expires_after(limit);
    auto [cec] = co_await beast::get_lowest_layer(*stream).async_connect(server.endpoint, kNoThrow);
    if (cec) {
      how.refused = true;
      co_return Fail(fmt::format("connect: {}", cec.message()));
    }
    sock.set_option(tcp::no_delay(true), ec);
    if (!SSL_set_tlsext_host_name(stream->native_handle(), server.host.c_str()))
      co_return Fail("TLS server name");
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, kNoThrow);
    if (hec) {
      // A server at its connection limit closes at once: the handshake ends
      // before the server's first byte.
      how.refused = hec != beast::error::timeout;
      co_return Fail(fmt::format("TLS handshake: {}", hec.message()));
    }
    how.handshakeMicros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    co_return Status{};
  }

  asio::awaitable<void> hangUp() {
    if (!stream) co_return;
    // curl ends a connection with a TLS close; the server's own close of
    // the socket follows, which ends the wait here.
    beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(2));
    co_await stream->async_shutdown(kNoThrow);
    beast::error_code ignored;
    beast::get_lowest_layer(*stream).socket().close(ignored);
    stream.reset();
  }
};

TlsConnection::TlsConnection(asio::io_context& io, TlsClientContext& tls,
                             const ServerAddress& server, asio::ip::address_v4 source,
                             bool keepAlive, std::chrono::seconds limit)
    : impl_(new Impl{io,
                     *static_cast<ssl::context*>(tls.native()),
                     server,
                     source,
                     keepAlive,
                     limit,
                     std::nullopt,
                     {}}) {}

TlsConnection::~TlsConnection() = default;

bool TlsConnection::open() const { return impl_->stream.has_value(); }

asio::awaitable<Result<Response>> TlsConnection::Post(const std::string& path,
                                                      const std::string& body, TlsExchange& how) {
  Impl& c = *impl_;
  http::request<http::string_body> req{http::verb::post, c.server.prefix + path, 11};
  req.set(http::field::host, c.server.host + ":" + c.server.port);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();

  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = c.stream.has_value();
    if (!reused) {
      if (auto ok = co_await c.dial(how); !ok) {
        c.stream.reset();
        co_return Fail(ok.error());
      }
    }
    beast::get_lowest_layer(*c.stream).expires_after(c.limit);
    auto [wec, written] = co_await http::async_write(*c.stream, req, kNoThrow);
    (void)written;
    if (wec) {
      c.stream.reset();
      if (reused && wec != beast::error::timeout) continue;
      co_return Fail(fmt::format("write: {}", wec.message()));
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [rec, read] = co_await http::async_read(*c.stream, c.buffer, parser, kNoThrow);
    (void)read;
    if (rec) {
      c.stream.reset();
      // Only a kept connection that ended before any byte of an answer was
      // closed while idle; a slow server has the request already.
      if (reused && !parser.got_some() && rec != beast::error::timeout) continue;
      co_return Fail(fmt::format("read: {}", rec.message()));
    }
    auto res = parser.release();
    how.answered = Clock::now();
    if (!c.keepAlive || !res.keep_alive()) co_await c.hangUp();
    co_return Response{static_cast<int>(res.result_int()), std::move(res.body())};
  }
  co_return Fail("connection closed twice");
}

}  // namespace norvale::reportload
