#pragma once

// The shape every daemon of the suite shares: its signals taken on its own
// loop, its work run as jobs on a job thread (periodic ones on a fixed
// grid), and a stop that is orderly and bounded.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"

namespace asio {
class io_context;
}

namespace norvale::supervisor {

// How long a stop may wait for the work in progress and the teardown, all
// told. launchd kills a daemon that outstays its grace period, and a kill
// leaves no record of the shutdown; leaving on time does.
inline constexpr std::chrono::milliseconds kStopBound{1500};

// Holds SIGTERM, SIGINT and `more` in the calling thread, and so in every
// thread it starts. Called as main()'s first instruction: a signal that
// comes while the daemon is still starting (boot-time commands, opening the
// ledger; `norvale-ctl standby` may signal a watchdog just launched) then
// waits for the daemon's loop instead of taking its default action, which
// for SIGUSR1 would end the process. DaemonLoop::Run lets them through on the
// loop's thread only, so no other thread's system call is cut short by one.
void HoldDaemonSignals(std::initializer_list<int> more = {});

class DaemonLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    Clock::duration stopBound = kStopBound;
    // Called on the loop when the first stop signal is taken. Given, it
    // owns the loop's end (it stops the loop once its own work is done,
    // bounded by its own limits); not given, the daemon stops the loop at
    // once.
    std::function<void(int sig)> onStop = nullptr;
    Logf log = ProcessLog();
  };

  explicit DaemonLoop(asio::io_context& loop);
  DaemonLoop(asio::io_context& loop, Options options);
  ~DaemonLoop();
  DaemonLoop(const DaemonLoop&) = delete;
  DaemonLoop& operator=(const DaemonLoop&) = delete;

  // Jobs run one at a time, in order, on the job thread, never on the
  // loop: a job may take seconds (tool runs, launchctl, the database)
  // without holding up signals or the daemon's own loop. A job that finds
  // the stop begun is not started.

  // Runs `work` on a grid of `period` from Run's start (see TickGrid):
  // first one period in, never a backlog.
  void Every(std::string name, Clock::duration period, std::function<void()> work);
  // Runs `work` once; posted before Run, ahead of the first grid tick.
  void Post(std::string name, std::function<void()> work);
  // Runs `work` as a job whenever `sig` is taken (not SIGTERM or SIGINT,
  // which stop the daemon). The signal must be held as HoldDaemonSignals
  // holds it.
  void OnSignal(int sig, std::string name, std::function<void()> work);

  // True from the moment the stop begins, on any thread: long jobs ask
  // between their steps and end early.
  bool Stopping() const { return stopping_.load(); }
  // Requested at the same moment: requests in flight (uploads) are
  // abandoned on it.
  std::stop_token StopToken() const { return stop_.get_token(); }
  // Begins the stop as a signal would (sig 0: none); any thread.
  void Stop(int sig = 0);

  // Takes the signals on `loop` and runs it on the calling thread until the
  // stop; then waits for the job in progress, at most until the stop
  // bound. Returns the stop signal (0 when the loop ended on its own).
  int Run();

  // The last step of main(), after the stop's records are written. Runs
  // `teardown` (what waits for threads: the ledger's uploader, a server's
  // workers) within what is left of the bound and returns `status` for main
  // to return. When a job or the teardown is still running at the bound,
  // it logs what and ends the process at once with `status` instead:
  // unwinding would wait for it.
  int Finish(int status, std::function<void()> teardown = {});

 private:
  struct Job {
    std::string name;
    std::function<void()> work;
    Clock::duration period{};  // grid jobs only
  };
  struct Machinery;  // the Asio parts, kept out of this header

  void runJob(const Job& job);
  void beginStop(int sig);
  void takeSignal(int sig);
  [[noreturn]] void leaveNow(int status, const std::string& what);

  asio::io_context& loop_;
  Options options_;
  std::unique_ptr<Machinery> m_;
  std::vector<std::unique_ptr<Job>> grid_;
  std::vector<std::pair<int, std::unique_ptr<Job>>> signalJobs_;

  std::atomic<bool> stopping_{false};
  std::atomic<int> stopSignal_{0};
  std::stop_source stop_;
  Clock::time_point stopDeadline_{};

  std::mutex mu_;  // the job thread's state, below
  std::condition_variable changed_;
  bool jobsEnded_ = false;
  std::string running_;  // the job in progress, for the log
  std::thread jobThread_;
};

}  // namespace norvale::supervisor
