#include "cmd/norvale-dns-bridge/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/base/words.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::bridge {
namespace {

std::string lookup(const std::map<std::string, std::string>& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

template <class Fn>
void eachCommaPiece(std::string_view text, Fn&& fn) {
  for (;;) {
    size_t comma = text.find(',');
    fn(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::string valueOr(std::string_view value, std::string_view fallback) {
  return std::string(value.empty() ? fallback : value);
}

std::vector<std::string> parseResolvers(std::string_view text) {
  std::vector<std::string> out;
  eachCommaPiece(text, [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (piece.empty()) return;
    if (SplitHostPort(piece)) {
      out.emplace_back(piece);
    } else {
      out.push_back(JoinHostPort(piece, "53"));
    }
  });
  return out;
}

std::vector<std::string> parseDomainList(std::string_view text) {
  std::vector<std::string> out;
  eachCommaPiece(text, [&](std::string_view piece) {
    piece = TrimSpace(piece);
    if (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    if (piece.empty()) return;
    out.push_back(AsciiLower(piece));
  });
  return out;
}

bool isIPLiteral(std::string_view text) {
  // inet_pton stops at a NUL byte; what follows it would be silently dropped.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  if (text.find('\0') != std::string_view::npos) return false;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

namespace {

bool isLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

Status validateLoopback(std::string_view addr) {
  auto split = SplitHostPort(addr);
  if (!split) return Fail(split.error());
  if (isIPLiteral(split->first) && isLoopbackLiteral(split->first)) return {};
  return Fail(fmt::format("bridge must listen on loopback, got {}", Quote(addr)));
}

Result<config> loadConfig(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  auto values = supervisor::ParseConfig(*content);

  config cfg;
  cfg.ListenAddr = valueOr(lookup(values, "NORVALE_LISTEN_ADDR"), kDefaultListenAddr);
  cfg.CaptiveResolvers =
      parseResolvers(valueOr(lookup(values, "NORVALE_CAPTIVE_DNS"), kDefaultCaptiveResolvers));
  cfg.CaptiveDomains =
      parseDomainList(valueOr(lookup(values, "NORVALE_CAPTIVE_DOMAINS"), kDefaultCaptiveDomains));
  cfg.DoHURL = lookup(values, "NORVALE_DOH_URL");
  cfg.DoHBootstrapIP = lookup(values, "NORVALE_DOH_BOOTSTRAP_IP");
  cfg.DeviceUUID = lookup(values, "NORVALE_DEVICE_UUID");

  if (cfg.DoHURL.empty()) return Fail("NORVALE_DOH_URL is required");
  if (!cfg.DoHBootstrapIP.empty() && !isIPLiteral(cfg.DoHBootstrapIP)) {
    return Fail("NORVALE_DOH_BOOTSTRAP_IP must be an IP address");
  }
  if (cfg.DeviceUUID.empty()) cfg.DeviceUUID = "unknown";
  return cfg;
}

}  // namespace norvale::bridge
