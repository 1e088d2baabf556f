// What keeps the pages safe to open: response headers, the session cookie,
// CSRF token checks and the brake on repeated failed sign-ins.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvale::web {

inline constexpr std::string_view kSessionCookie = "norvale_session";

// Headers every page and asset carries: scripts and styles only from this
// server, no framing, no MIME sniffing, no referrer leaking device ids.
std::vector<std::pair<std::string, std::string>> SecurityHeaders();

// Set-Cookie value for a new session: HttpOnly, SameSite=Strict, Path=/, and
// Secure when the page was served over TLS.
std::string SessionCookie(std::string_view token, std::chrono::seconds max_age, bool tls);
// Set-Cookie value that removes the session cookie.
std::string ClearedSessionCookie(bool tls);

// The value of cookie `name` in a Cookie request header, if present.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// Compares a submitted CSRF token with the session's in constant time; an
// empty expected or submitted token never matches.
bool CsrfTokenMatches(std::string_view expected, std::string_view submitted);

// Counts failed sign-ins per key (the peer address, and separately the account
// name) in a sliding window; once a key reaches `max_failures` inside the
// window, further attempts for it are refused until the oldest failure ages
// out. Thread-safe; the clock is passed in so tests can move it.
class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  SignInLimiter(int max_failures, std::chrono::seconds window, size_t max_keys = 10000)
      : max_failures_(max_failures), window_(window), max_keys_(max_keys) {}

  // When the key may try again, or nullopt when it may try now.
  std::optional<std::chrono::seconds> RetryAfter(std::string_view key, Clock::time_point now);
  void RecordFailure(std::string_view key, Clock::time_point now);
  void RecordSuccess(std::string_view key);

 private:
  void prune(std::vector<Clock::time_point>& times, Clock::time_point now) const;

  const int max_failures_;
  const std::chrono::seconds window_;
  const size_t max_keys_;
  std::mutex mu_;
  std::map<std::string, std::vector<Clock::time_point>, std::less<>> failures_;
};

}  // namespace norvale::web
