// The page handler's test fixture: a real store (SQLite, or PostgreSQL in
// the pg pass), a signed-in administrator, and devices in chosen states.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "internal/report/test_support.h"
#include "internal/report/web/handler.h"

namespace norvale::web::pagetest {

using report::Request;
using report::Response;

constexpr report::UnixTime kNow = 1'800'000'000;

inline std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return {};
}

inline std::vector<std::string> headers(const Response& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// "name=value" of a Set-Cookie header.
inline std::string cookiePair(const std::string& set_cookie) {
  return set_cookie.substr(0, set_cookie.find(';'));
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_TRUE(db_.error().empty()) << db_.error();
    auto store = report::Store::open(db_.url(), 2);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    char hash[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_str(hash, "secret", 6, crypto_pwhash_OPSLIMIT_MIN,
                                crypto_pwhash_MEMLIMIT_MIN),
              0);
    ASSERT_TRUE(store_->addAdmin("alice", hash, kNow).value_or(false));
    PagesOptions o;
    o.clock = [] { return kNow; };
    o.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    o.max_signin_failures = 3;
    handler_ = MakePageHandler(*store_, o);
  }
  void TearDown() override {
    handler_ = nullptr;
    store_.reset();
  }

  Response get(std::string path, std::string query = {}, std::string cookie = {}) {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.query = std::move(query);
    if (!cookie.empty()) r.headers.emplace_back("cookie", cookie);
    r.peer = "127.0.0.1:5555";
    Response resp = handler_(r);
    // A body sent in pieces is gathered as the server would send it.
    while (resp.source) {
      auto piece = resp.source();
      EXPECT_TRUE(piece.has_value());
      if (!piece || piece->empty()) break;
      resp.body += *piece;
    }
    return resp;
  }

  Response post(std::string path, std::string body, std::string cookie,
                std::string peer = "127.0.0.1:5555", bool tls = false) {
    Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    r.tls = tls;
    if (!cookie.empty()) r.headers.emplace_back("cookie", cookie);
    r.headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    r.peer = std::move(peer);
    return handler_(r);
  }

  // The sign-in form's own token and cookie, as a browser gets them.
  std::pair<std::string, std::string> signInForm() {
    Response r = get("/signin");
    EXPECT_EQ(r.status, 200);
    std::string cookie = cookiePair(header(r, "Set-Cookie"));
    return {cookie.substr(cookie.find('=') + 1), cookie};
  }

  Response signIn(std::string name, std::string password, std::string peer = "127.0.0.1:5555",
                  bool tls = false, std::string next = "/") {
    auto [token, cookie] = signInForm();
    return post("/signin",
                "csrf=" + token + "&name=" + name + "&password=" + password + "&next=" + next,
                cookie, peer, tls);
  }

  // Signs alice in; returns the session cookie pair and the CSRF token.
  std::pair<std::string, std::string> session() {
    Response r = signIn("alice", "secret");
    EXPECT_EQ(r.status, 303);
    std::string cookie;
    for (const auto& c : headers(r, "Set-Cookie")) {
      if (c.starts_with("norvale_session=")) cookie = cookiePair(c);
    }
    Response page = get("/", {}, cookie);
    EXPECT_EQ(page.status, 200);
    const std::string marker = "name=\"csrf\" value=\"";
    size_t at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos);
    at += marker.size();
    return {cookie, page.body.substr(at, page.body.find('"', at) - at)};
  }

  // A device with a stored chain and one forged event refused as evidence.
  void tamperedDevice(const std::string& id) {
    report::testing::FakeDevice chain(id, 'k');
    ASSERT_TRUE(store_->registerKey(id, chain.publicKey(), kNow));
    std::vector<std::string> lines = {
        chain.next("startup", R"({"pid":"1"})", report::formatRFC3339(kNow - 100)),
        chain.next("dns_repaired", R"({"service":"Wi-Fi"})", report::formatRFC3339(kNow - 50))};
    std::string forged =
        chain.next("pf_reloaded", R"({"reason":"x"})", report::formatRFC3339(kNow - 10));
    forged.replace(forged.find("\"x\""), 3, "\"y\"");
    lines.push_back(forged);
    std::vector<report::IncomingEvent> batch(lines.begin(), lines.end());
    auto up = store_->upload(id, batch, kNow);
    ASSERT_TRUE(up) << up.error().Text();
    ASSERT_EQ(up->acceptedThrough, 2);
  }

  bool logged(std::string_view what) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_) {
      if (l.find(what) != std::string::npos) return true;
    }
    return false;
  }

  report::testing::TestDatabase db_;
  std::unique_ptr<report::Store> store_;
  report::PageHandler handler_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace norvale::web::pagetest
