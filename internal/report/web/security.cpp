// Security headers, session cookies, CSRF comparison and sign-in throttling.
#include "internal/report/web/security.h"

#include <algorithm>

#include <fmt/format.h>
#include <sodium.h>

namespace norvale::web {

std::vector<std::pair<std::string, std::string>> SecurityHeaders() {
  return {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
       "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
  };
}

std::string SessionCookie(std::string_view token, std::chrono::seconds max_age, bool tls) {
  return fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict{}", kSessionCookie,
                     token, max_age.count(), tls ? "; Secure" : "");
}

std::string ClearedSessionCookie(bool tls) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict{}", kSessionCookie,
                     tls ? "; Secure" : "");
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    size_t end = header.find(';');
    std::string_view part = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (part.substr(0, eq) == name) {
      std::string_view value = part.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

bool CsrfTokenMatches(std::string_view expected, std::string_view submitted) {
  if (expected.empty() || expected.size() != submitted.size()) return false;
  return sodium_memcmp(expected.data(), submitted.data(), expected.size()) == 0;
}

void SignInLimiter::prune(std::vector<Clock::time_point>& times, Clock::time_point now) const {
  std::erase_if(times, [&](Clock::time_point t) { return now - t >= window_; });
}

std::optional<std::chrono::seconds> SignInLimiter::RetryAfter(std::string_view key,
                                                              Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return std::nullopt;
  prune(it->second, now);
  if (static_cast<int>(it->second.size()) < max_failures_) return std::nullopt;
  auto oldest = *std::min_element(it->second.begin(), it->second.end());
  auto wait = std::chrono::ceil<std::chrono::seconds>(oldest + window_ - now);
  return std::max(wait, std::chrono::seconds(1));
}

void SignInLimiter::RecordFailure(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) {
    // A flood of made-up names must not grow the table without bound: drop
    // keys whose failures have all aged out, then, if still full, the key
    // with the fewest failures (oldest first), so that one-off names go
    // before an address that is being throttled.
    if (failures_.size() >= max_keys_) {
      for (auto j = failures_.begin(); j != failures_.end();) {
        prune(j->second, now);
        j = j->second.empty() ? failures_.erase(j) : std::next(j);
      }
    }
    if (failures_.size() >= max_keys_) {
      auto stalest = std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
        if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
        return a.second.back() < b.second.back();
      });
      failures_.erase(stalest);
    }
    it = failures_.emplace(std::string(key), std::vector<Clock::time_point>{}).first;
  }
  prune(it->second, now);
  it->second.push_back(now);
  // Only the newest max_failures_ matter for the decision.
  if (static_cast<int>(it->second.size()) > max_failures_) it->second.erase(it->second.begin());
}

void SignInLimiter::RecordSuccess(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it != failures_.end()) failures_.erase(it);
}

}  // namespace norvale::web
