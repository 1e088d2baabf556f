// A stored chain that no longer reads back: the device page and the
// download say it is the server's storage at fault, never the device.

#include <gtest/gtest.h>

#include "internal/report/db.h"
#include "internal/report/web/handler_fixture.h"

namespace norvale::web::pagetest {
namespace {

TEST_F(HandlerTest, ADamagedStoredChainIsShownAsAStorageFault) {
  report::testing::FakeDevice dev("mac-d", 'k');
  ASSERT_TRUE(store_->registerKey(dev.id(), dev.publicKey(), kNow));
  std::vector<std::string> lines;
  for (int i = 0; i < 140; ++i)
    lines.push_back(dev.next("heartbeat", "{}", report::formatRFC3339(kNow - 5000 + i * 30)));
  std::vector<report::IncomingEvent> views(lines.begin(), lines.end());
  ASSERT_TRUE(store_->upload(dev.id(), views, kNow));
  auto [cookie, csrf] = session();
  ASSERT_EQ(get("/devices/mac-d", {}, cookie).status, 200);

  auto db = report::openDatabase(db_.url());
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->exec("UPDATE chain_blocks SET digest = digest + 1 WHERE device_id = 'mac-d'"));
  // Its newest page reaches into the damaged block.
  Response page = get("/devices/mac-d", {}, cookie);
  EXPECT_EQ(page.status, 500);
  EXPECT_NE(page.body.find("Stored chain damaged"), std::string::npos);
  EXPECT_EQ(page.body.find("tampered"), std::string::npos);
  {
    std::lock_guard lock(mu_);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("stored chain damaged"), std::string::npos) << log_.back();
  }
  auto d = store_->device("mac-d", kNow);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->summary.state, report::DeviceState::Enforcing);
}

}  // namespace
}  // namespace norvale::web::pagetest
