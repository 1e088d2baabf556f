#pragma once

// What the load generator reports about the server process (CPU time and
// resident memory from /proc, sampled once a second) and about upload latencies. Linux only: the
// generator is a benchmark tool, not part of what ships.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace norvale::reportload {

struct ProcSample {
  double cpuSeconds = 0;  // user + system time of the process, all threads
  uint64_t rssKiB = 0;
};

// The two readers take the texts of /proc/PID/stat and /proc/PID/status.
// The command name in stat may hold blanks and parentheses, so fields are
// counted from the last ')'.
Result<double> ParseStatCPUSeconds(std::string_view stat, long ticksPerSecond);
Result<uint64_t> ParseStatusRSSKiB(std::string_view status);

Result<ProcSample> ReadProc(pid_t pid);

// The q-quantile (0..1) of the values by the nearest-rank rule; sorts them.
// 0 for no values.
uint64_t Quantile(std::vector<uint64_t>& values, double q);

// Samples the server once a second between start() and stop().
class ProcSampler {
 public:
  explicit ProcSampler(pid_t pid) : pid_(pid) {}
  ~ProcSampler() { stop(); }

  void start() {
    if (pid_ <= 0) return;
    begin_ = std::chrono::steady_clock::now();
    take();
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) {
        lock.unlock();
        take();
        lock.lock();
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    thread_.join();
    take();
  }

  struct Point {
    double at;
    ProcSample sample;
  };
  std::vector<Point> points() const {
    std::lock_guard lock(mu_);
    return points_;
  }
  std::string error() const {
    std::lock_guard lock(mu_);
    return error_;
  }

  // CPU seconds and wall seconds between the first and the last sample,
  // and the resident memory at the first, largest and last.
  struct Summary {
    double cpuSeconds = 0, wallSeconds = 0;
    uint64_t rssStartKiB = 0, rssMaxKiB = 0, rssEndKiB = 0;
  };
  std::optional<Summary> summary() const;

 private:
  void take() {
    auto s = ReadProc(pid_);
    double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count();
    std::lock_guard lock(mu_);
    if (s) {
      points_.push_back({at, *s});
    } else if (error_.empty()) {
      error_ = s.error().Text();
    }
  }

  pid_t pid_;
  std::chrono::steady_clock::time_point begin_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Point> points_;
  std::string error_;
  std::thread thread_;
};

}  // namespace norvale::reportload
