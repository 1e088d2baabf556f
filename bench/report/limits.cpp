// The ingest ceilings of this machine: signature checks on all cores, and
// storage alone through the server's store.

#include "bench/report/limits.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string_view>
#include <thread>

#include "bench/report/session.h"
#include "internal/compliance/canonical.h"
#include "internal/report/api.h"
#include "internal/report/store.h"

namespace norvale::reportload {

namespace nc = compliance;
namespace nr = report;
using Clock = std::chrono::steady_clock;

namespace {

// Signature checks on this thread until `until`; 0 when one fails.
uint64_t verifyUntil(Clock::time_point until) {
  // One event is signed once and then checked repeatedly, so the rate counts verification alone,
  // not signing or encoding.
  SimDevice dev("verify-rate", 0);
  auto e = dev.next(EventKind::Heartbeat, std::chrono::system_clock::now());
  if (!e) return 0;
  auto canonical = nc::encodeSignable(nc::signableOf(*e));
  auto sig = nc::base64urlDecode(e->Signature);
  // The decoded signature must be exactly crypto_sign_BYTES long before it is used as a raw
  // pointer.
  if (!canonical || !sig || sig->size() != crypto_sign_BYTES) return 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(canonical->data());
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data());
  uint64_t n = 0;
  // The clock is read once per 200 checks, so a thread can run up to 199 checks past the deadline;
  // each one is counted.
  while (Clock::now() < until) {
    for (int i = 0; i < 200; ++i, ++n) {
      if (crypto_sign_verify_detached(s, msg, canonical->size(), dev.publicKey().data()) != 0)
        return 0;
    }
  }
  return n;
}

// As `serve` sizes them on this machine: the store's connections, and the
// workers that call it.
size_t serverConnections() { return std::max(4u, 2 * std::thread::hardware_concurrency()); }
// With 8 hardware threads this gives 16 store connections and 64 workers; a zero from
// hardware_concurrency still gives 4 and 16.
size_t serverWorkers() { return 4 * serverConnections(); }

}  // namespace

// Every thread shares one deadline a second after start. The rate divides the total by the time
// actually elapsed, joins included. One failing thread, or zero threads, makes the result 0.
double VerifyRate(int threads) {
  std::atomic<uint64_t> total{0};
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  auto until = start + std::chrono::seconds(1);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      uint64_t n = verifyUntil(until);
      if (n == 0) failed = true;
      total += n;
    });
  }
  for (auto& t : pool) t.join();
  if (failed) return 0;
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Keys are registered and bodies split before the clock starts, so the measured time covers only
// uploadUnverified calls.
Result<StorageFigures> StorageRate(const std::string& url,
                                   const std::vector<std::unique_ptr<DeviceRun>>& devices,
                                   size_t writeLanes) {
  auto store = nr::Store::open(url, serverConnections(), writeLanes);
  if (!store) return Fail(store.error().Wrap("storage database"));
  auto now = static_cast<nr::UnixTime>(std::time(nullptr));
  // Split as the server's handler splits them, before the clock starts.
  std::vector<std::vector<std::vector<std::string_view>>> uploads(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    const DeviceRun& d = *devices[i];
    auto key = (*store)->registerKey(d.dev.id(), nc::publicKeyBase64(d.dev.publicKey()), now);
    if (!key) return Fail(key.error().Wrap("register " + d.dev.id()));
    for (const auto& body : d.bodies) {
      auto events = nr::splitUploadBody(body);
      if (!events) return Fail(events.error().Wrap("upload of " + d.dev.id()));
      uploads[i].push_back(std::move(*events));
    }
  }

  std::atomic<size_t> next{0};
  std::atomic<uint64_t> stored{0};
  std::mutex mu;
  std::string firstError;
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (size_t w = 0; w < serverWorkers(); ++w) {
    workers.emplace_back([&] {
      // The atomic counter hands each device to exactly one worker, which sends that device's
      // batches in order.
      for (size_t i; (i = next++) < devices.size();) {
        const DeviceRun& d = *devices[i];
        for (size_t b = 0; b < uploads[i].size(); ++b) {
          auto out = (*store)->uploadUnverified(d.dev.id(), uploads[i][b], now);
          // A batch counts only if the store accepted through that batch's last sequence.
          // Otherwise the device's remaining batches are skipped, and only the first such failure
          // is kept.
          if (!out || out->acceptedThrough != d.lastSeqs[b]) {
            std::lock_guard lock(mu);
            if (firstError.empty())
              firstError = d.dev.id() + ": " + (out ? "stored only in part" : out.error().Text());
            break;
          }
          stored += out->stored;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  // The figures are built before the error check, and an error discards them.
  StorageFigures f{stored.load(), std::chrono::duration<double>(Clock::now() - start).count()};
  if (!firstError.empty()) return Fail("storage run: " + firstError);
  return f;
}

}  // namespace norvale::reportload
