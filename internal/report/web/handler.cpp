// The pages' route table, sessions and the checks every state-changing form
// passes.
#include "internal/report/web/handler.h"

#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/report/chain_body.h"
#include "internal/report/http_text.h"
#include "internal/report/route.h"
#include "internal/report/secrets.h"
#include "internal/report/web/answers.h"
#include "internal/report/web/assets.h"
#include "internal/report/web/escape.h"
#include "internal/report/web/fleet_csv.h"
#include "internal/report/web/pages.h"
#include "internal/report/web/security.h"
#include "internal/report/web/signin.h"
#include "internal/report/web/store_views.h"

namespace norvale::web {

namespace {

using report::formIsClean;
using report::PathParams;
using report::queryText;
using report::Request;
using report::Response;
using report::UnixTime;

// Short texts after an action, chosen by a fixed code so nothing from the
// URL is ever echoed into the page.
std::string flashText(std::string_view code) {
  if (code == "violation-acked") return "Violation acknowledged.";
  if (code == "key-approved")
    return "New key approved; a new chain epoch begins with the first upload under it.";
  if (code == "key-rejected") return "New key rejected; the device stays on its key.";
  if (code == "alert-acked") return "Alert acknowledged.";
  if (code == "alerts-acked") return "The chosen alerts were acknowledged.";
  if (code == "violations-acked") return "The selected devices' open violations were acknowledged.";
  if (code == "none-selected") return "Nothing was selected.";
  if (code == "nothing") return "Nothing to do: it was already handled.";
  return {};
}

// The most rows one form acts on: a page of the largest size.
constexpr size_t kMaxBulk = 500;

class Pages {
 public:
  Pages(report::Store& store, PagesOptions o)
      : store_(store), opts_(withDefaults(std::move(o))), signIn_(store, opts_) {}

  Response handle(const Request& req) {
    // The compiled-in style sheet and script answer at their exact paths,
    // before the table and to anyone: the sign-in page needs them too.
    if (const Asset* a = FindAsset(req.path); a != nullptr && req.method == "GET") {
      return asset(req, *a);
    }
    if (req.method != "GET" && req.method != "POST") {
      Response r = HtmlAnswer(405, RenderMessage(nullptr, "Not allowed", "Only GET and POST."));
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
        return Redirect(target == "/" ? "/signin" : "/signin?next=" + UrlComponent(target));
      }
      return HtmlAnswer(
          403, RenderMessage(nullptr, "Signed out",
                             "Your session has ended. Sign in again and repeat the action."));
    }
    chrome.admin = session->admin;
    chrome.csrf_token = session->csrfToken;
    if (req.method == "POST") {
      // Every state-changing form carries the session's token.
      std::string token = queryText(req.body, "csrf");
      if (!CsrfTokenMatches(session->csrfToken, token)) {
        opts_.log(fmt::format("web: refused a form without a valid token from {} to {}",
                              PeerHost(req.peer), Quote(req.path)));
        return HtmlAnswer(403,
                          RenderMessage(&chrome, "Refused",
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
        {"POST", "/signin", {&Pages::signInPost, true}},
        {"GET", "/", {&Pages::fleet}},
        {"GET", "/fleet.csv", {&Pages::fleetCsv}},
        {"GET", "/alerts", {&Pages::alerts}},
        {"GET", "/audit", {&Pages::auditLog}},
        {"GET", "/devices/{id}", {&Pages::device}},
        {"GET", "/devices/{id}/chain.jsonl", {&Pages::chainFile}},
        {"GET", "/devices/{id}/device.pub", {&Pages::keyFile}},
        {"POST", "/signout", {&Pages::signOut}},
        {"POST", "/alerts/ack", {&Pages::ackAlerts}},
        {"POST", "/alerts/{id}/ack", {&Pages::ackAlert}},
        {"POST", "/violations/ack", {&Pages::ackFleetViolations}},
        {"POST", "/devices/{id}/approve-key", {&Pages::approveKey}},
        {"POST", "/devices/{id}/reject-key", {&Pages::rejectKey}},
        {"POST", "/devices/{id}/violations/{violation}/ack", {&Pages::ackViolation}},
    });
    return table;
  }

  Response asset(const Request& req, const Asset& a) {
    Response r = PageAnswer(200, {}, a.content_type);
    // Cache-Control from PageAnswer() is for pages; assets may be revalidated.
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

  Response signInPage(const Call& c) { return signIn_.Form(c.req, {}, {}, 200); }
  Response signInPost(const Call& c) { return signIn_.Submit(c.req); }

  Response storeError(const Chrome& chrome, const Error& e) {
    opts_.log("web: " + e.Text());
    if (e.Is(ErrorKind::Damaged))
      return HtmlAnswer(500, RenderMessage(&chrome, "Stored chain damaged",
                                           "Part of this device's stored chain no longer reads "
                                           "back as it was written: a fault of the server's "
                                           "storage, not of the device. Details are in the "
                                           "server's log."));
    return HtmlAnswer(500,
                      RenderMessage(&chrome, "Server error",
                                    "The database could not be read. Details are in the server's "
                                    "log."));
  }

  Response notFound(const Chrome& chrome) {
    return HtmlAnswer(404, RenderMessage(&chrome, "Not found", "There is no such page or device."));
  }

  Response fleet(const Call& c) {
    c.chrome.active = "fleet";
    auto v = LoadFleet(store_, ParseFleetQuery(c.req.query, opts_.fleet_page_size), c.now);
    if (!v) return storeError(c.chrome, v.error());
    v->chrome = std::move(c.chrome);
    return HtmlAnswer(200, RenderFleet(*v));
  }

  // The devices of the fleet page's filter as a file, sent as it is read.
  Response fleetCsv(const Call& c) {
    report::FleetQuery q = ParseFleetQuery(c.req.query, opts_.fleet_page_size);
    q.now = c.now;
    Response r = PageAnswer(200, {}, "text/csv; charset=utf-8");
    r.source = FleetCsvBody(store_, q);
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"fleet.csv\"");
    return r;
  }

  Response alerts(const Call& c) {
    c.chrome.active = "alerts";
    auto v = LoadAlerts(store_, c.req.query, c.now);
    if (!v) return storeError(c.chrome, v.error());
    v->chrome = std::move(c.chrome);
    return HtmlAnswer(200, RenderAlerts(*v));
  }

  Response auditLog(const Call& c) {
    c.chrome.active = "audit";
    constexpr int64_t kPage = 100;
    AuditView v;
    // One more than a page tells whether an older page exists.
    auto rows = store_.auditLog(
        {.beforeId = ParseInt64(queryText(c.req.query, "before")), .limit = kPage + 1});
    if (!rows) return storeError(c.chrome, rows.error());
    v.entries = std::move(*rows);
    if (static_cast<int64_t>(v.entries.size()) > kPage) {
      v.entries.resize(kPage);
      v.older = v.entries.back().id;
    }
    v.chrome = std::move(c.chrome);
    return HtmlAnswer(200, RenderAudit(v));
  }

  Response device(const Call& c) {
    const std::string id = report::percentDecode(c.p["id"]);
    c.chrome.active = "fleet";
    std::optional<int64_t> epoch, before;
    if (auto e = ParseInt64(queryText(c.req.query, "epoch")); e && *e > 0) epoch = e;
    if (auto b = ParseInt64(queryText(c.req.query, "before")); b && *b > 0) before = b;
    auto v = LoadDevice(store_, id, epoch, before, opts_.events_page_size, c.now);
    if (!v) return storeError(c.chrome, v.error());
    if (!*v) return notFound(c.chrome);
    (*v)->chrome = std::move(c.chrome);
    return HtmlAnswer(200, RenderDevice(**v));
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
    Response r =
        PageAnswer(200, chain ? std::string() : (*key)->publicKey + "\n",
                   chain ? "application/jsonl; charset=utf-8" : "text/plain; charset=utf-8");
    // The chain is read and sent a slice at a time.
    if (chain) r.source = report::chainBody(store_, id, (*key)->epoch);
    r.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}{}\"", file,
                                                              chain ? ".jsonl" : ".pub"));
    return r;
  }

  // Records the signed-in administrator's action in the audit log.
  void record(const Call& c, std::string_view action, std::string_view target,
              std::string_view outcome) {
    report::AuditEntry e{.at = c.now,
                         .actor = c.session ? c.session->admin : std::string(),
                         .address = report::auditAddress(c.req.peer),
                         .action = std::string(action),
                         .target = std::string(target),
                         .outcome = std::string(outcome)};
    if (auto ok = store_.audit(e); !ok) opts_.log("web: audit log: " + ok.error().Text());
  }

  Response signOut(const Call& c) {
    record(c, report::audit::kSignOut, "", report::audit::kOk);
    auto token = CookieValue(c.req.header("cookie"), kSessionCookie);
    if (token) {
      if (auto st = store_.deleteSession(report::secretHash(*token)); !st) {
        opts_.log("web: delete session: " + st.error().Text());
      }
    }
    Response r = Redirect("/signin");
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
    record(c, report::audit::kAckAlert, c.p["id"], report::audit::outcomeOf(*done));
    return Redirect(std::string("/alerts?done=") + (*done ? "alert-acked" : "nothing"));
  }

  // The selected alerts, all those the page showed, or every open one of a
  // device; only ids the form names are touched.
  Response ackAlerts(const Call& c) {
    const std::string& body = c.req.body;
    const std::string scope = queryText(body, "scope");
    const std::string& admin = c.session->admin;
    std::string back =
        AlertsUrl(queryText(body, "all") == "1", queryText(body, "group") == "device",
                  ParseInt64(queryText(body, "page")).value_or(1));
    back += back.find('?') == std::string::npos ? "?done=" : "&done=";
    int64_t count = 0;
    if (scope == "device") {
      const std::string device = queryText(body, "device");
      if (device.empty()) return Redirect(back + "none-selected");
      auto done = store_.acknowledgeDeviceAlerts(device, admin, c.now);
      if (!done) return storeError(c.chrome, done.error());
      count = *done;
      record(c, report::audit::kAckAlert, "device " + device, report::audit::outcomeOf(count > 0));
      opts_.log(
          fmt::format("web: {} acknowledged {} alerts of {}", Quote(admin), count, Quote(device)));
    } else {
      std::vector<std::string> ids = report::queryValues(body, "id");
      if (ids.size() > kMaxBulk) ids.resize(kMaxBulk);
      for (const std::string& text : ids) {
        auto id = ParseInt64(text);
        if (!id) continue;
        auto done = store_.acknowledgeAlert(*id, admin, c.now);
        if (!done) return storeError(c.chrome, done.error());
        record(c, report::audit::kAckAlert, text, report::audit::outcomeOf(*done));
        count += *done;
      }
      if (ids.empty()) return Redirect(back + "none-selected");
      opts_.log(fmt::format("web: {} acknowledged {} alerts", Quote(admin), count));
    }
    return Redirect(back + (count > 0 ? "alerts-acked" : "nothing"));
  }

  // The open violations of the devices ticked on the fleet page; the answer
  // returns to the same view of the fleet.
  Response ackFleetViolations(const Call& c) {
    const std::string& admin = c.session->admin;
    report::FleetQuery view = ParseFleetQuery(c.req.body, opts_.fleet_page_size);
    std::string back = FleetUrl(view);
    back += back.find('?') == std::string::npos ? "?done=" : "&done=";
    std::vector<std::string> devices = report::queryValues(c.req.body, "device");
    if (devices.empty()) return Redirect(back + "none-selected");
    if (devices.size() > kMaxBulk) devices.resize(kMaxBulk);
    int64_t count = 0;
    for (const std::string& device : devices) {
      report::ViolationQuery q;
      q.device = device;
      q.openOnly = true;
      q.limit = 1000;
      auto open = store_.violations(q);
      if (!open) return storeError(c.chrome, open.error());
      for (const report::Violation& v : *open) {
        // Each with the device named, so an id is acknowledged only as the
        // device the form chose.
        auto done = store_.acknowledgeViolation(v.id, admin, c.now, device);
        if (!done) return storeError(c.chrome, done.error());
        record(c, report::audit::kAckViolation, std::to_string(v.id),
               report::audit::outcomeOf(*done));
        count += *done;
      }
    }
    opts_.log(fmt::format("web: {} acknowledged {} violations of {} devices", Quote(admin), count,
                          devices.size()));
    return Redirect(back + (count > 0 ? "violations-acked" : "nothing"));
  }

  Response approveKey(const Call& c) {
    return keyDecision(c, &report::Store::approveKey, "approved", report::audit::kApproveKey);
  }
  Response rejectKey(const Call& c) {
    return keyDecision(c, &report::Store::rejectKey, "rejected", report::audit::kRejectKey);
  }

  // Approval or rejection of the device's pending key; `verb` names it in
  // the log and the notice code, `action` in the audit log.
  Response keyDecision(const Call& c,
                       Result<bool> (report::Store::*decide)(std::string_view, std::string_view,
                                                             UnixTime),
                       std::string_view verb, std::string_view action) {
    const std::string id = report::percentDecode(c.p["id"]);
    const std::string& admin = c.session->admin;
    auto done = (store_.*decide)(id, admin, c.now);
    if (!done) return storeError(c.chrome, done.error());
    opts_.log(fmt::format("web: {} {} the new key of {}", Quote(admin), verb, Quote(id)));
    record(c, action, id, report::audit::outcomeOf(*done));
    return Redirect(DeviceUrl(id) + "?done=" + (*done ? fmt::format("key-{}", verb) : "nothing"));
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
    record(c, report::audit::kAckViolation, std::to_string(*vid), report::audit::outcomeOf(*done));
    return Redirect(DeviceUrl(id) + "?done=" + (*done ? "violation-acked" : "nothing"));
  }

  static PagesOptions withDefaults(PagesOptions o) {
    if (!o.clock) {
      o.clock = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      };
    }
    if (!o.log) o.log = ProcessLog();
    return o;
  }

  report::Store& store_;
  const PagesOptions opts_;
  SignIn signIn_;  // after opts_, which it reads
};

}  // namespace

report::PageHandler MakePageHandler(report::Store& store, PagesOptions options) {
  auto pages = std::make_shared<Pages>(store, std::move(options));
  return [pages](const Request& req) {
    // Queries and forms reach the store and the pages only as UTF-8 text
    // without NUL: PostgreSQL refuses anything else, and a page could not
    // show it.
    Response r = formIsClean(req.query) && (req.method != "POST" || formIsClean(req.body))
                     ? pages->handle(req)
                     : HtmlAnswer(400, RenderMessage(nullptr, "Bad request",
                                                     "The address or form carried text that is "
                                                     "not UTF-8, or a NUL character."));
    // Over TLS, browsers are told to come back only over TLS.
    if (req.tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    return r;
  };
}

}  // namespace norvale::web
