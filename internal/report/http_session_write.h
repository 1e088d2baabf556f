#pragma once

// A connection's writing half: an answer whole, or its head and then its body
// in chunks from a source.
// Included only by the starters' source files, which instantiate them.

#include "internal/report/http_session_impl.h"

namespace norvale::report::session {

template <class Stream>
void Session<Stream>::write(Response resp) {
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
template <class Stream>
void Session<Stream>::writeHead(Response resp) {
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

template <class Stream>
void Session<Stream>::nextPiece() {
  asio::post(*shared_->workers, [self = this->shared_from_this()] {
    std::optional<std::string> piece;
    try {
      piece = self->source_();
    } catch (const std::exception&) {
      piece.reset();
    }
    asio::post(self->stream_.get_executor(),
               [self, piece = std::move(piece)]() mutable { self->writePiece(std::move(piece)); });
  });
}

template <class Stream>
void Session<Stream>::writePiece(std::optional<std::string> piece) {
  // A body that failed midway must not end like a whole one.
  if (!piece) return endSource(false);
  beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
  if (piece->empty()) {
    asio::async_write(
        stream_, http::make_chunk_last(),
        [self = this->shared_from_this()](beast::error_code ec, size_t) { self->endSource(!ec); });
    return;
  }
  piece_ = std::move(*piece);
  asio::async_write(stream_, http::make_chunk(asio::buffer(piece_)),
                    [self = this->shared_from_this()](beast::error_code ec, size_t) {
                      if (ec) return self->endSource(false);
                      self->nextPiece();
                    });
}

template <class Stream>
void Session<Stream>::endSource(bool whole) {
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

}  // namespace norvale::report::session
