// The pages' route table, sessions and the checks every state-changing form
// passes.
#include "internal/report/web/handler.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/report/chain_body.h"
#include "internal/report/http_text.h"
#include "internal/report/route.h"
#include "internal/report/secrets.h"
#include "internal/report/web/assets.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/pages.h"
#include "internal/report/web/security.h"
#include "internal/report/web/store_views.h"

namespace norvale::web {

namespace {

using report::PathParams;
using report::queryText;
using report::Request;
using report::Response;
using report::UnixTime;

// The pre-session token that protects the sign-in form itself (a form on
// another site must not sign the browser in under the attacker's account).
constexpr std::string_view kSignInCookie = "norvale_signin";

// "host" of a "host:port" or "[v6]:port" peer.
std::string peerHost(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    size_t close = peer.find(']');
    return std::string(peer.substr(1, close == std::string_view::npos ? peer.size() : close - 1));
  }
  size_t colon = peer.rfind(':');
  if (colon != std::string_view::npos && peer.find(':') == colon) peer = peer.substr(0, colon);
  return std::string(peer);
}

// Only a path on this server is a place to go after signing in.
std::string safeNext(std::string_view next) {
  if (next.empty() || next.front() != '/' || next.starts_with("//") || next.starts_with("/\\") ||
      next.find_first_of("\r\n") != std::string_view::npos) {
    return "/";
  }
  return std::string(next);
}

Response respond(int status, std::string body, std::string_view type) {
  Response r;
  r.status = status;
  r.headers = SecurityHeaders();
  r.headers.emplace_back("Content-Type", std::string(type));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = std::move(body);
  return r;
}

Response html(int status, std::string body) {
  return respond(status, std::move(body), "text/html; charset=utf-8");
}

Response redirect(std::string location) {
  Response r = respond(303, {}, "text/plain; charset=utf-8");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Short texts after an action, chosen by a fixed code so nothing from the
// URL is ever echoed into the page.
std::string flashText(std::string_view code) {
  if (code == "violation-acked") return "Violation acknowledged.";
  if (code == "key-approved") return "New key approved; a new chain epoch begins.";
  if (code == "alert-acked") return "Alert acknowledged.";
  if (code == "nothing") return "Nothing to do: it was already handled.";
  return {};
}

class Pages {
 public:
  Pages(report::Store& store, PagesOptions o)
      : store_(store),
        opts_(std::move(o)),
        limiter_(opts_.max_signin_failures, opts_.signin_window) {
    if (!opts_.clock) {
      opts_.clock = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    if (!opts_.log) opts_.log = ProcessLog();
  }

  Response handle(const Request& req) {
    if (const Asset* a = FindAsset(req.path); a != nullptr && req.method == "GET") {
      return asset(req, *a);
    }
    if (req.method != "GET" && req.method != "POST") {
      Response r = html(405, RenderMessage(nullptr, "Not allowed", "Only GET and POST."));
      r.headers.emplace_back("Allow", "GET, POST");
      return r;
    }
    auto m = routes().find(req.method, req.path);
    const bool found = m.outcome == report::RouteOutcome::Found;
    Chrome chrome;
    if (found && m.handler->open)
      return (this->*(m.handler->fn))({req, m.params, nullptr, chrome, 0});
    // Everything else, unknown paths included, is for a signed-in browser.
    const UnixTime now = opts_.clock();
    std::optional<report::Session> session = currentSession(req, now);
    if (!session) {
      if (req.method == "GET") {
        std::string target = req.path;
        if (!req.query.empty()) target += "?" + req.query;
        return redirect(target == "/" ? "/signin" : "/signin?next=" + UrlComponent(target));
      }
      return html(403,
                  RenderMessage(nullptr, "Signed out",
                                "Your session has ended. Sign in again and repeat the action."));
    }
    chrome.admin = session->admin;
    chrome.csrf_token = session->csrfToken;
    if (req.method == "POST") {
      // Every state-changing form carries the session's token.
      std::string token = queryText(req.body, "csrf");
      if (!CsrfTokenMatches(session->csrfToken, token)) {
        opts_.log(fmt::format("web: refused a form without a valid token from {} to {}",
                              peerHost(req.peer), Quote(req.path)));
        return html(403, RenderMessage(&chrome, "Refused",
                                       "The form carried no valid security token. Reload the page "
                                       "and try again."));
      }
    } else {
      chrome.open_alerts = OpenAlertCount(store_);
      chrome.flash = flashText(queryText(req.query, "done"));
    }
    if (!found) return notFound(chrome);
    return (this->*(m.handler->fn))({req, m.params, &*session, chrome, now});
  }

 private:
  // What a route's function is given.
  struct Call {
    const Request& req;
    const PathParams& p;
    const report::Session* session;  // null on the open routes
    Chrome& chrome;
    UnixTime now;
  };
  struct Route {
    Response (Pages::*fn)(const Call&);
    bool open = false;  // served without a session (the sign-in form itself)
  };

  static const report::RouteTable<Route>& routes() {
    static const report::RouteTable<Route> table({
        {"GET", "/signin", {&Pages::signInPage, true}},
        {"POST", "/signin", {&Pages::signIn, true}},
        {"GET", "/", {&Pages::fleet}},
        {"GET", "/alerts", {&Pages::alerts}},
        {"GET", "/devices/{id}", {&Pages::device}},
        {"GET", "/devices/{id}/chain.jsonl", {&Pages::chainFile}},
        {"GET", "/devices/{id}/device.pub", {&Pages::keyFile}},
        {"POST", "/signout", {&Pages::signOut}},
        {"POST", "/alerts/{id}/ack", {&Pages::ackAlert}},
        {"POST", "/devices/{id}/approve-key", {&Pages::approveKey}},
        {"POST", "/devices/{id}/violations/{violation}/ack", {&Pages::ackViolation}},
    });
    return table;
  }

  Response asset(const Request& req, const Asset& a) {
    Response r = respond(200, {}, a.content_type);
    // Cache-Control from respond() is for pages; assets may be revalidated.
    std::erase_if(r.headers, [](auto& h) { return h.first == "Cache-Control"; });
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("ETag", std::string(a.etag));
    if (req.header("if-none-match") == a.etag) {
      r.status = 304;
    } else {
      r.body = std::string(a.body);
    }
    return r;
  }

  std::optional<report::Session> currentSession(const Request& req, UnixTime now) {
    auto token = CookieValue(req.header("cookie"), kSessionCookie);
    if (!token || token->empty()) return std::nullopt;
    auto s = store_.session(report::secretHash(*token), now);
    if (!s) {
      opts_.log("web: read session: " + s.error().Text());
      return std::nullopt;
    }
    return *s;
  }

  Response signInForm(const Request& req, std::string error, std::string name, int status) {
    SignInView v;
    v.error = std::move(error);
    v.name = std::move(name);
    v.next =
        safeNext(req.method == "GET" ? queryText(req.query, "next") : queryText(req.body, "next"));
    // Keep the browser's token when it has one: a second tab or a stray
    // request for /signin must not invalidate a form already shown.
    auto existing = CookieValue(req.header("cookie"), kSignInCookie);
    v.csrf_token = existing && existing->size() == 43 ? *existing : report::newSecret();
    Response r = html(status, RenderSignIn(v));
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}={}; Path=/signin; HttpOnly; "
                                       "SameSite=Strict{}",
                                       kSignInCookie, v.csrf_token, req.tls ? "; Secure" : ""));
    return r;
  }

  Response signInPage(const Call& c) { return signInForm(c.req, {}, {}, 200); }

  Response signIn(const Call& c) {
    const Request& req = c.req;
    const std::string host = peerHost(req.peer);
    const std::string name = queryText(req.body, "name");
    const std::string password = queryText(req.body, "password");
    auto expected = CookieValue(req.header("cookie"), kSignInCookie);
    if (!expected || !CsrfTokenMatches(*expected, queryText(req.body, "csrf"))) {
      opts_.log(fmt::format("web: refused a sign-in form without a valid token from {}", host));
      return signInForm(req, "The form expired. Please sign in again.", name, 403);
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
      Response r = signInForm(
          req, fmt::format("Too many failed sign-ins. Try again in {} seconds.", wait.count()),
          name, 429);
      r.headers.emplace_back("Retry-After", std::to_string(wait.count()));
      return r;
    }
    if (!accountMatches(name, password)) {
      limiter_.RecordFailure("addr:" + host, now_steady);
      limiter_.RecordFailure(name_key, now_steady);
      opts_.log(fmt::format("web: failed sign-in of {} from {}", Quote(name), host));
      return signInForm(req, "Wrong name or password.", name, 401);
    }
    limiter_.RecordSuccess(name_key);
    const UnixTime now = opts_.clock();
    const std::string token = report::newSecret();
    report::Session s{report::secretHash(token), name, report::newSecret(),
                      now + opts_.session_length.count()};
    if (auto st = store_.createSession(s); !st) {
      opts_.log("web: store session: " + st.error().Text());
      return html(500, RenderMessage(nullptr, "Server error", "The session could not be stored."));
    }
    opts_.log(fmt::format("web: {} signed in from {}", Quote(name), host));
    Response r = redirect(safeNext(queryText(req.body, "next")));
    r.headers.emplace_back("Set-Cookie", SessionCookie(token, opts_.session_length, req.tls));
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}=; Path=/signin; Max-Age=0; HttpOnly; SameSite=Strict{}",
                                       kSignInCookie, req.tls ? "; Secure" : ""));
    return r;
  }

  // Unknown names cost as much as wrong passwords, so that timing does not
  // tell which accounts exist.
  bool accountMatches(const std::string& name, const std::string& password) {
    auto hash = name.empty() ? Result<std::optional<std::string>>(std::nullopt)
                             : store_.adminPasswordHash(name);
    if (!hash) {
      opts_.log("web: read account: " + hash.error().Text());
      return false;
    }
    const std::string& stored = hash->has_value() ? **hash : decoyHash();
    return report::passwordMatches(stored, password) && hash->has_value();
  }

  const std::string& decoyHash() {
    std::call_once(decoy_once_, [this] {
      if (auto h = report::hashPassword(report::newSecret())) decoy_ = std::move(*h);
    });
    return decoy_;
  }

  Response storeError(const Chrome& chrome, const Error& e) {
    opts_.log("web: " + e.Text());
    return html(500, RenderMessage(&chrome, "Server error",
                                   "The database could not be read. Details are in the server's "
                                   "log."));
  }

  Response notFound(const Chrome& chrome) {
    return html(404, RenderMessage(&chrome, "Not found", "There is no such page or device."));
  }

  Response fleet(const Call& c) {
    c.chrome.active = "fleet";
    auto v = LoadFleet(store_, ParseFleetQuery(c.req.query, opts_.fleet_page_size), c.now);
    if (!v) return storeError(c.chrome, v.error());
    v->chrome = std::move(c.chrome);
    return html(200, RenderFleet(*v));
  }

  Response alerts(const Call& c) {
    c.chrome.active = "alerts";
    auto v = LoadAlerts(store_, queryText(c.req.query, "all") == "1", c.now);
    if (!v) return storeError(c.chrome, v.error());
    v->chrome = std::move(c.chrome);
    return html(200, RenderAlerts(*v));
  }

  Response device(const Call& c) {
    const std::string id = report::percentDecode(c.p["id"]);
    c.chrome.active = "fleet";
    std::optional<int64_t> before;
    if (auto b = ParseInt64(queryText(c.req.query, "before")); b && *b > 0) before = b;
    auto v = LoadDevice(store_, id, before, opts_.events_page_size, c.now);
    if (!v) return storeError(c.chrome, v.error());
    if (!*v) return notFound(c.chrome);
    (*v)->chrome = std::move(c.chrome);
    return html(200, RenderDevice(**v));
  }

  Response chainFile(const Call& c) { return download(c, true); }
  Response keyFile(const Call& c) { return download(c, false); }

  // The chain as JSON Lines, or the key it verifies under, as files an
  // auditor passes to the offline verifier.
  Response download(const Call& c, bool chain) {
    const std::string id = report::percentDecode(c.p["id"]);
    std::optional<int64_t> epoch;
    if (auto e = ParseInt64(queryText(c.req.query, "epoch")); e && *e > 0) epoch = e;
    auto key = store_.chainKey(id, epoch);
    if (!key) return storeError(c.chrome, key.error());
    if (!*key) return notFound(c.chrome);
    // The id is restricted to a safe set by the device endpoints; the name
    // is still reduced to plain characters before it goes into a header.
    std::string file;
    for (char ch : id)
      file += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-') ? ch : '_';
    Response r = respond(200, chain ? std::string() : (*key)->publicKey + "\n",
                         chain ? "application/jsonl; charset=utf-8" : "text/plain; charset=utf-8");
    // The chain is read and sent a slice at a time.
    if (chain) r.source = report::chainBody(store_, id, (*key)->epoch);
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}{}\"", file,
                                                              chain ? ".jsonl" : ".pub"));
    return r;
  }

  Response signOut(const Call& c) {
    auto token = CookieValue(c.req.header("cookie"), kSessionCookie);
    if (token) {
      if (auto st = store_.deleteSession(report::secretHash(*token)); !st) {
        opts_.log("web: delete session: " + st.error().Text());
      }
    }
    Response r = redirect("/signin");
    r.headers.emplace_back("Set-Cookie", ClearedSessionCookie(c.req.tls));
    return r;
  }

  Response ackAlert(const Call& c) {
    auto id = ParseInt64(c.p["id"]);
    if (!id) return notFound(c.chrome);
    const std::string& admin = c.session->admin;
    auto done = store_.acknowledgeAlert(*id, admin, c.now);
    if (!done) return storeError(c.chrome, done.error());
    opts_.log(fmt::format("web: {} acknowledged alert {}", Quote(admin), *id));
    return redirect(std::string("/alerts?done=") + (*done ? "alert-acked" : "nothing"));
  }

  Response approveKey(const Call& c) {
    const std::string id = report::percentDecode(c.p["id"]);
    const std::string& admin = c.session->admin;
    auto done = store_.approveKey(id, admin, c.now);
    if (!done) return storeError(c.chrome, done.error());
    opts_.log(fmt::format("web: {} approved the new key of {}", Quote(admin), Quote(id)));
    return redirect(DeviceUrl(id) + "?done=" + (*done ? "key-approved" : "nothing"));
  }

  Response ackViolation(const Call& c) {
    const std::string id = report::percentDecode(c.p["id"]);
    auto vid = ParseInt64(c.p["violation"]);
    if (!vid) return notFound(c.chrome);
    const std::string& admin = c.session->admin;
    // Only a violation of the device the page is about.
    auto done = store_.acknowledgeViolation(*vid, admin, c.now, id);
    if (!done) return storeError(c.chrome, done.error());
    opts_.log(
        fmt::format("web: {} acknowledged violation {} of {}", Quote(admin), *vid, Quote(id)));
    return redirect(DeviceUrl(id) + "?done=" + (*done ? "violation-acked" : "nothing"));
  }

  report::Store& store_;
  PagesOptions opts_;
  SignInLimiter limiter_;
  std::once_flag decoy_once_;
  std::string decoy_;
};

}  // namespace

report::PageHandler MakePageHandler(report::Store& store, PagesOptions options) {
  auto pages = std::make_shared<Pages>(store, std::move(options));
  return [pages](const Request& req) { return pages->handle(req); };
}

}  // namespace norvale::web
