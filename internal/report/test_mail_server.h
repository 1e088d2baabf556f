#pragma once

// The alert tests' mail server: tests/report/smtp_server.py (aiosmtpd with
// STARTTLS, logins and a throwaway certificate) in a directory of its own,
// stopped with the object.

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/compliance/test_support.h"

namespace norvale::report::testing {

// Waits (bounded) until `done` holds; a readiness wait, not a timing check.
template <class Done>
bool waitFor(Done done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class MailServer {
 public:
  // `flags` as smtp_server.py takes them: --user U --password P, --no-tls, --mute.
  explicit MailServer(std::vector<std::string> flags) {
    std::vector<std::string> argv = {"/usr/bin/python3", NORVALE_SMTP_SERVER, dir_.path()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = compliance::testing::spawnProcess(argv);
    waitFor([&] { return port() > 0; });
  }
  ~MailServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      compliance::testing::waitProcess(pid_);
    }
  }
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  int port() const {
    auto text = ReadFile(dir_ / "port");
    return text ? std::atoi(text->c_str()) : 0;
  }
  std::string url(std::string_view scheme = "smtp") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port());
  }
  // The certificate it shows, for the client's CA file.
  std::string caFile() const { return dir_ / "cert.pem"; }
  // Whether the n-th message (from 1) and its envelope are both saved.
  bool has(int n) const { return ReadFile(dir_ / fmt::format("mail/{}.json", n)).has_value(); }
  std::string message(int n) const {
    return ReadFile(dir_ / fmt::format("mail/{}.eml", n)).value_or("");
  }
  // {"from", "to", "tls", "user"}
  nlohmann::json envelope(int n) const {
    return nlohmann::json::parse(ReadFile(dir_ / fmt::format("mail/{}.json", n)).value_or("null"));
  }
  // "ok USER" or "refused USER" per login attempt, one a line.
  std::string logins() const { return ReadFile(dir_ / "logins").value_or(""); }
  // With --mute: a line per connection taken.
  std::string connections() const { return ReadFile(dir_ / "connections").value_or(""); }

 private:
  compliance::testing::TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace norvale::report::testing
