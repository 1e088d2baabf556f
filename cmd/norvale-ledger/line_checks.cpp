// Order-preserving parallel checks of a ledger's lines.

#include "cmd/norvale-ledger/line_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvale::ledger {

namespace nc = compliance;

namespace {

// Bytes read at a time. A batch is the complete lines of one read: about
// 1,500 events of a typical ledger, enough to keep the locking below rare.
constexpr size_t kChunk = 1 << 20;

struct Batch {
  std::string text;
  std::vector<std::string_view> lines;
  bool lastWithoutLineFeed = false;
  std::vector<nc::EventCheck> checks;
  bool done = false;  // guarded by Pipeline::mu
};

// Batches move from the reader to the workers (`work`) and, in the order
// they were read, to the reporting thread (`inOrder`).
class Pipeline {
 public:
  Pipeline(const nc::PublicKey& pub, unsigned jobs) : pub_(pub), limit_(2 * size_t{jobs} + 2) {}

  // Reader side: waits while too many batches are in flight, so memory stays
  // bounded however far the checks fall behind the disk.
  void push(std::shared_ptr<Batch> b) {
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [&] { return inOrder_.size() < limit_; });
    work_.push_back(b);
    inOrder_.push_back(std::move(b));
    workCv_.notify_one();
    doneCv_.notify_all();
  }

  // A batch to fill: one handed back by the reporting side when there is
  // one, so that its buffers are reused. Fresh memory costs a page fault per
  // page, which on a year's ledger added seconds of CPU time.
  std::shared_ptr<Batch> fresh() {
    std::lock_guard lock(mu_);
    if (spare_.empty()) return std::make_shared<Batch>();
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void recycle(std::shared_ptr<Batch> b) {
    b->text.clear();
    b->lines.clear();
    b->checks.clear();
    b->lastWithoutLineFeed = false;
    b->done = false;
    std::lock_guard lock(mu_);
    spare_.push_back(std::move(b));
  }

  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    workCv_.notify_all();
    doneCv_.notify_all();
  }

  void work() {
    for (;;) {
      std::shared_ptr<Batch> b;
      {
        std::unique_lock lock(mu_);
        workCv_.wait(lock, [&] { return finished_ || !work_.empty(); });
        if (work_.empty()) return;
        b = std::move(work_.front());
        work_.pop_front();
      }
      b->checks.resize(b->lines.size());
      for (size_t i = 0; i < b->lines.size(); ++i) {
        if (!b->lines[i].empty()) b->checks[i] = nc::checkEvent(pub_, b->lines[i]);
      }
      std::lock_guard lock(mu_);
      b->done = true;
      doneCv_.notify_all();
    }
  }

  // The next batch in file order once it is checked; null at the end.
  std::shared_ptr<Batch> next() {
    std::unique_lock lock(mu_);
    doneCv_.wait(lock, [&] {
      return (!inOrder_.empty() && inOrder_.front()->done) || (finished_ && inOrder_.empty());
    });
    if (inOrder_.empty()) return nullptr;
    auto b = std::move(inOrder_.front());
    inOrder_.pop_front();
    roomCv_.notify_one();
    return b;
  }

 private:
  const nc::PublicKey& pub_;
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable workCv_, doneCv_, roomCv_;
  std::deque<std::shared_ptr<Batch>> work_, inOrder_;
  std::vector<std::shared_ptr<Batch>> spare_;
  bool finished_ = false;
};

// Reads fd into batches of whole lines until its end or a read error.
Status readBatches(int fd, Pipeline& p) {
  std::string carry;  // the start of a line whose line feed is not read yet
  for (;;) {
    auto b = p.fresh();
    std::string& buf = b->text;
    // Swapped, not copied: a line longer than many reads grows in place.
    buf.swap(carry);
    carry.clear();
    size_t old = buf.size();
    buf.resize(old + kChunk);
    ssize_t got = ::read(fd, buf.data() + old, kChunk);
    if (got < 0) {
      int err = errno;
      buf.resize(old);
      carry.swap(buf);
      p.recycle(std::move(b));
      if (err == EINTR) continue;
      return Fail(Error::Sys("read", err));
    }
    buf.resize(old + static_cast<size_t>(got));
    bool eof = got == 0;
    size_t end = buf.size();
    if (!eof) {
      size_t nl = buf.rfind('\n');
      if (nl == std::string::npos) {
        carry.swap(buf);  // a line longer than one read
        p.recycle(std::move(b));
        continue;
      }
      end = nl + 1;
      carry.assign(buf, end);
      buf.resize(end);
    }
    std::string_view rest = buf;
    size_t used = 0;
    while (used < rest.size()) {
      size_t nl = rest.find('\n', used);
      if (nl == std::string_view::npos) {
        b->lines.push_back(rest.substr(used));
        b->lastWithoutLineFeed = true;
        break;
      }
      b->lines.push_back(rest.substr(used, nl - used));
      used = nl + 1;
    }
    if (b->lines.empty()) {
      p.recycle(std::move(b));
    } else {
      p.push(std::move(b));
    }
    if (eof) return {};
  }
}

}  // namespace

Status checkLines(int fd, const nc::PublicKey& pub, unsigned jobs, const LineSink& sink) {
  Pipeline p(pub, jobs);
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < std::max(1u, jobs); ++i) workers.emplace_back([&] { p.work(); });
  Status read;
  std::jthread reader([&] {
    read = readBatches(fd, p);
    p.finish();
  });
  while (auto b = p.next()) {
    for (size_t i = 0; i < b->lines.size(); ++i) {
      sink(b->lines[i], b->lastWithoutLineFeed && i + 1 == b->lines.size(), b->checks[i]);
    }
    p.recycle(std::move(b));
  }
  reader.join();
  return read;
}

}  // namespace norvale::ledger
