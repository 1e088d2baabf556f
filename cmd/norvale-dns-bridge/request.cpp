#include "cmd/norvale-dns-bridge/request.h"

#include <algorithm>
#include <map>
#include <vector>

#include "cmd/norvale-dns-bridge/url.h"
#include "internal/base/text.h"
#include "internal/base/words.h"
#include "internal/dns/message.h"

namespace norvale::bridge {

void appendQueryEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

DoHRequestTemplate DoHRequestTemplate::Parse(const std::string& url) {
  DoHRequestTemplate t;
  // Any scheme parses here; one the client cannot speak fails when sent.
  auto parsed = ParseURL(url);
  if (!parsed) {
    t.parseError_ = parsed.error().Wrap(fmt::format("parse {}", Quote(url)));
    return t;
  }
  const std::string& query = parsed->query;
  // The old query and any fragment are dropped; each request brings its own.
  t.base_ = parsed->Origin() + parsed->path + "?";
  if (!parsed->host.empty()) t.endpoint_ = EndpointAddress{parsed->host, parsed->PortOrDefault()};

  // Decode the query string; pairs that do not decode are dropped.
  std::map<std::string, std::vector<std::string>> params;
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  params.erase("dns");
  for (const auto& [key, values] : params) {
    bool before = key < std::string_view("dns");
    for (const auto& value : values) {
      std::string& out = before ? t.before_ : t.after_;
      if (!before) out.push_back('&');
      appendQueryEscape(out, key);
      out.push_back('=');
      appendQueryEscape(out, value);
      if (before) out.push_back('&');
    }
  }
  return t;
}

Status DoHRequestTemplate::BuildURL(std::span<const uint8_t> wire, std::string& out) const {
  if (parseError_) return Fail(*parseError_);
  out.clear();
  out.reserve(base_.size() + before_.size() + after_.size() + 4 + (wire.size() * 4 + 2) / 3);
  out.append(base_);
  out.append(before_);
  out.append("dns=");
  AppendBase64URL(out, wire);
  out.append(after_);
  return {};
}

Result<std::string> DoHRequestTemplate::URLFor(std::span<const uint8_t> wire) const {
  std::string out;
  if (auto st = BuildURL(wire, out); !st) return Fail(st.error());
  return out;
}

}  // namespace norvale::bridge
