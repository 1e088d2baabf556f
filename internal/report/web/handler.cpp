// Routing of the page requests, sessions and the checks every state-changing
// form passes.
#include "internal/report/web/handler.h"

#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "internal/base/text.h"
#include "internal/compliance/signer.h"
#include "internal/report/chain_body.h"
#include "internal/report/web/assets.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/pages.h"
#include "internal/report/web/security.h"
#include "internal/report/web/store_views.h"

namespace norvale::web {

namespace {

using report::Request;
using report::Response;
using report::UnixTime;

// The pre-session token that protects the sign-in form itself (a form on
// another site must not sign the browser in under the attacker's account).
constexpr std::string_view kSignInCookie = "norvale_signin";

std::string randomToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char text[sodium_base64_ENCODED_LEN(sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
  }
  return out;
}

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
    if (req.path == "/signin") {
      return req.method == "GET" ? signInForm(req, {}, {}, 200) : signIn(req);
    }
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
    Chrome chrome;
    chrome.admin = session->admin;
    chrome.csrf_token = session->csrfToken;
    if (req.method == "POST") {
      // Every state-changing form carries the session's token.
      std::string token = QueryValue(req.body, "csrf");
      if (!CsrfTokenMatches(session->csrfToken, token)) {
        opts_.log(fmt::format("web: refused a form without a valid token from {} to {}",
                              peerHost(req.peer), Quote(req.path)));
        return html(403, RenderMessage(&chrome, "Refused",
                                       "The form carried no valid security token. Reload the page "
                                       "and try again."));
      }
      return post(req, *session, chrome, now);
    }
    return get(req, chrome, now);
  }

 private:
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
    auto s = store_.session(compliance::sha256Base64(*token), now);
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
    v.next = safeNext(req.method == "GET" ? QueryValue(req.query, "next")
                                          : QueryValue(req.body, "next"));
    // Keep the browser's token when it has one: a second tab or a stray
    // request for /signin must not invalidate a form already shown.
    auto existing = CookieValue(req.header("cookie"), kSignInCookie);
    v.csrf_token = existing && existing->size() == 43 ? *existing : randomToken();
    Response r = html(status, RenderSignIn(v));
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}={}; Path=/signin; HttpOnly; "
                                       "SameSite=Strict{}",
                                       kSignInCookie, v.csrf_token, req.tls ? "; Secure" : ""));
    return r;
  }

  Response signIn(const Request& req) {
    const std::string host = peerHost(req.peer);
    const std::string name = QueryValue(req.body, "name");
    const std::string password = QueryValue(req.body, "password");
    auto expected = CookieValue(req.header("cookie"), kSignInCookie);
    if (!expected || !CsrfTokenMatches(*expected, QueryValue(req.body, "csrf"))) {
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
    if (!passwordMatches(name, password)) {
      limiter_.RecordFailure("addr:" + host, now_steady);
      limiter_.RecordFailure(name_key, now_steady);
      opts_.log(fmt::format("web: failed sign-in of {} from {}", Quote(name), host));
      return signInForm(req, "Wrong name or password.", name, 401);
    }
    limiter_.RecordSuccess(name_key);
    const UnixTime now = opts_.clock();
    const std::string token = randomToken();
    report::Session s{compliance::sha256Base64(token), name, randomToken(),
                      now + opts_.session_length.count()};
    if (auto st = store_.createSession(s); !st) {
      opts_.log("web: store session: " + st.error().Text());
      return html(500, RenderMessage(nullptr, "Server error", "The session could not be stored."));
    }
    opts_.log(fmt::format("web: {} signed in from {}", Quote(name), host));
    Response r = redirect(safeNext(QueryValue(req.body, "next")));
    r.headers.emplace_back("Set-Cookie", SessionCookie(token, opts_.session_length, req.tls));
    r.headers.emplace_back("Set-Cookie",
                           fmt::format("{}=; Path=/signin; Max-Age=0; HttpOnly; SameSite=Strict{}",
                                       kSignInCookie, req.tls ? "; Secure" : ""));
    return r;
  }

  // Unknown names cost as much as wrong passwords, so that timing does not
  // tell which accounts exist.
  bool passwordMatches(const std::string& name, const std::string& password) {
    auto hash = name.empty() ? Result<std::optional<std::string>>(std::nullopt)
                             : store_.adminPasswordHash(name);
    if (!hash) {
      opts_.log("web: read account: " + hash.error().Text());
      return false;
    }
    const std::string& stored = hash->has_value() ? **hash : decoyHash();
    bool ok = !stored.empty() &&
              crypto_pwhash_str_verify(stored.c_str(), password.data(), password.size()) == 0;
    return ok && hash->has_value();
  }

  const std::string& decoyHash() {
    std::call_once(decoy_once_, [this] {
      char out[crypto_pwhash_STRBYTES];
      std::string pw = randomToken();
      if (crypto_pwhash_str(out, pw.data(), pw.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE) == 0) {
        decoy_ = out;
      }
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

  Response get(const Request& req, Chrome& chrome, UnixTime now) {
    auto seg = segments(req.path);
    chrome.open_alerts = OpenAlertCount(store_);
    chrome.flash = flashText(QueryValue(req.query, "done"));
    if (seg.empty()) {
      chrome.active = "fleet";
      auto v = LoadFleet(store_, ParseFleetQuery(req.query, opts_.fleet_page_size), now);
      if (!v) return storeError(chrome, v.error());
      v->chrome = std::move(chrome);
      return html(200, RenderFleet(*v));
    }
    if (seg.size() == 1 && seg[0] == "alerts") {
      chrome.active = "alerts";
      auto v = LoadAlerts(store_, QueryValue(req.query, "all") == "1", now);
      if (!v) return storeError(chrome, v.error());
      v->chrome = std::move(chrome);
      return html(200, RenderAlerts(*v));
    }
    if (seg[0] != "devices" || seg.size() < 2 || seg.size() > 3) return notFound(chrome);
    const std::string id = PercentDecode(seg[1]);
    if (seg.size() == 3) return download(chrome, id, seg[2], req);
    chrome.active = "fleet";
    std::optional<int64_t> before;
    if (auto b = ParseInt64(QueryValue(req.query, "before")); b && *b > 0) before = b;
    auto v = LoadDevice(store_, id, before, opts_.events_page_size, now);
    if (!v) return storeError(chrome, v.error());
    if (!*v) return notFound(chrome);
    (*v)->chrome = std::move(chrome);
    return html(200, RenderDevice(**v));
  }

  // The chain as JSON Lines, or the key it verifies under, as files an
  // auditor passes to the offline verifier.
  Response download(const Chrome& chrome, const std::string& id, std::string_view what,
                    const Request& req) {
    if (what != "chain.jsonl" && what != "device.pub") return notFound(chrome);
    std::optional<int64_t> epoch;
    if (auto e = ParseInt64(QueryValue(req.query, "epoch")); e && *e > 0) epoch = e;
    const bool chain = what == "chain.jsonl";
    auto key = store_.chainKey(id, epoch);
    if (!key) return storeError(chrome, key.error());
    if (!*key) return notFound(chrome);
    // The id is restricted to a safe set by the device endpoints; the name
    // is still reduced to plain characters before it goes into a header.
    std::string file;
    for (char c : id) file += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    Response r = respond(200, chain ? std::string() : (*key)->publicKey + "\n",
                         chain ? "application/jsonl; charset=utf-8" : "text/plain; charset=utf-8");
    // The chain is read and sent a slice at a time.
    if (chain) r.source = report::chainBody(store_, id, (*key)->epoch);
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}{}\"", file,
                                                              chain ? ".jsonl" : ".pub"));
    return r;
  }

  Response post(const Request& req, const report::Session& session, Chrome& chrome, UnixTime now) {
    auto seg = segments(req.path);
    if (seg.size() == 1 && seg[0] == "signout") {
      auto token = CookieValue(req.header("cookie"), kSessionCookie);
      if (token) {
        if (auto st = store_.deleteSession(compliance::sha256Base64(*token)); !st) {
          opts_.log("web: delete session: " + st.error().Text());
        }
      }
      Response r = redirect("/signin");
      r.headers.emplace_back("Set-Cookie", ClearedSessionCookie(req.tls));
      return r;
    }
    // /alerts/N/ack
    if (seg.size() == 3 && seg[0] == "alerts" && seg[2] == "ack") {
      auto id = ParseInt64(seg[1]);
      if (!id) return notFound(chrome);
      auto done = store_.acknowledgeAlert(*id, session.admin, now);
      if (!done) return storeError(chrome, done.error());
      opts_.log(fmt::format("web: {} acknowledged alert {}", Quote(session.admin), *id));
      return redirect(std::string("/alerts?done=") + (*done ? "alert-acked" : "nothing"));
    }
    if (seg.size() < 3 || seg[0] != "devices") return notFound(chrome);
    const std::string id = PercentDecode(seg[1]);
    const std::string back = DeviceUrl(id);
    // /devices/ID/approve-key
    if (seg.size() == 3 && seg[2] == "approve-key") {
      auto done = store_.approveKey(id, session.admin, now);
      if (!done) return storeError(chrome, done.error());
      opts_.log(fmt::format("web: {} approved the new key of {}", Quote(session.admin), Quote(id)));
      return redirect(back + "?done=" + (*done ? "key-approved" : "nothing"));
    }
    // /devices/ID/violations/N/ack
    if (seg.size() == 5 && seg[2] == "violations" && seg[4] == "ack") {
      auto vid = ParseInt64(seg[3]);
      if (!vid) return notFound(chrome);
      // Only a violation of the device the page is about.
      auto done = store_.acknowledgeViolation(*vid, session.admin, now, id);
      if (!done) return storeError(chrome, done.error());
      opts_.log(fmt::format("web: {} acknowledged violation {} of {}", Quote(session.admin), *vid,
                            Quote(id)));
      return redirect(back + "?done=" + (*done ? "violation-acked" : "nothing"));
    }
    return notFound(chrome);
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
