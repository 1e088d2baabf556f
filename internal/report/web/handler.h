// The administrator's pages as the server's page handler: sign-in and
// sessions, the fleet, device and alerts pages, the actions they post, the
// chain download and the static assets.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/log.h"
#include "internal/report/http_message.h"
#include "internal/report/model.h"
#include "internal/report/store.h"

namespace norvale::web {

struct PagesOptions {
  std::chrono::seconds session_length = std::chrono::hours(12);
  // Failed sign-ins allowed per address and per name inside the window.
  int max_signin_failures = 5;
  std::chrono::seconds signin_window = std::chrono::minutes(15);
  int64_t fleet_page_size = 50;
  int64_t events_page_size = 50;
  // Defaults: the system clock and the process log.
  std::function<report::UnixTime()> clock;
  Logf log;
};

// The handler keeps the sign-in brake's counts; the store must outlive it.
report::PageHandler MakePageHandler(report::Store& store, PagesOptions options = {});

}  // namespace norvale::web
