// The sign-in form and its checks.
#include "internal/report/web/signin.h"

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/report/http_text.h"
#include "internal/report/secrets.h"
#include "internal/report/web/answers.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

using report::queryText;
using report::Request;
using report::Response;
using report::UnixTime;

namespace {

// The pre-session token that protects the sign-in form itself (a form on
// another site must not sign the browser in under the attacker's account).
constexpr std::string_view kSignInCookie = "norvale_signin";

// Only a path on this server is a place to go after signing in.
std::string safeNext(std::string_view next) {
  if (next.empty() || next.front() != '/' || next.starts_with("//") || next.starts_with("/\\") ||
      next.find_first_of("\r\n") != std::string_view::npos) {
    return "/";
  }
  return std::string(next);
}

}  // namespace

SignIn::SignIn(report::Store& store, const PagesOptions& opts)
    : store_(store), opts_(opts), limiter_(opts.max_signin_failures, opts.signin_window) {}

Response SignIn::Form(const Request& req, std::string error, std::string name, int status) {
  SignInView v;
  v.error = std::move(error);
  v.name = std::move(name);
  v.next =
      safeNext(req.method == "GET" ? queryText(req.query, "next") : queryText(req.body, "next"));
  // Keep the browser's token when it has one: a second tab or a stray
  // request for /signin must not invalidate a form already shown.
  auto existing = CookieValue(req.header("cookie"), kSignInCookie);
  v.csrf_token = existing && existing->size() == 43 ? *existing : report::newSecret();
  Response r = HtmlAnswer(status, RenderSignIn(v));
  r.headers.emplace_back("Set-Cookie",
                         fmt::format("{}={}; Path=/signin; HttpOnly; "
                                     "SameSite=Strict{}",
                                     kSignInCookie, v.csrf_token, req.tls ? "; Secure" : ""));
  return r;
}

void SignIn::record(const Request& req, std::string_view name, std::string_view action,
                    std::string_view outcome) {
  // The name tried is the actor: who claimed to be whom.
  report::AuditEntry e{.at = opts_.clock(),
                       .actor = std::string(name),
                       .address = report::auditAddress(req.peer),
                       .action = std::string(action),
                       .target = "",
                       .outcome = std::string(outcome)};
  if (auto ok = store_.audit(e); !ok) opts_.log("web: audit log: " + ok.error().Text());
}

Response SignIn::Submit(const Request& req) {
  const std::string host = PeerHost(req.peer);
  const std::string name = queryText(req.body, "name");
  const std::string password = queryText(req.body, "password");
  auto expected = CookieValue(req.header("cookie"), kSignInCookie);
  if (!expected || !CsrfTokenMatches(*expected, queryText(req.body, "csrf"))) {
    opts_.log(fmt::format("web: refused a sign-in form without a valid token from {}", host));
    return Form(req, "The form expired. Please sign in again.", name, 403);
  }
  const auto now_steady = SignInLimiter::Clock::now();
  const std::string name_key = "name:" + name;
  auto wait_host = limiter_.RetryAfter("addr:" + host, now_steady);
  auto wait_name = limiter_.RetryAfter(name_key, now_steady);
  if (wait_host || wait_name) {
    auto wait = std::max(wait_host.value_or(std::chrono::seconds(0)),
                         wait_name.value_or(std::chrono::seconds(0)));
    opts_.log(fmt::format("web: sign-in of {} from {} refused: too many failures, {} s left",
                          Quote(name), host, wait.count()));
    Response r =
        Form(req, fmt::format("Too many failed sign-ins. Try again in {} seconds.", wait.count()),
             name, 429);
    r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
    return r;
  }
  if (!accountMatches(name, password)) {
    limiter_.RecordFailure("addr:" + host, now_steady);
    limiter_.RecordFailure(name_key, now_steady);
    opts_.log(fmt::format("web: failed sign-in of {} from {}", Quote(name), host));
    record(req, name, report::audit::kSignInFailed, report::audit::kRefused);
    return Form(req, "Wrong name or password.", name, 401);
  }
  limiter_.RecordSuccess(name_key);
  const UnixTime now = opts_.clock();
  const std::string token = report::newSecret();
  report::Session s{report::secretHash(token), name, report::newSecret(),
                    now + opts_.session_length.count()};
  if (auto st = store_.createSession(s); !st) {
    opts_.log("web: store session: " + st.error().Text());
    return HtmlAnswer(500,
                      RenderMessage(nullptr, "Server error", "The session could not be stored."));
  }
  opts_.log(fmt::format("web: {} signed in from {}", Quote(name), host));
  record(req, name, report::audit::kSignIn, report::audit::kOk);
  Response r = Redirect(safeNext(queryText(req.body, "next")));
  r.headers.emplace_back("Set-Cookie", SessionCookie(token, opts_.session_length, req.tls));
  r.headers.emplace_back("Set-Cookie",
                         fmt::format("{}=; Path=/signin; Max-Age=0; HttpOnly; SameSite=Strict{}",
                                     kSignInCookie, req.tls ? "; Secure" : ""));
  return r;
}

// Unknown names cost as much as wrong passwords, so that timing does not
// tell which accounts exist.
bool SignIn::accountMatches(const std::string& name, const std::string& password) {
  auto hash = name.empty() ? Result<std::optional<std::string>>(std::nullopt)
                           : store_.adminPasswordHash(name);
  if (!hash) {
    opts_.log("web: read account: " + hash.error().Text());
    return false;
  }
  const std::string& stored = hash->has_value() ? **hash : decoyHash();
  return report::passwordMatches(stored, password) && hash->has_value();
}

const std::string& SignIn::decoyHash() {
  std::call_once(decoy_once_, [this] {
    if (auto h = report::hashPassword(report::newSecret())) decoy_ = std::move(*h);
  });
  return decoy_;
}

}  // namespace norvale::web
