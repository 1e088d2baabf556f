#pragma once

// A connection's reading half: the TLS handshake, the request's head and body
// within the limits, and its hand-over to the workers.
// Included only by the starters' source files, which instantiate them.

#include <algorithm>
#include <cstdint>

#include "internal/report/http_answer.h"
#include "internal/report/http_session_impl.h"

namespace norvale::report::session {

template <class Stream>
void Session<Stream>::run() {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    readHeader();
  } else {
    beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = this->shared_from_this()](beast::error_code ec) {
                              self->shared_->handshaking.fetch_sub(1);
                              if (!ec) self->readHeader();
                            });
  }
}

template <class Stream>
void Session<Stream>::readHeader() {
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(shared_->opts.maxBodyBytes);
  // The idle limit covers only the quiet time before a request; its first
  // byte starts the request's own clock, which its header and body share,
  // so that a client trickling header bytes cannot hold a connection longer.
  if (buffer_.size() > 0) return readRest();
  if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
  beast::get_lowest_layer(stream_).expires_after(shared_->opts.idleTimeout);
  stream_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = this->shared_from_this()](beast::error_code ec, size_t n) {
                            if (ec) return self->failed(ec);
                            self->buffer_.commit(n);
                            self->readRest();
                          });
}

template <class Stream>
void Session<Stream>::readRest() {
  beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

template <class Stream>
void Session<Stream>::onHeader(beast::error_code ec) {
  if (ec) return failed(ec);
  auto& req = parser_->get();
  // A client that waits before sending its body gets the go-ahead at once.
  if (beast::iequals(req[http::field::expect], "100-continue") && !parser_->is_done()) {
    return send(continueAnswer(), Next::ReadBody);
  }
  readBody();
}

template <class Stream>
void Session<Stream>::readBody() {
  // Each read asks for what the buffer has room for.
  auto length = parser_->content_length();
  if (length && *length > buffer_.size())
    buffer_.reserve(static_cast<size_t>(std::min<uint64_t>(*length, kBodyRead)));
  http::async_read(stream_, buffer_, *parser_,
                   [self = this->shared_from_this()](beast::error_code ec, size_t) {
                     if (ec) return self->failed(ec);
                     self->dispatch();
                   });
}

template <class Stream>
void Session<Stream>::failed(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    keepAlive_ = false;
    return write(plainResponse(413, "request body too large"));
  }
  if (ec == http::error::header_limit) {
    keepAlive_ = false;
    return write(plainResponse(431, "request header too large"));
  }
  if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
      ec == asio::error::operation_aborted || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    return close();
  // Anything else is a malformed request.
  keepAlive_ = false;
  write(plainResponse(400, "bad request"));
}

template <class Stream>
void Session<Stream>::dispatch() {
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
        resp = plainResponse(500, "internal error");
      }
      self->shared_->answersPosted.fetch_add(1);
      self->shared_->finished();
      asio::post(self->stream_.get_executor(), [self, resp = std::move(resp)]() mutable {
        self->write(std::move(resp));
        self->shared_->answersPosted.fetch_sub(1);
      });
    });
  };
  if (!shared_->admit(std::move(start), bytes)) {
    Response busy = plainResponse(503, "server busy, try again");
    busy.headers.emplace_back("Retry-After", "1");
    write(std::move(busy));
  }
}

}  // namespace norvale::report::session
