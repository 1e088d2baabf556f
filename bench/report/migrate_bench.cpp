// norvale-report-migrate-bench: fills a database in the one-row-per-event
// schema with signed chains of simulated devices (heartbeats 30 s apart),
// then converts it into blocks in place and prints the conversion's rate.
//
//   norvale-report-migrate-bench URL EVENTS DEVICES [THREADS]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/report/device.h"
#include "bench/report/session.h"
#include "internal/report/db.h"
#include "internal/report/model.h"
#include "internal/report/schema.h"

namespace nr = norvale::report;
namespace nc = norvale::compliance;
using norvale::reportload::EventKind;
using norvale::reportload::SimDevice;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

// Prints the reason and returns 1, so main can return its result directly.
int fail(const std::string& why) {
  std::fprintf(stderr, "norvale-report-migrate-bench: %s\n", why.c_str());
  return 1;
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// One device's chain as rows of the old schema, a chunk at a time.
norvale::Status fillDevice(nr::Db& db, size_t index, size_t events, int threads) {
  SimDevice dev("migrate", index);
  // The first event is dated events × 30 s before now, so after the per-event steps the last one
  // lands 30 s before now.
  auto at = Wall::now() - std::chrono::seconds(30) * static_cast<int64_t>(events);
  constexpr size_t kChunk = 10000, kRowsPerInsert = 100;
  std::string headHash;
  for (size_t done = 0; done < events;) {
    size_t n = std::min(kChunk, events - done);
    std::vector<nc::Event> chunk;
    chunk.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      // The chain's first event is a startup, and one whose head is a multiple of 997 is a DNS
      // repair; every other event is a heartbeat.
      auto kind = dev.head() == 0         ? EventKind::Startup
                  : dev.head() % 997 == 0 ? EventKind::DnsRepaired
                                          : EventKind::Heartbeat;
      // Events are made one after another because each extends the chain; only the signing and
      // encoding below are spread over threads.
      auto e = dev.next(kind, at, false);
      if (!e) return norvale::Fail(e.error());
      chunk.push_back(std::move(*e));
      at += std::chrono::seconds(30);
    }
    std::vector<std::string> lines(n);
    norvale::reportload::parallelFor(n, threads, [&](size_t k) {
      // An empty line marks an event whose signing or encoding failed; the check inside the
      // transaction below turns it into an error.
      if (dev.signEvent(chunk[k])) lines[k] = nc::encodeEvent(chunk[k]).value_or("");
    });
    // One transaction per chunk of up to 10000 events, written as inserts of up to 100 rows each.
    auto ok = nr::inTransaction(db, [&]() -> norvale::Status {
      for (size_t first = 0; first < n; first += kRowsPerInsert) {
        size_t rows = std::min(kRowsPerInsert, n - first);
        std::string sql =
            "INSERT INTO events (device_id, epoch, seq, type, created_at, received_at, hash, "
            "line) VALUES ";
        std::vector<nr::Param> params;
        for (size_t r = 0; r < rows; ++r) {
          const nc::Event& e = chunk[first + r];
          if (lines[first + r].empty()) return norvale::Fail("signing failed");
          nr::UnixTime created = nr::parseRFC3339(e.CreatedAt).value_or(0);
          params.insert(params.end(), {nr::Param(std::string_view(dev.id())), nr::Param(int64_t{1}),
                                       nr::Param(e.Sequence), nr::Param(std::string_view(e.Type)),
                                       nr::Param(created), nr::Param(created + 2),
                                       nr::Param(std::string_view(e.EventHash)),
                                       nr::Param(std::string_view(lines[first + r]))});
          sql += r ? ", (" : "(";
          // Placeholders are numbered eight per row: row 0 uses $1 to $8, row 1 uses $9 to $16,
          // and a full insert of 100 rows ends at $800.
          for (size_t c = 0; c < 8; ++c) sql += (c ? ", $" : "$") + std::to_string(r * 8 + c + 1);
          sql += ")";
        }
        if (auto done = db.run(sql, params); !done) return norvale::Fail(done.error());
      }
      return {};
    });
    if (!ok) return ok;
    // Kept from each chunk's last event so that the device row's head_hash matches the chain's
    // end.
    headHash = chunk.back().EventHash;
    done += n;
  }
  std::string key = nc::publicKeyBase64(dev.publicKey());
  // The device row goes in only after all its events. Its head_seq and head_hash come from the
  // chain's end, and its epoch 1 matches the event rows.
  if (auto ok =
          db.exec("INSERT INTO devices (id, public_key, epoch, head_seq, head_hash, registered_at, "
                  "last_seen, state, state_since) VALUES ($1, $2, 1, $3, $4, 0, 0, 'enforcing', 0)",
                  {dev.id(), key, dev.head(), headHash});
      !ok)
    return ok;
  return db.exec(
      "INSERT INTO device_keys (device_id, epoch, public_key, since) VALUES ($1, 1, $2, 0)",
      {dev.id(), key});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: norvale-report-migrate-bench URL EVENTS DEVICES [THREADS]");
  std::string url = argv[1];
  // A non-numeric count parses as 0 and is refused below.
  size_t events = std::strtoull(argv[2], nullptr, 10);
  size_t devices = std::strtoull(argv[3], nullptr, 10);
  int threads = argc > 4 ? std::atoi(argv[4]) : 4;
  if (events == 0 || devices == 0) return fail("EVENTS and DEVICES are positive numbers");
  auto db = nr::openDatabase(url);
  if (!db) return fail(db.error().Text());
  // Brings the database to the schema just before the blocks version, the one-row-per-event layout
  // that fillDevice writes into. Its progress lines are dropped.
  if (auto ok = nr::migrateTo(**db, nr::blocksSchemaVersion() - 1, [](std::string_view) {}); !ok)
    return fail(ok.error().Text());

  auto t0 = Clock::now();
  for (size_t d = 0; d < devices; ++d) {
    // The remainder goes to the first devices: 10 events over 3 devices gives 4, 3 and 3.
    size_t n = events / devices + (d < events % devices ? 1 : 0);
    if (auto ok = fillDevice(**db, d, n, threads); !ok) return fail(ok.error().Text());
  }
  std::printf("fill.events: %zu\nfill.devices: %zu\nfill.seconds: %.1f\n", events, devices,
              secondsSince(t0));
  // Flushed so the fill figures appear before the conversion, which can run long.
  std::fflush(stdout);

  auto t1 = Clock::now();
  // Progress lines go to stderr, leaving stdout to the figures.
  auto ok = nr::migrate(**db, [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  if (!ok) return fail(ok.error().Text());
  double s = secondsSince(t1);
  std::printf("migrate.seconds: %.1f\nmigrate.events_per_s: %.0f\n", s,
              static_cast<double>(events) / s);
  return 0;
}
