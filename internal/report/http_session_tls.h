#pragma once

// The stream of a connection over TLS, named once for its two files.

#include "internal/report/http_session_impl.h"

namespace norvale::report::session {

using TlsStream = ssl::stream<beast::tcp_stream>;

}  // namespace norvale::report::session
