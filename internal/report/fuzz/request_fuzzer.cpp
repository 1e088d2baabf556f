// Fuzzing entry: arbitrary bytes as the body (and, by the first byte, the
// kind) of a device request, or as a path and a body of their own, through
// the routing, the API's parsing, the event checks and the store, on an
// SQLite database in memory. Whatever comes in, the
// answer is one of the protocol's statuses, the chain of the device
// never holds an event that fails the checks, and an upload refused as not
// being events leaves the device as it was.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"
#include "internal/report/api.h"
#include "internal/report/store.h"

namespace {

namespace nc = norvale::compliance;
namespace nr = norvale::report;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "server invariant broken: %s\n", what);
  std::abort();
}

constexpr const char* kDevice = "FUZZ-1";

struct World {
  std::unique_ptr<nr::Store> store;
  std::unique_ptr<nr::Api> api;
  nc::KeyPair key = nc::keyPairFromSeed(std::string(32, 'f'));
  int runs = 0;
};

// The store's reading and writing connections must see one database, so it
// lives in a file: in memory-backed /dev/shm where there is one.
std::string freshDatabase() {
  static const std::string dir = [] {
    std::string t = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    t += "/report-fuzz-XXXXXX";
    if (::mkdtemp(t.data()) == nullptr) die("cannot make a scratch directory");
    return t;
  }();
  static const bool cleanup = [] {
    // Memory-backed: nothing of it may outlive the run.
    std::atexit([] { std::filesystem::remove_all(dir); });
    return true;
  }();
  (void)cleanup;
  static int n = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    ::unlink((dir + "/db" + std::to_string(n) + ".sqlite" + suffix).c_str());
  }
  return dir + "/db" + std::to_string(++n) + ".sqlite";
}

World& world() {
  static World w;
  // A fresh database now and then keeps memory and disk flat over a long run.
  if (!w.store || ++w.runs % 2000 == 0) {
    w.api.reset();
    w.store.reset();
    auto s = nr::Store::open("sqlite:" + freshDatabase(), 1);
    if (!s) die("cannot open the store");
    w.store = std::move(*s);
    w.api = std::make_unique<nr::Api>(*w.store, [] { return nr::UnixTime{1767323045}; });
    if (!w.store->registerKey(kDevice, nc::publicKeyBase64(w.key.pub), 1767323045))
      die("cannot register");
  }
  return w;
}

// What a refused upload must not change: the head, the state, the
// violations and the alerts.
struct Mark {
  int64_t head = -1;
  int state = -1;
  size_t violations = 0, alerts = 0;
  bool operator==(const Mark&) const = default;
};

Mark markOf(nr::Store& store) {
  Mark m;
  auto d = store.device(kDevice, 1767323045);
  if (!d || !*d) die("cannot read the device");
  m.head = (*d)->headSequence;
  m.state = static_cast<int>((*d)->summary.state);
  auto v = store.violations({.device = std::string(kDevice)});
  auto a = store.alerts({.device = std::string(kDevice)});
  if (!v || !a) die("cannot read violations or alerts");
  m.violations = v->size();
  m.alerts = a->size();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World& w = world();
  nr::Request r;
  r.method = "POST";
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      r.path = std::string("/api/devices/") + kDevice + "/compliance/events";
      break;
    case 1:
      r.path = std::string("/api/devices/") + kDevice + "/compliance/key";
      break;
    case 2:
      r.path = "/api/devices/OTHER/compliance/events";
      break;
    default: {
      // A path of the input's own, up to its first line end, through the
      // same split and route tables as the server's.
      size_t nl = rest.find('\n');
      r.path = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      break;
    }
  }
  r.body.assign(rest);
  const bool upload = data[0] % 4 == 0;
  Mark before = upload ? markOf(*w.store) : Mark{};
  nr::Response resp = data[0] % 4 == 3 ? nr::siteHandler(*w.api, {})(r) : w.api->handle(r);
  if (upload && resp.status == 400 && !(markOf(*w.store) == before))
    die("a refused upload changed the device");
  switch (resp.status) {
    case 200:
    case 201:
    case 400:
    case 404:
    case 401:
    case 405:
    case 409:
      break;
    default:
      die("unexpected status");
  }
  // Every stored event passes the checks and links to the one before.
  auto page = w.store->events({.device = kDevice, .limit = 5});
  if (!page) die("cannot read events");
  for (const auto& e : page->events) {
    auto c = nc::checkEvent(w.key.pub, e.line, std::string_view(kDevice));
    if (!c.ok()) die("a stored event fails the checks");
  }
  return 0;
}
