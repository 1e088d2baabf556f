// Page answers with the headers every page carries.
#include "internal/report/web/answers.h"

#include "internal/report/web/security.h"

namespace norvale::web {

using report::Response;

Response PageAnswer(int status, std::string body, std::string_view type) {
  Response r;
  r.status = status;
  r.headers = SecurityHeaders();
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

Response HtmlAnswer(int status, std::string body) {
  return PageAnswer(status, std::move(body), "text/html; charset=utf-8");
}

Response Redirect(std::string location) {
  Response r = PageAnswer(303, {}, "text/plain; charset=utf-8");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

std::string PeerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? peer.size() : close - 1));
  }
  size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) peer = peer.substr(0, colon);
  return std::string(peer);
}

}  // namespace norvale::web
