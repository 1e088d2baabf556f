// Uploads from many simulated devices over keep-alive connections, one Asio
// loop per thread. Every device's chain stays valid: an upload that the
// server does not acknowledge in full is counted, never papered over.

#include "bench/report/load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bench/report/device.h"
#include "bench/report/session.h"

namespace norvale::reportload {

namespace asio = boost::asio;
namespace nc = compliance;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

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
    if (o.onBuilt) {
      if (auto ok = o.onBuilt(devices); !ok) return Fail(ok.error());
    }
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

}  // namespace norvale::reportload
