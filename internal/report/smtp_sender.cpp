// The SMTP client on libcurl's easy interface: alerts are rare, so each
// message has a handle and a connection of its own.

#include "internal/report/smtp_sender.h"

#include <curl/curl.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>

#include "internal/report/alert_text.h"

namespace norvale::report {

namespace {

// Deleters that release the easy handle and the recipient list on every return path of send,
// including the early failures.
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// RFC 5322's date, in UTC, with English names whatever the process's locale.
std::string mailDate(UnixTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t secs = static_cast<time_t>(t);
  std::tm tm{};
  // When gmtime_r cannot convert the time, the header falls back to a fixed epoch text, so the
  // message still carries a Date.
  if (gmtime_r(&secs, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 +0000";
  // tm_year counts from 1900, hence the addition; the zone is always +0000 because the fields came
  // from gmtime_r.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The Message-ID's domain is everything after the last '@' of the sender; a sender without any '@'
// gets the fixed fallback domain.
std::string_view domainOf(std::string_view address) {
  size_t at = address.rfind('@');
  return at == std::string_view::npos ? std::string_view("norvale.invalid")
                                      : address.substr(at + 1);
}

struct Source {
  std::string_view data;
  size_t pos = 0;
};

size_t readMessage(char* buf, size_t size, size_t n, void* user) {
  auto* src = static_cast<Source*>(user);
  // Copies at most the buffer libcurl offers (size * n); once pos reaches the end, len is 0, which
  // tells libcurl the message is complete.
  size_t len = std::min(size * n, src->data.size() - src->pos);
  std::copy_n(src->data.data() + src->pos, len, buf);
  src->pos += len;
  return len;
}

// libcurl calls this periodically during the transfer, also while it waits on the server; a
// non-zero return aborts with CURLE_ABORTED_BY_CALLBACK, which send turns into an ECANCELED
// failure.
int checkStop(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

std::string alertMail(const Alert& a, const SmtpOptions& o) {
  std::string to;
  for (const auto& r : o.to) to += (to.empty() ? "" : ", ") + r;
  std::string m;
  auto line = [&m](std::string_view text) {
    m += text;
    m += "\r\n";
  };
  line("Date: " + mailDate(a.at));
  line("From: " + o.from);
  line("To: " + to);
  line("Subject: [Norvale] " + alertTitle(a));
  // Built only from the alert's id and time and the sender's domain, so a retried alert repeats
  // it: id 7 at time 1000 gives <norvale-alert-7-1000@domain>.
  line(fmt::format("Message-ID: <norvale-alert-{}-{}@{}>", a.id, a.at, domainOf(o.from)));
  line("MIME-Version: 1.0");
  line("Content-Type: text/plain; charset=utf-8");
  line("Content-Transfer-Encoding: 8bit");
  line("");
  line(alertSentence(a) + ".");
  line("");
  line("Device: " + a.device);
  line(fmt::format("Change: {} -> {}", stateName(a.from), stateName(a.to)));
  line("Reason: " + oneLine(a.reason));
  line("Time:   " + formatRFC3339(a.at));
  line(fmt::format("Alert:  {}", a.id));
  if (std::string link = devicePageUrl(o.baseUrl, a.device); !link.empty()) {
    line("");
    line("Device page: " + link);
  }
  return m;
}

Result<std::string> SmtpSender::send(const Alert& a, std::stop_token stop) {
  static std::once_flag once;
  // curl_global_init must run before libcurl is used from several threads; call_once runs it on
  // the first send only.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return Fail("cannot create an SMTP handle");
  CURL* c = easy.get();

  std::unique_ptr<curl_slist, ListFree> rcpt;
  for (const auto& r : opts_.to) {
    // curl_slist_append returns the list's head, a new list when rcpt is still null; on failure it
    // returns null, the old list stays owned by rcpt and is freed on return.
    curl_slist* head = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
    if (head == nullptr) return Fail("cannot build the recipient list");
    (void)rcpt.release();  // the same list, one entry longer
    rcpt.reset(head);
  }
  std::string message = alertMail(a, opts_);
  Source source{message};
  std::string from = "<" + opts_.from + ">";
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, opts_.url.c_str());
  // Restricts the handle to the two SMTP schemes, so a url naming another protocol fails instead
  // of being followed.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.limit.count()));
  // smtps:// is TLS from the start whatever this says; on smtp:// a server
  // that offers no STARTTLS is refused rather than sent the login in clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, opts_.plain ? CURLUSESSL_NONE : CURLUSESSL_ALL);
  if (!opts_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts_.caFile.c_str());
  if (!opts_.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, opts_.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, opts_.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
  curl_easy_setopt(c, CURLOPT_READDATA, &source);
  // Progress reporting is off by default; turning it on is what makes libcurl call checkStop with
  // the stop token.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, checkStop);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Error("abandoned: stopping", ECANCELED));
  // curl's texts name the step and the server's code, never the password.
  if (rc != CURLE_OK)
    return Fail(rc == CURLE_LOGIN_DENIED ? ErrorKind::Refused : ErrorKind::None,
                errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  // The response code is the server's last SMTP reply, for instance 250 after an accepted message,
  // returned as "status 250".
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return fmt::format("status {}", code);
}

}  // namespace norvale::report
