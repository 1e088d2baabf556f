// The server under upload load while its PostgreSQL server stops, starts and
// crashes: uploads meanwhile get 503, service comes back by itself soon after
// the database does, and nothing the server acknowledged is missing after.
// Each test runs a PostgreSQL cluster of its own so that it can stop it.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "internal/report/api.h"
#include "internal/report/db.h"
#include "internal/report/http_server.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Generous: the bound under test is the server's, these only end a hung run.
constexpr auto kDeadline = 60s;
// How soon after the database is back the server must serve again.
constexpr auto kRecoveryBound = 5s;

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

std::pair<long, std::string> post(const std::string& url, const std::string& body) {
  std::string out;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, out};
}

int64_t acceptedThrough(const std::string& body) {
  auto at = body.find("\"accepted_through_sequence\":");
  if (at == std::string::npos) return -1;
  return std::atoll(body.c_str() + at + 28);
}

// One cluster, driven by tests/report/pg_cluster.sh.
class Cluster {
 public:
  explicit Cluster(std::string state) : state_(std::move(state)) {}
  ~Cluster() { (void)control("stop"); }
  bool control(const std::string& what) {
    std::string cmd = std::string(NORVALE_PG_CLUSTER) + " " + what + " " + state_ + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  std::string url() const {
    std::ifstream in(state_);
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with("url=")) return line.substr(4);
    return {};
  }

 private:
  std::string state_;
};

// Devices uploading batches as fast as the server answers, each resending
// what was not acknowledged, and remembering the highest acknowledged sequence.
class Load {
 public:
  Load(std::string base, int devices) : base_(std::move(base)) {
    for (int i = 0; i < devices; ++i)
      devices_.push_back(std::make_unique<Device>("fault-" + std::to_string(i), char('a' + i)));
    for (auto& d : devices_) threads_.emplace_back([this, dev = d.get()] { drive(*dev); });
  }
  ~Load() { stop(); }
  void stop() {
    stopping_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  std::atomic<int64_t> ok{0}, unavailable{0}, other{0};
  std::atomic<Clock::rep> lastOk{0}, lastUnavailable{0};

  std::map<std::string, int64_t> acknowledged() const {
    std::map<std::string, int64_t> out;
    for (auto& d : devices_) out[d->fake.id()] = d->acked.load();
    return out;
  }

 private:
  struct Device {
    Device(std::string id, char seed) : fake(std::move(id), seed) {}
    testing::FakeDevice fake;
    std::atomic<int64_t> acked{0};
  };

  void drive(Device& d) {
    std::string url = base_ + "/api/devices/" + d.fake.id() + "/compliance/";
    while (!stopping_ && post(url + "key", R"({"algorithm":"ed25519","public_key":")" +
                                               d.fake.publicKey() + "\"}")
                                 .first >= 500)
      std::this_thread::sleep_for(10ms);
    std::vector<std::pair<int64_t, std::string>> pending;
    while (!stopping_) {
      while (pending.size() < 20) {
        auto line = d.fake.next(pending.size() % 5 ? "dns_repaired" : "note");
        pending.emplace_back(d.fake.sequence(), std::move(line));
      }
      std::string body = R"({"events":[)";
      for (size_t i = 0; i < pending.size(); ++i) body += (i ? "," : "") + pending[i].second;
      body += "]}";
      auto [status, answer] = post(url + "events", body);
      auto now = Clock::now().time_since_epoch().count();
      if (status == 200) {
        int64_t through = acceptedThrough(answer);
        if (through > d.acked) d.acked = through;
        std::erase_if(pending, [&](const auto& p) { return p.first <= through; });
        ++ok;
        lastOk = now;
      } else if (status == 503) {
        ++unavailable;
        lastUnavailable = now;
        // Not a timing assumption: only keeps the refused devices from
        // spinning while the database is away.
        std::this_thread::sleep_for(20ms);
      } else {
        ++other;
      }
    }
  }

  std::string base_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Device>> devices_;
  std::vector<std::thread> threads_;
};

// Polls until `seen` is true or the deadline passes; returns whether it was seen.
template <class F>
bool waitFor(F seen) {
  auto end = Clock::now() + kDeadline;
  while (Clock::now() < end) {
    if (seen()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return seen();
}

class DbFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster.control("start"));
    url = cluster.url() + " dbname=postgres";
    auto s = Store::open(url, 4);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    ASSERT_TRUE(store->setRequireEnrollment(false));  // a database's faults, not enrollment
    api = std::make_unique<Api>(*store);
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.workers = 8;
    opts.ioThreads = 2;
    auto srv = HttpServer::start(opts, [this](const Request& r) { return api->handle(r); });
    ASSERT_TRUE(srv) << srv.error().Text();
    server = std::move(*srv);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  // Waits for uploads to be acknowledged, runs `fault`, waits for the
  // refusals it causes, runs `restart`, and returns how long after the
  // restart's return the first upload was acknowledged.
  template <class Fault, class Restart>
  std::optional<Clock::duration> outage(Load& load, Fault fault, Restart restart) {
    int64_t before = load.ok;
    if (!waitFor([&] { return load.ok >= before + 20; })) {
      ADD_FAILURE() << "no uploads acknowledged before the fault";
      return std::nullopt;
    }
    auto faultAt = Clock::now().time_since_epoch().count();
    fault();
    if (!waitFor([&] { return load.lastUnavailable > faultAt; })) {
      ADD_FAILURE() << "no upload was refused with 503 while the database was away";
      return std::nullopt;
    }
    bool started = waitFor([&] { return restart(); });
    if (!started) {
      ADD_FAILURE() << "the database did not start again";
      return std::nullopt;
    }
    auto back = Clock::now();
    if (!waitFor([&] { return load.lastOk > back.time_since_epoch().count(); })) {
      ADD_FAILURE() << "uploads were not acknowledged again after the database returned";
      return std::nullopt;
    }
    return Clock::time_point(Clock::duration(load.lastOk.load())) - back;
  }

  void expectNothingAcknowledgedLost(const Load& load) {
    for (const auto& [id, acked] : load.acknowledged()) {
      auto d = store->device(id, std::time(nullptr));
      ASSERT_TRUE(d) << d.error().Text();
      ASSERT_TRUE(*d) << id;
      EXPECT_GE((*d)->headSequence, acked) << id;
      EXPECT_GT(acked, 0) << id;
    }
  }

  Cluster cluster{
      (std::filesystem::temp_directory_path() / testing::randomName("norvale-pg-")).string()};
  std::string url;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> server;
  std::string base;
};

TEST_F(DbFaultTest, StoppedAndStartedUnderLoad) {
  Load load(base, 6);
  for (int round = 0; round < 2; ++round) {
    auto recovery = outage(
        load, [&] { ASSERT_TRUE(cluster.control("halt")); },
        [&] { return cluster.control("resume"); });
    ASSERT_TRUE(recovery);
    EXPECT_LT(*recovery, kRecoveryBound) << "round " << round;
  }
  load.stop();
  EXPECT_EQ(load.other, 0);
  expectNothingAcknowledgedLost(load);
  // One outage is one outage, however many connections noticed it.
  EXPECT_EQ(store->databaseHealth().outages, 2u);
  EXPECT_FALSE(store->databaseHealth().down());
}

TEST_F(DbFaultTest, PostmasterKilledUnderLoad) {
  Load load(base, 6);
  auto recovery = outage(
      load, [&] { ASSERT_TRUE(cluster.control("crash")); },
      // The killed server's backends leave on their own; until they have,
      // a new server refuses to start on the same data.
      [&] { return cluster.control("resume"); });
  ASSERT_TRUE(recovery);
  EXPECT_LT(*recovery, kRecoveryBound);
  load.stop();
  EXPECT_EQ(load.other, 0);
  expectNothingAcknowledgedLost(load);
}

}  // namespace
}  // namespace norvale::report
