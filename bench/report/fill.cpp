// Fills a server for its pages: a large fleet of short chains, then one
// device with a long history of heartbeats.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/report/device.h"
#include "bench/report/load.h"
#include "bench/report/session.h"

namespace norvale::reportload {

namespace asio = boost::asio;
namespace nc = compliance;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

// Workers share `next`: each claims an index with next++ and stops once it reaches o.devices, so
// every device is filled by exactly one worker, whatever the worker count.
asio::awaitable<void> fillWorker(std::atomic<size_t>& next, const FillOptions& o, Loop& loop) {
  Connection conn(loop.io, o.server);
  for (size_t i = next++; i < o.devices; i = next++) {
    DeviceRun d(o.tag, i, loop, o.server);
    // The worker's connection carries every device it fills.
    auto key = co_await postPatiently(conn, loop.io, devicePath(d.dev, kKeyPath), d.dev.keyBody(),
                                      loop.stats);
    // A failed registration only skips this device; a failure building events or the body ends the
    // whole worker through co_return.
    if (!key || (key->status != 200 && key->status != 201)) {
      noteError(loop.stats, "key registration: " + describe(key));
      continue;
    }
    ++loop.stats.keys;
    // Indexes 0, 10, 20 and so on upload three events, the others two; every event of one device
    // carries the same creation time.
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
    // Timed around the whole postPatiently call, so any waiting inside it counts in the latency.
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
    // head() is the last sequence built, so accepting fewer is a short acknowledgement; the events
    // counted are clamped to 0..head, so accepted 5 with head 3 adds 3.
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
    // head() is read before next, so the event after a multiple of 997 is the repair: head 997
    // makes sequence 998 one.
    auto kind = dev.head() == 0         ? EventKind::Startup
                : dev.head() % 997 == 0 ? EventKind::DnsRepaired
                                        : EventKind::Heartbeat;
    auto e = dev.next(kind, at, false);
    if (!e) return Fail(e.error());
    events.push_back(std::move(*e));
    // `at` belongs to the caller, so the 30-second steps carry on from one chunk into the next.
    at += std::chrono::seconds(30);
  }
  // Batches of 100, rounded up: 250 events give three bodies, the last with 50; `bodies` is sized
  // first so each task fills only its own slot.
  size_t batches = (count + 99) / 100;
  std::vector<std::pair<std::string, int64_t>> bodies(batches);
  std::atomic<bool> failed{false};
  parallelFor(batches, threads, [&](size_t b) {
    auto first = events.begin() + static_cast<std::ptrdiff_t>(b * 100);
    auto last = events.begin() + static_cast<std::ptrdiff_t>(std::min(count, (b + 1) * 100));
    // Each task signs its own copy and only reads `events`, so `failed` is the one thing the tasks
    // write in common.
    std::vector<nc::Event> batch(first, last);
    for (auto& e : batch) {
      if (!dev.signEvent(e)) failed = true;
    }
    auto body = SimDevice::uploadBody(batch);
    if (!body) {
      failed = true;
      return;
    }
    // The sequence kept with each body is that of its last event, which uploadChunk hands to
    // upload.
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
  // At least one worker and no more than there are devices: 8 workers for 3 devices start 3,
  // spread round-robin over the loops.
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
  // The "-long" suffix gives this device an identifier apart from every fleet device.
  DeviceRun d(o.tag + "-long", 0, loop, o.server);
  out.longDeviceID = d.dev.id();
  asio::co_spawn(loop.io, registerKey(d), asio::detached);
  loop.io.run();
  // A failed registration returns the fleet figures with the long device's stats and no chain
  // uploaded.
  if (loop.stats.errors > 0) {
    out.longDevice = loop.stats;
    return out;
  }
  auto at = Wall::now() - std::chrono::seconds(30) * static_cast<int64_t>(o.longEvents);
  constexpr size_t kChunk = 20000;
  auto start = Clock::now();
  // With 50000 events the chunks are 20000, 20000 and 10000; the loop breaks after uploading the
  // third, when nextCount is 0.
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
    // run returns once it is out of work, and an io_context has to be restarted before it can run
    // again.
    loop.io.restart();
    asio::co_spawn(loop.io, uploadChunk(d, *chunk), asio::detached);
    loop.io.run();
    if (nextCount == 0) break;
    // The error check comes only after get, so the signing thread started above has always
    // finished by the time the function returns; `made` counts events built, not events sent.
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
