// Connections over TLS: the reading half and the starter. The writing half
// is in http_session_tls_write.cpp.

#include "internal/report/http_session_tls.h"
#include "internal/report/http_session_read.h"

namespace norvale::report {

namespace session {
template void Session<TlsStream>::run();
template void Session<TlsStream>::readHeader();
template void Session<TlsStream>::onHeader(beast::error_code);
template void Session<TlsStream>::readBody();
template void Session<TlsStream>::failed(beast::error_code);
template void Session<TlsStream>::dispatch();
}  // namespace session

void startTlsSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     std::shared_ptr<ConnectionShared> shared, std::string peer) {
  using session::TlsStream;
  std::make_shared<session::Session<TlsStream>>(
      TlsStream(session::beast::tcp_stream(std::move(socket)), tls), std::move(shared), true,
      std::move(peer))
      ->run();
}

}  // namespace norvale::report
