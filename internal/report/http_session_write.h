#pragma once

// A connection's writing half: an answer whole, or its head and then its body
// in chunks from a source.
// Included only by the starters' source files, which instantiate them.

#include <array>
#include <string_view>

#include "internal/report/http_answer.h"
#include "internal/report/http_session_impl.h"

namespace norvale::report::session {

template <class Stream>
void Session<Stream>::send(std::string bytes, Next next) {
  out_ = std::move(bytes);
  startWrite(asio::buffer(out_), next);
}

template <class Stream>
void Session<Stream>::sendChunk(std::string piece) {
  out_ = std::move(piece);
  chunkHead_ = chunkSizeLine(out_.size());
  static constexpr std::string_view kEnd = "\r\n";
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(chunkHead_), asio::buffer(out_),
                                                  asio::buffer(kEnd.data(), kEnd.size())};
  startWrite(buffers, Next::NextPiece);
}

template <class Stream>
template <class Buffers>
void Session<Stream>::startWrite(const Buffers& buffers, Next next) {
  next_ = next;
  // The request may have waited its turn; each write gets a full period.
  beast::get_lowest_layer(stream_).expires_after(shared_->opts.requestTimeout);
  shared_->writing.fetch_add(1);
  asio::async_write(
      stream_, buffers,
      [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onSent(ec); });
}

template <class Stream>
void Session<Stream>::onSent(beast::error_code ec) {
  // Handed back so that the allocator gives this piece's memory to the next.
  std::string().swap(out_);
  shared_->writing.fetch_sub(1);
  switch (next_) {
    case Next::ReadBody:
      if (ec) return close();
      return readBody();
    case Next::ReadNext:
      if (ec || !keepAlive_) return close();
      return readHeader();
    case Next::NextPiece:
      if (ec) return endSource(false);
      return nextPiece();
    case Next::EndSource:
      return endSource(!ec);
  }
}

template <class Stream>
void Session<Stream>::write(Response resp) {
  if (resp.source) return writeHead(std::move(resp));
  send(wholeAnswer(std::move(resp), keepAlive_), Next::ReadNext);
}

template <class Stream>
void Session<Stream>::writeHead(Response resp) {
  source_ = std::move(resp.source);
  send(chunkedHead(resp, keepAlive_), Next::NextPiece);
  produce();
}

template <class Stream>
void Session<Stream>::nextPiece() {
  if (ahead_) {
    auto piece = std::move(*ahead_);
    ahead_.reset();
    return writePiece(std::move(piece));
  }
  awaiting_ = true;
  if (!producing_) produce();
}

template <class Stream>
void Session<Stream>::produce() {
  producing_ = true;
  asio::post(*shared_->workers, [self = this->shared_from_this()] {
    std::optional<std::string> piece;
    try {
      piece = self->source_();
    } catch (const std::exception&) {
      piece.reset();
    }
    asio::post(self->stream_.get_executor(),
               [self, piece = std::move(piece)]() mutable { self->onProduced(std::move(piece)); });
  });
}

template <class Stream>
void Session<Stream>::onProduced(std::optional<std::string> piece) {
  producing_ = false;
  if (abandoned_) return endSource(false);
  if (!awaiting_) {
    ahead_ = std::move(piece);
    return;
  }
  awaiting_ = false;
  writePiece(std::move(piece));
}

template <class Stream>
void Session<Stream>::writePiece(std::optional<std::string> piece) {
  // A body that failed midway must not end like a whole one.
  if (!piece) return endSource(false);
  // An empty piece ends the body: the last chunk.
  if (piece->empty()) return send(chunk({}), Next::EndSource);
  sendChunk(std::move(*piece));
  produce();
}

template <class Stream>
void Session<Stream>::endSource(bool whole) {
  // The worker still in the source holds it; the body ends when it is back.
  if (producing_) {
    abandoned_ = true;
    return;
  }
  abandoned_ = awaiting_ = false;
  ahead_.reset();
  source_ = nullptr;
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
