#pragma once

// An answer as the bytes a connection writes: whole, or a chunked head and
// its chunks. Built apart from the stream, so that a connection writes every
// answer the same way (one string at a time) whatever the stream type.

#include <string>
#include <string_view>

#include "internal/report/http_message.h"

namespace norvale::report::session {

// Status line, headers (Server, the response's own, Content-Length or, for a
// source, Transfer-Encoding: chunked, and Connection: close when the
// connection ends after it) and, for a whole answer, the body.
std::string wholeAnswer(Response resp, bool keepAlive);
std::string chunkedHead(const Response& resp, bool keepAlive);
// "HTTP/1.1 100 Continue" and its empty header block.
std::string continueAnswer();

// One chunk of a chunked body: its size in hex, CRLF, the piece, CRLF. The
// last chunk (for an empty piece) has size 0 and no trailer.
std::string chunk(std::string_view piece);
// The line that opens a chunk of `size` bytes: its size in hex and CRLF.
std::string chunkSizeLine(size_t size);

}  // namespace norvale::report::session
