// Whom the server believes, on SQLite or PostgreSQL: requests from anyone
// without a device's key change nothing about that device; enrollment
// secrets decide which devices may register at all.

#include <gtest/gtest.h>

#include "internal/compliance/request_signing.h"
#include "internal/report/api.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

namespace nc = norvale::compliance;
using testing::FakeDevice;

constexpr UnixTime kNow = 1767323045;  // 2026-01-02T03:04:05Z
constexpr UnixTime kLater = kNow + 60;

std::string eventsPath(const std::string& id) {
  return "/api/devices/" + id + "/compliance/events";
}
std::string keyPath(const std::string& id) { return "/api/devices/" + id + "/compliance/key"; }
std::string batch(const std::string& elements) { return R"({"events":[)" + elements + "]}"; }
std::string keyBody(const std::string& key, const std::string& secret = "") {
  std::string body = R"({"algorithm":"ed25519","public_key":")" + key + "\"";
  if (!secret.empty()) body += R"(,"enrollment_secret":")" + secret + "\"";
  return body + "}";
}

Request post(const std::string& path, const std::string& body) {
  return Request{.method = "POST", .path = path, .body = body};
}

// The request signed by `key` at `t`, as the device's uploader signs.
Request sign(Request r, const nc::KeyPair& key, UnixTime t = kNow) {
  r.headers.emplace_back("x-norvale-signature",
                         nc::signRequest(key.priv, r.method, r.path, t, r.body));
  return r;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.error(), "");
    auto s = Store::open(db.url(), 4);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    api = std::make_unique<Api>(*store, [this] { return now; });
  }

  // A new secret of that name; its text.
  std::string secret(const std::string& name, int64_t uses = 0, UnixTime expires = 0) {
    std::string text = newSecret("nve_");
    EnrollmentSecret s{.name = name, .maxUses = uses, .expiresAt = expires, .createdAt = kNow};
    EXPECT_TRUE(*store->createEnrollment(s, secretHash(text)));
    return text;
  }

  // Everything a hostile request must leave as it was.
  struct Snapshot {
    int64_t head = 0;
    UnixTime lastSeen = 0;
    std::string headHash, pendingKey, publicKey;
    DeviceState state = DeviceState::Enforcing;
    size_t violations = 0, alerts = 0;
    int64_t devices = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot(const std::string& id) {
    Snapshot s;
    auto d = store->device(id, kNow);
    EXPECT_TRUE(d);
    if (d && *d) {
      s.head = (*d)->headSequence;
      s.lastSeen = (*d)->summary.lastSeen;
      s.headHash = (*d)->headHash;
      s.pendingKey = (*d)->pendingKey;
      s.publicKey = (*d)->publicKey;
      s.state = (*d)->summary.state;
    }
    s.violations = store->violations({.device = id})->size();
    s.alerts = store->alerts({.device = id})->size();
    s.devices = store->fleet({})->total;
    return s;
  }

  int64_t refused(const std::string& id) {
    auto t = store->deviceTrust(id);
    EXPECT_TRUE(t && *t);
    return t && *t ? (*t)->refusedRequests : -1;
  }

  testing::TestDatabase db;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  UnixTime now = kNow;  // the server's clock
};

// A device that enrolled and signs its requests, and everything a party
// without its key can send in its name.
TEST_F(TrustTest, HostileRequestsChangeNothingAboutASigningDevice) {
  FakeDevice dev("mac-a", 'a'), other("mac-b", 'b'), stranger("mac-a", 'x');
  std::string lab = secret("lab");
  ASSERT_EQ(
      api->handle(sign(post(keyPath("mac-a"), keyBody(dev.publicKey(), lab)), dev.key())).status,
      201);
  ASSERT_EQ(api->handle(sign(post(keyPath("mac-b"), keyBody(other.publicKey(), lab)), other.key()))
                .status,
            201);
  Request stored = sign(post(eventsPath("mac-a"), batch(dev.next("startup"))), dev.key());
  ASSERT_EQ(api->handle(stored).status, 200);
  std::string revokedSecret = secret("gone");
  ASSERT_TRUE(*store->revokeEnrollment("gone", kNow));

  // The device's next event, and lines that are not its own.
  const std::string next = dev.next("note");
  FakeDevice forger = stranger;
  forger.rewind(1, "");
  const std::string forged = forger.next("note");
  const std::string othersLine = other.next("startup");
  Request good = post(eventsPath("mac-a"), batch(next));
  Request goodSigned = sign(good, dev.key());
  std::string header(goodSigned.header("x-norvale-signature"));
  auto withHeader = [&](Request r, std::string value) {
    r.headers.emplace_back("x-norvale-signature", std::move(value));
    return r;
  };

  struct Case {
    const char* name;
    Request request;
    int status;
  };
  const Case cases[] = {
      {"no signature", good, 401},
      {"no signature, forged events", post(eventsPath("mac-a"), batch(forged)), 401},
      {"signed by another key", sign(good, stranger.key()), 401},
      {"signed by another device", sign(good, other.key()), 401},
      {"another device's signed events",
       sign(post(eventsPath("mac-a"), batch(othersLine)), other.key()), 401},
      {"signature of another body", withHeader(post(eventsPath("mac-a"), batch(forged)), header),
       401},
      {"signature of another path",
       withHeader(post(keyPath("mac-a"), keyBody(dev.publicKey())), header), 401},
      {"signature with a byte changed",
       withHeader(good, header.substr(0, header.size() - 2) +
                            (header[header.size() - 2] == 'A' ? "B" : "A") + header.back()),
       401},
      {"not the header's form", withHeader(good, "v2;t=1;sig=x"), 401},
      {"empty signature", withHeader(good, "v1;t=1767323045;sig="), 401},
      {"stale by more than five minutes", sign(good, dev.key(), kLater - 301), 401},
      {"ahead by more than five minutes", sign(good, dev.key(), kLater + 301), 401},
      {"a time past 64 bits",
       withHeader(good, "v1;t=99999999999999999999;sig=" + header.substr(header.find("sig=") + 4)),
       401},
      {"another key offered, unsigned", post(keyPath("mac-a"), keyBody(stranger.publicKey())), 401},
      {"another key offered, signed by itself",
       sign(post(keyPath("mac-a"), keyBody(stranger.publicKey())), stranger.key()), 401},
      {"another key with a revoked secret",
       sign(post(keyPath("mac-a"), keyBody(stranger.publicKey(), revokedSecret)), stranger.key()),
       401},
      {"another key with a made-up secret",
       sign(post(keyPath("mac-a"), keyBody(stranger.publicKey(), "nve_guess")), stranger.key()),
       401},
      // Refused before any key is looked at: still nothing changes.
      {"not JSON", sign(post(eventsPath("mac-a"), "events"), dev.key()), 400},
      {"not an event", sign(post(eventsPath("mac-a"), batch("\"x\"")), dev.key()), 400},
  };
  now = kLater;  // a request that moved anything would show in last_seen
  const Snapshot before = snapshot("mac-a");
  int64_t refusals = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = api->handle(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(snapshot("mac-a"), before);
    if (c.status == 401) ++refusals;
  }
  // Each refusal counted against the device, none against its neighbour,
  // also in the admin API's record of it.
  EXPECT_EQ(refused("mac-a"), refusals);
  std::string token = newSecret("nvr_");
  ASSERT_TRUE(store->createToken("ops", secretHash(token), kNow));
  Request detail{.method = "GET", .path = "/api/admin/devices/mac-a"};
  detail.headers.emplace_back("authorization", "Bearer " + token);
  EXPECT_NE(api->handle(detail).body.find(
                R"("enrolled_by":"lab","signs_requests":true,"refused_requests":)" +
                std::to_string(refusals) + R"(,"last_refused_at":"2026-01-02T03:05:05Z"})"),
            std::string::npos)
      << api->handle(detail).body;
  EXPECT_EQ(refused("mac-b"), 0);
  ASSERT_TRUE(store->sweep(kLater + 1));
  EXPECT_EQ(refused("mac-a"), refusals);
  // A replay inside the window repeats an upload already stored.
  EXPECT_EQ(api->handle(stored).body,
            R"({"accepted_through_sequence":1,"device_compliance_state":"enforcing"})");
  EXPECT_EQ(snapshot("mac-a").head, 1);

  // The device itself still gets through, and its own forgery is evidence.
  EXPECT_EQ(api->handle(goodSigned).status, 200);
  EXPECT_EQ(snapshot("mac-a").head, 2);
  FakeDevice self = dev;
  self.rewind(1, "x");  // its own line at sequence 2 again, another event: a fork
  Response fork = api->handle(sign(post(eventsPath("mac-a"), batch(self.next("note"))), dev.key()));
  EXPECT_EQ(fork.body, R"({"accepted_through_sequence":2,"device_compliance_state":"tampered"})");
}

// A device that has never signed (a suite not yet upgraded) is still served
// unsigned, but what an unsigned request brings is no evidence against it.
TEST_F(TrustTest, UnsignedRequestsOfAnUnsigningDeviceAreNoEvidence) {
  ASSERT_TRUE(store->setRequireEnrollment(false));
  FakeDevice dev("mac-old", 'o'), stranger("mac-old", 'x');
  ASSERT_EQ(api->handle(post(keyPath("mac-old"), keyBody(dev.publicKey()))).status, 201);
  ASSERT_EQ(api->handle(post(eventsPath("mac-old"), batch(dev.next("startup")))).status, 200);
  FakeDevice forger = stranger;
  forger.rewind(1, "");
  FakeDevice gap = dev;
  gap.rewind(5, "");
  struct Case {
    const char* name;
    Request request;
    int status;
  };
  const Case cases[] = {
      {"forged event", post(eventsPath("mac-old"), batch(forger.next("note"))), 200},
      {"a gap", post(eventsPath("mac-old"), batch(gap.next("note"))), 200},
      {"another key", post(keyPath("mac-old"), keyBody(stranger.publicKey())), 401},
      {"a bad signature",
       sign(post(eventsPath("mac-old"), batch(dev.next("note"))), stranger.key()), 401},
  };
  now = kLater;
  const Snapshot before = snapshot("mac-old");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api->handle(c.request).status, c.status);
    EXPECT_EQ(snapshot("mac-old"), before);
  }
  // Its first signed request makes it a signing device: unsigned ones end there.
  FakeDevice more = dev;
  more.rewind(1, snapshot("mac-old").headHash);
  ASSERT_EQ(
      api->handle(sign(post(eventsPath("mac-old"), batch(more.next("note"))), dev.key())).status,
      200);
  EXPECT_EQ(api->handle(post(eventsPath("mac-old"), batch(more.next("note")))).status, 401);
  EXPECT_EQ(snapshot("mac-old").head, 2);
}

// A new key for a known device waits for approval only with authority: the
// old key's signature or a valid secret, which it then uses once.
TEST_F(TrustTest, ANewKeyNeedsTheOldKeyOrASecret) {
  FakeDevice dev("mac-k", 'k'), reinstalled("mac-k", 'r'), third("mac-k", 't');
  std::string it = secret("it", 2);
  ASSERT_EQ(
      api->handle(sign(post(keyPath("mac-k"), keyBody(dev.publicKey(), it)), dev.key())).status,
      201);
  // Signed by the old key.
  Response r =
      api->handle(sign(post(keyPath("mac-k"), keyBody(reinstalled.publicKey())), dev.key()));
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(snapshot("mac-k").pendingKey, reinstalled.publicKey());
  EXPECT_EQ(snapshot("mac-k").state, DeviceState::KeyChanged);
  // The waiting key offered again at every start costs the secret nothing.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(api->handle(sign(post(keyPath("mac-k"), keyBody(reinstalled.publicKey(), it)),
                               reinstalled.key()))
                  .status,
              409);
  // Another key with the secret's second and last use; then it is used up.
  EXPECT_EQ(
      api->handle(sign(post(keyPath("mac-k"), keyBody(third.publicKey(), it)), third.key())).status,
      409);
  EXPECT_EQ(snapshot("mac-k").pendingKey, third.publicKey());
  auto list = store->enrollments();
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].uses, 2);
  EXPECT_EQ(secretStatus((*list)[0], kNow), SecretStatus::UsedUp);
  FakeDevice fourth("mac-k", 'f');
  EXPECT_EQ(api->handle(sign(post(keyPath("mac-k"), keyBody(fourth.publicKey(), it)), fourth.key()))
                .status,
            401);
  EXPECT_EQ(snapshot("mac-k").pendingKey, third.publicKey());
}

TEST_F(TrustTest, EnrollmentAdmitsOnlyDevicesWithAValidSecret) {
  std::string one = secret("one-use", 1);
  std::string later = secret("expired", 0, kNow);  // expires the moment it is used
  std::string gone = secret("revoked");
  std::string open = secret("open");
  ASSERT_TRUE(*store->revokeEnrollment("revoked", kNow));
  EXPECT_FALSE(*store->revokeEnrollment("revoked", kNow));
  EXPECT_FALSE(*store->revokeEnrollment("nothing", kNow));
  EXPECT_FALSE(*store->createEnrollment({.name = "open", .createdAt = kNow}, secretHash("x")));

  struct Case {
    const char* name;
    std::string device, secret;
    int status;
    const char* enrolledBy;  // nullptr: no device made
  };
  const Case cases[] = {
      {"no secret", "d1", "", 401, nullptr},
      {"a made-up secret", "d2", "nve_made_up", 401, nullptr},
      {"an expired secret", "d3", later, 401, nullptr},
      {"a revoked secret", "d4", gone, 401, nullptr},
      {"a secret's only use", "d5", one, 201, "one-use"},
      {"the same secret again", "d6", one, 401, nullptr},
      {"a secret without limits", "d7", open, 201, "open"},
      {"the enrolled device again, no secret", "d7", "", 200, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDevice d(c.device, c.device.back());
    Response r =
        api->handle(sign(post(keyPath(c.device), keyBody(d.publicKey(), c.secret)), d.key()));
    EXPECT_EQ(r.status, c.status) << r.body;
    auto trust = store->deviceTrust(c.device);
    ASSERT_TRUE(trust);
    EXPECT_EQ(trust->has_value(), c.enrolledBy != nullptr);
    if (*trust && c.enrolledBy) {
      EXPECT_EQ((*trust)->enrolledBy, c.enrolledBy);
      EXPECT_GT((*trust)->signsSince, 0);
    }
  }
  EXPECT_EQ(store->fleet({})->total, 2);

  // Turned off, a device registers without one, as before enrollment existed.
  ASSERT_TRUE(store->setRequireEnrollment(false));
  EXPECT_FALSE(*store->requireEnrollment());
  FakeDevice free("d8");
  EXPECT_EQ(api->handle(post(keyPath("d8"), keyBody(free.publicKey()))).status, 201);
  EXPECT_EQ((*store->deviceTrust("d8"))->enrolledBy, "");
}

// The admin API's actions are recorded under the token's name and the
// caller's address, and listed newest first.
TEST_F(TrustTest, AdminApiActionsAreAudited) {
  std::string token = newSecret("nvr_");
  ASSERT_TRUE(store->createToken("ops", secretHash(token), kNow));
  auto admin = [&](std::string method, std::string path, std::string query = "") {
    Request r{.method = std::move(method), .path = std::move(path), .query = std::move(query)};
    r.headers.emplace_back("authorization", "Bearer " + token);
    r.peer = "[2001:db8::1]:40000";
    return api->handle(r);
  };
  EXPECT_EQ(admin("POST", "/api/admin/violations/999/ack").status, 404);
  EXPECT_EQ(admin("POST", "/api/admin/alerts/7/ack").status, 404);
  EXPECT_EQ(admin("POST", "/api/admin/devices/mac-z/approve-key").status, 404);
  Response list = admin("GET", "/api/admin/audit", "limit=2");
  EXPECT_EQ(list.status, 200);
  const std::string entry = R"("at":"2026-01-02T03:04:05Z","actor":"ops","address":"2001:db8::1",)";
  std::string id1 = std::to_string((*store->auditLog({}))[0].id);
  std::string id2 = std::to_string((*store->auditLog({}))[1].id);
  EXPECT_EQ(list.body, "[{\"id\":" + id1 + "," + entry +
                           R"("action":"approve_key","target":"mac-z","outcome":"nothing"},)" +
                           "{\"id\":" + id2 + "," + entry +
                           R"("action":"ack_alert","target":"7","outcome":"nothing"}])");
  Response older = admin("GET", "/api/admin/audit", "before=" + id2);
  EXPECT_NE(older.body.find(R"("action":"ack_violation","target":"999")"), std::string::npos)
      << older.body;
  EXPECT_EQ(admin("GET", "/api/admin/audit", "limit=0").status, 400);
  // Nothing the devices send is an administrator's action.
  FakeDevice dev("mac-q");
  (void)api->handle(post(keyPath("mac-q"), keyBody(dev.publicKey())));
  EXPECT_EQ(store->auditLog({})->size(), 3u);
}

}  // namespace
}  // namespace norvale::report
