// Chain blocks give back every line byte for byte, whatever the lines are,
// keep the chains devices write compact, and answer a damaged block with an
// error.

#include "internal/report/chain_codec.h"

#include <zstd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/base/time_text.h"
#include "internal/base/words.h"
#include "internal/compliance/canonical.h"
#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"
#include "internal/report/chain_codec_wire.h"
#include "internal/report/sha256.h"

namespace norvale::report::chain_codec {
namespace {

namespace nc = compliance;

// A device's chain made as the ledger makes it: numbered, hashed, signed
// and encoded by the library's own code.
class Chain {
 public:
  // Builds one signed event line. The sequence is incremented before use, so the first line is 1.
  // previous_hash is the head left by the last call, so consecutive lines link into a chain. The
  // hash and signature are computed only after every other member is set, because signableOf reads
  // them all.
  std::string line(const std::string& type, int64_t time, const std::string& payload,
                   const std::string& process = "norvale-watchdog") {
    nc::Event e;
    e.DeviceUUID = "6F0B1D2E-3A4C-4E5F-8A9B-0C1D2E3F4A5B";
    e.Sequence = ++sequence_;
    e.Type = type;
    e.CreatedAt = FormatRFC3339(time);
    e.BootID = boot;
    e.Process = process;
    e.PreviousHash = head_;
    // Only heartbeats get a state_hash, taken from the payload text. The case that renames a
    // heartbeat's type in the odd-lines test depends on this.
    if (type == "heartbeat") e.StateHash = nc::sha256Base64(payload);
    e.Payload = payload;
    nc::Signable s = nc::signableOf(e);
    // The event hash is taken from the signable, and the signature covers the encoded signable.
    // Neither covers the EventHash or Signature members themselves.
    e.EventHash = *nc::hashOf(s);
    e.Signature = nc::sign(key_.priv, *nc::encodeSignable(s));
    // Advancing head_ here is what makes the next line's previous_hash point at this event.
    head_ = e.EventHash;
    return *nc::encodeEvent(e);
  }

  // Public so that mixedChain can switch it at a simulated reboot. Every line made afterwards
  // carries the new value.
  std::string boot = "5eed000000000000";

 private:
  // A fixed seed means every run signs with the same key, so seeded chains repeat exactly from run
  // to run.
  nc::KeyPair key_ = nc::keyPairFromSeed(std::string(nc::kSeedSize, 'k'));
  // Starts at 0, so the first line's sequence is 1.
  int64_t sequence_ = 0;
  // Empty until the first line, so the first event's previous_hash is the empty text.
  std::string head_;
};

constexpr int64_t kNewYear = 1767225600;  // 2026-01-01T00:00:00Z

// Encodes a heartbeat payload. The Ethernet DNS entry and the three posture flags never change;
// only standby, the Wi-Fi DNS and the timezone vary between calls.
std::string heartbeat(bool standby, const std::string& wifi, const std::string& zone) {
  nc::HeartbeatPayload p;
  p.DNSPerInterface =
      std::map<std::string, std::string>{{"Ethernet", "127.0.0.1"}, {"Wi-Fi", wifi}};
  p.BridgeListening = p.PFLoaded = p.ProfileInstalled = true;
  p.StandbyActive = standby;
  p.Timezone = zone;
  return nc::encodeJSON(p);
}

// A mixed chain of every kind of event the programs write, with the times,
// reboots and texts a fleet shows: heartbeats mostly, their posture
// changing now and then, clocks stepping back, non-ASCII and escaped texts.
std::vector<std::string> mixedChain(std::mt19937_64& rng, size_t n) {
  // One Chain for the whole run, so every line shares one key and device and links to the line
  // before it.
  Chain c;
  std::vector<std::string> lines;
  // Draws a value in [0, k) from the caller's generator. A fixed seed therefore gives a fixed
  // chain.
  auto pick = [&](size_t k) { return static_cast<size_t>(rng() % k); };
  const std::vector<std::string> services = {"Wi-Fi", "Thunderbolt Bridge", "USB 10/100 <LAN>",
                                             "Wi\xE2\x80\x91"
                                             "Fi \xE2\x80\x9C"
                                             "B\xC3\xBCro\xE2\x80\x9D",
                                             "tab\there \"quoted\" back\\slash \xF0\x9F\x93\xB6"};
  int64_t t = kNewYear;
  bool standby = false;
  std::string wifi = "127.0.0.1", zone = "Europe/Berlin";
  while (lines.size() < n) {
    size_t roll = pick(100);
    // The roll sets the time step. Rolls 0–2 move the clock back 7 s, rolls 3–4 jump ahead 259200
    // s (three days), and anything else adds 30 s. For example, roll 4 gives t += 86400 * 3.
    t += roll < 3 ? -7 : roll < 5 ? 86400 * 3 : 30;
    std::string svc = services[pick(services.size())];
    // Rolls below 70 give heartbeats. Each posture field flips only rarely (1 in 20, 30 or 50), so
    // most neighbouring heartbeats carry the same payload.
    if (roll < 70) {
      if (pick(20) == 0) standby = !standby;
      if (pick(30) == 0) wifi = pick(2) ? "127.0.0.1" : "192.168.1.1";
      // The timezone can become the empty text, so empty payload values also appear in generated
      // chains.
      if (pick(50) == 0) zone = pick(2) ? "" : "Asia/Kolkata";
      lines.push_back(c.line("heartbeat", t, heartbeat(standby, wifi, zone)));
    } else if (roll < 74) {
      // A reboot: both processes log a graceful shutdown under the old boot id, then both log a
      // startup under a new one. This adds four lines at once.
      for (const char* p : {"norvale-watchdog", "norvale-repair"})
        lines.push_back(
            c.line("graceful_shutdown", t,
                   nc::encodeJSON(nc::ShutdownPayload{"SIGTERM", int64_t(pick(1000000))}), p));
      // The new boot id is the next 64-bit draw written as 16 hex digits.
      c.boot = fmt::format("{:016x}", rng());
      for (const char* p : {"norvale-watchdog", "norvale-repair"})
        lines.push_back(c.line(
            "startup", t,
            nc::encodeJSON(nc::StartupPayload{int64_t(pick(90000)), "0.3.0", "1767225000"}), p));
    } else if (roll < 80) {
      // The service name comes from the list above, so escaped and multi-byte texts reach
      // payloads.
      lines.push_back(c.line(
          "dns_repaired", t,
          nc::encodeJSON(nc::Payload{{"service", svc}, {"old", "1.1.1.1"}, {"new", "127.0.0.1"}})));
    } else if (roll < 84) {
      const char* kind = pick(2) ? "standby_entered" : "standby_exited";
      // Standby events are logged under a third process name and carry an until time 600 s after
      // the event.
      lines.push_back(c.line(kind, t,
                             nc::encodeJSON(nc::Payload{{"until", FormatRFC3339(t + 600)},
                                                        {"dns_target", "8.8.8.8"},
                                                        {"source", "norvale-ctl"}}),
                             "norvale-ctl"));
    } else {
      // The rarer kinds, drawn with equal weight. test_event carries an empty payload object.
      const std::vector<std::pair<std::string, nc::Payload>> kinds = {
          {"pf_reloaded", {{"reason", "anchor rules missing"}}},
          {"proxy_disabled", {{"service", svc}, {"proxy", "SOCKS"}}},
          {"daemon_restarted", {{"daemon", "com.norvale.dns-bridge"}}},
          {"binary_restored",
           {{"path", "/usr/local/norvale/norvale-dns-bridge"}, {"reason", "content changed"}}},
          {"profile_restored", {{"identifier", "com.norvale.dns"}}},
          {"private_relay_active", {{"detected_via", "scutil"}}},
          {"test_event", {}},
      };
      const auto& [kind, payload] = kinds[pick(kinds.size())];
      lines.push_back(c.line(kind, t, nc::encodeJSON(payload),
                             pick(2) ? "norvale-repair" : "norvale-watchdog"));
    }
  }
  // A reboot adds four lines at once and can overshoot n. resize trims the vector to exactly n,
  // which may cut a reboot part way through.
  lines.resize(n);
  return lines;
}

std::vector<std::string_view> views(const std::vector<std::string>& lines) {
  // The views point into `lines`, so the vector must outlive every block encoded from them.
  return {lines.begin(), lines.end()};
}

// Encodes, decodes both ways, counts, and compares byte for byte.
EncodeStats expectRoundTrip(const std::vector<std::string>& lines) {
  auto v = views(lines);
  EncodeStats stats;
  // EncodeBlock also fills stats: how many events it saw, how many it stored raw, and whether its
  // own check found a mismatch.
  auto block = EncodeBlock(v, stats);
  EXPECT_TRUE(block.has_value()) << block.error().Text();
  // Everything below reads *block, so the function stops here once the failure has been recorded.
  if (!block) return stats;
  auto decoded = DecodeBlock(*block);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Text();
  if (decoded) {
    EXPECT_EQ(*decoded, lines);
  }
  size_t i = 0;
  // The streaming decoder must produce the same lines in the same order. Returning true asks it to
  // go on, and i counts the calls so that extra or missing lines are caught.
  auto each = DecodeBlockEach(*block, [&](std::string_view line) {
    EXPECT_LT(i, lines.size());
    if (i < lines.size()) {
      EXPECT_EQ(line, lines[i]) << "line " << i;
    }
    ++i;
    return true;
  });
  EXPECT_TRUE(each.has_value());
  EXPECT_EQ(i, lines.size());
  // value_or(SIZE_MAX) turns a failed count into a value that can never equal a real line count.
  EXPECT_EQ(CountBlockEvents(*block).value_or(SIZE_MAX), lines.size());
  EXPECT_FALSE(stats.mismatch);
  EXPECT_EQ(stats.events, lines.size());
  // The store encodes without the codec's check first: where the check
  // finds nothing wrong, that is the very same block.
  auto unchecked = EncodeBlockUnchecked(v);
  EXPECT_TRUE(unchecked.has_value());
  if (unchecked) {
    EXPECT_EQ(*unchecked, *block);
  }
  return stats;
}

// The hashes a block rebuilds come from the server's own digest; they must
// be the device's, or every event would be stored raw. Lengths around the
// digest's 64-byte rounds and its length field, and large.
TEST(ChainCodecTest, ServerDigestIsTheDevicesDigest) {
  std::mt19937 rng(7);
  // SHA-256 pads each message with one byte and an 8-byte length. 55 bytes still fit one 64-byte
  // round while 56 need a second, and 119 and 120 sit at the same edge one round later. 1 << 20
  // covers a large input.
  for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{63}, size_t{64}, size_t{65},
                   size_t{119}, size_t{120}, size_t{690}, size_t{1} << 20}) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    Sha256Digest d = Sha256(bytes);
    // The raw digest, written with Base64URL, must be exactly the text the event library produces
    // for the same bytes.
    EXPECT_EQ(Base64URL(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
              nc::sha256Base64(bytes))
        << n << " bytes";
  }
}

TEST(ChainCodecTest, GeneratedChainsRoundTripInCompactForm) {
  std::mt19937_64 rng(25);
  std::vector<std::string> chain = mixedChain(rng, 3000);
  size_t blocks = 0;
  // blocks counts the blocks only for the failure messages. from advances by each block's size
  // until the chain is used up.
  for (size_t from = 0; from < chain.size(); ++blocks) {
    // Blocks of every size from one event up, as a store's open block grows.
    size_t n = std::min(chain.size() - from, size_t{1} + rng() % 200);
    std::vector<std::string> block(chain.begin() + from, chain.begin() + from + n);
    EncodeStats stats = expectRoundTrip(block);
    // Every generated line must be stored in compact form. Even one raw event means the codec
    // could not rebuild a line the programs write.
    EXPECT_EQ(stats.rawEvents, 0u) << "block " << blocks;
    from += n;
  }
}

TEST(ChainCodecTest, HeartbeatBlockCostsLittleMoreThanItsSignatures) {
  Chain c;
  std::vector<std::string> lines;
  for (int i = 0; i < 128; ++i)
    lines.push_back(c.line("heartbeat", kNewYear + 30 * i,
                           heartbeat(i >= 40 && i < 60, "127.0.0.1", "Europe/Berlin")));
  auto block = EncodeBlock(views(lines));
  ASSERT_TRUE(block);
  // On average no more than 75 bytes per line: 9600 bytes for all 128.
  EXPECT_LE(block->size(), 75u * lines.size());
  EXPECT_EQ(DecodeBlock(*block).value(), lines);
}

// Takes the value of member `key` of an event line out and puts `value` in.
std::string withMember(const std::string& line, std::string_view key, std::string_view value) {
  // m.value is a view into `line`, so its offset is plain pointer arithmetic. Only the first
  // member with a matching key is replaced, and its raw JSON text is swapped for `value` verbatim.
  auto members = nc::objectMembers(line);
  for (const auto& m : members.value()) {
    if (m.key != key) continue;
    size_t at = m.value.data() - line.data();
    return line.substr(0, at) + std::string(value) + line.substr(at + m.value.size());
  }
  ADD_FAILURE() << "no member " << key;
  return line;
}

// Adds quotes without escaping anything. Callers pass only texts that need no escapes.
std::string inQuotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

TEST(ChainCodecTest, OddLinesRoundTripAloneAndAmidAChain) {
  Chain c;
  const std::string beat = c.line("heartbeat", kNewYear, heartbeat(false, "127.0.0.1", "UTC"));
  const std::string note = c.line("pf_reloaded", kNewYear, R"({"reason":"x"})");
  // The raw text of the last member, quotes included. So substr(0, 87) is the opening quote plus
  // 86 characters, which the cases then end with either == and a quote or B and a quote.
  const std::string sig(nc::objectMembers(beat).value().back().value);
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      // Payloads the programs do not write but a device may sign.
      {"non-ASCII and escapes", withMember(note, "payload",
                                           "{\"reason\":\"Gr\xC3\xBC\xC3\x9F"
                                           "e \\u003c\\n\\\"\\\\ \xF0\x9F\x98\x80\"}")},
      {"numbers",
       withMember(note, "payload", R"({"a":-0,"b":1.50,"c":1E+5,"d":12345678901234567890123})")},
      {"nested", withMember(note, "payload", R"({"a":{"b":[1,{"c":null}],"d":[]},"e":true})")},
      {"array payload", withMember(note, "payload", R"([1,"two",{"three":3}])")},
      {"text payload", withMember(note, "payload", R"("just text")")},
      {"null payload", withMember(note, "payload", "null")},
      {"empty object", withMember(note, "payload", "{}")},
      {"white space in payload", withMember(note, "payload", R"({ "reason" : "x" })")},
      {"duplicate payload keys", withMember(note, "payload", R"({"a":1,"a":2})")},
      {"unescaped slash escape", withMember(note, "payload", R"({"a":"\/\u00e9"})")},
      // Members the derivations cannot give back.
      {"wrong event_hash", withMember(beat, "event_hash", inQuotes(std::string(43, 'A')))},
      {"event_hash not base64", withMember(beat, "event_hash", R"("not a hash")")},
      {"wrong state_hash", withMember(beat, "state_hash", inQuotes(std::string(43, 'B')))},
      {"state_hash on another type", withMember(beat, "type", R"("dns_repaired")")},
      {"padded signature", withMember(beat, "signature", sig.substr(0, 87) + "==\"")},
      {"short signature", withMember(beat, "signature", R"("c2ln")")},
      {"signature with stray bits", withMember(beat, "signature", sig.substr(0, 86) + "B\"")},
      {"previous_hash of 31 bytes",
       withMember(beat, "previous_hash", inQuotes(std::string(42, 'C')))},
      {"empty previous_hash", withMember(beat, "previous_hash", R"("")")},
      {"device_uuid with escapes", withMember(beat, "device_uuid", R"("\u0041\n\"<")")},
      {"boot_id null", withMember(beat, "boot_id", "null")},
      {"created_at with fraction", withMember(beat, "created_at", R"("2026-01-01T00:00:00.5Z")")},
      {"created_at with offset", withMember(beat, "created_at", R"("2026-01-01T01:00:00+01:00")")},
      {"created_at leap second", withMember(beat, "created_at", R"("2026-06-30T23:59:60Z")")},
      {"created_at year 0", withMember(beat, "created_at", R"("0000-01-01T00:00:00Z")")},
      {"created_at year 9999", withMember(beat, "created_at", R"("9999-12-31T23:59:59Z")")},
      {"created_at a number", withMember(beat, "created_at", "1767225600")},
      {"largest sequence", withMember(beat, "sequence", "9223372036854775807")},
      {"negative sequence", withMember(beat, "sequence", "-5")},
      // Lines the compact form does not take: kept as they stand.
      {"sequence with zeros", withMember(beat, "sequence", "007")},
      {"sequence as a fraction", withMember(beat, "sequence", "1.0")},
      {"sequence past 64 bits", withMember(beat, "sequence", "9223372036854775808")},
      {"members reordered",
       R"({"sequence":1,"device_uuid":"d","type":"t","created_at":"c","boot_id":"b","process":"p","previous_hash":"","event_hash":"h","payload":{},"signature":"s"})"},
      {"extra member", beat.substr(0, beat.size() - 1) + R"(,"extra":1})"},
      {"white space between members", "{ " + beat.substr(1)},
      {"line feed at the end", beat + "\n"},
      {"empty line", ""},
      {"not JSON", "hello, world"},
      {"other JSON", R"({"a":1})"},
      {"binary", std::string("\0\xff\x01{\"device_uuid\":", 18)},
  };
  std::mt19937_64 rng(7);
  // The same 40 generated lines surround every case, since the generator is reseeded once before
  // the loop.
  const std::vector<std::string> around = mixedChain(rng, 40);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case is tried alone in a block, then twice inside a normal chain. There it breaks the
    // sequence and hash links of the lines next to it.
    expectRoundTrip({tc.line});
    std::vector<std::string> chain = around;
    // Inserting at 20 before 5 keeps the earlier index valid. The copies end up at positions 5 and
    // 21.
    chain.insert(chain.begin() + 20, tc.line);
    chain.insert(chain.begin() + 5, tc.line);
    expectRoundTrip(chain);
  }
}

TEST(ChainCodecTest, BlocksOfOnlyOddLinesRoundTrip) {
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    // 1 to 20 lines, each up to 299 bytes long. Three characters in four come from a small
    // JSON-like set and the rest are any byte.
    std::vector<std::string> lines(1 + rng() % 20);
    for (auto& l : lines) {
      l.resize(rng() % 300);
      for (auto& ch : l) ch = static_cast<char>(rng() % 4 ? "{}\":,0123abc"[rng() % 12] : rng());
    }
    // None of these lines can be rebuilt, so every line must be stored raw and still come back
    // exactly.
    EXPECT_EQ(expectRoundTrip(lines).rawEvents, lines.size());
  }
  // An empty block must also encode and decode to no lines.
  expectRoundTrip({});
}

TEST(ChainCodecTest, HugePayloadsRoundTrip) {
  Chain c;
  // A 3 MiB text with a letter every 97 bytes. It goes into the timezone and service values to
  // show that very large payloads still fit the compact form.
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> lines = {
      c.line("heartbeat", kNewYear, heartbeat(false, "127.0.0.1", big)),
      c.line("heartbeat", kNewYear + 30, heartbeat(true, "127.0.0.1", big)),
      c.line("dns_repaired", kNewYear + 60, nc::encodeJSON(nc::Payload{{"service", big}})),
  };
  EXPECT_EQ(expectRoundTrip(lines).rawEvents, 0u);
}

TEST(ChainCodecTest, LinesBeyondTheCompactLimitGoInPlainForm) {
  // Two lines that together are one byte longer than kMaxCompactBytes. The test expects both of
  // them to be stored raw.
  std::vector<std::string> lines = {std::string(kMaxCompactBytes / 2 + 1, 'a'),
                                    std::string(kMaxCompactBytes / 2, 'b')};
  EncodeStats stats = expectRoundTrip(lines);
  EXPECT_EQ(stats.rawEvents, 2u);
}

TEST(ChainCodecTest, DecodeBlockEachStopsWhenAsked) {
  std::mt19937_64 rng(5);
  auto lines = mixedChain(rng, 30);
  auto block = EncodeBlock(views(lines)).value();
  std::vector<std::string> seen;
  auto ok = DecodeBlockEach(block, [&](std::string_view line) {
    seen.emplace_back(line);
    // Returns false on the fourth line. Decoding must stop there, yet still report success.
    return seen.size() < 4;
  });
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, std::vector<std::string>(lines.begin(), lines.begin() + 4));
}

// The form of blocks written before the compact one, byte for byte.
TEST(ChainCodecTest, PlainBlocksOfEarlierVersionsStillDecode) {
  // The length 18 has to be given because the literal holds NUL bytes, which would otherwise end
  // the string early.
  const std::string block("R\0\0\0\x03one\0\0\0\0\0\0\0\x02{}", 18);
  EXPECT_EQ(DecodeBlock(block).value(), (std::vector<std::string>{"one", "", "{}"}));
  EXPECT_EQ(CountBlockEvents(block).value(), 3u);
}

// ---- damaged blocks ----

std::string frame(std::string_view body, bool contentSize = true) {
  // The context is freed by ZSTD_freeCCtx when the function returns.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  // With the flag at 0 the frame omits its content size, which the "size left out" case needs.
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, contentSize ? 1 : 0);
  // ZSTD_compressBound sizes the output for the worst case. A single ZSTD_e_end call can then
  // flush everything, and it returns 0 when nothing is left to write.
  std::string out(ZSTD_compressBound(body.size()), '\0');
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  // Streamed, so that the size is left out when asked.
  EXPECT_EQ(ZSTD_compressStream2(cctx.get(), &o, &in, ZSTD_e_end), 0u);
  out.resize(o.pos);
  return out;
}

// A compact block of `events` events around a hand-made body.
std::string compact(size_t events, std::string_view body) {
  // The layout the cases build: the tag C, the event count as a varint, then one zstd frame
  // holding the body.
  std::string b = "C";
  wire::PutVarint(b, events);
  return b + frame(body);
}

std::string varint(uint64_t v) {
  std::string s;
  wire::PutVarint(s, v);
  return s;
}

TEST(ChainCodecTest, DamagedBlocksAreErrors) {
  std::mt19937_64 rng(11);
  auto lines = mixedChain(rng, 20);
  const std::string good = EncodeBlock(views(lines)).value();
  // 64 bytes of s, filling the place of a signature in bodies that declare one.
  const std::string sig(64, 's');
  // A record of a compact event: flags, device, sequence, type, time, boot,
  // process, previous hash, payload text; each case spoils one part.
  auto event = [](uint64_t flags, std::string_view rest) {
    // Prepends the flags varint to the rest of a hand-made record.
    return varint(flags) + std::string(rest);
  };
  // Type, time, boot and process, each text new to its table.
  const std::string tail = std::string("\0\x01t", 3) + varint(0) +
                           std::string(
                               "\0\x01"
                               "b\0\x01p",
                               6);
  // Going by the case names, a body begins with a signature count and then records that each start
  // with their flags. varint(0) + varint(1) + varint(0) would then be no signatures and one raw
  // empty line.
  const struct {
    const char* name;
    std::string block;
  } cases[] = {
      {"empty", ""},
      {"unknown tag", "X" + good.substr(1)},
      {"tag only", "C"},
      {"count only", good.substr(0, 2)},
      {"zstd bomb", compact(1, std::string(kMaxCompactBytes + 1, '\0'))},
      {"size left out", "C\x01" + frame(varint(0) + varint(1) + varint(0), false)},
      {"padded frame", good + std::string(1, '\0')},
      {"two frames", good + good.substr(2)},
      {"no frame", "C\x01" + std::string("not zstd at all")},
      {"more events than records", compact(5, varint(0) + varint(1) + varint(0))},
      {"fewer events than records",
       compact(1, varint(0) + varint(1) + varint(0) + varint(1) + varint(0))},
      {"huge event count", compact(SIZE_MAX, varint(0) + varint(1) + varint(0))},
      {"signature count past the end", compact(1, varint(3) + varint(1) + varint(0) + sig)},
      {"signature count overflowing", compact(1, varint(UINT64_MAX / 32) + varint(1) + varint(0))},
      {"unused signatures", compact(1, varint(1) + varint(1) + varint(0) + sig)},
      {"raw line length past the end", compact(1, varint(0) + varint(1) + varint(1000) + "abc")},
      {"raw line with other flags", compact(1, varint(0) + varint(3) + varint(0))},
      {"unknown flag", compact(1, varint(0) + varint(1 << 9) + varint(0))},
      {"varint past 64 bits", compact(1, varint(0) + std::string(11, '\xff'))},
      {"text reference past the table", compact(1, varint(0) + event(2, varint(1)))},
      {"sequence with no event before", compact(1, varint(0) + event(0, varint(0) + "\x01"
                                                                                    "d"))},
      {"previous_hash with no event before",
       compact(1, varint(0) + event(2, varint(0) +
                                           "\x01"
                                           "d" +
                                           varint(2) + tail))},
      {"bad hash kind", compact(1, varint(0) + event(6, varint(0) +
                                                            "\x01"
                                                            "d" +
                                                            varint(2) + tail + "\x07"))},
      {"time out of range",
       compact(1, varint(0) +
                      event(6, varint(0) +
                                   "\x01"
                                   "d" +
                                   varint(2) + std::string("\0\x01t", 3) + varint(UINT64_MAX - 1) +
                                   std::string("\0\x01"
                                               "b\0\x01p",
                                               6)))},
      {"payload edit with no payload before",
       compact(1, varint(1) +
                      event(6, varint(0) +
                                   "\x01"
                                   "d" +
                                   varint(2) + tail + std::string("\x01\x02\"\"", 4) + varint(1) +
                                   varint(0)) +
                      sig)},
      {"state_hash given but absent", compact(1, varint(0) + event(64 | 6, ""))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both decoders must reject every case. The streaming one must not quietly hand lines to its
    // callback and still return success.
    EXPECT_FALSE(DecodeBlock(tc.block).has_value());
    EXPECT_FALSE(DecodeBlockEach(tc.block, [](std::string_view) { return true; }).has_value());
  }
}

// The frame's checksum and the count in front of it catch a cut anywhere
// and any one flipped bit: a damaged block must never decode into other
// lines, which a verifier would take for the device's tampering.
TEST(ChainCodecTest, EveryTruncationAndBitFlipIsAnError) {
  std::mt19937_64 rng(13);
  auto lines = mixedChain(rng, 12);
  // A well-formed 12-line block that every cut and flipped bit below starts from.
  const std::string good = EncodeBlock(views(lines)).value();
  // Every proper prefix must fail, including the empty one and the prefix that ends just before
  // the last byte.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(DecodeBlock(good.substr(0, n)).has_value()) << "cut at " << n;
  for (size_t bit = 0; bit < good.size() * 8; ++bit) {
    std::string bad = good;
    // bit / 8 picks the byte and bit % 8 picks the bit inside it, so all 8 × size single-bit
    // changes are tried.
    bad[bit / 8] = static_cast<char>(bad[bit / 8] ^ (1 << (bit % 8)));
    // A few bits of a zstd frame are unused (one in its header, padding in
    // its bit streams): flipped, they give back the same lines, which is fine.
    auto decoded = DecodeBlock(bad);
    // Failing is fine, and so is decoding to the very same lines. Only decoding into different
    // lines fails the test.
    EXPECT_FALSE(decoded.has_value() && *decoded != lines) << "bit " << bit;
  }
}

}  // namespace
}  // namespace norvale::report::chain_codec
