#pragma once

// Caught signals, handed from the signal handler to the loop through a
// pipe. The handler only queues; all handling happens on the loop.

#include <chrono>
#include <deque>
#include <initializer_list>

#include "internal/base/error.h"

namespace norvale::watchdog {

class SignalQueue {
 public:
  // Signals beyond this many waiting ones are dropped.
  static constexpr int kCapacity = 4;

  SignalQueue() = default;
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;
  ~SignalQueue();

  // Creates the pipe. One queue per process: the handler finds it through
  // a process-wide slot.
  Status Open();
  // Routes the given signals into the queue instead of their default
  // actions.
  Status Catch(std::initializer_list<int> signals);

  // True when a caught signal waits to be served.
  bool Pending();
  // True when one of the given signals waits to be served.
  bool Waiting(std::initializer_list<int> signals);
  // The oldest waiting signal; call only when Pending() is true.
  int Pop();
  // Waits until a signal arrives or `limit` has passed.
  void Wait(std::chrono::steady_clock::duration limit);

 private:
  void drain();

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::deque<int> waiting_;
};

}  // namespace norvale::watchdog
