#pragma once

// Alerts by e-mail: one plain-text message per alert, handed to a mail
// server over SMTP with TLS (STARTTLS on smtp://, TLS from the first byte on
// smtps://), the server's certificate checked, and a login when configured.

#include <chrono>
#include <string>
#include <vector>

#include "internal/report/delivery_queue.h"
#include "internal/report/records.h"

namespace norvale::report {

struct SmtpOptions {
  std::string url;  // smtp://host[:port] or smtps://host[:port]
  std::string from;
  std::vector<std::string> to;
  std::string user;      // empty: no login
  std::string password;  // never logged
  std::string caFile;    // a private CA's certificates; empty: the system's
  // smtp:// without STARTTLS; only for a relay that takes no login (the
  // configuration refuses credentials on it).
  bool plain = false;
  std::string baseUrl;  // the server's public address, for the device link
  std::chrono::milliseconds limit{30000};
};

// The whole message for an alert, headers and plain-text body, each line
// ending in CRLF. Its Date is the alert's time and its Message-ID the
// alert's, so that every attempt sends the same message.
std::string alertMail(const Alert& a, const SmtpOptions& o);

class SmtpSender final : public AlertSender {
 public:
  explicit SmtpSender(SmtpOptions opts) : opts_(std::move(opts)) {}
  // A refused login is ErrorKind::Refused. A stop request abandons the
  // attempt within about a second.
  Result<std::string> send(const Alert& a, std::stop_token stop) override;

 private:
  SmtpOptions opts_;
};

}  // namespace norvale::report
