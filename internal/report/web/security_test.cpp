// Cookies, CSRF comparison and the sign-in brake.
#include "internal/report/web/security.h"

#include <gtest/gtest.h>

namespace norvale::web {
namespace {

using namespace std::chrono_literals;

TEST(SecurityTest, SessionCookieAttributes) {
  std::string plain = SessionCookie("tok", 3600s, false);
  EXPECT_EQ(plain, "norvale_session=tok; Path=/; Max-Age=3600; HttpOnly; SameSite=Strict");
  EXPECT_TRUE(SessionCookie("tok", 3600s, true).ends_with("; Secure"));
  EXPECT_NE(ClearedSessionCookie(false).find("Max-Age=0"), std::string::npos);
}

TEST(SecurityTest, CookieValue) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  } cases[] = {
      {"norvale_session=abc", "abc"},
      {"a=1; norvale_session=abc; b=2", "abc"},
      {"xnorvale_session=evil; norvale_session=good", "good"},
      {"norvale_session=\"q\"", "q"},
      {"other=1", std::nullopt},
      {"", std::nullopt},
      {"norvale_session", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CookieValue(c.header, kSessionCookie), c.want) << c.header;
}

TEST(SecurityTest, CsrfTokenMatches) {
  EXPECT_TRUE(CsrfTokenMatches("abcdef", "abcdef"));
  EXPECT_FALSE(CsrfTokenMatches("abcdef", "abcdeg"));
  EXPECT_FALSE(CsrfTokenMatches("abcdef", "abcde"));
  EXPECT_FALSE(CsrfTokenMatches("abcdef", ""));
  EXPECT_FALSE(CsrfTokenMatches("", ""));  // a session without a token accepts nothing
}

TEST(SecurityTest, HeadersForbidFramingSniffingAndForeignScripts) {
  std::map<std::string, std::string> h;
  for (auto& [k, v] : SecurityHeaders()) h[k] = v;
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(h["Content-Security-Policy"].find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(h["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(h["Content-Security-Policy"].find("unsafe-inline"), std::string::npos);
}

TEST(SignInLimiterTest, RefusesAfterTooManyFailuresUntilTheyAgeOut) {
  SignInLimiter limiter(3, 60s);
  auto t0 = SignInLimiter::Clock::time_point{} + 1000s;
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.1", t0));
  limiter.RecordFailure("10.0.0.1", t0);
  limiter.RecordFailure("10.0.0.1", t0 + 10s);
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.1", t0 + 10s));
  limiter.RecordFailure("10.0.0.1", t0 + 20s);
  // Third failure in the window: locked until the first one is 60 s old.
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", t0 + 20s), 40s);
  EXPECT_EQ(limiter.RetryAfter("10.0.0.1", t0 + 59s), 1s);
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.2", t0 + 20s));  // other keys unaffected
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.1", t0 + 60s));
  // A success clears the key's history.
  limiter.RecordFailure("10.0.0.1", t0 + 61s);
  limiter.RecordSuccess("10.0.0.1");
  limiter.RecordFailure("10.0.0.1", t0 + 62s);
  EXPECT_FALSE(limiter.RetryAfter("10.0.0.1", t0 + 62s));
}

TEST(SignInLimiterTest, AFloodOfNamesDoesNotEvictAThrottledAddress) {
  SignInLimiter limiter(3, 600s, /*max_keys=*/8);
  auto t0 = SignInLimiter::Clock::time_point{} + 1000s;
  for (int i = 0; i < 3; ++i) limiter.RecordFailure("10.0.0.9", t0 + std::chrono::seconds(i));
  ASSERT_TRUE(limiter.RetryAfter("10.0.0.9", t0 + 3s));
  // Each guess uses a new account name: many keys with one failure each.
  for (int i = 0; i < 100; ++i) {
    limiter.RecordFailure("name" + std::to_string(i), t0 + 3s + std::chrono::seconds(i));
  }
  EXPECT_TRUE(limiter.RetryAfter("10.0.0.9", t0 + 200s));
}

}  // namespace
}  // namespace norvale::web
