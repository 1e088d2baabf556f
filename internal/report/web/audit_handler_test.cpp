// The administrators' actions on the pages leave a record with who, when and
// from where; the audit page and the device page show whom the server believes.

#include "internal/report/secrets.h"
#include "internal/report/web/handler_fixture.h"

namespace norvale::web::pagetest {
namespace {

TEST_F(HandlerTest, ActionsOnThePagesAreAudited) {
  EXPECT_EQ(signIn("alice", "wrong", "192.0.2.9:4000").status, 401);
  EXPECT_EQ(signIn("mallory", "secret", "[2001:db8::7]:4000").status, 401);
  auto [cookie, csrf] = session();
  tamperedDevice("mac-1");
  auto open = store_->violations({.device = std::string("mac-1")});
  ASSERT_TRUE(open && open->size() == 1);
  std::string vid = std::to_string((*open)[0].id);
  EXPECT_EQ(post("/devices/mac-1/violations/" + vid + "/ack", "csrf=" + csrf, cookie).status, 303);
  EXPECT_EQ(post("/devices/mac-1/approve-key", "csrf=" + csrf, cookie).status, 303);
  EXPECT_EQ(post("/signout", "csrf=" + csrf, cookie).status, 303);

  auto log = store_->auditLog({});
  ASSERT_TRUE(log);
  struct Want {
    const char *actor, *address, *action, *target, *outcome;
  };
  // Newest first.
  const Want want[] = {
      {"alice", "127.0.0.1", "sign_out", "", "ok"},
      {"alice", "127.0.0.1", "approve_key", "mac-1", "nothing"},
      {"alice", "127.0.0.1", "ack_violation", vid.c_str(), "ok"},
      {"alice", "127.0.0.1", "sign_in", "", "ok"},
      {"mallory", "2001:db8::7", "sign_in_failed", "", "refused"},
      {"alice", "192.0.2.9", "sign_in_failed", "", "refused"},
  };
  ASSERT_EQ(log->size(), std::size(want));
  for (size_t i = 0; i < log->size(); ++i) {
    const report::AuditEntry& e = (*log)[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(e.actor, want[i].actor);
    EXPECT_EQ(e.address, want[i].address);
    EXPECT_EQ(e.action, want[i].action);
    EXPECT_EQ(e.target, want[i].target);
    EXPECT_EQ(e.outcome, want[i].outcome);
    EXPECT_EQ(e.at, kNow);
  }
}

TEST_F(HandlerTest, TheAuditPageEscapesAndPagesBack) {
  for (int i = 0; i < 105; ++i)
    ASSERT_TRUE(store_->audit({.at = kNow,
                               .actor = "<b>x</b>",
                               .address = "local",
                               .action = "token_create",
                               .target = "t" + std::to_string(i),
                               .outcome = "ok"}));
  auto [cookie, csrf] = session();
  Response first = get("/audit", {}, cookie);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(first.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // The sign-in just made is the newest entry; the oldest ones wait a page.
  EXPECT_NE(first.body.find("sign_in"), std::string::npos);
  EXPECT_EQ(first.body.find(">t0<"), std::string::npos);
  size_t at = first.body.find("/audit?before=");
  ASSERT_NE(at, std::string::npos);
  std::string before = first.body.substr(at + 14, first.body.find('"', at) - at - 14);
  Response older = get("/audit", "before=" + before, cookie);
  EXPECT_NE(older.body.find(">t0<"), std::string::npos);
  EXPECT_EQ(older.body.find("/audit?before="), std::string::npos);
  EXPECT_EQ(get("/audit").status, 303);  // not without a session
}

TEST_F(HandlerTest, TheDevicePageShowsWhomTheServerBelieves) {
  report::testing::FakeDevice dev("mac-2", 'm');
  std::string secret = report::newSecret("nve_");
  ASSERT_TRUE(*store_->createEnrollment({.name = "lab <2>", .createdAt = kNow},
                                        report::secretHash(secret)));
  ASSERT_EQ(
      *store_->registerKey("mac-2", dev.publicKey(), kNow,
                           {.secretHash = report::secretHash(secret), .signedBy = dev.publicKey()}),
      report::KeyOutcome::Created);
  auto [cookie, csrf] = session();
  Response before = get("/devices/mac-2", {}, cookie);
  EXPECT_NE(before.body.find("<dd id=\"enrolled-by\">lab &lt;2&gt;</dd>"), std::string::npos);
  EXPECT_NE(before.body.find("<span id=\"refused-requests\">0</span>"), std::string::npos);
  for (int i = 0; i < 3; ++i) store_->noteRefused("mac-2", kNow);
  Response after = get("/devices/mac-2", {}, cookie);
  EXPECT_NE(after.body.find("id=\"refused-requests\" class=\"warn\">3</span>"), std::string::npos)
      << after.body.substr(after.body.find("Refused"), 200);
}

}  // namespace
}  // namespace norvale::web::pagetest
