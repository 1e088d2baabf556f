// The outgoing HTTP client against a scripted peer on 127.0.0.1.

#include "internal/base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

namespace norvale {
namespace {

using std::chrono::milliseconds;

// Listens on an unused loopback port; the port is 0 when that failed.
int listenLoopback(int& port, bool listening) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      (!listening || ::listen(fd, 8) == 0) &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  return fd;
}

// One connection at a time: reads a request whole (its headers and the
// body its Content-Length announces), keeps its text, sends `reply`, and
// holds the connection until the client leaves. An empty reply is never
// sent: the request waits for an answer that does not come.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = listenLoopback(port_, true);
    if (port_ != 0) thread_ = std::jthread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (int c = conn_.load(); c >= 0) ::shutdown(c, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      conn_ = c;
      ++accepted_;
      std::string text = readRequest(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(text);
      }
      if (!reply_.empty()) (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      conn_ = -1;
      ::close(c);
    }
  }

  static std::string readRequest(int c) {
    std::string text;
    char buf[4096];
    size_t want = std::string::npos;
    while (want == std::string::npos || text.size() < want) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      size_t end = text.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        if (size_t at = text.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(text.substr(at + 16));
        want = end + 4 + length;
      }
    }
    return text;
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> conn_{-1};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

std::string unfinished(std::string_view statusLine) {
  // A body announced as 100000 bytes of which 600 come.
  return std::string("HTTP/1.1 ") + std::string(statusLine) + "\r\nContent-Length: 100000\r\n\r\n" +
         std::string(600, 'b');
}

TEST(HttpClientTest, AnswersAndWhatWasSent) {
  struct Case {
    const char* name;
    std::string reply;
    size_t keepOf200 = SIZE_MAX;
    size_t keepOfOthers = SIZE_MAX;
    long wantStatus;
    std::string wantBody;
  } cases[] = {
      {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", SIZE_MAX, SIZE_MAX, 200, "hello"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", SIZE_MAX, SIZE_MAX,
       404, "nope"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", SIZE_MAX, SIZE_MAX, 204, ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       SIZE_MAX, SIZE_MAX, 200, "hello"},
      // Bodies that never end are cut where the caller stops caring, and
      // the request is still answered well within its time limit.
      {"error body cut", unfinished("500 Internal Server Error"), SIZE_MAX, 512, 500,
       std::string(512, 'b')},
      {"200 body unread", unfinished("200 OK"), 0, 0, 200, ""},
      {"only 200 is kept whole", unfinished("201 Created"), SIZE_MAX, 3, 201, "bbb"},
  };
  HttpClient client;  // one client for all: its handles serve request after request
  for (const auto& c : cases) {
    ScriptedPeer peer(c.reply);
    ASSERT_NE(peer.port(), 0);
    auto answer = client.Post({.url = peer.url(),
                               .body = R"({"alert":1})",
                               .headers = {"Content-Type: application/json", "X-Trace: 7"},
                               .limit = std::chrono::seconds(60),
                               .keepOf200 = c.keepOf200,
                               .keepOfOthers = c.keepOfOthers});
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().Text();
    EXPECT_EQ(answer->status, c.wantStatus) << c.name;
    EXPECT_EQ(answer->body, c.wantBody) << c.name;
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    const std::string& text = sent[0];
    EXPECT_EQ(text.rfind("POST /hook HTTP/1.1\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nX-Trace: 7\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nContent-Length: 11\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Expect:"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n{\"alert\":1}")) << text;
  }
}

TEST(HttpClientTest, EachRequestOpensItsOwnConnection) {
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_NE(peer.port(), 0);
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    auto answer = client.Post({.url = peer.url(), .body = "{}"});
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->body, "ok");
  }
  EXPECT_EQ(peer.accepted(), 3);
}

TEST(HttpClientTest, Failures) {
  ScriptedPeer silent(""), stalled("");
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(stalled.port(), 0);
  // Bound but not listening: a connection there is refused.
  int closedPort = 0;
  int closedFd = listenLoopback(closedPort, false);
  ASSERT_NE(closedPort, 0);
  struct Case {
    const char* name;
    HttpRequest request;
    ErrorKind wantKind;
    bool wantCancelled;
  } cases[] = {
      {"connection refused",
       {.url = "http://127.0.0.1:" + std::to_string(closedPort) + "/"},
       ErrorKind::Unavailable,
       false},
      {"no answer within the limit",
       {.url = silent.url(), .limit = milliseconds(300)},
       ErrorKind::Unavailable,
       false},
      {"unknown scheme", {.url = "nope://127.0.0.1/"}, ErrorKind::None, false},
      {"cancelled while waiting",
       {.url = stalled.url(),
        .limit = std::chrono::seconds(60),
        .cancelled = [&stalled] { return stalled.accepted() >= 1; }},
       ErrorKind::None,
       true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto answer = client.Post(c.request);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().Kind(), c.wantKind) << c.name << ": " << answer.error().Text();
    EXPECT_EQ(answer.error().Is(ECANCELED), c.wantCancelled)
        << c.name << ": " << answer.error().Text();
    EXPECT_FALSE(answer.error().Text().empty()) << c.name;
    // The URL may carry a secret; the caller decides whether it is shown.
    EXPECT_EQ(answer.error().Text().find(c.request.url), std::string::npos)
        << answer.error().Text();
  }
  ::close(closedFd);
}

TEST(HttpClientTest, AStopRequestAbandonsTheRequestAtOnce) {
  ScriptedPeer silent("");
  ASSERT_NE(silent.port(), 0);
  std::stop_source stop;
  std::jthread stopper([&] {
    // Waits for the request to be in flight, bounded, then stops it.
    for (int i = 0; i < 3000 && silent.accepted() < 1; ++i)
      std::this_thread::sleep_for(milliseconds(10));
    stop.request_stop();
  });
  HttpClient client;
  auto answer = client.Post(
      {.url = silent.url(), .limit = std::chrono::minutes(5), .stop = stop.get_token()});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ECANCELED)) << answer.error().Text();
  EXPECT_EQ(silent.accepted(), 1);

  // The client serves the next request as if nothing had happened.
  ScriptedPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto next = client.Post({.url = peer.url(), .body = "{}"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace norvale
