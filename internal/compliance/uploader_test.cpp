#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/words.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

constexpr const char* kUploadDevice = "2C5F7A10-3B8E-4D21-9E6A-0F4B8C1D7E35";

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(',');
    out += lines[i];
  }
  return out;
}

class UploadTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  Paths paths = testing::preparedPaths(tmp.path());
  LedgerFiles files{paths.Dir};
  testing::LogSink log;
  std::unique_ptr<testing::ReportServer> server;

  // A ledger of n events written without uploading, then a logger pointed at `api`.
  LoggerImpl& open(const std::string& api, int n, const std::string& device = kUploadDevice) {
    {
      auto writer = New(Config{device, "norvale-test", "", "0.3.0"}, nullptr, paths);
      EXPECT_TRUE(writer);
      for (int i = 0; i < n; ++i)
        EXPECT_TRUE((*writer)->Emit("e", {{"i", std::to_string(i)}, {"x", "<&>"}}));
    }
    auto l = New(Config{device, "norvale-test", api, "0.3.0"}, log.fn(), paths);
    EXPECT_TRUE(l);
    logger_ = std::move(*l);
    log.clear();
    return static_cast<LoggerImpl&>(*logger_);
  }

  void startServer(const std::string& prefix = "") {
    server = std::make_unique<testing::ReportServer>(tmp / "server", prefix);
    ASSERT_GT(server->port(), 0);
  }

  std::vector<size_t> batchSizes() {
    std::vector<size_t> out;
    for (const auto& line : server->lines("batches.jsonl")) {
      auto count = line.find("\"count\":");
      out.push_back(std::stoul(line.substr(count + 8)));
    }
    return out;
  }

  std::unique_ptr<Logger> logger_;
};

TEST_F(UploadTest, SendsBatchesOfAHundredAndStoresTheAcknowledgement) {
  startServer();
  auto& logger = open(server->url(), 250);
  logger.Flush();
  EXPECT_EQ(batchSizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(*ReadFile(files.Acked()), "250\n");
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

  // Each body is the ledger's own lines, byte for byte.
  auto ledger = testing::splitLines(*ReadFile(files.Events()));
  auto bodies = server->lines("bodies.log");
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], "{\"events\":[" + joinLines(ledger, 0, 100) + "]}");
  EXPECT_EQ(bodies[2], "{\"events\":[" + joinLines(ledger, 200, 250) + "]}");

  // The key went first, with only the content type of ours among the headers.
  auto keys = server->lines("keys.jsonl");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_NE(keys[0].find(R"("key":{"algorithm":"ed25519","public_key":")" +
                         logger.PublicKeyBase64() + "\"}"),
            std::string::npos)
      << keys[0];
  auto requests = server->lines("requests.jsonl");
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_NE(
      requests[0].find(fmt::format(R"("path":"/api/devices/{}/compliance/key")", kUploadDevice)),
      std::string::npos);
  EXPECT_NE(
      requests[1].find(fmt::format(R"("path":"/api/devices/{}/compliance/events")", kUploadDevice)),
      std::string::npos);
  for (const auto& r : requests) {
    EXPECT_NE(r.find(R"("Content-Type":"application/json")"), std::string::npos) << r;
    EXPECT_EQ(r.find("Expect"), std::string::npos) << r;
  }

  // Nothing new: no further upload.
  logger.uploadPending();
  EXPECT_EQ(batchSizes().size(), 3u);
}

TEST_F(UploadTest, AcknowledgementAtTheLargestSequenceSendsNothing) {
  startServer();
  auto& logger = open(server->url(), 3);
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), INT64_MAX));
  logger.uploadPending();
  EXPECT_TRUE(batchSizes().empty());
  EXPECT_EQ(*ReadFile(files.Acked()), "9223372036854775807\n");
}

TEST_F(UploadTest, LowerAcknowledgementNeverLowersTheFile) {
  startServer();
  auto& logger = open(server->url(), 250);
  ASSERT_TRUE(saveAckedSeq(systemStorage(), files.Acked(), 50));
  server->script(
      R"([{"match":"events","accepted":10},{"match":"events","status":500,"body":"disk full"}])");
  logger.uploadPending();
  EXPECT_EQ(batchSizes(), (std::vector<size_t>{100}));    // the failed second batch stores nothing
  EXPECT_EQ(server->lines("requests.jsonl").size(), 2u);  // but it was sent
  EXPECT_EQ(*ReadFile(files.Acked()), "50\n");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"compliance: upload error: server returned 500: disk full"}));
}

TEST_F(UploadTest, FailedBatchKeepsWhatEarlierBatchesAchieved) {
  startServer();
  auto& logger = open(server->url(), 250);
  server->script(R"([{"match":"events"},{"match":"events","status":502,"body":"bad gateway"}])");
  logger.uploadPending();
  EXPECT_EQ(*ReadFile(files.Acked()), "100\n");
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"compliance: upload error: server returned 502: bad gateway"}));
  // The next pass starts after the acknowledged part.
  logger.uploadPending();
  EXPECT_EQ(batchSizes(), (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(*ReadFile(files.Acked()), "250\n");
}

TEST_F(UploadTest, ErrorAnswers) {
  startServer();
  auto& logger = open(server->url(), 3);
  struct Case {
    std::string script;
    std::string wantLog;
  };
  const Case cases[] = {
      {R"([{"match":"events","status":201,"body":"created"}])",
       "compliance: upload error: server returned 201: created"},
      {R"([{"match":"events","status":503,"body":")" + std::string(2000, 'b') + "\"}]",
       "compliance: upload error: server returned 503: " + std::string(512, 'b')},
      {R"([{"match":"events","raw":"not json"}])",
       "compliance: upload error: decode upload answer: "},
      {R"([{"match":"events","raw":""}])", "compliance: upload error: decode upload answer: "},
  };
  for (const auto& c : cases) {
    server->script(c.script);
    log.clear();
    logger.uploadPending();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.script;
    EXPECT_EQ(lines[0].substr(0, c.wantLog.size()), c.wantLog);
    if (c.wantLog.find("server returned") != std::string::npos) {
      EXPECT_EQ(lines[0], c.wantLog);
    }
    EXPECT_NE(::access(files.Acked().c_str(), F_OK), 0) << c.script;
  }
  // The same events go again in the next pass.
  logger.uploadPending();
  EXPECT_EQ(*ReadFile(files.Acked()), "3\n");
}

TEST_F(UploadTest, KeyRegistrationAnswers) {
  startServer();
  auto& logger = open(server->url(), 0);
  struct Case {
    std::string script;
    size_t wantLogs;
  };
  const Case cases[] = {
      {"[]", 0},
      {R"([{"match":"key","status":200}])", 0},
      {R"([{"match":"key","status":409,"body":"exists"}])", 0},
      {R"([{"match":"key","status":500}])", 1},
      {R"([{"match":"key","status":404}])", 1},
  };
  for (const auto& c : cases) {
    server->script(c.script);
    log.clear();
    logger.registerKey();
    EXPECT_EQ(log.lines().size(), c.wantLogs) << c.script;
  }
  server->script(R"([{"match":"key","status":500}])");
  log.clear();
  logger.registerKey();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"compliance: key registration returned 500"}));
}

TEST_F(UploadTest, PathPrefixAndEscapedDevice) {
  startServer("/report/v1");
  const std::string device = "lab device/7?x";
  auto& logger = open(server->url("/report/v1"), 2, device);
  logger.Flush();
  EXPECT_EQ(*ReadFile(files.Acked()), "2\n");
  auto requests = server->lines("requests.jsonl");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(
      requests[0].find(R"("path":"/report/v1/api/devices/lab%20device%2F7%3Fx/compliance/key")"),
      std::string::npos)
      << requests[0];
  EXPECT_NE(
      requests[1].find(R"("path":"/report/v1/api/devices/lab%20device%2F7%3Fx/compliance/events")"),
      std::string::npos)
      << requests[1];
  EXPECT_NE(server->lines("batches.jsonl")[0].find(R"("device":"lab device/7?x")"),
            std::string::npos);
}

TEST(EscapePathSegment, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"6E1B0C2A-94F3-4D57-A1C8-3B2E7F90D4A6", "6E1B0C2A-94F3-4D57-A1C8-3B2E7F90D4A6"},
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {"a..b", "a..b"},
      {"x%y#z", "x%25y%23z"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PercentEncodeSegment(in), want) << in;
}

TEST_F(UploadTest, UnreachableServerIsLoggedAndRetried) {
  // A port nobody listens on: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  auto& logger = open(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)), 1);
  logger.Flush();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("compliance: key registration failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("compliance: upload error: ", 0), 0u) << lines[1];
}

// Answers every request with `answer` and then holds the connection open,
// the announced body unfinished, until the client goes away.
class StallingServer {
 public:
  explicit StallingServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~StallingServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept below
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      char buf[4096];
      if (::recv(c, buf, sizeof buf, 0) > 0) {
        (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::string answer_;
  std::atomic<int> accepted_{0};
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(UploadTest, UnfinishedAnswerBodiesAreNotWaitedFor) {
  // The key registration reads no body and an error answer at most 512
  // bytes of it, so neither waits for the rest of a body that never ends.
  auto answer = [](std::string_view statusLine) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n{}", statusLine,
        std::string(600, 'b'));
  };
  struct Case {
    std::string statusLine;
    std::vector<std::string> wantLog;
  };
  const Case cases[] = {
      {"500 Internal Server Error",
       {"compliance: key registration returned 500",
        "compliance: upload error: server returned 500: " + std::string(512, 'b')}},
      {"201 Created", {"compliance: upload error: server returned 201: " + std::string(512, 'b')}},
  };
  for (const auto& c : cases) {
    StallingServer server(answer(c.statusLine));
    ASSERT_GT(server.port(), 0);
    auto& logger = open(fmt::format("http://127.0.0.1:{}", server.port()), 1);
    logger.Flush();
    EXPECT_EQ(log.lines(), c.wantLog) << c.statusLine;
  }
}

TEST_F(UploadTest, AStopAbandonsTheRequestInFlight) {
  // A server that takes the request and never answers.
  StallingServer server("");
  ASSERT_GT(server.port(), 0);
  auto waitForRequest = [&](int n) {
    for (int i = 0; i < 3000 && server.accepted() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server.accepted(), n);
  };

  // One request: abandoned when asked to stop, long before its time limit.
  std::stop_source stop;
  Result<HttpAnswer> answer = Fail("not run");
  std::thread request([&] {
    answer = httpPost(fmt::format("http://127.0.0.1:{}/x", server.port()), "{}",
                      std::chrono::minutes(5), SIZE_MAX, SIZE_MAX, stop.get_token());
  });
  waitForRequest(1);
  stop.request_stop();
  request.join();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("abandoned"), std::string::npos) << answer.error().Text();

  // The upload task of a stopping daemon: its key registration hangs; the
  // stop ends it without waiting out the request's 15 s, and quietly.
  auto& logger = open(fmt::format("http://127.0.0.1:{}", server.port()), 1);
  std::stop_source daemon;
  logger.StartUploader(daemon.get_token());
  waitForRequest(2);
  daemon.request_stop();
  logger_.reset();
  EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
}

TEST_F(UploadTest, OverlongLineIsSkippedLoggedOnceAndTheRestSent) {
  startServer();
  auto& logger = open(server->url(), 3);
  ASSERT_TRUE(
      WriteFile(files.Events(), *ReadFile(files.Events()) + std::string(70000, 'x') + "\n", 0644));
  ASSERT_TRUE(logger.Emit("after one"));
  ASSERT_TRUE(logger.Emit("after two"));
  logger.Flush();
  EXPECT_EQ(loadAckedSeq(files.Acked()), 5);
  EXPECT_EQ(batchSizes(), std::vector<size_t>{5});
  // Met by both the search for the unsent part and the reading of it.
  EXPECT_EQ(log.count("compliance: skipping a ledger line of 70000 bytes at byte "), 1u)
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines().size(), 1u) << ::testing::PrintToString(log.lines());
}

TEST_F(UploadTest, NoAPIURLDoesNothing) {
  auto& logger = open("", 5);
  logger.Flush();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(::access(files.Acked().c_str(), F_OK), 0);
}

TEST_F(UploadTest, OtherDevicesAndBadLinesAreNotSent) {
  auto& logger = open("", 3);
  ASSERT_TRUE(WriteFile(files.Events(),
                        *ReadFile(files.Events()) + "garbage\n\n" +
                            R"({"device_uuid":"OTHER","sequence":4,"type":"x","payload":{}})" +
                            "\r\n",
                        0644));
  (void)logger;
  auto got = readLedgerFrom(files.Events(), kUploadDevice, 2);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Sequence, 2);
  EXPECT_EQ((*got)[1].Sequence, 3);
  auto other = readLedgerFrom(files.Events(), "OTHER", 0);
  ASSERT_TRUE(other);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_TRUE(readLedgerFrom(files.Dir + "/missing.log", kUploadDevice, 0)->empty());
}

TEST(AckedSeq, Parsing) {
  testing::TempDir tmp;
  std::string path = tmp / "acked.seq";
  EXPECT_EQ(loadAckedSeq(path), 0);  // missing
  const std::pair<std::string, int64_t> cases[] = {
      {"42\n   ", 42},  {"  +7 ", 7}, {"-5x", -5}, {"12abc", 12},
      {"abc", 0},       {"", 0},      {"- 5", 0},  {"99999999999999999999", 0},
      {"\t250\n", 250},
  };
  for (const auto& [content, want] : cases) {
    ASSERT_TRUE(WriteFile(path, content, 0644));
    EXPECT_EQ(loadAckedSeq(path), want) << content;
  }
  ASSERT_TRUE(saveAckedSeq(systemStorage(), path, 1234));
  EXPECT_EQ(*ReadFile(path), "1234\n");
}

TEST(UploadResponse, Decoding) {
  EXPECT_EQ(decodeUploadResponse(
                R"({"accepted_through_sequence":17,"device_compliance_state":"ok","x":[1]})"),
            17);
  EXPECT_EQ(decodeUploadResponse(R"({"device_compliance_state":"ok"})"), 0);
  EXPECT_EQ(decodeUploadResponse("{\"accepted_through_sequence\":3} trailing"), 3);
  for (std::string_view bad : {"", "not json", "[1]", R"({"accepted_through_sequence":"3"})",
                               R"({"accepted_through_sequence":1.5})"}) {
    EXPECT_FALSE(decodeUploadResponse(bad)) << bad;
  }
}

TEST_F(UploadTest, BackgroundUploaderRunsAtOnceAndStopsPromptly) {
  startServer();
  auto& logger = open(server->url(), 5);
  std::stop_source stop;
  logger.StartUploader(stop.get_token());
  // The first pass runs right after the key registration.
  for (int i = 0; i < 3000 && loadAckedSeq(files.Acked()) != 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(loadAckedSeq(files.Acked()), 5);
  // Appends from the host thread meanwhile are fine.
  ASSERT_TRUE(logger.Emit("while_uploading"));
  stop.request_stop();
  logger_.reset();  // joins the upload task; it must not wait out its 30 s interval
  EXPECT_EQ(server->lines("keys.jsonl").size(), 1u);
}

}  // namespace
}  // namespace norvale::compliance
