#pragma once

// The plain request and response the reporting server's handlers see, apart
// from the HTTP library, and the hook through which the web pages are served.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::report {

// The largest request body the server reads (beyond it, 413). The ledger caps
// a line at 64 KiB; a full upload batch of such lines fits.
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // decoded nothing: the target before '?'
  std::string query;   // the target after '?', without it; empty when none
  // Header names in lower case, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool tls = false;  // whether the request came over TLS
  std::string peer;  // the client's address as "host:port"

  // The first header of that name (given in lower case), or empty.
  std::string_view header(std::string_view lowerName) const {
    for (const auto& [k, v] : headers)
      if (k == lowerName) return v;
    return {};
  }
};

// A body sent in pieces as it is produced (chunked transfer), for answers
// too large to build in memory. Each call, on a worker thread that may block
// on the store, returns the next piece; an empty piece ends the body; nullopt
// means it failed midway, and the connection is cut so that the client sees
// an incomplete body rather than a short one that looks whole.
using BodySource = std::function<std::optional<std::string>()>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type among them
  std::string body;
  BodySource source;  // when set, the body comes from here instead of `body`
};

// Serves every request whose path does not begin with "/api/". Runs on one
// of the server's worker threads and may block on the store; it must not
// throw. Without one, such requests get 404.
using PageHandler = std::function<Response(const Request&)>;

}  // namespace norvale::report
