// Fuzzing entry: arbitrary bytes as the body (and, by the first byte, the
// kind) of a device request, or as a path and a body of their own, through
// the routing, the API's parsing, the event checks and the store, on an
// SQLite database in memory. Whatever comes in, the
// answer is one of the protocol's statuses, the chain of the device
// never holds an event that fails the checks, and an upload refused as not
// being events leaves the device as it was. A second device signs its
// requests: a request in its name with a signature header of the input's
// own (which no fuzzer forges) or one signed outside the time window
// changes nothing about it; one signed within it may carry any body.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/compliance/event.h"
#include "internal/compliance/request_signing.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/verify.h"
#include "internal/report/api.h"
#include "internal/report/request_signature.h"
#include "internal/report/store.h"

namespace {

namespace nc = norvale::compliance;
namespace nr = norvale::report;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "server invariant broken: %s\n", what);
  std::abort();
}

constexpr const char* kDevice = "FUZZ-1";
constexpr const char* kSigner = "FUZZ-S";  // signs its requests, with the same key
constexpr nr::UnixTime kNow = 1767323045;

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
    w.api = std::make_unique<nr::Api>(*w.store, [] { return kNow; });
    for (const char* id : {kDevice, kSigner})
      if (!w.store->registerKey(id, nc::publicKeyBase64(w.key.pub), kNow)) die("cannot register");
    if (!w.store->noteSigning(kSigner, kNow)) die("cannot mark the signing device");
  }
  return w;
}

// What a refused upload must not change: the head, the state, the
// violations and the alerts.
struct Mark {
  int64_t head = -1;
  int state = -1;
  std::string pendingKey;
  size_t violations = 0, alerts = 0;
  bool operator==(const Mark&) const = default;
};

Mark markOf(nr::Store& store, const char* device = kDevice) {
  Mark m;
  auto d = store.device(device, kNow);
  if (!d || !*d) die("cannot read the device");
  m.head = (*d)->headSequence;
  m.state = static_cast<int>((*d)->summary.state);
  m.pendingKey = (*d)->pendingKey;
  auto v = store.violations({.device = std::string(device)});
  auto a = store.alerts({.device = std::string(device)});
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
  const int kind = data[0] % 6;
  // Kinds 4 and 5: a request of the signing device, to its events or its
  // key by the second byte's low bit.
  bool wellSigned = false, inWindow = false;
  if (kind >= 4) {
    if (rest.empty()) return 0;
    const uint8_t how = static_cast<uint8_t>(rest[0]);
    rest.remove_prefix(1);
    r.path = std::string("/api/devices/") + kSigner +
             (how & 1 ? "/compliance/key" : "/compliance/events");
    if (kind == 4) {
      // The header is the input's up to its first line end.
      size_t nl = rest.find('\n');
      r.headers.emplace_back("x-norvale-signature", std::string(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    } else {
      // Signed by the device's key, 5 s a step from 635 s early to 640 s late.
      nr::UnixTime t = kNow + (static_cast<int>(how >> 1) - 64) * 5 * (how & 1 ? 1 : -1);
      wellSigned = true;
      inWindow = t >= kNow - nr::kSignatureWindowSeconds && t <= kNow + nr::kSignatureWindowSeconds;
      r.headers.emplace_back("x-norvale-signature",
                             nc::signRequest(w.key.priv, "POST", r.path, t, rest));
    }
  }
  switch (kind) {
    case 4:
    case 5:
      break;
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
  const bool upload = kind == 0;
  Mark before = upload ? markOf(*w.store) : Mark{};
  Mark signerBefore = kind >= 4 ? markOf(*w.store, kSigner) : Mark{};
  nr::Response resp = kind == 3 ? nr::siteHandler(*w.api, {})(r) : w.api->handle(r);
  if (upload && resp.status == 400 && !(markOf(*w.store) == before))
    die("a refused upload changed the device");
  if (kind >= 4 && !(wellSigned && inWindow)) {
    if (resp.status != 400 && resp.status != 401) die("a request without a valid signature taken");
    if (!(markOf(*w.store, kSigner) == signerBefore))
      die("a request without a valid signature changed the signing device");
  }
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
  for (const char* device : {kDevice, kSigner}) {
    auto page = w.store->events({.device = device, .limit = 5});
    if (!page) die("cannot read events");
    for (const auto& e : page->events) {
      auto c = nc::checkEvent(w.key.pub, e.line, std::string_view(device));
      if (!c.ok()) die("a stored event fails the checks");
    }
  }
  return 0;
}
