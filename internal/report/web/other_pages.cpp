// The sign-in and message pages.
#include <fmt/format.h>

#include "internal/report/web/escape.h"
#include "internal/report/web/layout.h"
#include "internal/report/web/pages.h"

namespace norvale::web {

std::string RenderSignIn(const SignInView& v) {
  std::string out;
  layout::Begin(out, nullptr, "Sign in");
  out +=
      "<section class=\"card signin\"><h1>Norvale</h1><p class=\"muted\">Sign in to see the "
      "fleet.</p>";
  if (!v.error.empty()) {
    out += "<div class=\"flash error\" role=\"alert\" id=\"signin-error\">";
    AppendHtml(out, v.error);
    out += "</div>";
  }
  out += "<form method=\"post\" action=\"/signin\">";
  layout::CsrfField(out, v.csrf_token);
  out += "<input type=\"hidden\" name=\"next\" value=\"";
  AppendHtml(out, v.next);
  out +=
      "\"><label for=\"name\">Name</label><input type=\"text\" id=\"name\" name=\"name\" "
      "autocomplete=\"username\" required autofocus value=\"";
  AppendHtml(out, v.name);
  out +=
      "\"><label for=\"password\">Password</label><input type=\"password\" id=\"password\" "
      "name=\"password\" autocomplete=\"current-password\" required>"
      "<button type=\"submit\">Sign in</button></form></section>";
  layout::End(out);
  return out;
}

std::string RenderMessage(const Chrome* chrome, std::string_view title, std::string_view text) {
  std::string out;
  layout::Begin(out, chrome, title);
  out += "<section class=\"card\"><h1>";
  AppendHtml(out, title);
  out += "</h1><p>";
  AppendHtml(out, text);
  out += "</p><p><a href=\"/\">Back to the fleet</a></p></section>";
  layout::End(out);
  return out;
}

}  // namespace norvale::web
