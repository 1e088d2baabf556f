#pragma once

// One HTTP/1.1 connection over a stream (plain TCP, or TLS over TCP): reads
// a request within the limits, hands it to the workers through the shared
// admission bound, and writes the answer, whole or in chunks from a source.
// The members are defined in two halves, http_session_read.h and
// http_session_write.h, so that a stream's heavy instantiations can be
// compiled in two files side by side; each starter's file instantiates them.

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "internal/report/http_session.h"

namespace norvale::report::session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

inline constexpr size_t kHeaderLimit = 16 * 1024;
// What the first read of a request asks for: enough for most heads at once.
inline constexpr size_t kFirstRead = 4096;
// The most a body is read at once: an upload of a hundred events (about
// 67 KB) then takes two reads instead of dozens of the head's size. The
// buffer goes back to the head's size before the next request, so that
// idle connections hold little.
inline constexpr size_t kBodyRead = 64 * 1024;

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream stream, std::shared_ptr<ConnectionShared> shared, bool tls, std::string peer)
      : stream_(std::move(stream)), shared_(std::move(shared)), tls_(tls), peer_(std::move(peer)) {
    shared_->connections.fetch_add(1);
  }
  ~Session() { shared_->connections.fetch_sub(1); }

  void run();

 private:
  // Reading (http_session_read.h).
  void readHeader();
  void readRest();  // from the request's first byte, on its own clock
  void onHeader(beast::error_code ec);
  void readBody();
  void failed(beast::error_code ec);
  void dispatch();

  // Writing (http_session_write.h). Every answer goes out as bytes built
  // apart from the stream (http_answer.h) through send(), so that each stream
  // type compiles one composed write; next_ says what follows it.
  enum class Next {
    ReadBody,   // after "100 Continue": the request's body
    ReadNext,   // after a whole answer: the next request, or the end
    NextPiece,  // after a chunked head or a chunk: the source's next piece
    EndSource,  // after the last chunk
  };
  void send(std::string bytes, Next next);
  // A piece of a body as one chunk, its size line and end written around it
  // rather than copied together with it.
  void sendChunk(std::string piece);
  template <class Buffers>
  void startWrite(const Buffers& buffers, Next next);
  void onSent(beast::error_code ec);
  void write(Response resp);
  // A body from a source: the head with chunked transfer, then each piece
  // as its own chunk, produced on a worker and written on the connection.
  // The source makes the next piece while the socket takes the last one, and
  // no further: one piece ahead at most, however slow the reader.
  void writeHead(Response resp);
  void nextPiece();
  void produce();
  void onProduced(std::optional<std::string> piece);
  void writePiece(std::optional<std::string> piece);
  void endSource(bool whole);

  void close() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  Stream stream_;
  std::shared_ptr<ConnectionShared> shared_;
  bool tls_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = true;
  BodySource source_;
  bool producing_ = false;  // a worker is in source_
  bool awaiting_ = false;   // the connection waits for that piece
  bool abandoned_ = false;  // the body failed while a worker was in source_
  std::optional<std::optional<std::string>> ahead_;  // a piece made, not yet written
  std::string chunkHead_;                            // the size line of the chunk in out_
  std::string out_;                                  // the bytes being written
  Next next_ = Next::ReadNext;
};

}  // namespace norvale::report::session
