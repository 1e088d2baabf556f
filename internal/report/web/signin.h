// Signing in: the form and its pre-session token, the brake on repeated
// failures, and password checks that take as long for unknown names.
#pragma once

#include <mutex>
#include <string>

#include "internal/report/http_message.h"
#include "internal/report/store.h"
#include "internal/report/web/handler.h"
#include "internal/report/web/security.h"

namespace norvale::web {

class SignIn {
 public:
  // Both must outlive it; the options come with their defaults filled in.
  SignIn(report::Store& store, const PagesOptions& opts);

  // The form, with an error above it and the name kept after a failure.
  report::Response Form(const report::Request& req, std::string error, std::string name,
                        int status);
  // A posted form: a new session and its cookie, or the form again.
  report::Response Submit(const report::Request& req);

 private:
  // Records a sign-in or a failed one in the audit log under the name tried.
  void record(const report::Request& req, std::string_view name, std::string_view action,
              std::string_view outcome);
  bool accountMatches(const std::string& name, const std::string& password);
  const std::string& decoyHash();

  report::Store& store_;
  const PagesOptions& opts_;
  SignInLimiter limiter_;
  std::once_flag decoy_once_;
  std::string decoy_;
};

}  // namespace norvale::web
