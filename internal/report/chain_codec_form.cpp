// Records of the compact block form: a line taken apart into the values of
// its members in the ledger's order, each value kept only when the context
// cannot give it back, and the line put together from the same pieces.
// Every piece is the value's own text, so a rebuilt line is the given line
// byte for byte whenever the pieces are.

#include "internal/report/chain_codec_form.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>

#include "internal/base/time_text.h"
#include "internal/base/words.h"
#include "internal/compliance/canonical.h"
#include "internal/compliance/signer.h"
#include "internal/report/chain_codec_wire.h"

namespace norvale::report::chain_codec::form {
namespace {

using wire::PutText;
using wire::PutVarint;

enum Flag : uint64_t {
  kRaw = 1u << 0,            // the line as it stands, nothing else
  kSequenceGiven = 1u << 1,  // else the previous event's plus one
  kPreviousGiven = 1u << 2,  // else the previous event's event_hash
  kHashGiven = 1u << 3,      // else the hash of the line's signable bytes
  kTimeText = 1u << 4,       // else seconds since the previous event's time
  kState = 1u << 5,          // the line has a state_hash
  kStateGiven = 1u << 6,     // else the hash of the payload
  kSignatureText = 1u << 7,  // else 64 bytes of the signature section
};
constexpr uint64_t kKnownFlags = (1u << 8) - 1;

// How a payload is kept: as its text, or as the last payload of the same
// type with the values of some of its members replaced.
enum PayloadMode : uint64_t { kPayloadText = 0, kPayloadEdit = 1 };

constexpr size_t kHashBytes = 32;
constexpr size_t kSignatureBytes = 64;
// The ledger's texts are dates of years 0000 to 9999.
constexpr int64_t kMinTime = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kMaxTime = 253402300799;  // 9999-12-31T23:59:59Z

enum Member {
  kDevice,
  kSequence,
  kType,
  kCreatedAt,
  kBoot,
  kProcess,
  kPrevious,
  kHash,
  kStateHash,
  kPayload,
  kSignature,
  kMembers
};
// The text before each member's value in a line the ledger writes.
constexpr std::array<std::string_view, kMembers> kLead = {
    R"({"device_uuid":)", R"(,"sequence":)", R"(,"type":)",          R"(,"created_at":)",
    R"(,"boot_id":)",     R"(,"process":)",  R"(,"previous_hash":)", R"(,"event_hash":)",
    R"(,"state_hash":)",  R"(,"payload":)",  R"(,"signature":)"};
// The tables of repeated texts: device, type, boot and process.
constexpr size_t kTables = 4;

// The raw value text of each member; an empty state_hash is an absent one
// (no JSON value is empty).
using Values = std::array<std::string_view, kMembers>;

std::optional<Values> splitLine(std::string_view line) {
  Values v{};
  size_t at = 0;
  for (size_t m = 0; m < kMembers; ++m) {
    if (!line.substr(at).starts_with(kLead[m])) {
      if (m == kStateHash) continue;
      return std::nullopt;
    }
    at += kLead[m].size();
    auto end = compliance::scanValue(line, at, nullptr);
    if (!end) return std::nullopt;
    v[m] = line.substr(at, *end - at);
    at = *end;
  }
  if (line.substr(at) != "}") return std::nullopt;
  return v;
}

size_t lineSize(const Values& v, bool signable) {
  size_t n = 1;
  for (size_t m = 0; m < kMembers; ++m) {
    if (v[m].empty() || (signable && (m == kHash || m == kSignature))) continue;
    n += kLead[m].size() + v[m].size();
  }
  return n;
}

// The line, or its signable bytes: the line without event_hash and signature.
void appendLine(std::string& out, const Values& v, bool signable) {
  out.reserve(out.size() + lineSize(v, signable));
  for (size_t m = 0; m < kMembers; ++m) {
    if (v[m].empty() || (signable && (m == kHash || m == kSignature))) continue;
    out += kLead[m];
    out += v[m];
  }
  out += '}';
}

std::string quotedDigest(std::string_view bytes) {
  return '"' + compliance::sha256Base64(bytes) + '"';
}

// The n bytes a quoted base64url value stands for, when writing them back
// gives the very same text.
bool unquoteBase64(std::string_view raw, size_t n, std::string& bytes) {
  size_t chars = (n * 4 + 2) / 3;
  if (raw.size() != chars + 2 || raw.front() != '"' || raw.back() != '"') return false;
  auto decoded = compliance::base64urlDecode(raw.substr(1, chars));
  if (!decoded || decoded->size() != n) return false;
  if (Base64URL(*decoded) != raw.substr(1, chars)) return false;
  bytes = std::move(*decoded);
  return true;
}

void quoteBase64(std::string& out, std::string_view bytes) {
  out = '"';
  AppendBase64URL(out, bytes);
  out += '"';
}

std::optional<int64_t> canonicalInt(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  char buf[24];
  auto back = std::to_chars(buf, buf + sizeof buf, v);
  if (std::string_view(buf, back.ptr - buf) != text) return std::nullopt;
  return v;
}

std::optional<int64_t> canonicalTime(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  auto t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t || *t < kMinTime || *t > kMaxTime) return std::nullopt;
  if (FormatRFC3339(*t) != raw.substr(1, raw.size() - 2)) return std::nullopt;
  return t;
}

// Where the value of each member of a JSON object sits in its text.
struct Slice {
  size_t at = 0;
  size_t size = 0;
};

bool splitObject(std::string_view text, std::vector<Slice>& values) {
  values.clear();
  if (text.size() < 2 || text[0] != '{') return false;
  if (text == "{}") return true;
  size_t at = 1;
  for (;;) {
    if (at >= text.size() || text[at] != '"') return false;
    auto key = compliance::scanValue(text, at, nullptr);
    if (!key || *key >= text.size() || text[*key] != ':') return false;
    at = *key + 1;
    auto end = compliance::scanValue(text, at, nullptr);
    if (!end) return false;
    values.push_back({at, *end - at});
    at = *end;
    if (at + 1 == text.size() && text[at] == '}') return true;
    if (at >= text.size() || text[at] != ',') return false;
    ++at;
  }
}

// The last payload of one type, member by member when it is an object.
struct PayloadRef {
  std::string text;
  std::vector<Slice> values;
  bool split = false;

  std::string_view value(size_t i) const {
    return std::string_view(text).substr(values[i].at, values[i].size);
  }
  // The text between value i-1 and value i (i == size: after the last).
  std::string_view gap(size_t i) const {
    size_t from = i == 0 ? 0 : values[i - 1].at + values[i - 1].size;
    size_t to = i == values.size() ? text.size() : values[i].at;
    return std::string_view(text).substr(from, to - from);
  }
};

constexpr size_t kMaxEditedMembers = 64;

// What both sides know before each record.
struct Context {
  // Deques: a text stays where it is while later ones are added.
  std::array<std::deque<std::string>, kTables> tables;
  std::vector<PayloadRef> payloads;  // by index in the type table
  bool hasPrevious = false;          // the previous record was not a raw line
  int64_t sequence = 0;
  std::string hash;  // the previous event's event_hash value
  int64_t time = 0;

  PayloadRef& payloadOf(size_t type) {
    if (payloads.size() <= type) payloads.resize(type + 1);
    return payloads[type];
  }
  void follow(int64_t seq, std::string_view eventHash) {
    hasPrevious = true;
    sequence = seq;
    hash.assign(eventHash);
  }
  bool next(int64_t& seq) const {
    if (!hasPrevious || sequence == std::numeric_limits<int64_t>::max()) return false;
    seq = sequence + 1;
    return true;
  }
};

// ---- encoding ----

size_t putTabled(std::string& out, std::deque<std::string>& table, std::string_view value) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == value) {
      PutVarint(out, i);
      return i;
    }
  }
  PutVarint(out, table.size());
  PutText(out, value);
  table.emplace_back(value);
  return table.size() - 1;
}

void putHash(std::string& out, std::string_view raw) {
  std::string bytes;
  if (unquoteBase64(raw, kHashBytes, bytes)) {
    out.push_back(0);
    out += bytes;
  } else {
    out.push_back(1);
    PutText(out, raw);
  }
}

void putPayload(std::string& out, PayloadRef& ref, std::string_view payload) {
  std::vector<Slice> values;
  bool split = splitObject(payload, values);
  PayloadRef next{std::string(payload), std::move(values), split};
  bool editable = ref.split && split && next.values.size() == ref.values.size() &&
                  next.values.size() <= kMaxEditedMembers;
  for (size_t i = 0; editable && i <= next.values.size(); ++i) editable = next.gap(i) == ref.gap(i);
  if (editable) {
    uint64_t mask = 0;
    for (size_t i = 0; i < next.values.size(); ++i)
      if (next.value(i) != ref.value(i)) mask |= uint64_t{1} << i;
    PutVarint(out, kPayloadEdit);
    PutVarint(out, mask);
    for (size_t i = 0; i < next.values.size(); ++i)
      if (mask & (uint64_t{1} << i)) PutText(out, next.value(i));
  } else {
    PutVarint(out, kPayloadText);
    PutText(out, payload);
  }
  ref = std::move(next);
}

// Appends the record of one event line; false (nothing written, nothing
// learnt) when the line is not in the ledger's form.
bool putEvent(Context& cx, std::string_view line, std::string& records, std::string& sigs) {
  auto split = splitLine(line);
  if (!split) return false;
  const Values& v = *split;
  auto seq = canonicalInt(v[kSequence]);
  if (!seq) return false;

  uint64_t flags = 0;
  std::string out;
  putTabled(out, cx.tables[0], v[kDevice]);
  if (int64_t implied = 0; !cx.next(implied) || implied != *seq) {
    flags |= kSequenceGiven;
    PutVarint(out, wire::Zigzag(*seq));
  }
  size_t type = putTabled(out, cx.tables[1], v[kType]);
  if (auto t = canonicalTime(v[kCreatedAt])) {
    PutVarint(out, wire::Zigzag(*t - cx.time));
    cx.time = *t;
  } else {
    flags |= kTimeText;
    PutText(out, v[kCreatedAt]);
  }
  putTabled(out, cx.tables[2], v[kBoot]);
  putTabled(out, cx.tables[3], v[kProcess]);
  if (!cx.hasPrevious || v[kPrevious] != cx.hash) {
    flags |= kPreviousGiven;
    putHash(out, v[kPrevious]);
  }
  std::string scratch;
  appendLine(scratch, v, true);
  if (quotedDigest(scratch) != v[kHash]) {
    flags |= kHashGiven;
    putHash(out, v[kHash]);
  }
  if (!v[kStateHash].empty()) {
    flags |= kState;
    if (quotedDigest(v[kPayload]) != v[kStateHash]) {
      flags |= kStateGiven;
      PutText(out, v[kStateHash]);
    }
  }
  putPayload(out, cx.payloadOf(type), v[kPayload]);
  if (unquoteBase64(v[kSignature], kSignatureBytes, scratch)) {
    sigs += scratch;
  } else {
    flags |= kSignatureText;
    PutText(out, v[kSignature]);
  }
  cx.follow(*seq, v[kHash]);
  PutVarint(records, flags);
  records += out;
  return true;
}

// ---- decoding ----

Error damaged(std::string_view what) { return Error("chain block: " + std::string(what)); }

class Decoder {
 public:
  Decoder(std::string_view records, std::string_view sigs, size_t maxOutput)
      : in_(records), sigs_(sigs), left_(maxOutput) {}

  // The next line into line_; an error for anything the encoder cannot have
  // written.
  Status Next() {
    uint64_t flags = 0;
    if (!in_.Varint(flags) || (flags & ~kKnownFlags) != 0) return Fail(damaged("bad record"));
    if (flags & kRaw) {
      std::string_view raw;
      if (flags != kRaw || !in_.Text(raw)) return Fail(damaged("bad raw line"));
      cx_.hasPrevious = false;
      return emit(raw);
    }
    if ((flags & kStateGiven) && !(flags & kState)) return Fail(damaged("bad record flags"));

    // In line order; the sequence and the time sit between tabled members.
    Values v{};
    size_t type = 0, unused = 0;
    int64_t seq = 0;
    if (!tabledValue(cx_.tables[0], unused, v[kDevice])) return Fail(damaged("bad device"));
    if (flags & kSequenceGiven) {
      uint64_t z = 0;
      if (!in_.Varint(z)) return Fail(damaged("truncated sequence"));
      seq = wire::Unzigzag(z);
    } else if (!cx_.next(seq)) {
      return Fail(damaged("sequence without a previous event"));
    }
    if (!tabledValue(cx_.tables[1], type, v[kType])) return Fail(damaged("bad type"));
    if (auto ok = time(flags, v[kCreatedAt]); !ok) return ok;
    if (!tabledValue(cx_.tables[2], unused, v[kBoot]) ||
        !tabledValue(cx_.tables[3], unused, v[kProcess]))
      return Fail(damaged("bad boot_id or process"));
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
    v[kSequence] = std::string_view(digits, end - digits);

    if (flags & kPreviousGiven) {
      if (!hash(previous_, v[kPrevious])) return Fail(damaged("bad previous_hash"));
    } else if (cx_.hasPrevious) {
      v[kPrevious] = cx_.hash;
    } else {
      return Fail(damaged("previous_hash without a previous event"));
    }
    if ((flags & kHashGiven) && !hash(hash_, v[kHash])) return Fail(damaged("bad event_hash"));
    if ((flags & kStateGiven) && !in_.Text(v[kStateHash])) return Fail(damaged("bad state_hash"));
    if (auto ok = payload(cx_.payloadOf(type), v[kPayload]); !ok) return ok;
    if ((flags & kState) && !(flags & kStateGiven)) {
      state_ = quotedDigest(v[kPayload]);
      v[kStateHash] = state_;
    }
    if (flags & kSignatureText) {
      if (!in_.Text(v[kSignature])) return Fail(damaged("bad signature"));
    } else {
      std::string_view raw;
      if (sigs_.empty()) return Fail(damaged("missing signature"));
      raw = sigs_.substr(0, kSignatureBytes);
      sigs_.remove_prefix(kSignatureBytes);
      quoteBase64(signature_, raw);
      v[kSignature] = signature_;
    }
    if (!(flags & kHashGiven)) {
      if (lineSize(v, true) > left_) return Fail(damaged("lines longer than the block allows"));
      line_.clear();
      appendLine(line_, v, true);
      hash_ = quotedDigest(line_);
      v[kHash] = hash_;
    }
    if (lineSize(v, false) > left_) return Fail(damaged("lines longer than the block allows"));
    line_.clear();
    appendLine(line_, v, false);
    cx_.follow(seq, v[kHash]);
    left_ -= line_.size();
    return {};
  }

  std::string_view line() const { return line_; }
  bool Done() const { return in_.Left() == 0 && sigs_.empty(); }

 private:
  Status emit(std::string_view raw) {
    if (raw.size() > left_) return Fail(damaged("lines longer than the block allows"));
    line_.assign(raw);
    left_ -= raw.size();
    return {};
  }

  bool tabledValue(std::deque<std::string>& table, size_t& index, std::string_view& value) {
    uint64_t i = 0;
    if (!in_.Varint(i) || i > table.size()) return false;
    if (i == table.size()) {
      std::string_view text;
      if (!in_.Text(text)) return false;
      table.emplace_back(text);
    }
    index = i;
    value = table[i];
    return true;
  }

  Status time(uint64_t flags, std::string_view& value) {
    if (flags & kTimeText) {
      if (!in_.Text(value)) return Fail(damaged("bad created_at"));
      return {};
    }
    uint64_t z = 0;
    if (!in_.Varint(z)) return Fail(damaged("truncated created_at"));
    int64_t t = 0;
    if (__builtin_add_overflow(cx_.time, wire::Unzigzag(z), &t) || t < kMinTime || t > kMaxTime)
      return Fail(damaged("created_at out of range"));
    cx_.time = t;
    time_ = '"';
    time_ += FormatRFC3339(t);
    time_ += '"';
    value = time_;
    return {};
  }

  bool hash(std::string& scratch, std::string_view& value) {
    unsigned char kind = 0;
    if (!in_.Byte(kind)) return false;
    if (kind == 1) return in_.Text(value);
    std::string_view bytes;
    if (kind != 0 || !in_.Bytes(kHashBytes, bytes)) return false;
    quoteBase64(scratch, bytes);
    value = scratch;
    return true;
  }

  Status payload(PayloadRef& ref, std::string_view& value) {
    uint64_t mode = 0;
    if (!in_.Varint(mode)) return Fail(damaged("truncated payload"));
    if (mode == kPayloadText) {
      std::string_view text;
      if (!in_.Text(text)) return Fail(damaged("bad payload"));
      ref.text.assign(text);
      ref.split = splitObject(ref.text, ref.values);
      value = ref.text;
      return {};
    }
    uint64_t mask = 0;
    if (mode != kPayloadEdit || !ref.split || !in_.Varint(mask))
      return Fail(damaged("bad payload reference"));
    size_t n = ref.values.size();
    if (n < kMaxEditedMembers && (mask >> n) != 0) return Fail(damaged("bad payload reference"));
    std::vector<std::string_view> values(n);
    size_t size = ref.text.size();
    for (size_t i = 0; i < n; ++i) {
      values[i] = ref.value(i);
      if (mask & (uint64_t{1} << i)) {
        if (!in_.Text(values[i])) return Fail(damaged("bad payload member"));
        size = size - ref.values[i].size + values[i].size();
      }
    }
    if (size > left_) return Fail(damaged("lines longer than the block allows"));
    PayloadRef next;
    next.text.reserve(size);
    next.values.resize(n);
    for (size_t i = 0; i < n; ++i) {
      next.text += ref.gap(i);
      next.values[i] = {next.text.size(), values[i].size()};
      next.text += values[i];
    }
    next.text += ref.gap(n);
    next.split = true;
    ref = std::move(next);
    value = ref.text;
    return {};
  }

  wire::Reader in_;
  std::string_view sigs_;
  size_t left_;
  Context cx_;
  std::string line_, time_, previous_, hash_, state_, signature_;
};

}  // namespace

std::string EncodeBody(std::span<const std::string_view> lines, std::span<const size_t> raw,
                       size_t& rawCount) {
  Context cx;
  std::string records, sigs;
  rawCount = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool forced = !raw.empty() && raw.front() == i;
    if (forced) raw = raw.subspan(1);
    if (!forced && putEvent(cx, lines[i], records, sigs)) continue;
    PutVarint(records, kRaw);
    PutText(records, lines[i]);
    cx.hasPrevious = false;
    ++rawCount;
  }
  std::string body;
  PutVarint(body, sigs.size() / kSignatureBytes);
  body += records;
  body += sigs;
  return body;
}

Status DecodeBody(std::string_view body, size_t events, size_t maxOutput,
                  const std::function<bool(std::string_view line)>& each) {
  wire::Reader head(body);
  uint64_t sigCount = 0;
  if (!head.Varint(sigCount) || sigCount > head.Left() / kSignatureBytes)
    return Fail(damaged("bad signature count"));
  size_t sigBytes = sigCount * kSignatureBytes;
  std::string_view rest = body.substr(body.size() - head.Left());
  // Every record takes a byte at least.
  if (events > rest.size() - sigBytes) return Fail(damaged("more events than records"));
  Decoder d(rest.substr(0, rest.size() - sigBytes), rest.substr(rest.size() - sigBytes), maxOutput);
  for (size_t i = 0; i < events; ++i) {
    if (auto ok = d.Next(); !ok) return ok;
    if (!each(d.line())) return {};
  }
  if (!d.Done()) return Fail(damaged("data after the last record"));
  return {};
}

}  // namespace norvale::report::chain_codec::form
