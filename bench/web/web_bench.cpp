// How long the server takes to answer the fleet page of a 10,000-device
// fleet (its CSV export too), the alerts page with 1,000 open alerts, and
// the page of a device with a year of heartbeats (about a million events),
// through the page handler and the SQLite store, plus the renderers alone. The database is filled
// once through the store's own upload path (every event signed and verified) and kept for later
// runs.
//   web_bench [--db PATH] [benchmark flags]

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/compliance/compliance.h"
#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"
#include "internal/report/web/handler.h"
#include "internal/report/web/pages.h"

namespace nc = norvale::compliance;
namespace nr = norvale::report;
namespace nw = norvale::web;

namespace {

constexpr int kFleet = 10'000;
constexpr int kAlerts = 1'000;
constexpr int64_t kYearEvents = 365LL * 24 * 120;  // one heartbeat every 30 s
const std::string kBusy = "bench-year";
// A new session each run: the database is kept between runs.
const std::string kSessionToken =
    "bench-session-" + std::to_string(::getpid()) + "-" +
    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

std::string gDbPath = "/tmp/norvale-web-bench.db";
std::unique_ptr<nr::Store> gStore;
nr::PageHandler gHandler;
nr::UnixTime gNow = 0;

using norvale::report::testing::FakeDevice;

std::string heartbeatPayload() {
  nc::HeartbeatPayload p;
  p.DNSPerInterface = std::map<std::string, std::string>{{"Wi-Fi", "127.0.0.1"}};
  p.BridgeListening = p.PFLoaded = p.ProfileInstalled = true;
  p.Timezone = "Europe/Paris";
  return nc::encodeJSON(p);
}

bool upload(const std::string& id, const std::vector<std::string>& lines, nr::UnixTime now) {
  std::vector<nr::IncomingEvent> batch(lines.begin(), lines.end());
  auto r = gStore->upload(id, batch, now);
  if (!r || r->stored != lines.size()) {
    std::fprintf(stderr, "upload %s: %s\n", id.c_str(),
                 r ? "events refused" : r.error().Text().c_str());
    return false;
  }
  return true;
}

bool fill() {
  const std::string hb = heartbeatPayload();
  const std::string repair = nc::encodeJSON(
      nc::Payload{{"service", "Wi-Fi"}, {"old", "192.168.1.1"}, {"new", "127.0.0.1"}});
  std::fprintf(stderr, "filling %s: %d devices ...\n", gDbPath.c_str(), kFleet);
  for (int i = 0; i < kFleet; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "bench-%05d", i);
    FakeDevice c(id, static_cast<char>('A' + i % 50));
    if (!gStore->registerKey(id, c.publicKey(), gNow)) return false;
    std::vector<std::string> lines;
    lines.push_back(c.next("heartbeat", hb, nr::formatRFC3339(gNow - 60)));
    if (i % 7 == 0) lines.push_back(c.next("dns_repaired", repair, nr::formatRFC3339(gNow - 30)));
    if (!upload(id, lines, gNow)) return false;
  }
  std::fprintf(stderr, "filling %s: %lld events of one device ...\n", gDbPath.c_str(),
               static_cast<long long>(kYearEvents));
  FakeDevice c(kBusy, 'y');
  if (!gStore->registerKey(kBusy, c.publicKey(), gNow)) return false;
  const nr::UnixTime start = gNow - kYearEvents * 30;
  std::vector<std::string> lines;
  for (int64_t i = 0; i < kYearEvents; ++i) {
    const nr::UnixTime at = start + i * 30;
    // A repair now and then, so the chart has counters to read.
    if (i % 997 == 0) {
      lines.push_back(c.next("dns_repaired", repair, nr::formatRFC3339(at)));
    } else {
      lines.push_back(c.next("heartbeat", hb, nr::formatRFC3339(at)));
    }
    if (lines.size() == 100 || i + 1 == kYearEvents) {
      if (!upload(kBusy, lines, at)) return false;
      lines.clear();
    }
  }
  return true;
}

// A thousand devices offer a second key: each refusal is an open alert.
// Added to a database filled by an earlier version too.
bool raiseAlerts() {
  nr::AlertQuery open;
  open.openOnly = true;
  auto have = gStore->alertCount(open);
  if (!have) return false;
  for (int i = 0; *have + i < kAlerts; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "bench-%05d", i * 7 + 3);
    FakeDevice other(id, 'z');
    if (!gStore->registerKey(id, other.publicKey(), gNow)) return false;
  }
  return true;
}

bool setUp() {
  gNow = std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count();
  const bool fresh = !std::filesystem::exists(gDbPath);
  auto store = nr::Store::open("sqlite:" + gDbPath);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().Text().c_str());
    return false;
  }
  gStore = std::move(*store);
  if (fresh && !fill()) return false;
  if (!raiseAlerts()) {
    std::fprintf(stderr, "could not raise the alerts\n");
    return false;
  }
  nr::Session s{nc::sha256Base64(kSessionToken), "bench", "csrf", gNow + 86400};
  if (auto ok = gStore->createSession(s); !ok) {
    std::fprintf(stderr, "session: %s\n", ok.error().Text().c_str());
    return false;
  }
  nw::PagesOptions o;
  o.log = [](std::string_view) {};
  gHandler = nw::MakePageHandler(*gStore, o);
  return true;
}

nr::Request get(std::string path, std::string query = {}) {
  nr::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  r.headers.emplace_back("cookie", "norvale_session=" + kSessionToken);
  r.peer = "127.0.0.1:1";
  return r;
}

void serve(benchmark::State& state, const nr::Request& req) {
  size_t bytes = 0;
  for (auto _ : state) {
    nr::Response r = gHandler(req);
    if (r.status != 200) {
      state.SkipWithError(("status " + std::to_string(r.status)).c_str());
      return;
    }
    // A streamed body is read whole, as the connection would send it.
    while (r.source) {
      auto piece = r.source();
      if (!piece || piece->empty()) break;
      r.body += *piece;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["html_bytes"] = static_cast<double>(bytes);
}

void BM_FleetPage(benchmark::State& state) { serve(state, get("/")); }
void BM_FleetPageSortedByRepairs(benchmark::State& state) {
  serve(state, get("/", "sort=repairs&dir=desc&page=50"));
}
void BM_FleetPage500(benchmark::State& state) { serve(state, get("/", "size=500&page=7")); }
void BM_FleetPageLast(benchmark::State& state) { serve(state, get("/", "page=200")); }
void BM_FleetCsvWhole(benchmark::State& state) { serve(state, get("/fleet.csv")); }
void BM_AlertsPage(benchmark::State& state) { serve(state, get("/alerts")); }
void BM_AlertsPageGroupedLast(benchmark::State& state) {
  serve(state, get("/alerts", "group=device&page=10"));
}
void BM_FleetPageSearch(benchmark::State& state) { serve(state, get("/", "q=bench-099")); }
void BM_DevicePageYearOfEvents(benchmark::State& state) { serve(state, get("/devices/" + kBusy)); }
void BM_DevicePageOlderEvents(benchmark::State& state) {
  serve(state, get("/devices/" + kBusy, "before=500000"));
}

// The renderer alone: a 10,000-device table in one page, to show what
// paging saves.
void BM_RenderWholeFleetUnpaged(benchmark::State& state) {
  nw::FleetView v;
  v.now = nw::TimePoint(std::chrono::seconds(gNow));
  v.counts = {9000, 300, 50, 10, 40, 500, 100};
  v.matching = kFleet;
  v.query.limit = kFleet;
  for (int i = 0; i < kFleet; ++i) {
    nr::DeviceSummary& row = v.rows.emplace_back();
    row.id = "bench-" + std::to_string(i);
    row.state = nr::kAllStates[i % 7];
    row.lastSeen = row.lastEventAt = gNow - i;
    row.lastEventType = "heartbeat";
    row.repairs24h = i % 5;
    row.openViolations = i % 3;
  }
  for (auto _ : state) benchmark::DoNotOptimize(nw::RenderFleet(v));
}

BENCHMARK(BM_FleetPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetPageSortedByRepairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetPageSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetPage500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetPageLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FleetCsvWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlertsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlertsPageGroupedLast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DevicePageYearOfEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DevicePageOlderEvents)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderWholeFleetUnpaged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--db") == 0) {
      gDbPath = argv[i + 1];
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (!setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
