#include "internal/compliance/boot.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/compliance/canonical.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/storage.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::compliance {

std::string encodeBootState(const bootState& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("boot_time_sec");
  w.Int(s.BootTimeSec);
  w.Key("nonce");
  w.String(s.Nonce);
  w.EndObject();
  return w.take();
}

int64_t parseBootTime(const std::string& output) {
  // The first "sec", optional blanks, "=", optional blanks and a run of
  // digits: the seconds field, which the platform prints before "usec".
  auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t at = output.find("sec"); at != std::string::npos; at = output.find("sec", at + 1)) {
    size_t i = at + 3;
    while (i < output.size() && isBlank(output[i])) ++i;
    if (i >= output.size() || output[i] != '=') continue;
    ++i;
    while (i < output.size() && isBlank(output[i])) ++i;
    size_t digits = i;
    while (i < output.size() && isDigit(output[i])) ++i;
    if (i == digits) continue;
    auto value = ParseInt64(std::string_view(output).substr(digits, i - digits));
    return value ? *value : 0;
  }
  return 0;
}

int64_t kernBootTimeSec(const std::string& sysctl) {
  auto result = supervisor::RunCommand(supervisor::kCommandLimit, sysctl, {"-n", "kern.boottime"});
  if (result.error) return 0;
  return parseBootTime(result.stdoutText);
}

Result<bootState> loadBootState(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  auto v = nlohmann::json::parse(*content, nullptr, false);
  if (!v.is_object()) return Fail("boot file is not a JSON object");
  bootState s;
  if (auto it = v.find("boot_time_sec"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("boot_time_sec is not an integer");
    s.BootTimeSec = it->get<int64_t>();
  }
  if (auto it = v.find("nonce"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("nonce is not a text");
    s.Nonce = it->get<std::string>();
  }
  return s;
}

Status saveBootState(const std::string& path, const bootState& s) {
  return writeFileSynced(systemStorage(), path, encodeBootState(s), 0644);
}

bootState newBootState(int64_t bootTimeSec) {
  initSodium();
  unsigned char nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  return bootState{bootTimeSec,
                   base64url(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce))};
}

std::string bootIDOf(const bootState& s) {
  std::string text = fmt::format("{}:{}", s.BootTimeSec, s.Nonce);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, digest, 8);
  return std::string(hex, 16);
}

std::string deriveBootID(const std::string& sysctl, const std::string& bootPath) {
  int64_t bootSec = kernBootTimeSec(sysctl);
  auto loaded = loadBootState(bootPath);
  bootState s;
  if (loaded && loaded->BootTimeSec == bootSec) {
    s = *loaded;
  } else {
    s = newBootState(bootSec);
    (void)saveBootState(bootPath, s);
  }
  return bootIDOf(s);
}

}  // namespace norvale::compliance
