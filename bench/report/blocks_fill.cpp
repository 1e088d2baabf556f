// norvale-report-blocks-fill: fills a fresh database of the current schema
// with a fleet's heartbeats, one every INTERVAL seconds ending now, stored
// as the server stores them when each heartbeat comes in its own upload a
// few seconds after it was written, without the HTTP server in between.
//
//   norvale-report-blocks-fill URL DEVICES DAYS [--interval S] [--threads T]
//                              [--events N] [--end UNIX] [--tag TEXT]
//                              [--through-store] [--verify]
//
// Keys are registered through the store. Every block of a device but its
// last sealed one goes through the store's own block writer (insertBlock:
// its packing, its statement), run on every core against a recorder and
// replayed on one connection; the rest is uploaded through the store one
// event at a time, which leaves the open tail, the last seal and the device's
// row as uploads leave them. --events gives each device N events instead
// of DAYS' worth; --end puts the fleet's clock at a fixed moment instead of
// now. --through-store uploads every event that way (the reference the
// smoke test compares with); --verify reads each chain back through the
// store and checks every event and link.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/report/block_writes.h"
#include "bench/report/device.h"
#include "bench/report/session.h"
#include "internal/compliance/verify.h"
#include "internal/report/chain_block.h"
#include "internal/report/chain_store.h"
#include "internal/report/db.h"
#include "internal/report/store.h"
#include "internal/report/store_impl.h"

namespace nr = norvale::report;
namespace nc = norvale::compliance;
using norvale::Fail;
using norvale::Status;
using norvale::reportload::EventKind;
using norvale::reportload::Pending;
using norvale::reportload::progress;
using norvale::reportload::Recorder;
using norvale::reportload::SimDevice;
using norvale::reportload::writeBlocks;
using norvale::reportload::WriteQueue;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

struct Options {
  std::string url, tag = "blocks";
  size_t devices = 0;
  int64_t events = 0;  // per device
  int64_t interval = 30;
  int64_t end = 0;  // the fleet's "now"; 0: the real one
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  bool throughStore = false, verify = false;
};

// A device's place on the clock: its events are written `interval` apart up
// to now, and its uploader's pass finds each one `delay` seconds later
// (watchdog and uploaders tick on fixed grids, so the delay is the device's
// own and stays put).
struct Timeline {
  nr::UnixTime first = 0;
  int64_t interval = 30, delay = 1;
  nr::UnixTime created(int64_t k) const { return first + k * interval; }
  nr::UnixTime received(int64_t k) const { return created(k) + delay; }
};

Timeline timelineOf(const Options& o, size_t device, nr::UnixTime now) {
  // Devices write at different moments of the interval; the last receipt
  // is in the past.
  auto spread = static_cast<int64_t>(device) % o.interval;
  return {now - o.events * o.interval - spread, o.interval,
          1 + static_cast<int64_t>(device) % std::max<int64_t>(1, o.interval / 2)};
}

// Where the seal rule cuts a chain uploaded one event at a time: the first
// index of each block, the open one last.
std::vector<int64_t> blockStarts(const Timeline& t, int64_t events) {
  std::vector<int64_t> starts;
  nr::blocks::OpenBlock open;
  for (int64_t k = 0; k < events; ++k) {
    if (open.count == 0 || nr::blocks::startsNewBlock(open, t.created(k))) {
      starts.push_back(k);
      open = {0, t.created(k)};
    }
    if (++open.count == nr::blocks::kBlockEvents) open = {};
  }
  return starts;
}

struct Signed {
  std::string line, hash;
  nr::UnixTime created = 0, received = 0;
};

// Events [from, to) of the device's chain, hashed in order and signed.
norvale::Result<std::vector<Signed>> makeEvents(SimDevice& dev, const Timeline& t, int64_t from,
                                                int64_t to) {
  std::vector<Signed> out;
  out.reserve(static_cast<size_t>(to - from));
  for (int64_t k = from; k < to; ++k) {
    auto e = dev.next(k == 0 ? EventKind::Startup : EventKind::Heartbeat,
                      Wall::time_point(std::chrono::seconds(t.created(k))));
    if (!e) return Fail(e.error());
    auto line = nc::encodeEvent(*e);
    if (!line) return Fail(line.error());
    out.push_back({std::move(*line), e->EventHash, t.created(k), t.received(k)});
  }
  return out;
}

// What each device leaves for the uploads once its early blocks are queued.
struct Leftover {
  std::string id;
  int64_t headSeq = 0;  // the last event written directly
  std::string headHash;
  nr::UnixTime headCreated = 0;
  std::vector<Signed> events;
};

// One device: its early blocks to the write queue, the rest kept.
Status packDevice(const Options& o, size_t index, nr::UnixTime now, nr::Dialect dialect,
                  WriteQueue& queue, Leftover& left) {
  SimDevice dev(o.tag, index);
  Timeline t = timelineOf(o, index, now);
  std::vector<int64_t> starts = blockStarts(t, o.events);
  // The last sealed block and the open one go through uploads.
  int64_t direct = o.throughStore || starts.size() < 2 ? 0 : starts[starts.size() - 2];
  constexpr size_t kBlocksPerPush = 24;
  Pending p;
  for (size_t b = 0; b < starts.size() && starts[b] < direct; ++b) {
    int64_t end = b + 1 < starts.size() ? starts[b + 1] : o.events;
    auto events = makeEvents(dev, t, starts[b], end);
    if (!events) return Fail(events.error());
    std::vector<nr::BlockEvent> block;
    block.reserve(events->size());
    for (const auto& e : *events) block.push_back({e.line, e.created, e.received});
    Recorder rec(dialect);
    // Through a transaction of the recorder's own, so that a block writer
    // that holds its row until the transaction ends hands it over too.
    if (auto ok = nr::inTransaction(
            rec, [&] { return nr::insertBlock(rec, dev.id(), 1, starts[b] + 1, block); });
        !ok)
      return ok;
    for (auto& s : rec.kept) p.statements.push_back(std::move(s));
    left.headSeq = end;
    left.headHash = events->back().hash;
    left.headCreated = events->back().created;
    p.events += end - starts[b];
    if (p.statements.size() >= kBlocksPerPush) queue.push(std::exchange(p, {}));
  }
  if (!p.statements.empty()) queue.push(std::move(p));
  left.id = dev.id();
  auto rest = makeEvents(dev, t, direct, o.events);
  if (!rest) return Fail(rest.error());
  left.events = std::move(*rest);
  return {};
}

// The store has no call that moves a device's head without an upload, so
// the heads of the directly written chains are set with its own row
// functions: the first upload then follows on from them, as it would have.
Status setHeads(nr::Db& db, const std::vector<Leftover>& left) {
  return nr::inTransaction(db, [&]() -> Status {
    for (const auto& l : left) {
      if (l.headSeq == 0) continue;
      auto row = nr::loadDevice(db, l.id, true);
      if (!row) return Fail(row.error());
      if (!*row) return Fail("device not registered: " + l.id);
      nr::DeviceRecord& d = **row;
      d.headSeq = l.headSeq;
      d.headHash = l.headHash;
      d.lastEventType = l.headSeq == 1 ? "startup" : "heartbeat";
      d.lastEventAt = l.headCreated;
      if (auto ok = nr::saveDevice(db, d); !ok) return ok;
    }
    return db.flush();
  });
}

// The device's remaining events, each in its own upload when its uploader
// would have sent it.
Status uploadRest(nr::Store& store, const Leftover& left) {
  for (const auto& e : left.events) {
    nr::IncomingEvent one = e.line;
    auto out = store.upload(left.id, std::span(&one, 1), e.received);
    if (!out) return Fail(out.error());
    if (out->stored != 1) return Fail("an upload was not stored whole: " + left.id);
  }
  return {};
}

// Every event of the device's chain, read back through the store, checked
// under its key and against the one before.
Status verifyDevice(nr::Store& store, const Options& o, size_t index) {
  SimDevice dev(o.tag, index);
  nc::ChainHead head;
  int64_t lines = 0;
  std::string fault;
  auto key = store.exportChain(dev.id(), std::nullopt, [&](std::string_view line) {
    auto check = nc::checkEvent(dev.publicKey(), line, dev.id());
    if (!check.ok() || !nc::checkLink(head, *check.event).ok()) {
      fault = "event " + std::to_string(lines + 1) + " of " + dev.id() + " does not verify: " +
              (check.findings.empty() ? std::string("its link") : check.findings[0].text);
      return false;
    }
    head = {check.event->Sequence, check.event->EventHash};
    ++lines;
    return true;
  });
  if (!key) return Fail(key.error());
  if (!fault.empty()) return Fail(fault);
  if (*key != nc::publicKeyBase64(dev.publicKey())) return Fail("wrong key for " + dev.id());
  if (lines != o.events) return Fail("short chain for " + dev.id());
  return {};
}

Status runAll(const Options& o, size_t workers, const std::function<Status(size_t)>& each) {
  std::mutex mu;
  Status first;
  norvale::reportload::parallelFor(o.devices, static_cast<int>(workers), [&](size_t d) {
    if (auto ok = each(d); !ok) {
      std::lock_guard lock(mu);
      if (first) first = ok;
    }
  });
  return first;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "norvale-report-blocks-fill: %s\n", why.c_str());
  return 1;
}

Status fill(const Options& o) {
  auto store = nr::Store::open(o.url);
  if (!store) return Fail(store.error());
  nr::UnixTime now =
      o.end ? o.end
            : std::chrono::duration_cast<std::chrono::seconds>(Wall::now().time_since_epoch())
                  .count();
  auto t0 = Clock::now();
  // Each device registered a little before its first event, as a new Mac does.
  if (auto ok = runAll(o, o.threads,
                       [&](size_t d) -> Status {
                         SimDevice dev(o.tag, d);
                         auto r =
                             (*store)->registerKey(dev.id(), nc::publicKeyBase64(dev.publicKey()),
                                                   timelineOf(o, d, now).first - 60);
                         if (!r) return Fail(r.error());
                         if (*r != nr::KeyOutcome::Created)
                           return Fail("not a fresh database: " + dev.id());
                         return {};
                       });
      !ok)
    return ok;

  auto db = nr::openDatabase(o.url);
  if (!db) return Fail(db.error());
  int64_t total = static_cast<int64_t>(o.devices) * o.events;
  WriteQueue queue;
  std::atomic<int64_t> written{0};
  Status wrote;
  std::thread writer([&] { wrote = writeBlocks(**db, queue, written, total, t0); });
  std::vector<Leftover> left(o.devices);
  Status packed = runAll(o, o.threads, [&](size_t d) {
    return packDevice(o, d, now, (*db)->dialect(), queue, left[d]);
  });
  queue.close();
  writer.join();
  if (!packed) return packed;
  if (!wrote) return wrote;
  progress("blocks", written, total, t0);
  if (auto ok = setHeads(**db, left); !ok) return ok;

  std::atomic<int64_t> uploaded{0};
  // Uploads mostly wait for their shared commit: more of them than cores.
  if (auto ok = runAll(o, static_cast<size_t>(o.threads) * 4,
                       [&](size_t d) {
                         auto ok = uploadRest(**store, left[d]);
                         uploaded += static_cast<int64_t>(left[d].events.size());
                         left[d] = {};
                         return ok;
                       });
      !ok)
    return ok;
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "fill.devices: %zu\nfill.events: %lld\nfill.events_in_blocks_written_directly: %lld\n"
      "fill.events_uploaded: %lld\nfill.seconds: %.1f\nfill.events_per_s: %.0f\n",
      o.devices, static_cast<long long>(total), static_cast<long long>(written.load()),
      static_cast<long long>(uploaded.load()), s, static_cast<double>(total) / s);
  std::fflush(stdout);
  if (!o.verify) return {};
  auto v0 = Clock::now();
  if (auto ok = runAll(o, o.threads, [&](size_t d) { return verifyDevice(**store, o, d); }); !ok)
    return ok;
  std::printf("verify.devices: %zu\nverify.seconds: %.1f\n", o.devices,
              std::chrono::duration<double>(Clock::now() - v0).count());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int64_t events = 0;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--interval")
      o.interval = std::atoll(value().c_str());
    else if (a == "--threads")
      o.threads = std::atoi(value().c_str());
    else if (a == "--tag")
      o.tag = value();
    else if (a == "--events")
      events = std::atoll(value().c_str());
    else if (a == "--end")
      o.end = std::atoll(value().c_str());
    else if (a == "--through-store")
      o.throughStore = true;
    else if (a == "--verify")
      o.verify = true;
    else
      args.push_back(a);
  }
  if (args.size() != 3 || o.interval <= 0 || o.threads <= 0)
    return fail(
        "usage: norvale-report-blocks-fill URL DEVICES DAYS [--interval S] [--threads T] "
        "[--events N] [--end UNIX] [--tag TEXT] [--through-store] [--verify]");
  o.url = args[0];
  o.devices = std::strtoull(args[1].c_str(), nullptr, 10);
  o.events =
      events ? events
             : static_cast<int64_t>(std::strtod(args[2].c_str(), nullptr) * 86400.0) / o.interval;
  if (o.devices == 0 || o.events <= 0) return fail("DEVICES and DAYS are positive numbers");
  if (auto ok = fill(o); !ok) return fail(ok.error().Text());
  return 0;
}
