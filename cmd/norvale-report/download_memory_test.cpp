// A chain download of any length holds the server's memory flat, also for a
// client that reads slowly: the real program serves a chain many times the
// bound while a reader that takes its time watches the server's resident
// size in /proc.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "cmd/norvale-report/test_support.h"
#include "internal/base/words.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

namespace ct = norvale::compliance::testing;

constexpr int kEvents = 24000;
constexpr size_t kPayloadBytes = 4096;  // random hex: no codec makes it small
constexpr int64_t kBound = 32 << 20;

// The server under test is built as this test is. A sanitizer's allocator
// keeps freed memory in quarantine and its shadow grows with every page
// touched, so resident size says nothing about the server's own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

TEST(DownloadMemory, ASlowReaderOfALongChainKeepsTheServerFlat) {
  if (kSanitized) GTEST_SKIP() << "resident size under a sanitizer's allocator is not the server's";
  testing::TestDatabase db;
  ASSERT_EQ(db.error(), "");
  const UnixTime start = 1767323045;
  {
    auto store = Store::open(db.url(), 2);
    ASSERT_TRUE(store) << store.error().Text();
    testing::FakeDevice dev("MAC-LONG");
    ASSERT_TRUE((*store)->registerKey(dev.id(), dev.publicKey(), start));
    std::mt19937_64 rng(7);
    std::string noise(kPayloadBytes / 2, '\0');
    std::vector<std::string> batch;
    for (int k = 0; k < kEvents; ++k) {
      for (char& c : noise) c = static_cast<char>(rng());
      batch.push_back(dev.next("heartbeat", R"({"noise":")" + HexEncode(noise) + "\"}",
                               formatRFC3339(start + k * 30)));
      if (batch.size() == 100 || k + 1 == kEvents) {
        std::vector<IncomingEvent> views(batch.begin(), batch.end());
        auto r = (*store)->upload(dev.id(), views, start + k * 30);
        ASSERT_TRUE(r) << r.error().Text();
        batch.clear();
      }
    }
  }
  ct::TempDir tmp;
  std::string dbFlag = " --db '" + db.url() + "'";
  auto token = testing::sh(testing::kBin + " token create t" + dbFlag, tmp.path());
  ASSERT_EQ(token.status, 0) << token.output;
  size_t at = token.output.find("nvr_");
  ASSERT_NE(at, std::string::npos) << token.output;
  std::string bearer = token.output.substr(at, token.output.find('\n', at) - at);

  std::string log = tmp / "serve.log";
  pid_t pid = ct::spawnProcess(
      {"/bin/sh", "-c",
       "exec " + testing::kBin + " serve --listen 127.0.0.1:0" + dbFlag + " 2>" + log});
  ASSERT_GT(pid, 0);
  int port = testing::portInLog(log, "listening on");
  ASSERT_GT(port, 0);
  // A first small answer, so that the baseline holds what any request costs.
  auto warm = testing::sh("curl -sf -H 'Authorization: Bearer " + bearer + "' http://127.0.0.1:" +
                              std::to_string(port) + "/api/admin/devices/MAC-LONG/events?limit=5",
                          tmp.path());
  ASSERT_EQ(warm.status, 0) << warm.output;
  const int64_t base = residentBytes(pid);
  ASSERT_GT(base, 0);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 32 * 1024;  // a reader whose window is small as well as slow
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string ask =
      "GET /api/admin/devices/MAC-LONG/export HTTP/1.1\r\nHost: x\r\nAuthorization: "
      "Bearer " +
      bearer + "\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));

  int64_t received = 0, peak = base;
  size_t signatures = 0;
  std::string carry;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    received += n;
    carry.append(buf, static_cast<size_t>(n));
    for (size_t at; (at = carry.find("\"signature\":")) != std::string::npos;) {
      ++signatures;
      carry.erase(0, at + 12);
    }
    if (carry.size() > 32) carry.erase(0, carry.size() - 32);
    // Slow: the server's writes wait on this reader all along.
    ::usleep(200);
    if (received % (1 << 20) < n) peak = std::max(peak, residentBytes(pid));
  }
  ::close(fd);
  peak = std::max(peak, residentBytes(pid));
  EXPECT_EQ(signatures, static_cast<size_t>(kEvents));
  EXPECT_GT(received, int64_t{kEvents} * static_cast<int64_t>(kPayloadBytes));
  EXPECT_LT(peak - base, kBound) << "resident " << base << " before, " << peak << " at most";
  RecordProperty("resident_growth_bytes", std::to_string(peak - base));
  ::kill(pid, SIGTERM);
  EXPECT_EQ(ct::waitProcess(pid), 0);
}

}  // namespace
}  // namespace norvale::report
