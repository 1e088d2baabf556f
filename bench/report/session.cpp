// A simulated device's session with the reporting server, and the helpers
// both modes of the load generator run on.

#include "bench/report/session.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvale::reportload {

namespace asio = boost::asio;
namespace nc = compliance;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

std::string devicePath(const SimDevice& d, const char* what) {
  return "/api/devices/" + d.id() + what;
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

EventKind kindOf(uint64_t n) {
  if (n == 0) return EventKind::Startup;
  return n % 20 == 0 ? EventKind::DnsRepaired : EventKind::Heartbeat;
}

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

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::vector<std::unique_ptr<Loop>> makeLoops(int threads) {
  std::vector<std::unique_ptr<Loop>> loops;
  for (int i = 0; i < std::max(threads, 1); ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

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

}  // namespace norvale::reportload
