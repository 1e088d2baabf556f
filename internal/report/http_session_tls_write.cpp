// Connections over TLS: the writing half.

#include "internal/report/http_session_tls.h"
#include "internal/report/http_session_write.h"

namespace norvale::report::session {

template void Session<TlsStream>::send(std::string, Next);
template void Session<TlsStream>::sendChunk(std::string);
template void Session<TlsStream>::onSent(beast::error_code);
template void Session<TlsStream>::write(Response);
template void Session<TlsStream>::writeHead(Response);
template void Session<TlsStream>::nextPiece();
template void Session<TlsStream>::produce();
template void Session<TlsStream>::onProduced(std::optional<std::string>);
template void Session<TlsStream>::writePiece(std::optional<std::string>);
template void Session<TlsStream>::endSource(bool);

}  // namespace norvale::report::session
