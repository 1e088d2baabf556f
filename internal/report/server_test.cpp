// The server over real sockets: the suite's own uploader against it, the
// admin API behind tokens, and the limits, on SQLite or PostgreSQL.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/compliance/compliance.h"
#include "internal/compliance/request_signing.h"
#include "internal/compliance/test_support.h"
#include "internal/report/api.h"
#include "internal/report/http_server.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

namespace nc = norvale::compliance;

struct Reply {
  long status = 0;
  std::string body;
  std::string error;
};

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

Reply call(const std::string& method, const std::string& url, const std::string& body = "",
           const std::vector<std::string>& headers = {}, const std::string& caFile = "") {
  Reply r;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.error(), "");
    auto s = Store::open(db.url(), 4);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    // What follows a registration is tested here; enrollment in trust_test.cpp.
    ASSERT_TRUE(store->setRequireEnrollment(false));
    api = std::make_unique<Api>(*store);
    start({});
  }

  void start(ServerOptions opts) {
    server.reset();
    opts.listen = "127.0.0.1:0";
    opts.workers = 4;
    opts.ioThreads = 2;
    auto srv = HttpServer::start(opts, [this](const Request& r) { return api->handle(r); });
    ASSERT_TRUE(srv) << srv.error().Text();
    server = std::move(*srv);
    base = std::string(opts.tlsCert.empty() ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(server->port());
  }

  std::string token() {
    std::string t = newSecret("nvr_");
    EXPECT_TRUE(store->createToken("test", secretHash(t), 1));
    return t;
  }

  long registerKey(const testing::FakeDevice& d) {
    return call("POST", base + "/api/devices/" + d.id() + "/compliance/key",
                R"({"algorithm":"ed25519","public_key":")" + d.publicKey() + "\"}")
        .status;
  }
  // An upload of the given event elements, comma-separated.
  Reply upload(const std::string& id, const std::string& elements) {
    return call("POST", base + "/api/devices/" + id + "/compliance/events",
                R"({"events":[)" + elements + "]}");
  }

  // The same as the device signs it.
  Reply signedUpload(const testing::FakeDevice& d, const std::string& elements) {
    std::string path = "/api/devices/" + d.id() + "/compliance/events";
    std::string body = R"({"events":[)" + elements + "]}";
    return call("POST", base + path, body,
                {"X-Norvale-Signature: " +
                 nc::signRequest(d.key().priv, "POST", path, std::time(nullptr), body)});
  }

  Reply adminGet(const std::string& token, const std::string& path) {
    return call("GET", base + path, "", {"Authorization: Bearer " + token});
  }

  testing::TestDatabase db;
  std::unique_ptr<Store> store;
  std::unique_ptr<Api> api;
  std::unique_ptr<HttpServer> server;
  std::string base;
  nc::testing::TempDir tmp;
};

// The suite's logger with its uploader, unchanged, pointed at the server.
std::unique_ptr<nc::Logger> deviceLogger(const nc::Paths& paths, const std::string& device,
                                         const std::string& api, nc::testing::LogSink& log) {
  auto l = nc::New(nc::Config{device, "norvale-test", api, "0.3.0"}, log.fn(), paths);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? std::move(*l) : nullptr;
}

// The uploader's complaints, if any (the ledger's start-up notes left out).
std::vector<std::string> uploadTrouble(nc::testing::LogSink& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.find("upload") != std::string::npos || l.find("registration") != std::string::npos)
      out.push_back(l);
  return out;
}

std::vector<std::string> ledgerLines(const nc::Paths& paths) {
  std::vector<std::string> out;
  auto text = ReadFile(paths.Dir + "/events.log");
  std::string_view rest = text ? std::string_view(*text) : std::string_view();
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return out;
}

void writeLedger(const nc::Paths& paths, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  ASSERT_TRUE(WriteFile(paths.Dir + "/events.log", text, 0644));
}

TEST_F(ServerTest, TheSuitesUploaderIsAcceptedInBatches) {
  nc::Paths paths = nc::testing::preparedPaths(tmp.path());
  nc::testing::LogSink log;
  auto logger = deviceLogger(paths, "6F1C2D3E-0000-4000-8000-00000000ABCD", base + "/", log);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 249; ++i)
    ASSERT_TRUE(
        logger->Emit(i % 3 ? "dns_repaired" : "note", {{"i", std::to_string(i)}, {"x", "<&>"}}));
  nc::HeartbeatPayload hb;
  hb.Timezone = "Europe/Paris";
  hb.ProfileInstalled = true;
  ASSERT_TRUE(logger->EmitHeartbeat(hb));
  logger->Flush();
  EXPECT_EQ(uploadTrouble(log), std::vector<std::string>{});
  EXPECT_EQ(*ReadFile(paths.Dir + "/acked.seq"), "250\n");
  auto d = store->device("6F1C2D3E-0000-4000-8000-00000000ABCD", std::time(nullptr));
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->headSequence, 250);
  EXPECT_EQ((*d)->summary.state, DeviceState::Enforcing);
  ASSERT_TRUE((*d)->posture);
  EXPECT_EQ((*d)->posture->timezone, "Europe/Paris");
  // A second pass sends nothing new and changes nothing.
  logger->Flush();
  EXPECT_EQ(uploadTrouble(log), std::vector<std::string>{});
}

// The uploader as a device ships it: enrolled by its secret, every request
// signed, so that from its first request on nobody else speaks for it.
TEST_F(ServerTest, TheSuitesUploaderEnrollsAndSignsItsRequests) {
  ASSERT_TRUE(store->setRequireEnrollment(true));
  const std::string id = "6F1C2D3E-0000-4000-8000-0000000E0001";
  std::string secret = newSecret("nve_");
  ASSERT_TRUE(
      *store->createEnrollment({.name = "lab", .maxUses = 1, .createdAt = 1}, secretHash(secret)));
  nc::Paths paths = nc::testing::preparedPaths(tmp.path());
  nc::testing::LogSink log;
  auto logger = nc::New(nc::Config{.DeviceUUID = id,
                                   .Process = "norvale-test",
                                   .APIURL = base,
                                   .Version = "0.3.0",
                                   .EnrollSecret = secret},
                        log.fn(), paths);
  ASSERT_TRUE(logger) << logger.error().Text();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*logger)->Emit("note", {{"i", std::to_string(i)}}));
  (*logger)->Flush();
  EXPECT_EQ(uploadTrouble(log), std::vector<std::string>{});
  EXPECT_EQ(*ReadFile(paths.Dir + "/acked.seq"), "3\n");
  auto trust = store->deviceTrust(id);
  ASSERT_TRUE(trust && *trust);
  EXPECT_EQ((*trust)->enrolledBy, "lab");
  EXPECT_GT((*trust)->signsSince, 0);
  // Its next event, sent by someone without its key, is refused and counted.
  ASSERT_TRUE((*logger)->Emit("note", {{"i", "3"}}));
  auto lines = ledgerLines(paths);
  Reply r = upload(id, lines.back());
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ((*store->deviceTrust(id))->refusedRequests, 1);
  // A second device with the used-up secret is not registered at all.
  nc::testing::TempDir other;
  nc::testing::LogSink otherLog;
  auto second = nc::New(nc::Config{.DeviceUUID = "second",
                                   .Process = "norvale-test",
                                   .APIURL = base,
                                   .Version = "0.3.0",
                                   .EnrollSecret = secret},
                        otherLog.fn(), nc::testing::preparedPaths(other.path()));
  ASSERT_TRUE(second);
  (*second)->Flush();
  EXPECT_EQ(uploadTrouble(otherLog)[0], "compliance: key registration returned 401");
  EXPECT_FALSE(*store->device("second", std::time(nullptr)));
}

TEST_F(ServerTest, AnEditedOrShortenedLedgerMakesTheDeviceTampered) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    const char* kind;
  };
  const Case cases[] = {
      {"line changed",
       [](std::vector<std::string>& l) {
         auto at = l[2].find("\"i\":\"2\"");
         l[2].replace(at, 7, "\"i\":\"9\"");
       },
       "forgery"},
      {"line removed", [](std::vector<std::string>& l) { l.erase(l.begin() + 2); }, "gap"},
      // The server refuses bodies that are not UTF-8; the uploader still
      // brings such an edit to it, as a forgery.
      {"bytes that are not UTF-8",
       [](std::vector<std::string>& l) {
         auto at = l[2].find("\"i\":\"2\"");
         l[2].replace(at, 7, "\"i\":\"\xFF\"");
       },
       "forgery"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nc::testing::TempDir dir;
    nc::Paths paths = nc::testing::preparedPaths(dir.path());
    nc::testing::LogSink log;
    std::string id = "DEV-" + std::to_string(++n);
    auto logger = deviceLogger(paths, id, base, log);
    ASSERT_TRUE(logger);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(logger->Emit("note", {{"i", std::to_string(i)}}));
    auto lines = ledgerLines(paths);
    c.edit(lines);
    writeLedger(paths, lines);
    logger->Flush();
    EXPECT_EQ(*ReadFile(paths.Dir + "/acked.seq"), "2\n");
    auto v = store->violations({.device = id});
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ(violationName((*v)[0].kind), c.kind);
    if (ValidUTF8(lines[2])) {
      EXPECT_EQ((*v)[0].evidence, lines[2]);
    } else {
      EXPECT_NE((*v)[0].evidence.find("\\ufffd"), std::string::npos) << (*v)[0].evidence;
    }
    auto d = store->device(id, std::time(nullptr));
    EXPECT_EQ((*d)->summary.state, DeviceState::Tampered);
  }
}

TEST_F(ServerTest, AdminApiNeedsAToken) {
  testing::FakeDevice dev("DEV-1");
  ASSERT_EQ(call("POST", base + "/api/devices/DEV-1/compliance/key",
                 R"({"algorithm":"ed25519","public_key":")" + dev.publicKey() + "\"}")
                .status,
            201);
  std::string good = token();
  for (std::string path :
       {"/api/admin/devices", "/api/admin/counts", "/api/admin/devices/DEV-1",
        "/api/admin/devices/DEV-1/export", "/api/admin/violations", "/api/admin/nothing"}) {
    for (const auto& h : std::vector<std::vector<std::string>>{
             {}, {"Authorization: Bearer nvr_wrong"}, {"Authorization: Basic eDp5"}}) {
      Reply r = call("GET", base + path, "", h);
      EXPECT_EQ(r.status, 401) << path;
      EXPECT_EQ(r.body, R"({"error":"a bearer token is required"})") << path;
    }
    EXPECT_NE(adminGet(good, path).status, 401) << path;
  }
  ASSERT_TRUE(store->revokeToken("test"));
  EXPECT_EQ(adminGet(good, "/api/admin/counts").status, 401);
}

TEST_F(ServerTest, ARejectedKeyIsAnsweredAsSuchWhenOfferedAgain) {
  testing::FakeDevice dev("DEV-K"), rogue("DEV-K", 'q');
  ASSERT_EQ(registerKey(dev), 201);
  // A second key needs authority to be considered at all: here a secret.
  std::string secret = newSecret("nve_");
  ASSERT_TRUE(
      *store->createEnrollment({.name = "lab", .maxUses = 5, .createdAt = 1}, secretHash(secret)));
  auto offer = [&](const testing::FakeDevice& d) {
    return call("POST", base + "/api/devices/DEV-K/compliance/key",
                R"({"algorithm":"ed25519","public_key":")" + d.publicKey() +
                    R"(","enrollment_secret":")" + secret + "\"}");
  };
  ASSERT_EQ(offer(rogue).status, 409);
  std::string t = token();
  auto reject = [&] {
    return call("POST", base + "/api/admin/devices/DEV-K/reject-key", "",
                {"Authorization: Bearer " + t});
  };
  Reply rejected = reject();
  EXPECT_EQ(rejected.status, 200);
  EXPECT_EQ(rejected.body, R"({"status":"rejected"})");
  EXPECT_EQ(reject().status, 404);  // nothing waits any more

  // Offered again, even with the secret, it is the rejected key.
  Reply again = offer(rogue);
  EXPECT_EQ(again.status, 409);
  EXPECT_NE(again.body.find(R"("status":"key_rejected")"), std::string::npos) << again.body;
  EXPECT_NE(adminGet(t, "/api/admin/devices/DEV-K").body.find(R"("state":"enforcing")"),
            std::string::npos);
  EXPECT_EQ(registerKey(dev), 200);
}

TEST_F(ServerTest, ExportedChainVerifiesWithTheLedgerTool) {
  nc::Paths paths = nc::testing::preparedPaths(tmp.path());
  nc::testing::LogSink log;
  auto logger = deviceLogger(paths, "DEV-EXP", base, log);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(logger->Emit("note", {{"payload", "<script>x</script>"}}));
  logger->Flush();
  std::string t = token();
  Reply chain = adminGet(t, "/api/admin/devices/DEV-EXP/export");
  Reply key = adminGet(t, "/api/admin/devices/DEV-EXP/key");
  ASSERT_EQ(chain.status, 200);
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.body, *ReadFile(paths.PubPath));
  ASSERT_TRUE(WriteFile(tmp / "out.jsonl", chain.body, 0644));
  ASSERT_TRUE(WriteFile(tmp / "out.pub", key.body, 0644));
  auto r = nc::testing::runProcess(
      {NORVALE_LEDGER_BIN, "verify", "--pub", tmp / "out.pub", tmp / "out.jsonl"}, tmp.path());
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "summary: lines=30 events=30 violations=0\n");
  // The API's fleet and counts agree.
  Reply counts = adminGet(t, "/api/admin/counts");
  EXPECT_NE(counts.body.find("\"enforcing\":1"), std::string::npos) << counts.body;
  Reply fleet = adminGet(t, "/api/admin/devices?state=enforcing");
  EXPECT_NE(fleet.body.find("\"total\":1"), std::string::npos) << fleet.body;
}

TEST_F(ServerTest, ALongChainDownloadsWholeAndInOrder) {
  // Longer than one slice of the store, so the body is sent in pieces.
  testing::FakeDevice dev("DEV-LONG");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), 1767323045));
  std::vector<std::string> sent;
  for (int b = 0; b < 25; ++b) {
    std::vector<std::string> batch;
    for (int i = 0; i < 100; ++i) batch.push_back(dev.next("heartbeat"));
    std::vector<IncomingEvent> views(batch.begin(), batch.end());
    auto r = store->upload(dev.id(), views, 1767323045);
    ASSERT_TRUE(r && r->stored == 100);
    sent.insert(sent.end(), batch.begin(), batch.end());
  }
  std::string t = token();
  for (int round = 0; round < 2; ++round) {  // the connection is reused after a streamed body
    Reply chain = adminGet(t, "/api/admin/devices/DEV-LONG/export");
    ASSERT_EQ(chain.status, 200) << chain.error;
    std::string want;
    for (const auto& l : sent) want += l + "\n";
    EXPECT_EQ(chain.body.size(), want.size());
    EXPECT_TRUE(chain.body == want);
  }
  EXPECT_EQ(adminGet(t, "/api/admin/devices/DEV-NONE/export").status, 404);
}

TEST_F(ServerTest, BadRequestsAreRefusedClearly) {
  testing::FakeDevice dev("DEV-L");
  std::string keyBody = R"({"algorithm":"ed25519","public_key":")" + dev.publicKey() + "\"}";
  ASSERT_EQ(call("POST", base + "/api/devices/DEV-L/compliance/key", keyBody).status, 201);
  std::string many = R"({"events":[)";
  for (int i = 0; i < 101; ++i) many += (i ? "," : "") + dev.next("note");
  many += "]}";
  struct Case {
    const char* name;
    std::string path, body;
    long status;
  };
  const Case cases[] = {
      {"unknown device", "/api/devices/DEV-NEW/compliance/events",
       R"({"events":[)" + testing::FakeDevice("DEV-NEW").next("note") + "]}", 404},
      {"id with a slash escape", "/api/devices/a%2Fb/compliance/key", keyBody, 400},
      {"id too long", "/api/devices/" + std::string(129, 'a') + "/compliance/key", keyBody, 400},
      {"other algorithm", "/api/devices/DEV-L/compliance/key",
       R"({"algorithm":"rsa","public_key":")" + dev.publicKey() + "\"}", 400},
      {"short key", "/api/devices/DEV-L/compliance/key",
       R"({"algorithm":"ed25519","public_key":"abc"})", 400},
      {"not json", "/api/devices/DEV-L/compliance/events", "events", 400},
      {"no events", "/api/devices/DEV-L/compliance/events", R"({"events":[]})", 400},
      {"too many events", "/api/devices/DEV-L/compliance/events", many, 400},
      {"deep nesting", "/api/devices/DEV-L/compliance/events",
       R"({"events":[)" + std::string(100, '[') + std::string(100, ']') + "]}", 400},
      {"too large", "/api/devices/DEV-L/compliance/events", std::string(9 << 20, ' '), 413},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", base + c.path, c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body << r.error;
  }
  // None of it touched the device.
  auto d = store->device("DEV-L", std::time(nullptr));
  EXPECT_EQ((*d)->headSequence, 0);
  EXPECT_EQ((*d)->summary.state, DeviceState::Enforcing);
}

// What is not an event is no evidence: each of these bodies is refused
// whole, and the device, its chain, its violations and alerts stay as they were.
TEST_F(ServerTest, InputThatIsNotAnEventChangesNothing) {
  testing::FakeDevice dev("DEV-N");
  ASSERT_EQ(registerKey(dev), 201);
  ASSERT_EQ(upload("DEV-N", dev.next("startup")).status, 200);
  // The device's next event, correct and never accepted: the cases edit it.
  const std::string good = dev.next("note");
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string line = good;
    size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
  };
  auto batch = [](const std::string& elements) { return R"({"events":[)" + elements + "]}"; };
  const std::string sig = good.substr(good.find(",\"signature\":"));
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"not JSON", "events"},
      {"a text of bytes that are not UTF-8", batch("\"\xFF\xFE\"")},
      {"an event with bytes that are not UTF-8",
       batch(edit("\"payload\":{}", "\"payload\":{\"a\":\"\xFF\"}"))},
      {"the events alone", "[" + good + "]"},
      {"no events member", R"({"event":[)" + good + "]}"},
      {"events not an array", R"({"events":)" + good + "}"},
      {"events twice", R"({"events":[)" + good + R"(],"events":[)" + good + "]}"},
      {"a text", batch("\"x\"")},
      {"a number", batch("42")},
      {"an empty object", batch("{}")},
      {"an array", batch("[]")},
      {"null", batch("null")},
      {"a good event and a text", batch(good + ",\"x\"")},
      {"no signature", batch(edit(sig, "}"))},
      {"no sequence", batch(edit("\"sequence\":2,", ""))},
      {"no payload", batch(edit(",\"payload\":{}", ""))},
      {"sequence as a text", batch(edit("\"sequence\":2", "\"sequence\":\"2\""))},
      {"sequence with a fraction", batch(edit("\"sequence\":2", "\"sequence\":2.5"))},
      {"sequence past 64 bits", batch(edit("\"sequence\":2", "\"sequence\":9223372036854775808"))},
      {"device id as a number", batch(edit("\"device_uuid\":\"DEV-N\"", "\"device_uuid\":7"))},
      {"state hash as a number", batch(edit(",\"payload\"", ",\"state_hash\":1,\"payload\""))},
      {"signature null", batch(edit(sig, ",\"signature\":null}"))},
      {"a lone surrogate", batch(edit("\"type\":\"note\"", "\"type\":\"\\udc00\""))},
      {"a member twice", batch(edit("\"payload\":{}", "\"payload\":{},\"payload\":{}"))},
  };
  const int64_t now = std::time(nullptr);
  auto before = store->device("DEV-N", now);
  ASSERT_TRUE(before && *before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call("POST", base + "/api/devices/DEV-N/compliance/events", c.body,
                   {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 400) << r.body << r.error;
    auto d = store->device("DEV-N", now);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->headSequence, 1);
    EXPECT_EQ((*d)->headHash, (*before)->headHash);
    EXPECT_EQ((*d)->summary.state, DeviceState::Enforcing);
    EXPECT_TRUE(store->violations({.device = std::string("DEV-N")})->empty());
    EXPECT_TRUE(store->alerts({.device = std::string("DEV-N")})->empty());
  }
  // The event they were made from is still taken.
  EXPECT_EQ(upload("DEV-N", good).body,
            R"({"accepted_through_sequence":2,"device_compliance_state":"enforcing"})");
  // Escapes are text like any other: an event object whose texts hold an
  // escaped NUL is a forgery, recorded as such on both databases (never a 5xx)
  // when the device's own request brings it.
  for (auto [from, to] : {std::pair{"\"type\":\"note\"", "\"type\":\"no\\u0000te\""},
                          std::pair{"\"device_uuid\":\"DEV-N\"", "\"device_uuid\":\"\\u0000\""}}) {
    Reply r = signedUpload(dev, edit(from, to));
    EXPECT_EQ(r.body, R"({"accepted_through_sequence":2,"device_compliance_state":"tampered"})")
        << to;
  }
}

// Query parameters the databases cannot hold are refused alike on both.
TEST_F(ServerTest, QueryTextsThatAreNotUtf8OrHoldNulAreRefused) {
  std::string t = token();
  struct Case {
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"/api/admin/devices?q=%00", 400},
      {"/api/admin/devices?q=a%00b", 400},
      {"/api/admin/devices?q=%FF%FE", 400},
      {"/api/admin/devices?state=%C3", 400},
      {"/api/admin/alerts?device=%FF", 400},
      {"/api/admin/violations?device=%00", 400},
      {"/api/admin/devices/DEV-1/events?from=%FF", 400},
      {"/api/admin/devices?q=caf%C3%A9", 200},
      {"/api/admin/alerts?device=caf%C3%A9", 200},
  };
  for (const auto& c : cases) {
    Reply r = adminGet(t, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body << r.error;
  }
}

TEST_F(ServerTest, AHostileDeviceCannotWriteIntoAnothersChain) {
  testing::FakeDevice victim("DEV-V", 'v'), hostile("DEV-H", 'h');
  for (auto* d : {&victim, &hostile}) ASSERT_EQ(registerKey(*d), 201);
  ASSERT_EQ(upload("DEV-V", victim.next("startup")).status, 200);
  // Its own correctly signed events claiming the victim's id, on its own path.
  testing::FakeDevice impostor("DEV-V", 'h');
  (void)impostor.next("startup");
  Reply r = call("POST", base + "/api/devices/DEV-H/compliance/events",
                 R"({"events":[)" + impostor.next("note") + "]}");
  EXPECT_EQ(r.status, 200);
  auto v = store->device("DEV-V", std::time(nullptr));
  EXPECT_EQ((*v)->headSequence, 1);
  EXPECT_EQ((*v)->summary.state, DeviceState::Enforcing);
  auto alerts = store->alerts({.device = std::string("DEV-V")});
  EXPECT_TRUE(alerts->empty());
  // On the victim's path its signatures fail: nothing enters the victim's
  // chain, and a request the victim did not sign is no evidence against it.
  r = call("POST", base + "/api/devices/DEV-V/compliance/events",
           R"({"events":[)" + impostor.next("note") + "]}");
  EXPECT_EQ(r.body, R"({"accepted_through_sequence":1,"device_compliance_state":"enforcing"})");
  EXPECT_EQ((*store->device("DEV-V", std::time(nullptr)))->headSequence, 1);
  EXPECT_TRUE(store->violations({.device = std::string("DEV-V")})->empty());
  // Signed with its own key for the victim's path, it is refused outright
  // once the victim signs its requests.
  ASSERT_EQ(signedUpload(victim, victim.next("note")).status, 200);
  r = signedUpload(impostor, impostor.next("note"));
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ((*store->device("DEV-V", std::time(nullptr)))->headSequence, 2);
  EXPECT_TRUE(store->violations({.device = std::string("DEV-V")})->empty());
}

TEST_F(ServerTest, ServesOverTls) {
  std::string cert = tmp / "cert.pem", key = tmp / "key.pem";
  auto r = nc::testing::runProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert},
      tmp.path());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(checkTlsFiles(cert, key));
  EXPECT_FALSE(checkTlsFiles(cert, tmp / "missing.pem"));
  start({.tlsCert = cert, .tlsKey = key});
  testing::FakeDevice dev("DEV-T");
  Reply reg = call("POST", base + "/api/devices/DEV-T/compliance/key",
                   R"({"algorithm":"ed25519","public_key":")" + dev.publicKey() + "\"}", {}, cert);
  EXPECT_EQ(reg.status, 201) << reg.error;
  Reply plain = call("POST", "http" + base.substr(5) + "/api/devices/DEV-T/compliance/key", "{}");
  EXPECT_NE(plain.status, 201);

  // A chain of several blocks comes down whole in its chunks, as over TCP.
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(dev.next("heartbeat"));
  std::vector<IncomingEvent> views(sent.begin(), sent.end());
  auto stored = store->upload(dev.id(), views, 1767323045);
  ASSERT_TRUE(stored && stored->stored == 300);
  std::string want;
  for (const auto& l : sent) want += l + "\n";
  Reply chain = call("GET", base + "/api/admin/devices/DEV-T/export", "",
                     {"Authorization: Bearer " + token()}, cert);
  ASSERT_EQ(chain.status, 200) << chain.error;
  EXPECT_TRUE(chain.body == want) << chain.body.size() << " bytes of " << want.size();
}

}  // namespace
}  // namespace norvale::report
