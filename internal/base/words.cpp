// ASCII case, hex, percent-encoding and host:port.

#include "internal/base/words.h"

#include <fmt/format.h>

namespace norvale {

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error addrError(std::string_view hostport, std::string_view reason) {
  return Error(fmt::format("address {}: {}", hostport, reason));
}

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

char HexDigit(unsigned value, bool upper) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string HexEncode(std::string_view bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(HexDigit(c >> 4, upper));
    out.push_back(HexDigit(c, upper));
  }
  return out;
}

std::string PercentEncodeSegment(std::string_view s) {
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '~' || (c == '.' && !onlyDots);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HexDigit(c >> 4, true));
      out.push_back(HexDigit(c, true));
    }
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return Fail(addrError(hostport, "missing port in address"));
  std::string_view host;
  size_t j = 0, k = 0;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, "missing port in address"));
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return Fail(addrError(hostport, "too many colons in address"));
      return Fail(addrError(hostport, "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(hostport, "too many colons in address"));
    }
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return Fail(addrError(hostport, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

constexpr std::string_view kBase64URL =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

void AppendBase64URL(std::string& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  out.resize(start + (n / 3) * 4 + ((n % 3) == 0 ? 0 : (n % 3) + 1));
  char* p = out.data() + start;
  const uint8_t* s = bytes.data();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8) | s[i + 2];
    *p++ = kBase64URL[(v >> 18) & 63];
    *p++ = kBase64URL[(v >> 12) & 63];
    *p++ = kBase64URL[(v >> 6) & 63];
    *p++ = kBase64URL[v & 63];
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{s[i]} << 16;
    *p++ = kBase64URL[(v >> 18) & 63];
    *p++ = kBase64URL[(v >> 12) & 63];
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{s[i]} << 16) | (uint32_t{s[i + 1]} << 8);
    *p++ = kBase64URL[(v >> 18) & 63];
    *p++ = kBase64URL[(v >> 12) & 63];
    *p++ = kBase64URL[(v >> 6) & 63];
  }
}

void AppendBase64URL(std::string& out, std::string_view bytes) {
  AppendBase64URL(out, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string Base64URL(std::string_view bytes) {
  std::string out;
  AppendBase64URL(out, bytes);
  return out;
}

}  // namespace norvale
