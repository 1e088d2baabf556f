#include "internal/report/http_answer.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include <boost/beast/http.hpp>

namespace norvale::report::session {

namespace http = boost::beast::http;

namespace {

http::response_header<> headOf(const Response& resp) {
  http::response_header<> head;
  head.version(11);
  head.result(static_cast<unsigned>(resp.status));
  head.set(http::field::server, "norvale-report");
  for (const auto& [k, v] : resp.headers) head.insert(k, v);
  return head;
}

std::string print(const http::response_header<>& head) {
  std::ostringstream out;
  out << head;
  return std::move(out).str();
}

}  // namespace

std::string wholeAnswer(Response resp, bool keepAlive) {
  // The HTTP library's own rules for Content-Length and Connection.
  http::response<http::string_body> msg(headOf(resp));
  msg.body() = std::move(resp.body);
  msg.keep_alive(keepAlive);
  msg.prepare_payload();
  std::string out = print(msg.base());
  out += msg.body();
  return out;
}

std::string chunkedHead(const Response& resp, bool keepAlive) {
  http::response<http::empty_body> msg(headOf(resp));
  msg.keep_alive(keepAlive);
  msg.chunked(true);
  return print(msg.base());
}

std::string continueAnswer() {
  http::response_header<> head;
  head.version(11);
  head.result(http::status::continue_);
  return print(head);
}

std::string chunkSizeLine(size_t size) {
  char line[24];
  int n = std::snprintf(line, sizeof line, "%zx\r\n", size);
  return std::string(line, static_cast<size_t>(n));
}

std::string chunk(std::string_view piece) {
  std::string out = chunkSizeLine(piece.size());
  out.reserve(out.size() + piece.size() + 2);
  out.append(piece);
  out.append("\r\n");
  return out;
}

}  // namespace norvale::report::session
