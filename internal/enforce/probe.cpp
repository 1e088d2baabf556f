// The bridge's liveness probe over TCP.

#include "internal/enforce/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace norvale::enforce {

namespace {

using Clock = std::chrono::steady_clock;

// Owns a socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket& operator=(Socket&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{};
    pfd.fd = fd;
    pfd.events = events;
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE on the socket instead
#endif

// A non-blocking socket connected to host:port within `limit`; -1 inside
// when it could not be made or connected.
Socket connectWithin(const char* host, int port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) return Socket(-1);

  Socket sock(::socket(AF_INET, SOCK_STREAM, 0));
  const int fd = sock.get();
  if (fd < 0) return Socket(-1);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return Socket(-1);

  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS && waitFor(fd, POLLOUT, Clock::now() + limit)) {
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  if (!ok) return Socket(-1);
  return sock;
}

}  // namespace

bool tcpAccepts(const char* host, int port, std::chrono::milliseconds limit) {
  return connectWithin(host, port, limit).get() >= 0;
}

bool dnsAnswers(const char* host, int port, std::chrono::milliseconds connectLimit,
                std::chrono::milliseconds answerLimit) {
  Socket sock(connectWithin(host, port, connectLimit));
  const int fd = sock.get();
  if (fd < 0) return false;

  // Length prefix, then a header: id 0x4e56, recursion desired, no
  // question, no records.
  const uint8_t query[14] = {0x00, 0x0c, 0x4e, 0x56, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  const Clock::time_point deadline = Clock::now() + answerLimit;
  size_t sent = 0;
  while (sent < sizeof query) {
    ssize_t n = ::send(fd, query + sent, sizeof query - sent, kSendFlags);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }

  // The length prefix and the first four bytes of the header are enough:
  // the id and the response flag.
  uint8_t answer[6];
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return false;  // closed without an answer
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLIN, deadline)) continue;
    return false;
  }
  const bool isResponse = (answer[4] & 0x80) != 0;
  return answer[2] == query[2] && answer[3] == query[3] && isResponse;
}

}  // namespace norvale::enforce
