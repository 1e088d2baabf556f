// The fleet simulation: per process, Macs on a few Asio loops, each Mac with
// two uploaders; across processes, a start signal and the figures through
// pipes.

#include "bench/report/fleet.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/report/device.h"
#include "bench/report/load.h"
#include "bench/report/session.h"
#include "bench/report/tls_client.h"
#include "internal/base/file.h"

namespace norvale::reportload {

namespace asio = boost::asio;
namespace nc = compliance;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

namespace {

// MacRun opens one connection per uploader and runShare starts one uploader coroutine on each;
// both share the MacRun's device, pending list and acked count.
constexpr int kUploaders = 2;  // the watchdog's and the repair daemon's

// The io_context gets a concurrency hint of 1; each loop's stats are merged into the total only
// after runLoops has returned.
struct FleetLoop {
  asio::io_context io{1};
  TlsClientContext tls;
  FleetFigures stats;
};

struct MacRun {
  // The server is picked by index modulo the server count (index 5 of two servers uses the
  // second), and each of the MacRun's connections speaks from MacAddress(i).
  MacRun(const FleetOptions& o, uint64_t i, FleetLoop& l)
      : index(i), dev(o.tag, i), loop(&l), server(&o.servers[i % o.servers.size()]) {
    for (auto& u : up)
      u = std::make_unique<TlsConnection>(l.io, l.tls, *server, MacAddress(i), o.keepAlive);
  }
  uint64_t index;  // in the whole fleet
  SimDevice dev;
  FleetLoop* loop;
  const ServerAddress* server;
  std::unique_ptr<TlsConnection> up[kUploaders];
  // Both uploaders append here in sequence order; entries at or below acked are dropped at the
  // start of the next upload.
  std::vector<nc::Event> pending;  // written to the Mac's ledger, not acknowledged
  int64_t acked = 0;
  uint64_t made = 0;
  bool registered = false;
};

// Every failure is counted, but only the first one's message is kept.
void noteFailure(FleetFigures& f, std::string what) {
  ++f.errors;
  if (f.firstError.empty()) f.firstError = std::move(what);
}

uint64_t micros(Clock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Key registrations before the clock starts, a few at a time over kept
// connections: they are the fleet's setup, not its steady load.
asio::awaitable<void> registerWorker(std::vector<MacRun*>& macs, size_t& next,
                                     const FleetOptions& o, FleetLoop& loop,
                                     asio::ip::address_v4 source) {
  // One kept connection per server, dialled when first needed.
  std::vector<std::unique_ptr<TlsConnection>> conns(o.servers.size());
  // `next` is shared by all workers of the loop; each claims a MacRun before its first co_await,
  // so no MacRun is registered twice.
  while (next < macs.size()) {
    MacRun& m = *macs[next++];
    // Indexing by m.index modulo the server count matches the server the MacRun picked, so the
    // kept connection leads to m's own server.
    auto& via = conns[m.index % conns.size()];
    if (!via) via = std::make_unique<TlsConnection>(loop.io, loop.tls, *m.server, source, true);
    Result<Response> answer = Fail("not sent");
    // Up to six tries, repeated only after a failed exchange or a 503 or 429 answer, with pauses
    // of 200, 400, 800, 1600 and 3200 ms and none after the sixth.
    for (int attempt = 0; attempt < 6; ++attempt) {
      TlsExchange how;
      answer = co_await via->Post(devicePath(m.dev, kKeyPath), m.dev.keyBody(), how);
      if ((answer && answer->status != 503 && answer->status != 429) || attempt == 5) break;
      asio::steady_timer pause(loop.io, std::chrono::milliseconds(200 << attempt));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Only a 200 or 201 marks the MacRun registered, and runShare starts uploaders for registered
    // ones alone.
    if (answer && (answer->status == 200 || answer->status == 201)) {
      m.registered = true;
      ++loop.stats.keys;
    } else {
      ++loop.stats.keyErrors;
      if (loop.stats.firstError.empty())
        loop.stats.firstError = "key registration: " + describe(answer);
    }
  }
}

// One uploader's passes: every pass the Mac's daemons have written `batch`
// new events; the uploader sends everything not yet acknowledged (at most
// 100), once, and leaves a failure to its next pass, as the suite does.
asio::awaitable<void> uploader(MacRun& m, TlsConnection& conn, const FleetOptions& o,
                               Clock::time_point first, Clock::time_point end) {
  FleetFigures& f = m.loop->stats;
  asio::steady_timer timer(m.loop->io);
  auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.interval));
  // Each pass waits for an absolute deadline one period after the previous one, so a slow upload
  // delays the next pass without shifting the grid; passes stop at the first deadline at or past
  // `end`.
  for (auto at = first; at < end; at += period) {
    timer.expires_at(at);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Every pass adds o.batch new events whatever happened before, so the pending list grows while
    // uploads fail.
    for (size_t i = 0; i < o.batch; ++i) {
      auto e = m.dev.next(kindOf(m.made++), Wall::now());
      if (!e) {
        noteFailure(f, "build event: " + e.error().Text());
        co_return;
      }
      m.pending.push_back(std::move(*e));
    }
    std::erase_if(m.pending, [&](const nc::Event& e) { return e.Sequence <= m.acked; });
    if (m.pending.empty()) continue;
    // At most the 100 oldest unacknowledged events; the rest wait for later passes.
    std::vector<nc::Event> batch(
        m.pending.begin(),
        m.pending.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(m.pending.size(), 100)));
    auto body = SimDevice::uploadBody(batch);
    if (!body) {
      noteFailure(f, "build batch: " + body.error().Text());
      co_return;
    }
    const int64_t last = batch.back().Sequence;
    ++f.passes;
    TlsExchange how;
    auto t0 = Clock::now();
    auto answer = co_await conn.Post(devicePath(m.dev, kEventsPath), *body, how);
    if (how.dialled) ++f.connections;
    if (how.handshakeMicros > 0) f.handshakeMicros.push_back(how.handshakeMicros);
    // A failed pass leaves `pending` as it was, so the same events go out again on a later pass of
    // either uploader.
    if (!answer || answer->status != 200) {
      if (how.refused) ++f.refused;
      if (answer && (answer->status == 503 || answer->status == 429)) ++f.busy;
      noteFailure(f, "upload: " + describe(answer));
      continue;
    }
    f.latencyMicros.push_back(micros(how.answered - t0));
    auto parsed = ParseUploadAnswer(answer->body);
    if (!parsed) {
      noteFailure(f, "upload answer: " + parsed.error().Text());
      continue;
    }
    ++f.uploads;
    if (parsed->accepted < last) ++f.shortAcks;
    // Only progress is counted: with acked 40, last 60 and accepted 55, the pass adds 15 events
    // and acked becomes 55.
    if (parsed->accepted > m.acked) {
      f.events += static_cast<uint64_t>(std::min(parsed->accepted, last) - m.acked);
      m.acked = parsed->accepted;
    }
  }
}

// The Macs of process `proc` of `procs`: those whose index has that rest.
Result<FleetFigures> runShare(const FleetOptions& o, int proc, const std::function<void()>& start) {
  std::vector<std::unique_ptr<FleetLoop>> loops;
  for (int i = 0; i < std::max(o.threads, 1); ++i) loops.push_back(std::make_unique<FleetLoop>());
  std::vector<std::unique_ptr<MacRun>> macs;
  std::vector<std::vector<MacRun*>> perLoop(loops.size());
  // This process takes the indexes with remainder `proc`: with three processes, process 1 runs 1,
  // 4, 7 and on, dealt round-robin over the loops by local count.
  for (size_t i = static_cast<size_t>(proc); i < o.macs; i += static_cast<size_t>(o.procs)) {
    size_t l = macs.size() % loops.size();
    macs.push_back(std::make_unique<MacRun>(o, i, *loops[l]));
    perLoop[l].push_back(macs.back().get());
  }

  auto t0 = Clock::now();
  std::vector<size_t> next(loops.size(), 0);
  // The register workers are divided among the loops, at least one each: 10 workers over 4 loops
  // give 2 per loop.
  size_t workers = std::max<size_t>(1, o.registerWorkers / loops.size());
  for (size_t l = 0; l < loops.size(); ++l) {
    if (perLoop[l].empty()) continue;
    for (size_t w = 0; w < workers; ++w) {
      // Each worker speaks from the address of one of its loop's Macs.
      auto source = MacAddress(perLoop[l][std::min(w, perLoop[l].size() - 1)]->index);
      asio::co_spawn(loops[l]->io, registerWorker(perLoop[l], next[l], o, *loops[l], source),
                     asio::detached);
    }
  }
  runLoops(loops);
  // Measured before the start call, which in a child blocks until the parent's go byte, so that
  // wait is not counted.
  double registerSeconds = std::chrono::duration<double>(Clock::now() - t0).count();

  if (start) start();
  auto begin = Clock::now();
  auto period = std::chrono::duration<double>(o.interval);
  auto end = begin +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration));
  // The fleet's passes spread evenly over one interval, the two uploaders of
  // a Mac half an interval apart, as daemons started at different times are.
  for (auto& m : macs) {
    if (!m->registered) continue;
    for (int u = 0; u < kUploaders; ++u) {
      // The phase is the fractional part of index/macs plus a half for the second uploader: index
      // 3 of 4 gives 0.75 and 0.25, so its passes fall three quarters and a quarter into each
      // interval.
      double share = static_cast<double>(m->index) / static_cast<double>(o.macs) + 0.5 * u;
      share -= static_cast<double>(static_cast<int>(share));
      auto first = begin + std::chrono::duration_cast<Clock::duration>(period * share);
      asio::co_spawn(m->loop->io, uploader(*m, *m->up[u], o, first, end), asio::detached);
    }
  }
  runLoops(loops);

  FleetFigures total;
  total.registerSeconds = registerSeconds;
  total.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& l : loops) MergeFleetFigures(total, l->stats);
  return total;
}

// Everything until the writer closes its end.
std::string readAll(int fd) {
  // Returns what was read up to end of file or a read error, retrying reads interrupted by a
  // signal.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True only when one byte arrived; end of file or an error gives false, which RunFleet takes as a
// child that never reached its start.
bool readByte(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

struct Child {
  pid_t pid = -1;
  int up = -1;    // the child's figures come back on it
  int down = -1;  // the start signal goes out on it
};

}  // namespace

// Counts add up, the two durations take the larger since the shares run side by side, samples are
// appended, and the first non-empty error is kept.
void MergeFleetFigures(FleetFigures& into, const FleetFigures& from) {
  into.keys += from.keys;
  into.keyErrors += from.keyErrors;
  into.passes += from.passes;
  into.uploads += from.uploads;
  into.events += from.events;
  into.errors += from.errors;
  into.refused += from.refused;
  into.busy += from.busy;
  into.shortAcks += from.shortAcks;
  into.connections += from.connections;
  into.registerSeconds = std::max(into.registerSeconds, from.registerSeconds);
  into.seconds = std::max(into.seconds, from.seconds);
  into.latencyMicros.insert(into.latencyMicros.end(), from.latencyMicros.begin(),
                            from.latencyMicros.end());
  into.handshakeMicros.insert(into.handshakeMicros.end(), from.handshakeMicros.begin(),
                              from.handshakeMicros.end());
  if (into.firstError.empty()) into.firstError = from.firstError;
}

namespace {

// Appends the raw bytes of v; take copies them back into a value of the same type and consumes
// nothing when fewer bytes remain.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <class T>
bool take(std::string_view& in, T& v) {
  if (in.size() < sizeof v) return false;
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return true;
}

}  // namespace

// Host byte order: the bytes only cross a pipe between a process and its own
// children.
std::string EncodeFleetFigures(const FleetFigures& f) {
  // Layout: ten uint64 counts, the two double durations, each sample list as a uint64 count
  // followed by its values, then the error text after its length; DecodeFleetFigures reads the
  // same order, so the two field lists must change together.
  std::string out;
  for (uint64_t v : {f.keys, f.keyErrors, f.passes, f.uploads, f.events, f.errors, f.refused,
                     f.busy, f.shortAcks, f.connections})
    put(out, v);
  put(out, f.registerSeconds);
  put(out, f.seconds);
  for (const auto* samples : {&f.latencyMicros, &f.handshakeMicros}) {
    put(out, static_cast<uint64_t>(samples->size()));
    out.append(reinterpret_cast<const char*>(samples->data()), samples->size() * sizeof(uint64_t));
  }
  put(out, static_cast<uint64_t>(f.firstError.size()));
  out += f.firstError;
  return out;
}

Result<FleetFigures> DecodeFleetFigures(std::string_view in) {
  FleetFigures f;
  bool ok = true;
  for (uint64_t* v : {&f.keys, &f.keyErrors, &f.passes, &f.uploads, &f.events, &f.errors,
                      &f.refused, &f.busy, &f.shortAcks, &f.connections})
    ok = ok && take(in, *v);
  ok = ok && take(in, f.registerSeconds) && take(in, f.seconds);
  for (auto* samples : {&f.latencyMicros, &f.handshakeMicros}) {
    uint64_t n = 0;
    // The count is checked against the bytes left before the resize, so a damaged count cannot ask
    // for more than the input holds.
    if (!ok || !take(in, n) || n > in.size() / sizeof(uint64_t)) return Fail("figures cut short");
    samples->resize(n);
    std::memcpy(samples->data(), in.data(), n * sizeof(uint64_t));
    in.remove_prefix(n * sizeof(uint64_t));
  }
  uint64_t n = 0;
  // The text length must equal exactly what remains, so both trailing and missing bytes fail.
  if (!take(in, n) || n != in.size()) return Fail("figures cut short");
  f.firstError = std::string(in);
  return f;
}

Result<FleetFigures> RunFleet(const FleetOptions& o) {
  if (o.servers.empty() || o.macs == 0 || o.batch == 0 || o.interval <= 0 || o.procs < 1)
    return Fail("need a server, at least one Mac and event, and an interval");
  // With one process the share runs here, with onStart itself as the start call and no fork.
  if (o.procs == 1) {
    auto f = runShare(o, 0, o.onStart);
    if (o.onEnd) o.onEnd();
    return f;
  }
  // The children are forked before this process starts any thread.
  std::vector<Child> children;
  for (int k = 0; k < o.procs; ++k) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return Fail(Error("pipe", errno));
    pid_t pid = ::fork();
    if (pid < 0) return Fail(Error("fork", errno));
    // In the child: close the parent's ends of both pipes and the ends inherited for earlier
    // children, so each child holds only its own two.
    if (pid == 0) {
      ::close(up[0]);
      ::close(down[1]);
      for (const Child& c : children) {
        ::close(c.up);
        ::close(c.down);
      }
      // The start call sends the parent one ready byte, then blocks until a byte comes back from
      // it.
      auto f = runShare(o, k, [&] {
        (void)WriteAll(up[1], "r");
        (void)readByte(down[0]);
      });
      // The figures follow the ready byte on the same pipe; _exit leaves without running exit
      // handlers or flushing stdio buffers copied from the parent, with status 1 when the run or
      // the write failed.
      bool sent = f && WriteAll(up[1], EncodeFleetFigures(*f));
      ::_exit(sent ? 0 : 1);
    }
    ::close(up[1]);
    ::close(down[0]);
    children.push_back({pid, up[0], down[1]});
  }
  bool ready = true;
  // readByte comes first, so every child's ready byte is read even after one child has failed.
  for (const Child& c : children) ready = readByte(c.up) && ready;
  if (ready && o.onStart) o.onStart();
  // One go byte to each child releases them together.
  for (const Child& c : children) (void)WriteAll(c.down, "g");
  FleetFigures total;
  std::string failure;
  for (const Child& c : children) {
    // Reads to end of file, which comes once the child has written its figures and exited;
    // children are read one after another in order.
    auto f = DecodeFleetFigures(readAll(c.up));
    if (f) {
      MergeFleetFigures(total, *f);
    } else if (failure.empty()) {
      failure = f.error().Text();
    }
    ::close(c.up);
    ::close(c.down);
  }
  // onEnd runs once every child's figures are in, before the children are reaped.
  if (o.onEnd) o.onEnd();
  for (const Child& c : children) {
    int status = 0;
    // Retried after a signal until the child is reaped.
    while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Failures are reported only after every child has been waited for.
  if (!ready) return Fail("a generator process failed before its start");
  if (!failure.empty()) return Fail("a generator process: " + failure);
  return total;
}

}  // namespace norvale::reportload
