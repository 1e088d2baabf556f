#include "internal/enforce/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace norvale::enforce {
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

// A listening socket whose one connection is served by `serve` (given the
// connected socket) on a thread of its own.
struct OneConnectionServer {
  LoopbackSocket sock{true};
  std::thread worker;
  explicit OneConnectionServer(std::function<void(int)> serve) {
    worker = std::thread([this, serve] {
      int c = ::accept(sock.fd, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  ~OneConnectionServer() {
    // Wakes a worker still waiting in accept().
    ::shutdown(sock.fd, SHUT_RDWR);
    worker.join();
  }
};

// Reads the probe's whole query: length prefix and a 12-byte header.
std::string readQuery(int c) {
  std::string q;
  char buf[64];
  while (q.size() < 14) {
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) break;
    q.append(buf, static_cast<size_t>(n));
  }
  return q;
}

void sendAll(int c, const std::string& bytes) {
  (void)::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// The bridge's answer to a message without a question: FORMERR, id kept.
std::string formErrFor(const std::string& q) {
  std::string a("\x00\x0c", 2);
  a += q.substr(2, 2);
  a += std::string("\x81\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10);
  return a;
}

TEST(ProbeTest, ListeningIsNotEnoughAnAnswerIsNeeded) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    bool want;
  } cases[] = {
      {"answers FORMERR", [](int c) { sendAll(c, formErrFor(readQuery(c))); }, true},
      {"answers in pieces",
       [](int c) {
         std::string a = formErrFor(readQuery(c));
         sendAll(c, a.substr(0, 3));
         std::this_thread::sleep_for(milliseconds(20));
         sendAll(c, a.substr(3));
       },
       true},
      // The kernel accepted the connection, the program never reads it.
      {"hung: never answers", [](int) { std::this_thread::sleep_for(milliseconds(600)); }, false},
      {"closes without answering", [](int c) { readQuery(c); }, false},
      {"answers another id",
       [](int c) {
         std::string a = formErrFor(readQuery(c));
         a[2] ^= 0x55;
         sendAll(c, a);
       },
       false},
      {"echoes the query back (not a response)", [](int c) { sendAll(c, readQuery(c)); }, false},
  };
  for (const auto& c : cases) {
    OneConnectionServer server(c.serve);
    ASSERT_NE(server.sock.port, 0);
    EXPECT_EQ(dnsAnswers("127.0.0.1", server.sock.port, milliseconds(300), milliseconds(300)),
              c.want)
        << c.name;
  }

  LoopbackSocket bound(false);
  EXPECT_FALSE(dnsAnswers("127.0.0.1", bound.port, milliseconds(300), milliseconds(300)));
}

}  // namespace
}  // namespace norvale::enforce
