#include "cmd/norvale-watchdog/signal_queue.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace norvale::watchdog {
namespace {

// Read by the handler; set once before any signal is routed here.
std::atomic<int> g_write_fd{-1};
// Signals caught and not yet served by the loop (in the pipe or read).
std::atomic<int> g_queued{0};

static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int sig) {
  int saved = errno;
  if (g_queued.fetch_add(1) >= SignalQueue::kCapacity) {
    g_queued.fetch_sub(1);
  } else {
    unsigned char byte = static_cast<unsigned char>(sig);
    if (::write(g_write_fd.load(), &byte, 1) != 1) g_queued.fetch_sub(1);
  }
  errno = saved;
}

Status setFlags(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
    return Fail(Error::Sys("pipe flags", errno));
  int fd_flags = ::fcntl(fd, F_GETFD);
  if (fd_flags < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0)
    return Fail(Error::Sys("pipe flags", errno));
  return {};
}

}  // namespace

SignalQueue::~SignalQueue() {
  if (read_fd_ >= 0) ::close(read_fd_);
  // The write end stays open: a handler may still run after this point.
}

Status SignalQueue::Open() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::Sys("signal pipe", errno));
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  if (auto st = setFlags(read_fd_); !st) return st;
  if (auto st = setFlags(write_fd_); !st) return st;
  g_write_fd.store(write_fd_);
  return {};
}

Status SignalQueue::Catch(std::initializer_list<int> signals) {
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0) return Fail(Error::Sys("sigaction", errno));
  }
  return {};
}

void SignalQueue::drain() {
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) waiting_.push_back(buf[i]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

bool SignalQueue::Pending() {
  drain();
  return !waiting_.empty();
}

bool SignalQueue::Waiting(std::initializer_list<int> signals) {
  drain();
  for (int sig : waiting_) {
    for (int wanted : signals) {
      if (sig == wanted) return true;
    }
  }
  return false;
}

int SignalQueue::Pop() {
  int sig = waiting_.front();
  waiting_.pop_front();
  g_queued.fetch_sub(1);
  return sig;
}

void SignalQueue::Wait(std::chrono::steady_clock::duration limit) {
  if (!waiting_.empty()) return;
  using std::chrono::milliseconds;
  int timeout = -1;
  if (limit != std::chrono::steady_clock::duration::max()) {
    // Round up, so that the loop does not wake just before a tick is due.
    auto ms = std::chrono::ceil<milliseconds>(limit).count();
    timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  struct pollfd pfd {};
  pfd.fd = read_fd_;
  pfd.events = POLLIN;
  // An interrupted wait just returns; the loop looks at its sources again.
  ::poll(&pfd, 1, timeout);
}

}  // namespace norvale::watchdog
