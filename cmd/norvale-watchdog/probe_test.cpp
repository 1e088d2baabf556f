#include "cmd/norvale-watchdog/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace norvale::watchdog {
namespace {

// A loopback TCP socket on a free port, listening or only bound.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
  explicit LoopbackSocket(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    if (listen) ::listen(fd, 4);
  }
  ~LoopbackSocket() { ::close(fd); }
};

TEST(ProbeTest, AcceptsOnlyAListeningPort) {
  using std::chrono::milliseconds;
  LoopbackSocket listening(true);
  ASSERT_NE(listening.port, 0);
  EXPECT_TRUE(tcpAccepts("127.0.0.1", listening.port, milliseconds(300)));

  // Bound but not listening: the connection is refused.
  LoopbackSocket bound(false);
  ASSERT_NE(bound.port, 0);
  EXPECT_FALSE(tcpAccepts("127.0.0.1", bound.port, milliseconds(300)));

  EXPECT_FALSE(tcpAccepts("not-an-address", listening.port, milliseconds(300)));
}

}  // namespace
}  // namespace norvale::watchdog
