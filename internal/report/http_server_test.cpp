// The HTTP front's admission of requests beyond its in-flight bound: they
// wait their turn while there is room, and are refused only beyond it.

#include "internal/report/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvale::report
