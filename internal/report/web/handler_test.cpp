// The page handler over a real store (SQLite, and PostgreSQL in the pg
// pass): sessions, sign-in and its brake, CSRF checks on every action,
// redirects and downloads.
#include "internal/report/web/handler.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/compliance/verify.h"
#include "internal/report/web/handler_fixture.h"

namespace norvale::web {
namespace {

using pagetest::cookiePair;
using pagetest::HandlerTest;
using pagetest::header;
using pagetest::headers;
using pagetest::kNow;
using report::Request;
using report::Response;

TEST_F(HandlerTest, WithoutASessionPagesRedirectAndActionsAreRefused) {
  Response r = get("/devices/mac-1", "before=5");
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(header(r, "Location"), "/signin?next=%2Fdevices%2Fmac-1%3Fbefore%3D5");
  EXPECT_EQ(get("/").status, 303);
  EXPECT_EQ(get("/", {}, "norvale_session=made-up").status, 303);
  EXPECT_EQ(post("/alerts/1/ack", "csrf=x", "").status, 403);
  // Assets need no session and carry the same protective headers.
  Response css = get("/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(header(css, "Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(header(css, "X-Content-Type-Options"), "nosniff");
  Request again;
  again.method = "GET";
  again.path = "/static/app.css";
  again.headers.emplace_back("if-none-match", header(css, "ETag"));
  EXPECT_EQ(handler_(again).status, 304);
}

TEST_F(HandlerTest, SignInSetsAStrictSessionCookieAndRefusesBadCredentials) {
  Response bad = signIn("alice", "wrong");
  EXPECT_EQ(bad.status, 401);
  EXPECT_NE(bad.body.find("Wrong name or password"), std::string::npos);
  EXPECT_TRUE(logged("failed sign-in of \"alice\" from 127.0.0.1"));
  EXPECT_EQ(signIn("nobody", "secret").status, 401);

  Response ok = signIn("alice", "secret");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(header(ok, "Location"), "/");
  std::string set;
  for (const auto& c : headers(ok, "Set-Cookie")) {
    if (c.starts_with("norvale_session=")) set = c;
  }
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(set.find("Secure"), std::string::npos);
  Response over_tls = signIn("alice", "secret", "127.0.0.1:1", true);
  bool secure = false;
  for (const auto& c : headers(over_tls, "Set-Cookie")) {
    if (c.starts_with("norvale_session=")) secure = c.ends_with("; Secure");
  }
  EXPECT_TRUE(secure);

  // A sign-in form posted without its own token (from another site) fails.
  EXPECT_EQ(post("/signin", "name=alice&password=secret", "").status, 403);
}

TEST_F(HandlerTest, PagesOverTlsTellBrowsersToStayOnTls) {
  for (const char* path : {"/signin", "/", "/static/app.css"}) {
    Request r;
    r.method = "GET";
    r.path = path;
    r.peer = "127.0.0.1:5555";
    r.tls = true;
    EXPECT_EQ(header(handler_(r), "Strict-Transport-Security"), "max-age=31536000") << path;
    r.tls = false;  // over plain HTTP a browser would ignore it: not sent
    EXPECT_EQ(header(handler_(r), "Strict-Transport-Security"), "") << path;
  }
}

// Texts PostgreSQL cannot hold are refused before any page reads them, on
// both databases, signed in or not.
TEST_F(HandlerTest, QueryTextsThatAreNotUtf8OrHoldNulAreRefused) {
  auto [cookie, csrf] = session();
  struct Case {
    const char* path;
    std::string query;
    int status;
  };
  const Case cases[] = {
      {"/", "q=%00", 400},
      {"/", "q=%FF%FE", 400},
      {"/", "state=%C3", 400},
      {"/alerts", "all=%FF", 400},
      {"/devices/DEV-1", "before=%00", 400},
      {"/signin", "next=%2F%FF", 400},
      {"/", "q=caf%C3%A9", 200},
  };
  for (const auto& c : cases) {
    Response r = get(c.path, c.query, cookie);
    EXPECT_EQ(r.status, c.status) << c.path << "?" << c.query;
  }
  auto [token, formCookie] = signInForm();
  EXPECT_EQ(post("/signin", "csrf=" + token + "&name=al%00ice&password=secret", formCookie).status,
            400);
  EXPECT_EQ(post("/signin", "csrf=" + token + "&name=%FFalice&password=secret", formCookie).status,
            400);
}

TEST_F(HandlerTest, SignInGoesOnlyToPathsOnThisServer) {
  struct Case {
    std::string next, want;
  } cases[] = {
      {"%2Fdevices%2Fmac-1", "/devices/mac-1"}, {"%2F%2Fevil.example%2F", "/"},
      {"https%3A%2F%2Fevil.example%2F", "/"},   {"%2F%5Cevil.example", "/"},
      {"%2Fx%0D%0ASet-Cookie%3A+a%3Db", "/"},
  };
  for (const auto& c : cases) {
    Response r = signIn("alice", "secret", "127.0.0.1:1", false, c.next);
    EXPECT_EQ(header(r, "Location"), c.want) << c.next;
  }
}

TEST_F(HandlerTest, RepeatedFailuresLockTheAddressAndTheName) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(signIn("alice", "guess", "10.0.0.7:1").status, 401);
  Response locked = signIn("alice", "secret", "10.0.0.7:2");
  EXPECT_EQ(locked.status, 429);
  EXPECT_FALSE(header(locked, "Retry-After").empty());
  EXPECT_TRUE(logged("sign-in of \"alice\" from 10.0.0.7 refused: too many failures"));
  // The name is locked from any address too; another name from elsewhere is not.
  EXPECT_EQ(signIn("alice", "secret", "10.0.0.8:1").status, 429);
  EXPECT_EQ(signIn("bob", "x", "10.0.0.8:1").status, 401);
}

TEST_F(HandlerTest, ActionsNeedTheSessionsToken) {
  tamperedDevice("mac-t");
  auto [cookie, csrf] = session();
  auto open = store_->violations({std::string("mac-t"), true, 10, 0});
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  const std::string ack = "/devices/mac-t/violations/" + std::to_string((*open)[0].id) + "/ack";

  for (const std::string& body :
       std::vector<std::string>{"", "csrf=", "csrf=wrong", "csrf=" + csrf + "x"}) {
    EXPECT_EQ(post(ack, body, cookie).status, 403) << body;
  }
  EXPECT_TRUE(logged("refused a form without a valid token"));
  EXPECT_EQ(store_->violations({std::string("mac-t"), true, 10, 0})->size(), 1u);

  Response r = post(ack, "csrf=" + csrf, cookie);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(header(r, "Location"), "/devices/mac-t?done=violation-acked");
  EXPECT_EQ(store_->violations({std::string("mac-t"), true, 10, 0})->size(), 0u);

  // Signing out ends the session for good.
  EXPECT_EQ(post("/signout", "csrf=" + csrf, cookie).status, 303);
  EXPECT_EQ(get("/", {}, cookie).status, 303);
}

TEST_F(HandlerTest, DevicePageAndDownloads) {
  tamperedDevice("mac-t");
  auto [cookie, csrf] = session();
  Response page = get("/devices/mac-t", {}, cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<span class=\"kind\">forgery</span>"), std::string::npos);
  EXPECT_NE(page.body.find("&quot;reason&quot;:&quot;y&quot;"), std::string::npos);  // evidence
  EXPECT_EQ(header(page, "Cache-Control"), "no-store");
  EXPECT_EQ(get("/devices/unknown", {}, cookie).status, 404);
  EXPECT_EQ(get("/devices/mac-t/other", {}, cookie).status, 404);

  Response chain = get("/devices/mac-t/chain.jsonl", {}, cookie);
  ASSERT_EQ(chain.status, 200);
  EXPECT_EQ(header(chain, "Content-Disposition"), "attachment; filename=\"mac-t.jsonl\"");
  Response key = get("/devices/mac-t/device.pub", {}, cookie);
  ASSERT_EQ(key.status, 200);
  auto pub = compliance::parsePublicKeyFile(key.body);
  ASSERT_TRUE(pub);
  // The stored chain only: the two accepted events, each verifying and linked.
  compliance::ChainHead head;
  size_t lines = 0;
  for (size_t at = 0; at < chain.body.size();) {
    size_t nl = chain.body.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    auto check = compliance::checkEvent(*pub, chain.body.substr(at, nl - at), "mac-t");
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(compliance::checkLink(head, *check.event).ok());
    head = {check.event->Sequence, check.event->EventHash};
    ++lines;
    at = nl + 1;
  }
  EXPECT_EQ(lines, 2u);
}

TEST_F(HandlerTest, ApprovingAChangedKeyAndAcknowledgingAnAlert) {
  report::testing::FakeDevice first("mac-k", 'a');
  report::testing::FakeDevice second("mac-k", 'b');
  ASSERT_TRUE(store_->registerKey("mac-k", first.publicKey(), kNow));
  auto conflict = store_->registerKey("mac-k", second.publicKey(), kNow);
  ASSERT_TRUE(conflict);
  ASSERT_EQ(*conflict, report::KeyOutcome::Conflict);
  auto [cookie, csrf] = session();

  Response page = get("/devices/mac-k", {}, cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/devices/mac-k/approve-key"), std::string::npos);
  EXPECT_EQ(post("/devices/mac-k/approve-key", "csrf=bad", cookie).status, 403);
  Response approved = post("/devices/mac-k/approve-key", "csrf=" + csrf, cookie);
  EXPECT_EQ(header(approved, "Location"), "/devices/mac-k?done=key-approved");
  auto detail = store_->device("mac-k", kNow);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->publicKey, second.publicKey());
  EXPECT_TRUE((*detail)->pendingKey.empty());
  Response after = get("/devices/mac-k", "done=key-approved", cookie);
  EXPECT_NE(after.body.find("New key approved"), std::string::npos);
  EXPECT_EQ(after.body.find("/approve-key"), std::string::npos);

  // The key change raised an alert; the alerts page acknowledges it.
  auto alerts = store_->alerts({std::nullopt, true, 10, 0});
  ASSERT_TRUE(alerts);
  ASSERT_FALSE(alerts->empty());
  const std::string ack = "/alerts/" + std::to_string(alerts->front().id) + "/ack";
  EXPECT_NE(get("/alerts", {}, cookie).body.find(ack), std::string::npos);
  EXPECT_EQ(post(ack, "", cookie).status, 403);
  EXPECT_EQ(header(post(ack, "csrf=" + csrf, cookie), "Location"), "/alerts?done=alert-acked");
  auto still_open = store_->alerts({std::nullopt, true, 10, 0});
  ASSERT_TRUE(still_open);
  EXPECT_EQ(still_open->size(), alerts->size() - 1);
}

TEST_F(HandlerTest, KeyDecisionsForkEvidenceAndEarlierEpochsOnTheDevicePage) {
  auto [cookie, csrf] = session();
  auto upload = [&](const std::string& id, const std::vector<std::string>& lines) {
    std::vector<report::IncomingEvent> batch(lines.begin(), lines.end());
    auto up = store_->upload(id, batch, kNow);
    EXPECT_TRUE(up) << up.error().Text();
  };
  // Approved: the old epoch's events stay readable, checked under their own key.
  report::testing::FakeDevice first("mac-e", 'a'), second("mac-e", 'b');
  ASSERT_TRUE(store_->registerKey("mac-e", first.publicKey(), kNow));
  upload("mac-e", {first.next("startup"), first.next("dns_repaired")});
  ASSERT_TRUE(store_->registerKey("mac-e", second.publicKey(), kNow));
  EXPECT_EQ(header(post("/devices/mac-e/approve-key", "csrf=" + csrf, cookie), "Location"),
            "/devices/mac-e?done=key-approved");
  std::string page = get("/devices/mac-e", {}, cookie).body;
  EXPECT_NE(page.find("<b>alice</b> approved the new key"), std::string::npos);
  EXPECT_NE(page.find("no upload has verified under it yet"), std::string::npos);
  EXPECT_NE(page.find("<tr data-epoch=\"1\"><td class=\"num\">1</td>"), std::string::npos);
  EXPECT_NE(page.find("Events of epoch <span id=\"events-epoch\">2</span>"), std::string::npos);
  page = get("/devices/mac-e", "epoch=1", cookie).body;
  EXPECT_NE(page.find("Events of epoch <span id=\"events-epoch\">1</span>"), std::string::npos);
  // An epoch the device never had shows the current one.
  EXPECT_NE(get("/devices/mac-e", "epoch=3", cookie)
                .body.find("Events of epoch <span id=\"events-epoch\">2</span>"),
            std::string::npos);
  size_t verified = 0;
  for (size_t p = page.find("✓ verified"); p != std::string::npos;
       p = page.find("✓ verified", p + 1))
    ++verified;
  EXPECT_EQ(verified, 2u);
  Response old_chain = get("/devices/mac-e/chain.jsonl", "epoch=1", cookie);
  EXPECT_EQ(std::count(old_chain.body.begin(), old_chain.body.end(), '\n'), 2);
  EXPECT_EQ(get("/devices/mac-e/device.pub", "epoch=1", cookie).body, first.publicKey() + "\n");

  // Rejected: the device stays on its key, the page says who refused what.
  report::testing::FakeDevice kept("mac-r", 'c'), rogue("mac-r", 'd');
  ASSERT_TRUE(store_->registerKey("mac-r", kept.publicKey(), kNow));
  ASSERT_TRUE(store_->registerKey("mac-r", rogue.publicKey(), kNow));
  EXPECT_NE(get("/devices/mac-r", {}, cookie).body.find("/devices/mac-r/reject-key"),
            std::string::npos);
  EXPECT_EQ(post("/devices/mac-r/reject-key", "csrf=bad", cookie).status, 403);
  EXPECT_EQ(header(post("/devices/mac-r/reject-key", "csrf=" + csrf, cookie), "Location"),
            "/devices/mac-r?done=key-rejected");
  EXPECT_EQ(header(post("/devices/mac-r/reject-key", "csrf=" + csrf, cookie), "Location"),
            "/devices/mac-r?done=nothing");
  page = get("/devices/mac-r", "done=key-rejected", cookie).body;
  EXPECT_NE(page.find("New key rejected"), std::string::npos);
  EXPECT_NE(page.find("<b>alice</b> rejected the new key"), std::string::npos);
  EXPECT_NE(page.find("id=\"rejected-keys\""), std::string::npos);
  EXPECT_EQ(store_->registerKey("mac-r", rogue.publicKey(), kNow), report::KeyOutcome::Rejected);

  // A fork: the event stored at that sequence is set beside the new one.
  report::testing::FakeDevice dev("mac-f", 'f');
  ASSERT_TRUE(store_->registerKey("mac-f", dev.publicKey(), kNow));
  upload("mac-f", {dev.next("startup"), dev.next("dns_repaired", R"({"new":"127.0.0.1"})")});
  report::testing::FakeDevice again("mac-f", 'f');
  std::string one = again.next("startup");
  upload("mac-f", {one, again.next("dns_repaired", R"({"new":"<8.8.8.8>"})")});
  page = get("/devices/mac-f", {}, cookie).body;
  EXPECT_NE(page.find("<span class=\"kind\">fork</span> at sequence 2"), std::string::npos);
  EXPECT_NE(
      page.find("<tr class=\"differs\"><th scope=\"row\">payload.new <span "
                "class=\"diff-mark\">≠ differs</span></th><td data-label=\"Stored\">127.0.0.1</td>"
                "<td data-label=\"Offending\">&lt;8.8.8.8&gt;</td>"),
      std::string::npos);
}

}  // namespace
}  // namespace norvale::web
