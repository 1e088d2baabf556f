// The operator's side of the server on SQLite or PostgreSQL: health and
// readiness, the metrics exposition read by a small parser, and a backup
// restored and served again whose chain still verifies.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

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

bool isNameChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

// A metric name at the front of `s`, taken off it; empty when there is none.
std::string takeName(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isNameChar(s[n], n == 0)) ++n;
  std::string name(s.substr(0, n));
  s.remove_prefix(n);
  return name;
}

// `{k="v",...}` at the front of `s`, taken off it; false when malformed.
// (A hand parser: std::regex trips a false warning of g++ 12 under the sanitizers.)
bool takeLabels(std::string_view& s, std::string& out) {
  if (s.empty() || s[0] != '{') return true;
  size_t i = 1;
  for (;;) {
    size_t k = i;
    while (i < s.size() && (std::islower(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == k || s.substr(i, 2) != "=\"") return false;
    i += 2;
    while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    if (i < s.size() && s[i] == '}') break;
    return false;
  }
  out = std::string(s.substr(0, i + 1));
  s.remove_prefix(i + 1);
  return true;
}

Exposition parse(const std::string& text) {
  static const std::set<std::string> kTypes = {"counter", "gauge", "summary"};
  Exposition e;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "the exposition ends with a newline";
    if (nl == std::string::npos) break;
    std::string line = text.substr(start, nl - start);
    std::string_view rest(line);
    start = nl + 1;
    if (rest.starts_with("# HELP ")) continue;
    if (rest.starts_with("# TYPE ")) {
      rest.remove_prefix(7);
      std::string name = takeName(rest);
      bool ok =
          !name.empty() && rest.starts_with(' ') && kTypes.contains(std::string(rest.substr(1)));
      EXPECT_TRUE(ok) << "bad # TYPE line: " << line;
      EXPECT_FALSE(e.types.contains(name)) << "family typed twice: " << line;
      if (ok) e.types[name] = rest.substr(1);
      continue;
    }
    std::string name = takeName(rest), labels;
    bool ok = !name.empty() && takeLabels(rest, labels) && rest.starts_with(' ');
    double value = 0;
    if (ok) {
      std::string number(rest.substr(1));
      size_t used = 0;
      try {
        value = std::stod(number, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      ok = !number.empty() && used == number.size();
    }
    if (!ok) {
      ADD_FAILURE() << "not an exposition line: " << line;
      continue;
    }
    std::string family = name;
    for (std::string_view suffix : {"_sum", "_count"})
      if (!e.types.contains(family) && family.ends_with(suffix))
        family.resize(family.size() - suffix.size());
    EXPECT_TRUE(e.types.contains(family)) << "sample before its # TYPE: " << line;
    e.samples[name + labels] = value;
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
    // Enrollment and signatures have tests of their own; these are about the figures.
    ASSERT_TRUE(store->setRequireEnrollment(false));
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
  for (std::string url :
       {"sqlite:" + (tmp / "no/such/dir/r.db"),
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
