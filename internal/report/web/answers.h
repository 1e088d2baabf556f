// The forms every page answer takes: the security headers, no caching of
// pages, and 303 redirects after a form; and the peer's host for the log.
#pragma once

#include <string>
#include <string_view>

#include "internal/report/http_message.h"

namespace norvale::web {

report::Response PageAnswer(int status, std::string body, std::string_view type);
report::Response HtmlAnswer(int status, std::string body);
report::Response Redirect(std::string location);

// "host" of a "host:port" or "[v6]:port" peer.
std::string PeerHost(std::string_view peer);

}  // namespace norvale::web
