#pragma once

// A few threads that pack sealed chain blocks for the writer lanes, so that
// a lane's one connection spends its time on statements, not on compressing
// and checking blocks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace norvale::report {

class PackPool {
 public:
  explicit PackPool(size_t threads);
  // Runs what is still queued, then joins every thread.
  ~PackPool();
  PackPool(const PackPool&) = delete;
  PackPool& operator=(const PackPool&) = delete;

  // Runs `work` on one of the threads, in the order posted. `work` must own
  // what it uses: whoever posted it may have stopped waiting for it.
  void post(std::function<void()> work);

 private:
  void serve();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's pool, started at its first use and joined at exit: half the
// cores (two at least), since the request threads checking signatures need
// the rest.
PackPool& packPool();

}  // namespace norvale::report
