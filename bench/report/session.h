#pragma once

// What the load generator's two modes share: the per-thread loops, a
// simulated device's session with the server (key registration, uploads
// booked against its chain, patient retries) and small run helpers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/report/device.h"
#include "bench/report/http_client.h"
#include "bench/report/load.h"

namespace norvale::reportload {

inline constexpr const char* kKeyPath = "/compliance/key";
inline constexpr const char* kEventsPath = "/compliance/events";

// One loop per thread; each device belongs to one loop for the whole run, so
// a device's figures are only touched by its own thread.
struct Loop {
  boost::asio::io_context io{1};
  Figures stats;
};

// One simulated device in a run: its chain, its connection and what the
// server has acknowledged of it.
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

std::string devicePath(const SimDevice& d, const char* what);
// Runs each loop (anything with an `io` context) on a thread of its own
// until all of them are out of work.
template <class L>
void runLoops(std::vector<std::unique_ptr<L>>& loops) {
  std::vector<std::thread> threads;
  for (auto& l : loops) {
    l->io.restart();
    threads.emplace_back([&io = l->io] { io.run(); });
  }
  for (auto& t : threads) t.join();
}
std::vector<std::unique_ptr<Loop>> makeLoops(int threads);
// Runs fn(i) for i in [0, n) on `threads` threads.
void parallelFor(size_t n, int threads, const std::function<void(size_t)>& fn);
void noteError(Figures& f, std::string what);
void merge(Figures& into, const Figures& from);
double secondsSince(std::chrono::steady_clock::time_point t);
// The kind of a device's n-th event (counted from 0): a startup first, then
// heartbeats with a DNS repair now and then.
EventKind kindOf(uint64_t n);
// n events of the device's chain, created at `at`, as one upload body.
Result<std::string> buildBatch(DeviceRun& d, size_t n, std::chrono::system_clock::time_point at);

// A request as a device's uploader makes it, with the patience of one: a
// "busy" answer (503, 429) or a failed connection is tried again after a
// growing pause; any other answer is final.
boost::asio::awaitable<Result<Response>> postPatiently(Connection& conn,
                                                       boost::asio::io_context& io,
                                                       const std::string& path,
                                                       const std::string& body, Figures& f);
std::string describe(const Result<Response>& answer);
boost::asio::awaitable<bool> registerKey(DeviceRun& d);
// Sends one upload and books its answer against the device's chain; true
// when the server acknowledged all of it.
boost::asio::awaitable<bool> upload(DeviceRun& d, const std::string& body, int64_t lastSeq);

}  // namespace norvale::reportload
