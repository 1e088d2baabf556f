// Taking a line apart into its members' value texts and putting it
// together again; the digests and texts the records derive.

#include "internal/report/chain_codec_record.h"

#include <charconv>

#include "internal/base/time_text.h"
#include "internal/base/words.h"
#include "internal/compliance/canonical.h"
#include "internal/compliance/signer.h"
#include "internal/report/sha256.h"

namespace norvale::report::chain_codec::record {

// Walks the leads in ledger order, each required at the exact position where the previous value
// ended. Only state_hash may be missing; its slot then stays empty, which LineSize and AppendLine
// treat as absent.
std::optional<Values> SplitLine(std::string_view line) {
  Values v{};
  size_t at = 0;
  for (size_t m = 0; m < kMembers; ++m) {
    if (!line.substr(at).starts_with(kLead[m])) {
      if (m == kStateHash) continue;
      return std::nullopt;
    }
    at += kLead[m].size();
    // scanValue gives the offset just past one JSON value, so each value's text is kept byte for
    // byte.
    auto end = compliance::scanValue(line, at, nullptr);
    if (!end) return std::nullopt;
    v[m] = line.substr(at, *end - at);
    at = *end;
  }
  // Any trailing text, such as white space or an extra member, sends the line to the raw form.
  if (line.substr(at) != "}") return std::nullopt;
  return v;
}

size_t LineSize(const Values& v, bool signable) {
  // Starts at 1 for the closing brace; with signable set, event_hash and signature are left out.
  size_t n = 1;
  for (size_t m = 0; m < kMembers; ++m) {
    if (v[m].empty() || (signable && (m == kHash || m == kSignature))) continue;
    n += kLead[m].size() + v[m].size();
  }
  return n;
}

void AppendLine(std::string& out, const Values& v, bool signable) {
  out.reserve(out.size() + LineSize(v, signable));
  for (size_t m = 0; m < kMembers; ++m) {
    if (v[m].empty() || (signable && (m == kHash || m == kSignature))) continue;
    out += kLead[m];
    out += v[m];
  }
  out += '}';
}

std::string QuotedDigest(std::string_view bytes) {
  Sha256Digest digest = Sha256(bytes);
  std::string out(1, '"');
  AppendBase64URL(out, std::span<const uint8_t>(digest));
  out += '"';
  return out;
}

bool UnquoteBase64(std::string_view raw, size_t n, std::string& bytes) {
  // The unpadded base64url length: 32 bytes give 43 characters and 64 bytes give 86, plus two
  // quotes.
  size_t chars = (n * 4 + 2) / 3;
  if (raw.size() != chars + 2 || raw.front() != '"' || raw.back() != '"') return false;
  auto decoded = compliance::base64urlDecode(raw.substr(1, chars));
  if (!decoded || decoded->size() != n) return false;
  // Writing the bytes back must give the same text, so a line rebuilt from bytes alone matches the
  // given one.
  if (Base64URL(*decoded) != raw.substr(1, chars)) return false;
  bytes = std::move(*decoded);
  return true;
}

void QuoteBase64(std::string& out, std::string_view bytes) {
  // Replaces out rather than appending to it.
  out = '"';
  AppendBase64URL(out, bytes);
  out += '"';
}

std::optional<int64_t> CanonicalInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  char buf[24];
  auto back = std::to_chars(buf, buf + sizeof buf, v);
  // The round trip rejects spellings the ledger would not write, such as 007 or -0.
  if (std::string_view(buf, back.ptr - buf) != text) return std::nullopt;
  return v;
}

std::optional<int64_t> CanonicalTime(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  auto t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t || *t < kMinTime || *t > kMaxTime) return std::nullopt;
  // A created_at whose text differs from what FormatRFC3339 writes for the same second fails here
  // and is kept as text.
  if (FormatRFC3339(*t) != raw.substr(1, raw.size() - 2)) return std::nullopt;
  return t;
}

bool SplitObject(std::string_view text, std::vector<Slice>& values) {
  values.clear();
  if (text.size() < 2 || text[0] != '{') return false;
  // An empty object gives no slices and still counts as split.
  if (text == "{}") return true;
  size_t at = 1;
  for (;;) {
    if (at >= text.size() || text[at] != '"') return false;
    auto key = compliance::scanValue(text, at, nullptr);
    // The key must be followed directly by a colon, so any white space makes the object
    // unsplittable.
    if (!key || *key >= text.size() || text[*key] != ':') return false;
    at = *key + 1;
    auto end = compliance::scanValue(text, at, nullptr);
    if (!end) return false;
    values.push_back({at, *end - at});
    at = *end;
    // Succeeds only when the closing brace is the last byte of the text.
    if (at + 1 == text.size() && text[at] == '}') return true;
    if (at >= text.size() || text[at] != ',') return false;
    ++at;
  }
}

}  // namespace norvale::report::chain_codec::record
