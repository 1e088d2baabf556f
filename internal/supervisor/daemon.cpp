// The daemons' shared shape on Asio: a signal_set on the daemon's loop, a
// job thread with its own loop for the jobs and their grid timers, and the
// bounded waits of the stop.

#include "internal/supervisor/daemon.h"

#include <pthread.h>
#include <signal.h>

#include <asio/error_code.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "internal/base/grid_ticker.h"
#include "internal/supervisor/command.h"

namespace norvale::supervisor {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

bool isStopSignal(int sig) { return sig == SIGTERM || sig == SIGINT; }

}  // namespace

void HoldDaemonSignals(std::initializer_list<int> more) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  for (int sig : more) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct DaemonLoop::Machinery {
  asio::io_context jobs{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy{
      jobs.get_executor()};
  std::optional<asio::signal_set> signals;
  std::function<void(const asio::error_code&, int)> onSignal;
  std::vector<std::unique_ptr<GridTicker>> tickers;  // job thread only, once running
};

DaemonLoop::DaemonLoop(asio::io_context& loop) : DaemonLoop(loop, Options{}) {}

DaemonLoop::DaemonLoop(asio::io_context& loop, Options options)
    : loop_(loop), options_(std::move(options)), m_(std::make_unique<Machinery>()) {}

DaemonLoop::~DaemonLoop() {
  if (!jobThread_.joinable()) return;
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = jobsEnded_;
  }
  if (ended) {
    jobThread_.join();
    return;
  }
  // Only a Finish that returned early gets here with a job still running
  // (and the process is about to end): its loop must outlive it.
  jobThread_.detach();
  (void)m_.release();
}

void DaemonLoop::Every(std::string name, Clock::duration period, std::function<void()> work) {
  grid_.push_back(std::make_unique<Job>(Job{std::move(name), std::move(work), period}));
}

void DaemonLoop::Post(std::string name, std::function<void()> work) {
  auto job = std::make_shared<Job>(Job{std::move(name), std::move(work), {}});
  asio::post(m_->jobs, [this, job] { runJob(*job); });
}

void DaemonLoop::OnSignal(int sig, std::string name, std::function<void()> work) {
  signalJobs_.emplace_back(sig, std::make_unique<Job>(Job{std::move(name), std::move(work), {}}));
}

void DaemonLoop::runJob(const Job& job) {
  if (Stopping()) return;
  {
    std::lock_guard lock(mu_);
    running_ = job.name;
  }
  job.work();
  std::lock_guard lock(mu_);
  running_.clear();
}

void DaemonLoop::Stop(int sig) {
  {
    // Under the lock, so that whoever finds the stop begun finds its
    // deadline too.
    std::lock_guard lock(mu_);
    if (stopping_.load()) return;
    stopDeadline_ = Clock::now() + options_.stopBound;
    stopSignal_.store(sig);
    stopping_.store(true);
  }
  stop_.request_stop();
  // The job thread ends once the job in progress returns: its tickers are
  // stopped behind it and nothing else keeps its loop going.
  asio::post(m_->jobs, [this] {
    for (auto& ticker : m_->tickers) ticker->Stop();
  });
  m_->busy.reset();
  asio::post(loop_, [this, sig] {
    if (options_.onStop) {
      options_.onStop(sig);
    } else {
      loop_.stop();
    }
  });
}

void DaemonLoop::takeSignal(int sig) {
  // Signals taken while stopping stay caught and change nothing.
  if (Stopping()) return;
  if (isStopSignal(sig)) return Stop(sig);
  for (auto& [number, job] : signalJobs_) {
    if (number == sig) asio::post(m_->jobs, [this, j = job.get()] { runJob(*j); });
  }
}

int DaemonLoop::Run() {
  const auto origin = Clock::now();
  for (auto& job : grid_) {
    m_->tickers.push_back(std::make_unique<GridTicker>(
        m_->jobs, job->period, [this, j = job.get()] { runJob(*j); }, origin));
  }
  // Behind the jobs posted so far (the start-up pass): a grid tick never
  // runs before them, and one they overran follows them at once.
  asio::post(m_->jobs, [this] {
    if (Stopping()) return;
    for (auto& ticker : m_->tickers) ticker->Start();
  });
  // Started while the signals are held, so they never reach this thread.
  jobThread_ = std::thread([this] {
    m_->jobs.run();
    std::lock_guard lock(mu_);
    jobsEnded_ = true;
    changed_.notify_all();
  });

  sigset_t mine;
  sigemptyset(&mine);
  m_->signals.emplace(loop_);
  for (int sig : kStopSignals) {
    m_->signals->add(sig);
    sigaddset(&mine, sig);
  }
  for (auto& [sig, job] : signalJobs_) {
    m_->signals->add(sig);
    sigaddset(&mine, sig);
  }
  m_->onSignal = [this](const asio::error_code& ec, int sig) {
    if (ec) return;
    takeSignal(sig);
    m_->signals->async_wait(m_->onSignal);
  };
  m_->signals->async_wait(m_->onSignal);
  // The signal_set's handlers are in place: what was held (and what comes
  // from now on) is taken here, on the loop's thread.
  pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);

  loop_.run();
  // Held again: one that comes while the process unwinds stays pending
  // instead of ending it with its default action.
  pthread_sigmask(SIG_BLOCK, &mine, nullptr);
  // The loop also ends on its own (a server that failed): the jobs stop too.
  Stop(0);

  std::unique_lock lock(mu_);
  changed_.wait_until(lock, stopDeadline_, [this] { return jobsEnded_; });
  if (jobsEnded_) {
    lock.unlock();
    jobThread_.join();
  }
  return stopSignal_.load();
}

int DaemonLoop::Finish(int status, std::function<void()> teardown) {
  Clock::time_point deadline;
  {
    std::lock_guard lock(mu_);
    if (jobThread_.joinable() && !jobsEnded_) {
      leaveNow(status, running_.empty() ? std::string("a job") : running_);
    }
    deadline = stopDeadline_;
  }
  if (!teardown) return status;
  // On a thread of its own so that the wait for it can end; left behind
  // (with the process) when it outstays the bound.
  struct Progress {
    std::mutex mu;
    std::condition_variable done;
    bool ended = false;
  };
  auto progress = std::make_shared<Progress>();
  std::thread worker([progress, teardown = std::move(teardown)] {
    teardown();
    std::lock_guard lock(progress->mu);
    progress->ended = true;
    progress->done.notify_all();
  });
  std::unique_lock lock(progress->mu);
  if (!progress->done.wait_until(lock, deadline, [&] { return progress->ended; })) {
    lock.unlock();
    worker.detach();
    leaveNow(status, "the teardown");
  }
  lock.unlock();
  worker.join();
  return status;
}

void DaemonLoop::leaveNow(int status, const std::string& what) {
  options_.log(fmt::format(
      "stop: {} still running after {}; leaving without waiting for it", what,
      FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(options_.stopBound))));
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace norvale::supervisor
