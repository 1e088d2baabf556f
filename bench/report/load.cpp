// Uploads from many simulated devices over keep-alive connections, one Asio
// loop per thread, and the fleet filler. Every device's chain stays valid:
// an upload that the server does not acknowledge in full is counted, never
// papered over.

#include "bench/report/load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/report/device.h"

namespace norvale::reportload {

namespace asio = boost::asio;
namespace nc = compliance;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

constexpr const char* kKeyPath = "/compliance/key";
constexpr const char* kEventsPath = "/compliance/events";

std::string devicePath(const SimDevice& d, const char* what) {
  return "/api/devices/" + d.id() + what;
}

// One loop per thread; each device belongs to one loop for the whole run, so
// a device's figures are only touched by its own thread.
struct Loop {
  asio::io_context io{1};
  Figures stats;
};

void runLoops(std::vector<std::unique_ptr<Loop>>& loops) {
  std::vector<std::thread> threads;
  for (auto& l : loops) {
    l->io.restart();
    threads.emplace_back([&io = l->io] { io.run(); });
  }
  for (auto& t : threads) t.join();
}

void noteError(Figures& f, std::string what) {
  ++f.errors;
  if (f.firstError.empty()) f.firstError = std::move(what);
}

void merge(Figures& into, const Figures& from) {
  into.keys += from.keys;
  into.uploads += from.uploads;
  into.events += from.events;
  into.errors += from.errors;
  into.shortAcks += from.shortAcks;
  into.retries += from.retries;
  into.connections += from.connections;
  into.latencyMicros.insert(into.latencyMicros.end(), from.latencyMicros.begin(),
                            from.latencyMicros.end());
  for (const auto& [k, v] : from.states) into.states[k] += v;
  if (into.firstError.empty()) into.firstError = from.firstError;
}

// The kind of a device's n-th event (counted from 0): a startup first, then
// heartbeats with a DNS repair now and then.
EventKind kindOf(uint64_t n) {
  if (n == 0) return EventKind::Startup;
  return n % 20 == 0 ? EventKind::DnsRepaired : EventKind::Heartbeat;
}

struct DeviceRun {
  DeviceRun(std::string_view tag, uint64_t index, Loop& l, const ServerAddress& s)
      : dev(tag, index), loop(&l), conn(l.io, s) {}
  SimDevice dev;
  Loop* loop;
  Connection conn;
  std::vector<std::string> bodies;  // pre-built uploads
  std::vector<int64_t> lastSeqs;    // last sequence of each pre-built upload
  int64_t acked = 0;
  bool registered = false;
  uint64_t made = 0;  // events built so far
  std::string state;
};

// A request as a device's uploader makes it, with the patience of one: a
// "busy" answer (503, 429) or a failed connection is tried again after a
// growing pause; any other answer is final.
asio::awaitable<Result<Response>> postPatiently(Connection& conn, asio::io_context& io,
                                                const std::string& path, const std::string& body,
                                                Figures& f) {
  constexpr int kAttempts = 12;
  auto pause = std::chrono::milliseconds(50);
  for (int attempt = 1;; ++attempt) {
    auto answer = co_await conn.Post(path, body);
    bool busy = !answer || answer->status == 503 || answer->status == 429;
    if (!busy || attempt == kAttempts) co_return answer;
    ++f.retries;
    asio::steady_timer timer(io, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(2));
  }
}

std::string describe(const Result<Response>& answer) {
  if (!answer) return answer.error().Text();
  return std::to_string(answer->status) + ": " + answer->body.substr(0, 200);
}

asio::awaitable<bool> registerKey(DeviceRun& d) {
  auto answer = co_await postPatiently(d.conn, d.loop->io, devicePath(d.dev, kKeyPath),
                                       d.dev.keyBody(), d.loop->stats);
  if (!answer || (answer->status != 200 && answer->status != 201)) {
    noteError(d.loop->stats, "key registration: " + describe(answer));
    co_return false;
  }
  ++d.loop->stats.keys;
  co_return true;
}

// Sends one upload and books its answer against the device's chain; true
// when the server acknowledged all of it.
asio::awaitable<bool> upload(DeviceRun& d, const std::string& body, int64_t lastSeq) {
  Figures& f = d.loop->stats;
  auto t0 = Clock::now();
  auto answer = co_await postPatiently(d.conn, d.loop->io, devicePath(d.dev, kEventsPath), body, f);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  if (!answer || answer->status != 200) {
    noteError(f, "upload: " + describe(answer));
    co_return false;
  }
  auto parsed = ParseUploadAnswer(answer->body);
  if (!parsed) {
    noteError(f, "upload answer: " + parsed.error().Text());
    co_return false;
  }
  ++f.uploads;
  f.latencyMicros.push_back(static_cast<uint64_t>(micros));
  if (parsed->accepted < lastSeq) ++f.shortAcks;
  if (parsed->accepted > d.acked) {
    f.events += static_cast<uint64_t>(std::min(parsed->accepted, lastSeq) - d.acked);
    d.acked = parsed->accepted;
  }
  d.state = parsed->state;
  co_return parsed->accepted >= lastSeq;
}

Result<std::string> buildBatch(DeviceRun& d, size_t n, Wall::time_point at) {
  std::vector<nc::Event> events;
  events.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto e = d.dev.next(kindOf(d.made++), at);
    if (!e) return Fail(e.error());
    events.push_back(std::move(*e));
  }
  return SimDevice::uploadBody(events);
}

// Pre-built uploads, each only once the one before is acknowledged in full:
// anything else would leave a gap in the device's chain.
asio::awaitable<void> burst(DeviceRun& d) {
  if (!d.registered) co_return;
  for (size_t i = 0; i < d.bodies.size(); ++i) {
    bool ok = co_await upload(d, d.bodies[i], d.lastSeqs[i]);
    std::string().swap(d.bodies[i]);  // sent: give the memory back
    if (!ok) co_return;
  }
}

// One upload every interval: the new events behind every event the server
// has not acknowledged yet, at most a batch per request, as the suite's
// uploader sends from its acknowledgement on.
asio::awaitable<void> paced(DeviceRun& d, const LoadOptions& o, Clock::time_point first,
                            Clock::time_point end) {
  if (!d.registered) co_return;
  asio::steady_timer timer(d.loop->io);
  auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.interval));
  std::vector<nc::Event> pending;
  for (auto at = first; at < end; at += period) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    for (size_t i = 0; i < o.batch; ++i) {
      auto e = d.dev.next(kindOf(d.made++), Wall::now());
      if (!e) {
        noteError(d.loop->stats, "build event: " + e.error().Text());
        co_return;
      }
      pending.push_back(std::move(*e));
    }
    std::erase_if(pending, [&](const nc::Event& e) { return e.Sequence <= d.acked; });
    std::vector<nc::Event> batch(
        pending.begin(),
        pending.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(pending.size(), 100)));
    auto body = SimDevice::uploadBody(batch);
    if (!body) {
      noteError(d.loop->stats, "build batch: " + body.error().Text());
      co_return;
    }
    co_await upload(d, *body, batch.back().Sequence);
    std::erase_if(pending, [&](const nc::Event& e) { return e.Sequence <= d.acked; });
  }
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::unique_ptr<Loop>> makeLoops(int threads) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < std::max(threads, 1); ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

// Runs fn(i) for i in [0, n) on `threads` threads.
void parallelFor(size_t n, int threads, const std::function<void(size_t)>& fn) {
  std::vector<std::thread> pool;
  std::atomic<size_t> next{0};
  for (int t = 0; t < std::max(threads, 1); ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
  }
  for (auto& t : pool) t.join();
}

}  // namespace

Result<UploadAnswer> ParseUploadAnswer(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return Fail("not a JSON object");
  UploadAnswer out;
  if (auto it = v.find("accepted_through_sequence"); it != v.end()) {
    if (!it->is_number_integer()) return Fail("accepted_through_sequence is not an integer");
    out.accepted = it->get<int64_t>();
  }
  if (auto it = v.find("device_compliance_state"); it != v.end() && it->is_string())
    out.state = it->get<std::string>();
  return out;
}

Result<Figures> RunLoad(const LoadOptions& o) {
  if (o.devices == 0 || o.batch == 0 || o.batch > 100)
    return Fail("need at least one device and 1 to 100 events per upload");
  auto loops = makeLoops(o.threads);
  std::vector<std::unique_ptr<DeviceRun>> devices;
  devices.reserve(o.devices);
  for (size_t i = 0; i < o.devices; ++i)
    devices.push_back(std::make_unique<DeviceRun>(o.tag, i, *loops[i % loops.size()], o.server));

  Figures total;
  // Back-to-back uploads are signed beforehand, so that the generator's own
  // signing does not compete with the server for the cores while it is timed.
  if (o.interval <= 0) {
    auto t0 = Clock::now();
    std::atomic<bool> failed{false};
    auto now = Wall::now();
    parallelFor(devices.size(), o.threads, [&](size_t i) {
      DeviceRun& d = *devices[i];
      for (size_t b = 0; b < o.batches; ++b) {
        auto body = buildBatch(d, o.batch, now);
        if (!body) {
          failed = true;
          return;
        }
        d.bodies.push_back(std::move(*body));
        d.lastSeqs.push_back(d.dev.head());
      }
    });
    if (failed) return Fail("building the uploads failed");
    total.generateSeconds = secondsSince(t0);
  }

  auto t0 = Clock::now();
  for (auto& d : devices) {
    asio::co_spawn(
        d->loop->io,
        [](DeviceRun& run) -> asio::awaitable<void> {
          run.registered = co_await registerKey(run);
        }(*d),
        asio::detached);
  }
  runLoops(loops);
  total.registerSeconds = secondsSince(t0);

  if (o.onStart) o.onStart();
  auto start = Clock::now();
  if (o.interval <= 0) {
    for (auto& d : devices) asio::co_spawn(d->loop->io, burst(*d), asio::detached);
  } else {
    auto period = std::chrono::duration<double>(o.interval);
    auto end = start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(o.duration));
    // Devices start evenly over one period, as a real fleet's clocks would.
    for (size_t i = 0; i < devices.size(); ++i) {
      auto offset = std::chrono::duration_cast<Clock::duration>(
          period * (static_cast<double>(i) / static_cast<double>(devices.size())));
      asio::co_spawn(devices[i]->loop->io, paced(*devices[i], o, start + offset, end),
                     asio::detached);
    }
  }
  runLoops(loops);
  total.seconds = secondsSince(start);
  if (o.onEnd) o.onEnd();

  for (auto& d : devices) {
    d->loop->stats.connections += d->conn.opened();
    if (!d->state.empty()) ++d->loop->stats.states[d->state];
  }
  for (auto& l : loops) merge(total, l->stats);
  return total;
}

namespace {

asio::awaitable<void> fillWorker(std::atomic<size_t>& next, const FillOptions& o, Loop& loop) {
  Connection conn(loop.io, o.server);
  for (size_t i = next++; i < o.devices; i = next++) {
    DeviceRun d(o.tag, i, loop, o.server);
    // The worker's connection carries every device it fills.
    auto key = co_await postPatiently(conn, loop.io, devicePath(d.dev, kKeyPath), d.dev.keyBody(),
                                      loop.stats);
    if (!key || (key->status != 200 && key->status != 201)) {
      noteError(loop.stats, "key registration: " + describe(key));
      continue;
    }
    ++loop.stats.keys;
    size_t n = i % 10 == 0 ? 3 : 2;  // startup, heartbeat, and a repair on every tenth
    std::vector<nc::Event> events;
    auto now = Wall::now();
    for (size_t k = 0; k < n; ++k) {
      auto kind = k == 0   ? EventKind::Startup
                  : k == 1 ? EventKind::Heartbeat
                           : EventKind::DnsRepaired;
      auto e = d.dev.next(kind, now);
      if (!e) {
        noteError(loop.stats, e.error().Text());
        co_return;
      }
      events.push_back(std::move(*e));
    }
    auto body = SimDevice::uploadBody(events);
    if (!body) {
      noteError(loop.stats, body.error().Text());
      co_return;
    }
    auto t0 = Clock::now();
    auto answer =
        co_await postPatiently(conn, loop.io, devicePath(d.dev, kEventsPath), *body, loop.stats);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    if (!answer || answer->status != 200) {
      noteError(loop.stats, "upload: " + describe(answer));
      continue;
    }
    auto parsed = ParseUploadAnswer(answer->body);
    if (!parsed) {
      noteError(loop.stats, "upload answer: " + parsed.error().Text());
      continue;
    }
    ++loop.stats.uploads;
    loop.stats.latencyMicros.push_back(static_cast<uint64_t>(micros));
    if (parsed->accepted < d.dev.head()) ++loop.stats.shortAcks;
    loop.stats.events +=
        static_cast<uint64_t>(std::clamp<int64_t>(parsed->accepted, 0, d.dev.head()));
    ++loop.stats.states[parsed->state];
  }
  loop.stats.connections += conn.opened();
}

// One chunk of the long device's chain: hashed in order (each event names
// its predecessor), then signed and encoded on all threads.
Result<std::vector<std::pair<std::string, int64_t>>> longChunk(SimDevice& dev, size_t count,
                                                               Wall::time_point& at, int threads) {
  std::vector<nc::Event> events;
  events.reserve(count);
  for (size_t k = 0; k < count; ++k) {
    auto kind = dev.head() == 0         ? EventKind::Startup
                : dev.head() % 997 == 0 ? EventKind::DnsRepaired
                                        : EventKind::Heartbeat;
    auto e = dev.next(kind, at, false);
    if (!e) return Fail(e.error());
    events.push_back(std::move(*e));
    at += std::chrono::seconds(30);
  }
  size_t batches = (count + 99) / 100;
  std::vector<std::pair<std::string, int64_t>> bodies(batches);
  std::atomic<bool> failed{false};
  parallelFor(batches, threads, [&](size_t b) {
    auto first = events.begin() + static_cast<std::ptrdiff_t>(b * 100);
    auto last = events.begin() + static_cast<std::ptrdiff_t>(std::min(count, (b + 1) * 100));
    std::vector<nc::Event> batch(first, last);
    for (auto& e : batch) {
      if (!dev.signEvent(e)) failed = true;
    }
    auto body = SimDevice::uploadBody(batch);
    if (!body) {
      failed = true;
      return;
    }
    bodies[b] = {std::move(*body), batch.back().Sequence};
  });
  if (failed) return Fail("signing the long device's events failed");
  return bodies;
}

asio::awaitable<void> uploadChunk(DeviceRun& d,
                                  const std::vector<std::pair<std::string, int64_t>>& bodies) {
  for (const auto& [body, last] : bodies) {
    // After a failure the rest of the chain would only be gaps.
    if (!co_await upload(d, body, last)) co_return;
  }
}

}  // namespace

Result<FillFigures> FillFleet(const FillOptions& o) {
  FillFigures out;
  auto loops = makeLoops(o.threads);
  std::atomic<size_t> next{0};
  auto t0 = Clock::now();
  size_t workers = std::max<size_t>(1, std::min(o.workers, o.devices));
  for (size_t w = 0; w < workers; ++w)
    asio::co_spawn(loops[w % loops.size()]->io, fillWorker(next, o, *loops[w % loops.size()]),
                   asio::detached);
  runLoops(loops);
  out.fleet.seconds = secondsSince(t0);
  for (auto& l : loops) merge(out.fleet, l->stats);

  if (o.longEvents == 0) return out;
  // The long device's heartbeats end now and go back in time 30 s apart.
  Loop loop;
  DeviceRun d(o.tag + "-long", 0, loop, o.server);
  out.longDeviceID = d.dev.id();
  asio::co_spawn(loop.io, registerKey(d), asio::detached);
  loop.io.run();
  if (loop.stats.errors > 0) {
    out.longDevice = loop.stats;
    return out;
  }
  auto at = Wall::now() - std::chrono::seconds(30) * static_cast<int64_t>(o.longEvents);
  constexpr size_t kChunk = 20000;
  auto start = Clock::now();
  size_t made = std::min(kChunk, o.longEvents);
  auto chunk = longChunk(d.dev, made, at, o.threads);
  if (!chunk) return Fail(chunk.error());
  while (true) {
    // The next chunk is signed while this one is uploaded.
    size_t nextCount = std::min(kChunk, o.longEvents - made);
    std::future<Result<std::vector<std::pair<std::string, int64_t>>>> ahead;
    if (nextCount > 0)
      ahead = std::async(std::launch::async,
                         [&, nextCount] { return longChunk(d.dev, nextCount, at, o.threads); });
    loop.io.restart();
    asio::co_spawn(loop.io, uploadChunk(d, *chunk), asio::detached);
    loop.io.run();
    if (nextCount == 0) break;
    chunk = ahead.get();
    if (!chunk) return Fail(chunk.error());
    made += nextCount;
    if (loop.stats.errors > 0 || loop.stats.shortAcks > 0) break;
  }
  loop.stats.seconds = secondsSince(start);
  loop.stats.connections = d.conn.opened();
  ++loop.stats.states[d.state];
  out.longDevice = loop.stats;
  return out;
}

}  // namespace norvale::reportload
