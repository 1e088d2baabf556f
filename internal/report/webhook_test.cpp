// Alert delivery against a receiver that fails at first, then accepts.

#include "internal/report/webhook.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/report/http_server.h"

namespace norvale::report {
namespace {

TEST(Webhook, RetriesInOrderUntilAccepted) {
  std::mutex mu;
  std::vector<std::string> received;
  std::atomic<int> calls{0};
  auto srv = HttpServer::start({.listen = "127.0.0.1:0", .ioThreads = 1, .workers = 1},
                               [&](const Request& r) {
                                 Response resp;
                                 // The first two attempts fail.
                                 if (calls.fetch_add(1) < 2) {
                                   resp.status = 500;
                                   return resp;
                                 }
                                 std::lock_guard lock(mu);
                                 received.push_back(r.body);
                                 return resp;
                               });
  ASSERT_TRUE(srv);
  std::vector<std::string> log;
  std::mutex logMu;
  {
    Webhook hook({.url = "http://127.0.0.1:" + std::to_string((*srv)->port()) + "/hook",
                  .firstPause = std::chrono::milliseconds(10)},
                 [&](std::string_view line) {
                   std::lock_guard lock(logMu);
                   log.emplace_back(line);
                 });
    hook.enqueue({1, "DEV-1", DeviceState::Enforcing, DeviceState::Tampered, "1 violation", 10});
    hook.enqueue({2, "DEV-<2>", DeviceState::Tampered, DeviceState::Enforcing, "ok", 20});
    // Readiness wait for the deliveries, bounded; not a timing check.
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (received.size() == 2) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], R"({"alert_id":1,"device":"DEV-1","from":"enforcing","to":"tampered",)"
                         R"("reason":"1 violation","at":"1970-01-01T00:00:10Z"})");
  EXPECT_NE(received[1].find(R"("device":"DEV-\u003c2\u003e")"), std::string::npos);
  std::lock_guard lock2(logMu);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[0].find("attempt 1: status 500"), std::string::npos) << log[0];
  EXPECT_NE(log[2].find("attempt 3: status 200"), std::string::npos) << log[2];
}

TEST(Webhook, AFullQueueDropsAndSaysSo) {
  std::vector<std::string> log;
  std::mutex logMu;
  // Nothing listens on the discard port; the first alert retries slowly,
  // the queue of one holds the second and drops the third.
  Webhook hook({.url = "http://127.0.0.1:9/",
                .capacity = 1,
                .maxAttempts = 100,
                .firstPause = std::chrono::seconds(30)},
               [&](std::string_view line) {
                 std::lock_guard lock(logMu);
                 log.emplace_back(line);
               });
  for (int64_t i = 1; i <= 3; ++i) {
    hook.enqueue({i, "DEV", DeviceState::Enforcing, DeviceState::Silent, "", 0});
    // Let the sender take the first one off the queue before the others come.
    for (int k = 0; k < 500 && i == 1; ++k) {
      {
        std::lock_guard lock(logMu);
        if (!log.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::lock_guard lock(logMu);
  bool dropped = false;
  for (const auto& l : log) dropped |= l == "webhook: queue full, alert 3 for DEV not sent";
  EXPECT_TRUE(dropped);
}

TEST(Webhook, StoppingAbandonsARequestInFlight) {
  // A receiver that takes the connection and never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  timeval bound{.tv_sec = 30, .tv_usec = 0};  // for the accept below
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);

  std::vector<std::string> log;
  std::mutex logMu;
  int conn = -1;
  {
    Webhook hook({.url = fmt::format("http://127.0.0.1:{}/hook", ntohs(addr.sin_port)),
                  .requestTimeout = std::chrono::seconds(60)},
                 [&](std::string_view line) {
                   std::lock_guard lock(logMu);
                   log.emplace_back(line);
                 });
    hook.enqueue({1, "DEV", DeviceState::Enforcing, DeviceState::Silent, "", 0});
    conn = ::accept(fd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
  }
  // Had the stop waited out the request's time limit, the failure would
  // have been logged as an attempt.
  std::lock_guard lock(logMu);
  EXPECT_EQ(log, std::vector<std::string>{"webhook: alert 1 abandoned: stopping"});
  ::close(conn);
  ::close(fd);
}

}  // namespace
}  // namespace norvale::report
