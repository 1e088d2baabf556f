// Connections over plain TCP: both halves in one file (the lighter stream).

#include "internal/report/http_session_read.h"
#include "internal/report/http_session_write.h"

namespace norvale::report {

void startPlainSession(boost::asio::ip::tcp::socket socket,
                       std::shared_ptr<ConnectionShared> shared, std::string peer) {
  using Stream = session::beast::tcp_stream;
  std::make_shared<session::Session<Stream>>(Stream(std::move(socket)), std::move(shared), false,
                                             std::move(peer))
      ->run();
}

}  // namespace norvale::report
