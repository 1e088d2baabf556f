// The HTTP front: the bytes of each kind of answer on the wire, and the
// admission of requests beyond its in-flight bound: they wait their turn
// while there is room, and are refused only beyond it.

#include "internal/report/http_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace norvale::report {
namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

long get(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// A handler that holds every request until released, and counts arrivals.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;

  Response handle() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return Response{};
  }
  void waitEntered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// A bare client on one connection, to see the answers byte for byte.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  bool ok() const { return ok_; }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Exactly n bytes, or fewer when the server closes first.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Sends one byte at a time, waiting up to `pause` for the server between
  // bytes, and says whether the server closed the connection before all of
  // `bytes` went out.
  bool closedWhileTrickling(std::string_view bytes, int pauseMs) {
    for (char b : bytes) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (poll(&p, 1, pauseMs) > 0) {
        char c;
        if (recv(fd_, &c, 1, 0) <= 0) return true;
      }
      if (::send(fd_, &b, 1, MSG_NOSIGNAL) != 1) return true;
    }
    return false;
  }
  bool closedByServer() {
    char c;
    return recv(fd_, &c, 1, 0) == 0;
  }
  // Reset by the server: what a client beyond the connection bound sees.
  bool resetByServer() {
    char c;
    return recv(fd_, &c, 1, 0) < 0 && errno == ECONNRESET;
  }
  // One request on this connection; true when a whole 200 answer came.
  bool served() {
    const std::string answer = "HTTP/1.1 200 OK\r\n";
    if (::send(fd_, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27, MSG_NOSIGNAL) != 27) return false;
    std::string got = read(answer.size());
    // The rest of the (empty-bodied) answer, up to its blank line.
    for (std::string tail; got == answer && !tail.ends_with("\r\n\r\n");) {
      std::string c = read(1);
      if (c.empty()) return false;
      tail += c;
    }
    return got == answer;
  }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(HttpServer, AnswersOnTheWire) {
  auto srv = HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 1, .workers = 2},
                               [](const Request& r) {
                                 Response resp;
                                 resp.headers = {{"Content-Type", "text/plain"}};
                                 if (r.path == "/pieces") {
                                   auto left = std::make_shared<std::vector<std::string>>(
                                       std::vector<std::string>{"", std::string(300, 'x'), "abc"});
                                   resp.source = [left]() -> std::optional<std::string> {
                                     std::string piece = left->back();
                                     left->pop_back();
                                     return piece;
                                   };
                                 } else {
                                   resp.body = r.method == "POST" ? r.body : "hello";
                                 }
                                 return resp;
                               });
  ASSERT_TRUE(srv) << srv.error().Text();
  RawConnection c((*srv)->port());
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string request, answer;
  };
  const std::vector<Case> cases = {
      {"GET /whole HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nServer: norvale-report\r\nContent-Type: text/plain\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"GET /pieces HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nServer: norvale-report\r\nContent-Type: text/plain\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n12c\r\n" +
           std::string(300, 'x') + "\r\n0\r\n\r\n"},
  };
  // One connection for all of them: each answer leaves it ready for the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request);
    c.send(k.request);
    EXPECT_EQ(c.read(k.answer.size()), k.answer);
  }

  // A client that waits for the go-ahead before its body gets it at once.
  c.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  const std::string goAhead = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(c.read(goAhead.size()), goAhead);
  c.send("ping");
  const std::string echoed =
      "HTTP/1.1 200 OK\r\nServer: norvale-report\r\nContent-Type: text/plain\r\n"
      "Content-Length: 4\r\n\r\nping";
  EXPECT_EQ(c.read(echoed.size()), echoed);

  // The last request of a connection: the answer says so, then it ends.
  c.send("GET /whole HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const std::string last =
      "HTTP/1.1 200 OK\r\nServer: norvale-report\r\nContent-Type: text/plain\r\n"
      "Connection: close\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(c.read(last.size()), last);
  EXPECT_TRUE(c.closedByServer());
}

TEST(HttpServer, LoopbackListenAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"127.1.2.3:80", true},
      {"[::1]:8443", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"0.0.0.0:8080", false},
      {":8080", false},
      {"[::]:8443", false},
      {"10.0.0.5:80", false},
      {"[::ffff:10.0.0.5]:80", false},
  };
  for (const auto& [listen, loopback] : cases) {
    auto r = isLoopbackListen(listen);
    ASSERT_TRUE(r) << listen << ": " << r.error().Text();
    EXPECT_EQ(*r, loopback) << listen;
  }
  EXPECT_FALSE(isLoopbackListen("localhost:80"));  // names are not resolved here
}

TEST(HttpServer, SlowHeadersEndWithTheRequestLimit) {
  // The request limit (1 s here) runs from the request's first byte: a head
  // trickled over 30 s must not live on the far longer idle limit.
  auto srv = HttpServer::start({.listen = "127.0.0.1:0",
                                .ioThreads = 1,
                                .workers = 1,
                                .requestTimeout = std::chrono::seconds(1),
                                .idleTimeout = std::chrono::seconds(600)},
                               [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv) << srv.error().Text();
  RawConnection c((*srv)->port());
  ASSERT_TRUE(c.ok());
  c.send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(c.closedWhileTrickling("X-Slow: " + std::string(300, 'a'), 100));
}

TEST(HttpServer, StopsWhileConnectionsArrive) {
  // The acceptor re-arms on one I/O thread while stop() closes it from
  // another; under the thread sanitizer a race between them shows here.
  for (int round = 0; round < 5; ++round) {
    auto srv = HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 4, .workers = 2},
                                 [](const Request&) { return Response{}; });
    ASSERT_TRUE(srv) << srv.error().Text();
    int port = (*srv)->port();
    std::atomic<bool> done = false;
    std::thread knocker([&] {
      while (!done) RawConnection c(port);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (*srv)->stop();
    done = true;
    knocker.join();
    EXPECT_FALSE(RawConnection(port).ok()) << "still accepting after stop";
  }
}

TEST(HttpServer, StopAnswersTheRequestsInProgress) {
  Gate gate;
  auto srv = HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 2, .workers = 2},
                               [&](const Request&) { return gate.handle(); });
  ASSERT_TRUE(srv) << srv.error().Text();
  int port = (*srv)->port();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto inProgress = std::async(std::launch::async, get, url);
  gate.waitEntered(1);
  auto stopped = std::async(std::launch::async, [&] { (*srv)->stop(); });
  // The stop has begun once new connections are refused; only then may the
  // request in the handler finish.
  while (RawConnection(port).ok()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  gate.release();
  stopped.get();
  EXPECT_EQ(inProgress.get(), 200);
}

TEST(HttpServer, RequestsBeyondTheBoundWaitTheirTurn) {
  Gate gate;
  auto srv =
      HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 2, .workers = 2, .maxInFlight = 1},
                        [&](const Request&) { return gate.handle(); });
  ASSERT_TRUE(srv) << srv.error().Text();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->port()) + "/x";
  auto first = std::async(std::launch::async, get, url);
  gate.waitEntered(1);
  std::vector<std::future<long>> more;
  for (int i = 0; i < 6; ++i) more.push_back(std::async(std::launch::async, get, url));
  // Only one request may be in the handler while the first holds the slot.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(gate.mu);
    EXPECT_EQ(gate.entered, 1);
  }
  gate.release();
  EXPECT_EQ(first.get(), 200);
  for (auto& f : more) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(gate.entered, 7);
}

TEST(HttpServer, AFullWaitingRoomAnswersBusy) {
  Gate gate;
  auto srv = HttpServer::start({.listen = "127.0.0.1:0",
                                .ioThreads = 2,
                                .workers = 2,
                                .maxInFlight = 1,
                                .maxQueuedBytes = 0},
                               [&](const Request&) { return gate.handle(); });
  ASSERT_TRUE(srv) << srv.error().Text();
  std::string url = "http://127.0.0.1:" + std::to_string((*srv)->port()) + "/x";
  auto first = std::async(std::launch::async, get, url);
  gate.waitEntered(1);
  EXPECT_EQ(get(url), 503);
  gate.release();
  EXPECT_EQ(first.get(), 200);
  // With the slot free again the next request is served.
  EXPECT_EQ(get(url), 200);
}

TEST(HttpServer, ConnectionsBeyondTheBoundAreReset) {
  auto srv = HttpServer::start(
      {.listen = "127.0.0.1:0", .ioThreads = 1, .workers = 1, .maxConnections = 2},
      [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv) << srv.error().Text();
  int port = (*srv)->port();
  // Connections are accepted in order: once the first two are served, the
  // server holds two, and the third is over the bound.
  auto first = std::make_unique<RawConnection>(port);
  RawConnection second(port);
  ASSERT_TRUE(first->served());
  ASSERT_TRUE(second.served());
  RawConnection third(port);
  ASSERT_TRUE(third.ok());  // the kernel's handshake is done before the server looks
  EXPECT_TRUE(third.resetByServer());
  // Those within the bound go on being served.
  EXPECT_TRUE(second.served());
  // A slot frees once the server has seen the first one go; until then a
  // newcomer is reset, never left waiting.
  first.reset();
  for (;;) {
    RawConnection next(port);
    ASSERT_TRUE(next.ok());
    if (next.served()) break;
  }
}

TEST(HttpServer, QuietConnectionsCloseAfterTheIdleTimeout) {
  auto srv = HttpServer::start({.listen = "127.0.0.1:0",
                                .ioThreads = 1,
                                .workers = 1,
                                .requestTimeout = std::chrono::seconds(600),
                                .idleTimeout = std::chrono::seconds(1)},
                               [](const Request&) { return Response{}; });
  ASSERT_TRUE(srv) << srv.error().Text();
  // Before a first request and between two, the same bound holds; the
  // client's read would give up after 30 s, long after the server's second.
  RawConnection fresh((*srv)->port());
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(fresh.closedByServer());
  RawConnection used((*srv)->port());
  ASSERT_TRUE(used.served());
  EXPECT_TRUE(used.closedByServer());
}

}  // namespace
}  // namespace norvale::report
