// The sockets curl asks the event loop to watch for the general client.

#include <poll.h>

#include <asio/post.hpp>

#include "cmd/norvale-dns-bridge/curl_client_parts.h"

namespace norvale::bridge {

int CurlClient::Callbacks::socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* self = static_cast<CurlClient*>(userp);
  auto it = self->sockets_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (it != self->sockets_.end()) {
      it->second->gone = true;
      // curl closes the socket itself; only stop watching it.
      it->second->sd.release();
      self->sockets_.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Socket> sock;
  if (it == self->sockets_.end()) {
    sock = std::make_shared<Socket>(self->io_, s);
    asio::error_code ec;
    sock->sd.assign(s, ec);
    // A socket the loop cannot watch: let curl's own time limit end it.
    if (ec) return 0;
    self->sockets_.emplace(s, sock);
  } else {
    sock = it->second;
  }
  sock->what = what;
  self->arm(sock);
  return 0;
}

void CurlClient::arm(const std::shared_ptr<Socket>& sock) {
  bool wantIn = (sock->what & CURL_POLL_IN) && !sock->readArmed;
  bool wantOut = (sock->what & CURL_POLL_OUT) && !sock->writeArmed;
  if (!wantIn && !wantOut) return;
  // The event loop reports readiness as edges (epoll, kqueue), but curl
  // need not read or write until it would block: bytes may be waiting
  // already, with no new edge to come. Ask the socket's level first.
  pollfd p{sock->fd, static_cast<short>((wantIn ? POLLIN : 0) | (wantOut ? POLLOUT : 0)), 0};
  int ready = ::poll(&p, 1, 0) > 0 ? p.revents : 0;
  bool bad = (ready & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  auto fire = [this, sock](int dir, const asio::error_code& ec) {
    (dir == CURL_CSELECT_IN ? sock->readArmed : sock->writeArmed) = false;
    if (sock->gone || ec == asio::error::operation_aborted) return;
    int want = dir == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
    if (sock->what & want) onSocketEvent(sock->fd, ec ? CURL_CSELECT_ERR : dir);
  };
  if (wantIn) {
    sock->readArmed = true;
    if ((ready & POLLIN) || bad) {
      asio::post(io_, [fire] { fire(CURL_CSELECT_IN, {}); });
    } else {
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                          [fire](const asio::error_code& ec) { fire(CURL_CSELECT_IN, ec); });
    }
  }
  if (wantOut) {
    sock->writeArmed = true;
    if ((ready & POLLOUT) || bad) {
      asio::post(io_, [fire] { fire(CURL_CSELECT_OUT, {}); });
    } else {
      sock->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                          [fire](const asio::error_code& ec) { fire(CURL_CSELECT_OUT, ec); });
    }
  }
}

void CurlClient::onSocketEvent(curl_socket_t fd, int flags) {
  int running = 0;
  curl_->multi_socket_action(multi_.get(), fd, flags, &running);
  reapFinished();
  // The socket may have been dropped, or replaced by a new one with the
  // same number, while curl worked; watch whatever stands there now.
  if (auto it = sockets_.find(fd); it != sockets_.end()) arm(it->second);
}

}  // namespace norvale::bridge
