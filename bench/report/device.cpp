// Signed, chained events of one simulated device.

#include "bench/report/device.h"

#include <sodium.h>

#include <array>
#include <utility>

#include <fmt/format.h>

namespace norvale::reportload {

namespace nc = compliance;

namespace {

// SHA-256 of the text's bytes through libsodium, returned by value; the constructor and deviceID
// derive every per-device value from such digests, so each is fixed by the run tag and index
// alone.
std::array<unsigned char, crypto_hash_sha256_BYTES> digest(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return out;
}

// Two lowercase digits per byte, high nibble first, so n bytes give 2n characters: deviceID takes
// 16 bytes (32 characters), the boot ID 8 bytes (16).
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

// The flag switches the DNS value on both interfaces, PFLoaded and StandbyActive together; next
// only ever asks for posture(false).
nc::HeartbeatPayload posture(bool standby) {
  nc::HeartbeatPayload p;
  std::string dns = standby ? "8.8.8.8" : "127.0.0.1";
  p.DNSPerInterface = std::map<std::string, std::string>{{"Ethernet", dns}, {"Wi-Fi", dns}};
  p.BridgeListening = true;
  p.PFLoaded = !standby;
  p.StandbyActive = standby;
  p.ProfileInstalled = true;
  p.PrivateRelayActive = false;
  p.Timezone = "Europe/Paris";
  return p;
}

}  // namespace

std::string deviceID(std::string_view runTag, uint64_t index) {
  // The 32 hex characters are cut 8-4-4-4-12, giving 36 characters with the dashes; the different
  // prefixes of this, the seed and the boot digest keep the three values apart for the same tag
  // and index.
  auto d = digest(fmt::format("device {} {}", runTag, index));
  std::string h = hex(d.data(), 16);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

SimDevice::SimDevice(std::string_view runTag, uint64_t index) : id_(deviceID(runTag, index)) {
  nc::initSodium();
  auto seed = digest(fmt::format("seed {} {}", runTag, index));
  // The key pair comes from the seed digest, so a SimDevice rebuilt with the same tag and index,
  // as verifyDevice does, holds the same keys.
  keys_ = nc::keyPairFromSeed(
      std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
  auto boot = digest(fmt::format("boot {} {}", runTag, index));
  bootID_ = hex(boot.data(), 8);
}

std::string SimDevice::keyBody() const {
  nc::JsonWriter w;
  w.StringMap({{"algorithm", "ed25519"}, {"public_key", nc::publicKeyBase64(keys_.pub)}});
  return w.take();
}

Result<nc::Event> SimDevice::next(EventKind kind, std::chrono::system_clock::time_point at,
                                  bool signNow) {
  nc::Event e;
  e.DeviceUUID = id_;
  // Sequence and PreviousHash follow the head left by the last successful call.
  e.Sequence = head_ + 1;
  e.CreatedAt = nc::formatRFC3339(at);
  e.BootID = bootID_;
  e.Process = "norvale-watchdog";
  e.PreviousHash = headHash_;
  // counter_ rises on every call, failed ones included, and only varies payload fields: a repair
  // built at counter 3 carries an old value of 9.9.9.3.
  ++counter_;
  switch (kind) {
    case EventKind::Heartbeat: {
      auto p = posture(false);
      e.Type = "heartbeat";
      e.Payload = nc::encodeJSON(p);
      auto state = nc::stateHashOf(p);
      if (!state) return Fail(state.error().Wrap("state hash"));
      e.StateHash = *state;
      break;
    }
    case EventKind::DnsRepaired:
      e.Type = "dns_repaired";
      e.Payload = nc::encodeJSON(nc::Payload{{"service", "Wi-Fi"},
                                             {"old", fmt::format("9.9.9.{}", counter_ % 250)},
                                             {"new", "127.0.0.1"}});
      break;
    case EventKind::Startup:
      e.Type = "startup";
      e.Payload = nc::encodeJSON(
          nc::StartupPayload{static_cast<int64_t>(400 + counter_ % 30000), "0.3.0", "1733000000"});
      break;
    case EventKind::StandbyEntered:
      e.Type = "standby_entered";
      e.Process = "norvale-ctl";
      e.Payload =
          nc::encodeJSON(nc::Payload{{"until", nc::formatRFC3339(at + std::chrono::minutes(10))},
                                     {"dns_target", "8.8.8.8"},
                                     {"source", "norvale-ctl"}});
      break;
    case EventKind::StandbyExited:
      e.Type = "standby_exited";
      e.Process = "norvale-ctl";
      e.Payload =
          nc::encodeJSON(nc::Payload{{"dns_target", "127.0.0.1"}, {"source", "norvale-ctl"}});
      break;
  }
  // The hash covers the signable form and is taken before any signature, so signing later through
  // signEvent leaves the hash, and the next event's link to it, unchanged.
  auto hash = nc::hashOf(nc::signableOf(e));
  if (!hash) return Fail(hash.error().Wrap("hash event"));
  e.EventHash = *hash;
  if (signNow) {
    if (auto ok = signEvent(e); !ok) return Fail(ok.error());
  }
  // The head moves only here, once every step has succeeded; a failure returns earlier and the
  // next call builds the same sequence again.
  head_ = e.Sequence;
  headHash_ = e.EventHash;
  return e;
}

// Reads the private key and the given event only, which is why longChunk can sign different events
// of one device on several threads.
Status SimDevice::signEvent(nc::Event& e) const {
  auto canonical = nc::encodeSignable(nc::signableOf(e));
  if (!canonical) return Fail(canonical.error().Wrap("canonical bytes"));
  e.Signature = nc::sign(keys_.priv, *canonical);
  return {};
}

Result<std::string> SimDevice::uploadBody(const std::vector<nc::Event>& events) {
  nc::JsonWriter w;
  w.BeginObject();
  w.Key("events");
  w.BeginArray();
  for (const auto& e : events) {
    if (auto ok = nc::writeEvent(w, e); !ok) return Fail(ok.error().Wrap("encode event"));
  }
  w.EndArray();
  w.EndObject();
  return w.take();
}

}  // namespace norvale::reportload
