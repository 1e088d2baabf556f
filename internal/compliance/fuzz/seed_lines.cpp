// Writes the line fuzzer's seed corpus: a signed, hash-chained ledger made
// with the library's own encoder (every event kind the suite writes,
// heartbeats included), then the same lines reshaped the ways a ledger file
// or an upload may differ from canonical form.
//   ledger_seeds OUTPUT_DIR
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "internal/compliance/compliance.h"
#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"

namespace {

using namespace norvale::compliance;

// The key comes from a fixed seed, so every run produces the same signatures and seeds.
struct Chain {
  KeyPair key = keyPairFromSeed(std::string(kSeedSize, '\x2a'));
  int64_t sequence = 0;
  // Starts out empty, so the first event carries an empty previous_hash, just as the chain's first
  // line does.
  std::string last;

  // The steps of an append, without the file: number, hash, sign, encode.
  std::string line(const std::string& type, const std::string& payload,
                   const std::string& stateHash = "") {
    Event e;
    e.DeviceUUID = "6F1C1E55-0A2B-4C3D-9E8F-0123456789AB";
    e.Sequence = ++sequence;
    e.Type = type;
    e.CreatedAt = "2025-03-07T08:05:09Z";
    e.BootID = "b7c3d0e2-4a1f-4f3e-9b8a-2c6d5e4f3a21";
    e.Process =
        type == "standby_entered" || type == "standby_exited" ? "norvale-ctl" : "norvale-watchdog";
    e.PreviousHash = last;
    e.StateHash = stateHash;
    e.Payload = payload;
    // The hash and the signature both come from the signable form. The new hash then becomes the
    // next event's previous_hash, linking the chain.
    Signable s = signableOf(e);
    e.EventHash = *hashOf(s);
    e.Signature = sign(key.priv, *encodeSignable(s));
    last = e.EventHash;
    return *encodeEvent(e);
  }
};

// Only the first match is replaced, and the string comes back unchanged when there is none.
std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ledger_seeds OUTPUT_DIR\n");
    return 2;
  }
  // initSodium runs before Chain is constructed because Chain's member initializer already derives
  // the key pair.
  initSodium();
  Chain chain;
  std::vector<std::pair<std::string, std::string>> seeds;
  auto add = [&](std::string name, std::string line) {
    seeds.emplace_back(std::move(name), std::move(line));
  };

  // Sequence numbers follow the order of the calls: startup is 1, the two heartbeats are 2 and 3,
  // and dns_repaired is 4.
  add("startup", chain.line("startup", encodeJSON(StartupPayload{4242, "0.3.0", "1700000000"})));
  HeartbeatPayload beat;
  beat.DNSPerInterface = {{{"Wi-Fi", "127.0.0.1"}, {"Ethernet", "127.0.0.1"}}};
  beat.BridgeListening = true;
  beat.PFLoaded = true;
  beat.ProfileInstalled = true;
  beat.Timezone = "Europe/Paris";
  // The state hash is taken over the same encoding that is stored as the payload.
  add("heartbeat", chain.line("heartbeat", encodeJSON(beat), *stateHashOf(beat)));
  HeartbeatPayload bare;  // no interfaces read, no time zone
  add("heartbeat-null", chain.line("heartbeat", encodeJSON(bare), *stateHashOf(bare)));

  const std::vector<std::pair<std::string, Payload>> kinds = {
      {"dns_repaired", {{"service", "Wi-Fi"}, {"old", "9.9.9.9"}, {"new", "127.0.0.1"}}},
      {"pf_reloaded", {{"reason", "anchor rules missing"}}},
      {"daemon_restarted", {{"daemon", "com.norvale.dns-bridge"}}},
      {"profile_installed", {{"identifier", "com.norvale.firewall"}}},
      {"profile_removed", {{"identifier", "com.norvale.firewall"}}},
      {"private_relay_active", {{"detected_via", "scutil"}}},
      {"standby_entered",
       {{"until", "2025-03-07T09:05:09Z"}, {"dns_target", "192.168.1.1"}, {"source", "dhcp"}}},
      {"standby_exited", {{"dns_target", "127.0.0.1"}, {"source", "manual"}}},
      {"binary_restored", {{"path", "/usr/local/bin/norvale-watchdog"}, {"reason", "hash"}}},
      {"plist_restored",
       {{"path", "/Library/LaunchDaemons/com.norvale.watchdog.plist"}, {"reason", "missing"}}},
      {"config_restored", {{"path", "/usr/local/norvale/config"}, {"reason", "mode"}}},
  };
  // Each kind gets the next sequence number and links to the line before it.
  for (const auto& [type, payload] : kinds) add(type, chain.line(type, encodeJSON(payload)));

  // Texts the encoder must escape, and bytes that are not UTF-8 (written as
  // U+FFFD by the encoder).
  add("escapes",
      chain.line("dns_repaired", encodeJSON(Payload{
                                     {"service", "Wi-Fi \"home\" \\ <a&b>"},
                                     {"old", "tab\there\nnew\x01line\x7f"},
                                     {"new", "caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
                                 })));
  add("invalid-utf8-encoded",
      chain.line("pf_reloaded", encodeJSON(Payload{{"reason", "bad \xff\xfe \xc3 end"}})));
  add("graceful_shutdown",
      chain.line("graceful_shutdown", encodeJSON(ShutdownPayload{"SIGTERM", 3600})));

  // Index 3 is the dns_repaired line with sequence 4. Each variant below edits only this canonical
  // line, so its hash and signature no longer match the changed bytes.
  const std::string canonical = seeds[3].second;  // dns_repaired
  // The same event as other writers or an attacker may lay it out.
  add("spaced", replaceFirst(replaceFirst(canonical, ",\"sequence\":", " ,\r\n\t\"sequence\" : "),
                             "{", "  { "));
  add("escaped-key", replaceFirst(canonical, "\"type\"", "\"\\u0074ype\""));
  add("escaped-text",
      replaceFirst(canonical, "\"Wi-Fi\"", "\"Wi\\u002dFi\\/\\u00e9\\ud83d\\ude00\""));
  add("unknown-member", replaceFirst(canonical, "{", "{\"extra\":[1,2.5e3,-0,true,null],"));
  add("null-members", replaceFirst(canonical, "\"process\":\"norvale-watchdog\"",
                                   "\"process\":null,\"state_hash\":null"));
  // Puts a second sequence member ahead of the original, so the same key appears twice in one
  // object.
  add("duplicate-member", replaceFirst(canonical, "{", "{\"sequence\":99,"));
  // Renaming the payload member produces a line with no payload at all.
  add("no-payload", replaceFirst(canonical, ",\"payload\":{", ",\"x\":{"));
  // Sets the sequence to the int64 maximum, the largest value that still decodes.
  add("big-sequence",
      replaceFirst(canonical, "\"sequence\":4", "\"sequence\":9223372036854775807"));
  add("raw-invalid-utf8", replaceFirst(canonical, "9.9.9.9", "9.9\xff\xc3(9.9"));
  add("raw-invalid-utf8-text", replaceFirst(canonical, "norvale-watchdog", "norvale\xe2\x82-x"));
  add("lone-surrogate", replaceFirst(canonical, "9.9.9.9", "\\ud800"));
  add("payload-scalars", replaceFirst(canonical, "\"payload\":{",
                                      "\"payload\":[\"\\u2028\",1e-7,{},[],"
                                      "{\"k\":\"<>&\"}],\"p2\":{"));
  // 600 nested empty arrays, and below that 400 nested single-member objects, for testing depth
  // handling in the scanner and decoder.
  std::string deepArray(600, '[');
  deepArray += std::string(600, ']');
  std::string deepObject;
  for (int i = 0; i < 400; ++i) deepObject += "{\"a\":";
  deepObject += "1" + std::string(400, '}');
  add("deep-array",
      replaceFirst(canonical, "\"payload\":{", "\"payload\":" + deepArray + ",\"p\":{"));
  add("deep-object",
      replaceFirst(canonical, "\"payload\":{", "\"payload\":" + deepObject + ",\"p\":{"));
  // Puts a nested array where a text member is expected, so decoding has to reject it by type.
  add("deep-text-member", replaceFirst(canonical, "\"norvale-watchdog\"", deepArray));
  // Cuts the line in the middle, leaving an unterminated value.
  add("truncated", canonical.substr(0, canonical.size() / 2));
  // A second JSON value follows the event after a line feed.
  add("trailing", canonical + "\n{}");

  int written = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    // Indices below 10 get a leading zero, so the files sort in order as long as there are fewer
    // than 100 seeds.
    std::string path =
        std::string(argv[1]) + "/" + (i < 10 ? "0" : "") + std::to_string(i) + "-" + seeds[i].first;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    std::fwrite(seeds[i].second.data(), 1, seeds[i].second.size(), f);
    std::fclose(f);
    ++written;
  }
  std::printf("%d seed lines in %s\n", written, argv[1]);
  return 0;
}
