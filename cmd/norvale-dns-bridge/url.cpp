#include "cmd/norvale-dns-bridge/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/words.h"

namespace norvale::bridge {

namespace {

bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Characters a host name may not hold once its escapes are decoded: those
// that end or split the authority, and those no resolver would take.
bool forbiddenInHost(unsigned char c) {
  static constexpr std::string_view kForbidden = "/:#?!@{}[]\\$'\"^`*<>=;,+&()%";
  return c <= 0x20 || c >= 0x7f || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool zoneChar(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

Result<std::string> decodeHost(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] != '%') {
      out.push_back(host[i]);
      continue;
    }
    int hi = i + 2 < host.size() ? HexValue(host[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(host[i + 2]) : -1;
    if (lo < 0) return Fail(fmt::format("bad percent escape in host {}", Quote(host)));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  for (unsigned char c : out) {
    if (forbiddenInHost(c)) {
      return Fail(fmt::format("host {} holds a character not allowed in a host name", Quote(out)));
    }
  }
  return out;
}

// "[address]" or "[address%25zone]" (also "%zone"); fills host and zoneId.
Status parseIPv6(std::string_view bracketed, URL& u) {
  std::string_view inner = bracketed.substr(1, bracketed.size() - 2);
  std::string_view addr = inner.substr(0, inner.find('%'));
  if (addr.size() < inner.size()) {
    std::string_view zone = inner.substr(addr.size() + 1);
    // "%25" is an escaped "%"; a bare "%" is taken as well.
    if (zone.starts_with("25")) zone.remove_prefix(2);
    if (zone.empty()) return Fail(fmt::format("empty zone id in {}", Quote(bracketed)));
    for (char c : zone) {
      if (!zoneChar(c)) return Fail(fmt::format("bad zone id in {}", Quote(bracketed)));
    }
    u.zoneId = std::string(zone);
  }
  std::string a(addr);
  in6_addr bin;
  if (a.empty() || inet_pton(AF_INET6, a.c_str(), &bin) != 1) {
    return Fail(fmt::format("bad IPv6 address {}", Quote(bracketed)));
  }
  u.host = std::move(a);
  return {};
}

// Ports are kept as plain decimal: leading zeros go.
Status parsePort(std::string_view digits, URL& u) {
  unsigned long value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return Fail(fmt::format("port {} is not a number", Quote(digits)));
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return Fail(fmt::format("port {} is above 65535", Quote(digits)));
  }
  if (!digits.empty()) u.port = std::to_string(value);
  return {};
}

Status parseAuthority(std::string_view auth, URL& u) {
  // The first "@" ends the credentials; a later one lands in the host name,
  // which refuses it.
  if (size_t at = auth.find('@'); at != std::string_view::npos) {
    u.hasUserinfo = true;
    u.userinfo = std::string(auth.substr(0, at));
    auth.remove_prefix(at + 1);
  }
  std::string_view hostPart = auth, portPart;
  bool hasPort = false;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) {
      return Fail(fmt::format("IPv6 address {} lacks its closing \"]\"", Quote(auth)));
    }
    hostPart = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return Fail(fmt::format("unexpected {} after the IPv6 address", Quote(after)));
      }
      hasPort = true;
      portPart = after.substr(1);
    }
  } else if (size_t colon = auth.rfind(':'); colon != std::string_view::npos) {
    hostPart = auth.substr(0, colon);
    portPart = auth.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    if (auto st = parsePort(portPart, u); !st) return st;
  }

  if (hostPart.starts_with('[')) return parseIPv6(hostPart, u);
  if (hostPart.empty()) {
    if (u.scheme == "http" || u.scheme == "https") return Fail("no host");
    return {};
  }
  auto host = decodeHost(hostPart);
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  return {};
}

// Resolves "." and ".." segments of a path that starts with "/". A dot
// segment at the end leaves the path ending in "/".
std::string removeDotSegments(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  bool trailingSlash = false;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      trailingSlash = last;
    } else {
      kept.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    out.push_back('/');
    out.append(kept[i]);
  }
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

}  // namespace

bool URL::ipv6() const { return host.find(':') != std::string::npos; }

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string URL::Origin() const {
  std::string out = scheme;
  out.append("://");
  if (hasUserinfo) {
    out.append(userinfo);
    out.push_back('@');
  }
  if (ipv6()) {
    out.push_back('[');
    out.append(host);
    if (!zoneId.empty()) {
      out.append("%25");
      out.append(zoneId);
    }
    out.push_back(']');
  } else {
    out.append(host);
  }
  if (!port.empty()) {
    out.push_back(':');
    out.append(port);
  }
  return out;
}

std::string URL::String() const {
  std::string out = Origin();
  out.append(path);
  if (hasQuery) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7f) {
      return Fail(fmt::format("byte 0x{:02x} at offset {} is not allowed in a URL", c, i));
    }
  }

  URL u;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail("no scheme");
  std::string_view scheme = text.substr(0, colon);
  bool schemeOK = isAlpha(scheme[0]);
  for (char c : scheme) {
    schemeOK = schemeOK && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
  }
  if (!schemeOK) return Fail(fmt::format("bad scheme {}", Quote(scheme)));
  u.scheme.reserve(scheme.size());
  for (char c : scheme) u.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);

  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return Fail("no \"//\" after the scheme");
  rest.remove_prefix(2);

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (auto st = parseAuthority(auth, u); !st) return Fail(st.error());
  u.path =
      removeDotSegments(slash == std::string_view::npos ? std::string_view{} : rest.substr(slash));
  return u;
}

}  // namespace norvale::bridge
