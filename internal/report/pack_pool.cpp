// The pack pool's threads: a queue and a condition variable.

#include "internal/report/pack_pool.h"

#include <algorithm>
#include <utility>

namespace norvale::report {

PackPool::PackPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

PackPool::~PackPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void PackPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void PackPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to run
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what it owned goes now, not under the lock
    lock.lock();
  }
}

PackPool& packPool() {
  static PackPool pool(std::max(2u, std::thread::hardware_concurrency() / 2));
  return pool;
}

}  // namespace norvale::report
