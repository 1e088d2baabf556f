// The operator's side of the server on SQLite or PostgreSQL: health and
// readiness, the metrics exposition read by a small parser, and a backup
// restored and served again whose chain still verifies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "internal/base/file.h"
#include "internal/compliance/test_support.h"
#include "internal/report/api.h"
#include "internal/report/db.h"
#include "internal/report/ops.h"
#include "internal/report/secrets.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

namespace nc = norvale::compliance;

// The exposition as a scraper reads it: each sample by its name and labels,
// each family's type. A malformed line fails the test.
struct Exposition {
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  double at(const std::string& sample) const {
    auto it = samples.find(sample);
    return it == samples.end() ? -1 : it->second;
  }
};

Exposition parse(const std::string& text) {
  static const std::regex typeLine(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|summary))");
  static const std::regex sampleLine(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? (-?[0-9.e+]+))");
  Exposition e;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "the exposition ends with a newline";
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, typeLine)) {
      EXPECT_FALSE(e.types.contains(m[1])) << "family typed twice: " << line;
      e.types[m[1]] = m[2];
    } else if (line.starts_with("# HELP ")) {
    } else if (std::regex_match(line, m, sampleLine)) {
      std::string family = m[1];
      for (std::string_view suffix : {"_sum", "_count"})
        if (!e.types.contains(family) && family.ends_with(suffix))
          family.resize(family.size() - suffix.size());
      EXPECT_TRUE(e.types.contains(family)) << "sample before its # TYPE: " << line;
      e.samples[std::string(m[1]) + std::string(m[2])] = std::stod(m[4]);
    } else {
      ADD_FAILURE() << "not an exposition line: " << line;
    }
  }
  return e;
}

std::string bodyOf(Response& r) {
  if (!r.source) return r.body;
  std::string out;
  while (auto piece = r.source()) {
    if (piece->empty()) return out;
    out += *piece;
  }
  ADD_FAILURE() << "the body failed midway";
  return out;
}

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.error(), "");
    serve(db.url());
  }

  void serve(const std::string& url) {
    auto s = Store::open(url, 2);
    ASSERT_TRUE(s) << s.error().Text();
    handler = nullptr;
    ops.reset();
    api.reset();
    store = std::move(*s);
    api = std::make_unique<Api>(*store);
    ops = std::make_unique<Ops>(*store);
    handler = ops->front([this](const Request& r) { return api->handle(r); });
  }

  Response call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& token = "") {
    Request r{.method = method, .path = path, .body = body};
    if (!token.empty()) r.headers.emplace_back("authorization", "Bearer " + token);
    return handler(r);
  }

  // Registers the device and uploads `n` more events of its chain.
  void upload(testing::FakeDevice& dev, int n) {
    std::string path = "/api/devices/" + dev.id() + "/compliance/";
    int st = call("POST", path + "key",
                  R"({"algorithm":"ed25519","public_key":")" + dev.publicKey() + "\"}")
                 .status;
    ASSERT_TRUE(st == 200 || st == 201) << st;
    std::string body = R"({"events":[)";
    for (int i = 0; i < n; ++i) body += (i ? "," : "") + dev.next("note");
    body += "]}";
    auto r = call("POST", path + "events", body);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  Exposition metrics() {
    auto r = ops->metricsEndpoint(Request{.method = "GET", .path = "/metrics"});
    EXPECT_EQ(r.status, 200);
    return parse(r.body);
  }

  testing::TestDatabase db;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  std::unique_ptr<Ops> ops;
  std::function<Response(const Request&)> handler;
  nc::testing::TempDir tmp;
};

TEST_F(OpsTest, ReadinessFollowsTheSchemaAndHealthOnlyTheProcess) {
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  EXPECT_EQ(ops->metricsEndpoint(Request{.method = "GET", .path = "/readyz"}).status, 200);
  // A database another program version migrated is reachable but not ours.
  auto other = openDatabase(db.url());
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE((*other)->exec("UPDATE schema_version SET version = version + 1"));
  EXPECT_EQ(call("GET", "/readyz").status, 503);
  EXPECT_EQ(call("GET", "/healthz").status, 200);
}

TEST_F(OpsTest, MetricsAreWellFormedAndMoveWithUploads) {
  Exposition before = metrics();
  for (const auto& [family, type] :
       std::map<std::string, std::string>{{"norvale_uploads_total", "counter"},
                                          {"norvale_events_stored_total", "counter"},
                                          {"norvale_events_refused_total", "counter"},
                                          {"norvale_lane_queue_depth", "gauge"},
                                          {"norvale_lane_wait_seconds", "summary"},
                                          {"norvale_db_statement_seconds", "summary"},
                                          {"norvale_db_connections", "gauge"},
                                          {"norvale_db_up", "gauge"},
                                          {"norvale_devices", "gauge"}})
    EXPECT_EQ(before.types[family], type) << family;

  testing::FakeDevice dev("ops-a");
  upload(dev, 10);
  // A forged event: signed by another key.
  testing::FakeDevice forger("ops-a", 'x');
  forger.rewind(dev.sequence(), "");
  std::string forged = R"({"events":[)" + forger.next("note") + "]}";
  EXPECT_EQ(call("POST", "/api/devices/ops-a/compliance/events", forged).status, 200);
  EXPECT_EQ(call("POST", "/api/devices/nobody/compliance/events", forged).status, 404);
  EXPECT_EQ(call("POST", "/api/devices/ops-a/compliance/events", "{}").status, 400);

  Exposition after = metrics();
  auto moved = [&](const std::string& s) { return after.at(s) - before.at(s); };
  EXPECT_EQ(moved(R"(norvale_uploads_total{outcome="accepted"})"), 2);
  EXPECT_EQ(moved(R"(norvale_uploads_total{outcome="unknown_device"})"), 1);
  EXPECT_EQ(moved(R"(norvale_uploads_total{outcome="bad_request"})"), 1);
  EXPECT_EQ(moved("norvale_events_stored_total"), 10);
  EXPECT_EQ(moved(R"(norvale_events_refused_total{reason="verification"})"), 1);
  // The key's registration shares the lanes with the two stored uploads.
  EXPECT_EQ(moved("norvale_lane_wait_seconds_count"), 3);
  EXPECT_GT(moved("norvale_db_statement_seconds_count"), 0);
  EXPECT_GT(after.at("norvale_db_connections"), 0);
  EXPECT_EQ(after.at("norvale_db_up"), 1);
  EXPECT_EQ(after.at("norvale_lane_queue_depth"), 0);
  double devices = 0;
  for (const auto& [sample, v] : after.samples)
    if (sample.starts_with("norvale_devices{")) devices += v;
  EXPECT_EQ(devices, 1);

  EXPECT_EQ(ops->metricsEndpoint(Request{.method = "POST", .path = "/metrics"}).status, 405);
  EXPECT_EQ(ops->metricsEndpoint(Request{.method = "GET", .path = "/api/admin/counts"}).status,
            404);
}

// Whichever database the run uses, a database that cannot be reached is
// "unavailable" (503 to the devices), not a fault of the request.
TEST(DbErrors, AnUnreachableDatabaseIsUnavailable) {
  nc::testing::TempDir tmp;
  for (std::string url : {"sqlite:" + (tmp / "no/such/dir/r.db"),
                          "postgresql:host=" + (tmp / "nosocket") + " dbname=x connect_timeout=2"}) {
    auto db = openDatabase(url);
    ASSERT_FALSE(db) << url;
    EXPECT_TRUE(db.error().Is(ErrorKind::Unavailable)) << url << ": " << db.error().Text();
    auto store = Store::open(url, 1);
    ASSERT_FALSE(store) << url;
    EXPECT_TRUE(store.error().Is(ErrorKind::Unavailable)) << url;
  }
}

// The README's steps: SQLite's online copy, or pg_dump and pg_restore into a
// fresh database; the copy is served, and its chain exports and verifies.
TEST_F(OpsTest, ABackupIsServedAgainAndItsChainVerifies) {
  testing::FakeDevice dev("ops-backup");
  upload(dev, 30);
  std::string restored;
  std::string restoredDb;
  if (testing::usePostgres()) {
    EXPECT_FALSE(backupDatabase(db.url(), tmp / "copy.db"));
    std::string info = db.url().substr(std::string_view("postgresql:").size());
    restoredDb = testing::randomName("r");
    std::string dump = tmp / "report.dump";
    ASSERT_EQ(std::system(("pg_dump -Fc -f " + dump + " '" + info + "'").c_str()), 0);
    auto admin = openDatabase(db.url());
    ASSERT_TRUE(admin);
    ASSERT_TRUE((*admin)->script("CREATE DATABASE " + restoredDb));
    restored = db.url() + " dbname=" + restoredDb;
    ASSERT_EQ(
        std::system(
            ("pg_restore --no-owner -d '" + info + " dbname=" + restoredDb + "' " + dump).c_str()),
        0);
  } else {
    ASSERT_TRUE(backupDatabase(db.url(), tmp / "copy.db"));
    restored = "sqlite:" + (tmp / "copy.db");
  }
  serve(restored);
  EXPECT_EQ(call("GET", "/readyz").status, 200);
  std::string token = newSecret("nvr_");
  ASSERT_TRUE(store->createToken("ops", secretHash(token), 1));
  auto chain = call("GET", "/api/admin/devices/ops-backup/export", "", token);
  auto key = call("GET", "/api/admin/devices/ops-backup/key", "", token);
  ASSERT_EQ(chain.status, 200);
  ASSERT_EQ(key.status, 200);
  ASSERT_TRUE(WriteFile(tmp / "chain.jsonl", bodyOf(chain), 0644));
  ASSERT_TRUE(WriteFile(tmp / "chain.pub", bodyOf(key), 0644));
  auto r = nc::testing::runProcess(
      {NORVALE_LEDGER_BIN, "verify", "--pub", tmp / "chain.pub", tmp / "chain.jsonl"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "summary: lines=30 events=30 violations=0\n");
  if (!restoredDb.empty()) {
    store.reset();
    if (auto admin = openDatabase(db.url()))
      (void)(*admin)->script("DROP DATABASE IF EXISTS " + restoredDb + " WITH (FORCE)");
  }
}

}  // namespace
}  // namespace norvale::report
