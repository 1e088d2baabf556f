#pragma once

// The one outgoing HTTP client: a POST with its headers and body, a time
// limit per request, and an abandon switch for a stopping program. The
// device's uploads and the server's alert webhook both send through it.
// Its own library (norvale_http_client) links libcurl; norvale_base does not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace norvale {

// The answer to an HTTP request.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

struct HttpRequest {
  std::string url;
  std::string body;
  // Whole header lines, "Content-Type: application/json". The body goes at
  // once: no "Expect: 100-continue" round trip is made.
  std::vector<std::string> headers;
  // For the whole request, connecting included.
  std::chrono::milliseconds limit{15000};
  // How much of the answer's body is kept: of a 200 answer, of any other.
  // The transfer ends there, so a long or never-ending body costs neither
  // memory nor the time limit, and the answer is still a success.
  size_t keepOf200 = SIZE_MAX;
  size_t keepOfOthers = SIZE_MAX;
  // Either abandons the request in flight: a stop request at once, the
  // `cancelled` test within kCancelCheck of turning true. An abandoned
  // request fails with errno ECANCELED (Error::Is(ECANCELED)).
  std::stop_token stop;
  std::function<bool()> cancelled;
};

// How often a request in flight asks its `cancelled` test.
inline constexpr std::chrono::milliseconds kCancelCheck{100};

// Sends requests one at a time; one client per thread. Failures to reach
// the peer (no connection, no name, the time limit, a connection cut) are
// ErrorKind::Unavailable; other failures have no kind. The text never
// holds the URL, which may carry a secret: callers add it where it is safe.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Any status the server answers is a success here; the caller judges it.
  Result<HttpAnswer> Post(const HttpRequest& request);

 private:
  // The handles live from the first request to the client's end. Each
  // request still opens a connection of its own and closes it after.
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

}  // namespace norvale
