// The load generator's HTTP client: Beast writes the requests and parses the
// answers; this file only keeps the connection and decides when to reopen it.

#include "bench/report/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace norvale::reportload {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

Result<ServerAddress> ParseServerURL(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme))
    return Fail(fmt::format("server url {}: only http:// is supported", url));
  std::string rest = url.substr(kScheme.size());
  ServerAddress out;
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) out.prefix = rest.substr(slash);
  while (!out.prefix.empty() && out.prefix.back() == '/') out.prefix.pop_back();
  auto colon = authority.rfind(':');
  if (colon == std::string::npos || colon + 1 == authority.size())
    return Fail(fmt::format("server url {}: no port", url));
  out.host = authority.substr(0, colon);
  out.port = authority.substr(colon + 1);
  asio::io_context io;
  tcp::resolver resolver(io);
  beast::error_code ec;
  auto found = resolver.resolve(out.host, out.port, ec);
  if (ec || found.empty())
    return Fail(fmt::format("server url {}: resolve: {}", url, ec ? ec.message() : "no address"));
  out.endpoint = found.begin()->endpoint();
  return out;
}

struct Connection::Impl {
  Impl(asio::io_context& io, const ServerAddress& s, std::chrono::seconds l)
      : stream(io), server(s), limit(l) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  const ServerAddress& server;
  std::chrono::seconds limit;
  bool open = false;
};

Connection::Connection(asio::io_context& io, const ServerAddress& server,
                       std::chrono::seconds limit)
    : impl_(std::make_unique<Impl>(io, server, limit)) {}

Connection::~Connection() = default;

asio::awaitable<Result<Response>> Connection::Post(const std::string& path,
                                                   const std::string& body) {
  Impl& c = *impl_;
  http::request<http::string_body> req{http::verb::post, c.server.prefix + path, 11};
  req.set(http::field::host, c.server.host + ":" + c.server.port);
  req.set(http::field::content_type, "application/json");
  req.keep_alive(true);
  req.body() = body;
  req.prepare_payload();

  // A reused connection may have been closed by the server while idle; that
  // shows as an error before any byte of an answer, and earns one retry on a
  // new connection. A fresh connection's error is the answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = c.open;
    if (!c.open) {
      beast::error_code ignored;
      c.stream.socket().close(ignored);
      c.buffer.clear();
      c.stream.expires_after(c.limit);
      auto [ec] = co_await c.stream.async_connect(c.server.endpoint, kNoThrow);
      if (ec) co_return Fail(fmt::format("connect: {}", ec.message()));
      c.stream.socket().set_option(tcp::no_delay(true), ignored);
      c.open = true;
      ++opened_;
    }
    c.stream.expires_after(c.limit);
    auto [wec, written] = co_await http::async_write(c.stream, req, kNoThrow);
    (void)written;
    if (wec) {
      c.open = false;
      if (reused && wec != beast::error::timeout) continue;
      co_return Fail(fmt::format("write: {}", wec.message()));
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    auto [rec, read] = co_await http::async_read(c.stream, c.buffer, parser, kNoThrow);
    (void)read;
    if (rec) {
      c.open = false;
      // A server that is only slow has the request already: sending it
      // again would double its load, so a timeout is an error.
      bool closedIdle = !parser.got_some() && rec != beast::error::timeout;
      if (reused && closedIdle) continue;
      co_return Fail(fmt::format("read: {}", rec.message()));
    }
    auto res = parser.release();
    if (!res.keep_alive()) c.open = false;
    co_return Response{static_cast<int>(res.result_int()), std::move(res.body())};
  }
  co_return Fail("connection closed twice");
}

}  // namespace norvale::reportload
