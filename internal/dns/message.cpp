/*
 * Decodes DNS wire messages into a Message of questions and three record sections, expanding
 * compression pointers in owner names and in the RDATA of the types listed in rdataLayout, so
 * every stored name is in uncompressed wire form. Encoding never compresses: EncodedSize sums the
 * exact bytes each part takes, and AppendEncoded sizes the buffer with it before writeHeader,
 * writeQuestion and writeRR fill it, so these must stay in step. AppendEncodedForUdp trims a
 * message to a byte limit and marks lost answer or authority records with TC. Name adds
 * presentation-form parsing and printing, ASCII case folding and suffix matching.
 */
#include "internal/dns/message.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace norvale::dns {

// Builds names from wire bytes that the decoder has already checked.
struct NameAccess {
  // Wraps bytes without the checks of FromWire; decodeBody writes through Wire straight into a
  // record's name so the string's storage is reused.
  static Name Make(std::string wire) { return Name(std::move(wire)); }
  static std::string& Wire(Name& n) { return n.wire_; }
};

namespace {

// Compression pointers followed while reading one name. Every pointer must
// point before itself and a name holds at most 127 labels, so this is never
// reached by a well-formed message; it only bounds the work on hostile ones.
constexpr int kMaxPointers = 128;

// All multi-byte wire fields are big-endian, both when read here and when written by put16 and
// put32.
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline char* put16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
  return p + 2;
}
inline char* put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
  return p + 4;
}

// Folds only the ASCII letters A to Z; every other byte, including those from 0x80 up, stays as it
// is.
inline char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Reads a possibly compressed name starting at `pos` in msg[0, end) into
// `buf` (room for 255 bytes) in uncompressed wire form and sets `len` to its
// length. `next` receives the offset just after the name's bytes at `pos`
// (after the first pointer, if any). Returns null on success, otherwise a
// static description of the fault.
const char* readNameInto(const uint8_t* msg, size_t end, size_t pos, char* buf, size_t& len,
                         size_t& next) {
  // `cur` follows pointers while `n` counts bytes written to `buf`; `next` is set only once, for
  // the first pointer or the root byte at the original position.
  size_t cur = pos;
  size_t n = 0;
  bool jumped = false;
  int pointers = 0;
  for (;;) {
    if (cur >= end) return "name runs past the end of the data";
    const uint8_t c = msg[cur];
    if (c == 0) {
      // The root byte is stored too, so `len` counts it and `buf` holds a complete wire-form name.
      buf[n++] = '\0';
      len = n;
      if (!jumped) next = cur + 1;
      return nullptr;
    }
    switch (c & 0xC0) {
      case 0x00: {
        const size_t label = c;
        if (cur + 1 + label > end) return "label runs past the end of the data";
        // The trailing +1 keeps room for the root byte: with 250 bytes written, a 4-byte label
        // would need 256 and is refused.
        if (n + 1 + label + 1 > kMaxNameWire) return "name longer than 255 bytes";
        std::memcpy(buf + n, msg + cur, 1 + label);
        n += 1 + label;
        cur += 1 + label;
        break;
      }
      case 0xC0: {
        // A pointer takes two bytes; the second must also lie before `end`.
        if (cur + 1 >= end) return "compression pointer runs past the end of the data";
        // The low 14 bits of the two bytes give the offset from the message start, e.g. 0xC0 0x0C
        // points to offset 12.
        const size_t target = ((c & 0x3Fu) << 8) | msg[cur + 1];
        // The target is compared with the pointer's own offset, not with `pos`, so each jump lands
        // strictly earlier in the data.
        if (target >= cur) return "compression pointer does not point backwards";
        if (++pointers > kMaxPointers) return "too many compression pointers";
        if (!jumped) {
          next = cur + 2;
          jumped = true;
        }
        cur = target;
        break;
      }
      // Label types 0x40 and 0x80 are refused.
      default:
        return "unsupported label type";
    }
  }
}

// As readNameInto, appending the name to `out`.
const char* readName(const uint8_t* msg, size_t end, size_t pos, std::string& out, size_t& next) {
  // Reading into a stack buffer first leaves `out` unchanged when the name fails.
  char buf[kMaxNameWire];
  size_t len = 0;
  if (const char* err = readNameInto(msg, end, pos, buf, len, next)) return err;
  out.append(buf, len);
  return nullptr;
}

// As readNameInto, replacing the contents of `out`.
const char* readNameAssign(const uint8_t* msg, size_t end, size_t pos, std::string& out,
                           size_t& next) {
  // assign reuses the capacity the string already has, which decodeBody relies on when it decodes
  // into a reused Message.
  char buf[kMaxNameWire];
  size_t len = 0;
  if (const char* err = readNameInto(msg, end, pos, buf, len, next)) return err;
  out.assign(buf, len);
  return nullptr;
}

constexpr size_t kMaxRdataLen = 0xFFFF;

// How the RDATA of a type whose embedded names may be compressed is laid out.
enum class Field : uint8_t {
  kEnd,
  kName,
  kFixed2,
  kFixed4,
  kFixed6,
  kFixed18,
  kFixed20,
  kCharString,
  kRest
};

using Layout = std::array<Field, 6>;

// Lists the fields of each type whose RDATA holds names, so those names can be expanded; a null
// result means the RDATA is copied byte for byte.
const Field* rdataLayout(uint16_t t) {
  using F = Field;
  static constexpr Layout kOneName{F::kName, F::kEnd};
  static constexpr Layout kTwoNames{F::kName, F::kName, F::kEnd};
  static constexpr Layout kSOA{F::kName, F::kName, F::kFixed20, F::kEnd};
  static constexpr Layout kPrefName{F::kFixed2, F::kName, F::kEnd};
  static constexpr Layout kSIG{F::kFixed18, F::kName, F::kRest, F::kEnd};
  static constexpr Layout kPX{F::kFixed2, F::kName, F::kName, F::kEnd};
  static constexpr Layout kNXT{F::kName, F::kRest, F::kEnd};
  // NAPTR: four fixed bytes, three length-prefixed character strings, then the replacement name.
  static constexpr Layout kNAPTR{F::kFixed4,     F::kCharString, F::kCharString,
                                 F::kCharString, F::kName,       F::kEnd};
  static constexpr Layout kSRV{F::kFixed6, F::kName, F::kEnd};
  switch (t) {
    case type::kNS:
    case type::kMD:
    case type::kMF:
    case type::kCNAME:
    case type::kMB:
    case type::kMG:
    case type::kMR:
    case type::kPTR:
      return kOneName.data();
    case type::kSOA:
      return kSOA.data();
    case type::kMINFO:
    case type::kRP:
      return kTwoNames.data();
    case type::kMX:
    case type::kAFSDB:
    case type::kRT:
      return kPrefName.data();
    case type::kSIG:
      return kSIG.data();
    case type::kPX:
      return kPX.data();
    case type::kNXT:
      return kNXT.data();
    case type::kNAPTR:
      return kNAPTR.data();
    case type::kSRV:
      return kSRV.data();
    default:
      return nullptr;
  }
}

// Copies RDATA at msg[pos, pos+len) into `out`, undoing compression of the
// names embedded in it according to `layout`.
const char* readRdata(const uint8_t* msg, size_t pos, size_t len, const Field* layout,
                      std::string& out) {
  // Names are read with this `end`, so their labels must finish inside the RDATA, while their
  // pointers may still reach back to any earlier byte of the message.
  const size_t end = pos + len;
  size_t cur = pos;
  out.reserve(len + 32);
  auto fixed = [&](size_t n) -> const char* {
    if (cur + n > end) return "record data too short";
    out.append(reinterpret_cast<const char*>(msg + cur), n);
    cur += n;
    return nullptr;
  };
  for (const Field* f = layout; *f != Field::kEnd; ++f) {
    const char* err = nullptr;
    switch (*f) {
      case Field::kName: {
        size_t next = 0;
        err = readName(msg, end, cur, out, next);
        if (err == nullptr) cur = next;
        break;
      }
      case Field::kFixed2:
        err = fixed(2);
        break;
      case Field::kFixed4:
        err = fixed(4);
        break;
      case Field::kFixed6:
        err = fixed(6);
        break;
      case Field::kFixed18:
        err = fixed(18);
        break;
      case Field::kFixed20:
        err = fixed(20);
        break;
      case Field::kCharString:
        // The length byte is checked before it is read; fixed then checks that the string fits.
        if (cur >= end) return "record data too short";
        err = fixed(1 + size_t{msg[cur]});
        break;
      case Field::kRest:
        err = fixed(end - cur);
        break;
      case Field::kEnd:
        break;
    }
    if (err != nullptr) return err;
  }
  // Only reached with layouts that have no kRest field, since kRest consumes every remaining byte.
  if (cur != end) return "extra bytes after record data";
  // Spelled-out names can make the data outgrow its 16-bit length field.
  if (out.size() > kMaxRdataLen)
    return "record data longer than 65535 bytes once names are expanded";
  return nullptr;
}

// Callers pass i + 1, so items are numbered from 1 and index 0 leaves the number out.
Error decodeError(std::string_view where, size_t index, const char* what) {
  if (index == 0) return Error(fmt::format("dns: {}: {}", where, what));
  return Error(fmt::format("dns: {} {}: {}", where, index, what));
}

// The caller must make sure twelve bytes are present; DecodeHeader and decodeBody do so first.
WireHeader readHeader(const uint8_t* p) {
  WireHeader w;
  Header& h = w.header;
  h.id = get16(p);
  const uint8_t f1 = p[2];
  const uint8_t f2 = p[3];
  h.qr = (f1 & 0x80) != 0;
  h.opcode = static_cast<uint8_t>((f1 >> 3) & 0x0F);
  h.aa = (f1 & 0x04) != 0;
  h.tc = (f1 & 0x02) != 0;
  h.rd = (f1 & 0x01) != 0;
  h.ra = (f2 & 0x80) != 0;
  h.z = (f2 & 0x40) != 0;
  h.ad = (f2 & 0x20) != 0;
  h.cd = (f2 & 0x10) != 0;
  h.rcode = static_cast<uint8_t>(f2 & 0x0F);
  w.qdcount = get16(p + 4);
  w.ancount = get16(p + 6);
  w.nscount = get16(p + 8);
  w.arcount = get16(p + 10);
  return w;
}

// opcode and rcode are masked to four bits so a larger value cannot spill into the neighbouring
// flag bits.
char* writeHeader(char* p, const Header& h, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  p = put16(p, h.id);
  *p++ = static_cast<char>((h.qr ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.aa ? 0x04 : 0) |
                           (h.tc ? 0x02 : 0) | (h.rd ? 0x01 : 0));
  *p++ = static_cast<char>((h.ra ? 0x80 : 0) | (h.z ? 0x40 : 0) | (h.ad ? 0x20 : 0) |
                           (h.cd ? 0x10 : 0) | (h.rcode & 0x0F));
  p = put16(p, qd);
  p = put16(p, an);
  p = put16(p, ns);
  return put16(p, ar);
}

constexpr size_t kMaxCount = 0xFFFF;

// RDATA longer than 65535 bytes is cut to that size, so the length field written and the bytes
// written agree.
inline size_t rdataLen(const RR& rr) { return std::min(rr.rdata.size(), kMaxRdataLen); }
// A question adds 4 bytes for type and class; a record adds 10 for type, class, TTL and RDATA
// length.
inline size_t questionSize(const Question& q) { return q.name.Wire().size() + 4; }
inline size_t rrSize(const RR& rr) { return rr.name.Wire().size() + 10 + rdataLen(rr); }

inline char* writeBytes(char* p, const std::string& s, size_t n) {
  std::memcpy(p, s.data(), n);
  return p + n;
}
inline char* writeQuestion(char* p, const Question& q) {
  p = writeBytes(p, q.name.Wire(), q.name.Wire().size());
  p = put16(p, q.type);
  return put16(p, q.cls);
}
inline char* writeRR(char* p, const RR& rr) {
  p = writeBytes(p, rr.name.Wire(), rr.name.Wire().size());
  p = put16(p, rr.type);
  p = put16(p, rr.cls);
  p = put32(p, rr.ttl);
  const size_t n = rdataLen(rr);
  p = put16(p, static_cast<uint16_t>(n));
  return writeBytes(p, rr.rdata, n);
}

// Items past 65535 in a section are neither counted in the header nor written, matching the caps
// in EncodedSize.
inline uint16_t count16(size_t n) { return static_cast<uint16_t>(std::min(n, kMaxCount)); }

Status decodeBody(const uint8_t* msg, size_t len, Message& out) {
  if (len < kHeaderSize) return Fail("dns: header: message shorter than 12 bytes");
  const WireHeader wh = readHeader(msg);
  out.header = wh.header;
  size_t pos = kHeaderSize;

  // Elements already in `out` are overwritten in place so that their strings
  // keep their storage. Counts come from the sender: reserve no more than the
  // bytes can hold.
  out.question.reserve(std::min<size_t>(wh.qdcount, (len - pos) / 5));
  for (size_t i = 0; i < wh.qdcount; ++i) {
    // Existing elements are overwritten in place; new ones are appended only past the current
    // size.
    Question& q = i < out.question.size() ? out.question[i] : out.question.emplace_back();
    size_t next = 0;
    if (const char* err = readNameAssign(msg, len, pos, NameAccess::Wire(q.name), next))
      return Fail(decodeError("question", i + 1, err));
    pos = next;
    if (pos + 4 > len)
      return Fail(decodeError("question", i + 1, "type and class run past the end"));
    q.type = get16(msg + pos);
    q.cls = get16(msg + pos + 2);
    pos += 4;
  }
  // Shrinks away elements left from an earlier decode. After an early failure `out` may still hold
  // elements from both messages.
  out.question.resize(wh.qdcount);

  struct Section {
    std::vector<RR>* records;
    uint16_t count;
    const char* name;
  };
  const std::array<Section, 3> sections{{{&out.answer, wh.ancount, "answer record"},
                                         {&out.authority, wh.nscount, "authority record"},
                                         {&out.additional, wh.arcount, "additional record"}}};
  for (const Section& s : sections) {
    std::vector<RR>& records = *s.records;
    // 11 bytes is the smallest record, a root name plus the 10 fixed bytes, as 5 is the smallest
    // question in the reserve above.
    records.reserve(std::min<size_t>(s.count, (len - pos) / 11));
    for (size_t i = 0; i < s.count; ++i) {
      RR& rr = i < records.size() ? records[i] : records.emplace_back();
      size_t next = 0;
      if (const char* err = readNameAssign(msg, len, pos, NameAccess::Wire(rr.name), next))
        return Fail(decodeError(s.name, i + 1, err));
      pos = next;
      if (pos + 10 > len) return Fail(decodeError(s.name, i + 1, "fixed fields run past the end"));
      rr.type = get16(msg + pos);
      rr.cls = get16(msg + pos + 2);
      rr.ttl = get32(msg + pos + 4);
      const size_t rdlen = get16(msg + pos + 8);
      pos += 10;
      if (pos + rdlen > len)
        return Fail(decodeError(s.name, i + 1, "record data runs past the end"));
      // Empty RDATA skips the layout, which would otherwise fail on its first field.
      const Field* layout = rdlen == 0 ? nullptr : rdataLayout(rr.type);
      if (layout == nullptr) {
        rr.rdata.assign(reinterpret_cast<const char*>(msg + pos), rdlen);
      } else {
        rr.rdata.clear();
        if (const char* err = readRdata(msg, pos, rdlen, layout, rr.rdata)) {
          return Fail(decodeError(s.name, i + 1, err));
        }
      }
      // Advances by the length on the wire, not by the expanded size of the copied data.
      pos += rdlen;
    }
    records.resize(s.count);
  }
  return {};
}

// Characters that get a backslash in presentation form, so Parse reads them back as plain label
// bytes.
bool needsEscape(uint8_t c) {
  switch (c) {
    case '.':
    case '\\':
    case '"':
    case '(':
    case ')':
    case ';':
    case '@':
    case '$':
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- Name ----

Result<Name> Name::FromWire(std::string_view wire) {
  // Walks the length bytes: labels of at most 63 bytes, the root byte last and 255 bytes in all; a
  // label running past the end leaves the loop and counts as a missing root.
  size_t pos = 0;
  while (pos < wire.size()) {
    const auto len = static_cast<uint8_t>(wire[pos]);
    if (len == 0) {
      if (pos + 1 != wire.size()) return Fail("dns: name: bytes after the root label");
      if (wire.size() > kMaxNameWire) return Fail("dns: name: longer than 255 bytes");
      return Name(std::string(wire));
    }
    if (len > kMaxLabel) return Fail("dns: name: label longer than 63 bytes");
    pos += 1 + len;
  }
  return Fail("dns: name: missing root label");
}

Result<Name> Name::Parse(std::string_view text) {
  // The empty text and "." both give the root name.
  if (text.empty() || text == ".") return Name();
  std::string wire;
  wire.reserve(text.size() + 2);
  size_t labelStart = 0;
  // Placeholder for the label's length byte, filled in by closeLabel once the label ends.
  wire.push_back('\0');
  auto closeLabel = [&]() -> Status {
    const size_t len = wire.size() - labelStart - 1;
    if (len == 0) return Fail(fmt::format("dns: name {}: empty label", Quote(text)));
    if (len > kMaxLabel)
      return Fail(fmt::format("dns: name {}: label longer than 63 bytes", Quote(text)));
    wire[labelStart] = static_cast<char>(len);
    return {};
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.') {
      if (auto st = closeLabel(); !st) return Fail(st.error());
      // A trailing dot ends the name; without the break an empty label would be opened and
      // refused.
      if (i + 1 == text.size()) break;
      labelStart = wire.size();
      wire.push_back('\0');
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= text.size())
        return Fail(fmt::format("dns: name {}: dangling escape", Quote(text)));
      const char d = text[i + 1];
      if (d >= '0' && d <= '9') {
        // \DDD needs exactly three digits in range, e.g. "\065" gives 'A'; "\256" is refused.
        if (i + 3 >= text.size() || !(text[i + 2] >= '0' && text[i + 2] <= '9') ||
            !(text[i + 3] >= '0' && text[i + 3] <= '9')) {
          return Fail(fmt::format("dns: name {}: bad \\DDD escape", Quote(text)));
        }
        const int v = (d - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
        if (v > 255) return Fail(fmt::format("dns: name {}: bad \\DDD escape", Quote(text)));
        c = static_cast<char>(v);
        i += 3;
      } else {
        // Any other escaped character is taken as it stands, e.g. "\." puts a dot inside a label.
        c = d;
        i += 1;
      }
    }
    wire.push_back(c);
  }
  // A last label that is still open has a zero placeholder; a name ending in a dot already closed
  // it. For "a.b" this gives 1 'a' 1 'b' 0.
  if (wire[labelStart] == '\0') {
    if (auto st = closeLabel(); !st) return Fail(st.error());
  }
  wire.push_back('\0');
  // The limit is checked only once the root byte is on, since it counts toward the 255 bytes.
  if (wire.size() > kMaxNameWire)
    return Fail(fmt::format("dns: name {}: longer than 255 bytes", Quote(text)));
  return Name(std::move(wire));
}

void Name::AppendText(std::string& out) const {
  if (IsRoot()) {
    out.push_back('.');
    return;
  }
  size_t pos = 0;
  while (pos < wire_.size()) {
    const auto len = static_cast<uint8_t>(wire_[pos]);
    if (len == 0) break;
    for (size_t i = pos + 1; i <= pos + len; ++i) {
      const auto c = static_cast<uint8_t>(wire_[i]);
      // Spaces, control bytes and bytes from 0x7F up print as three decimal digits, e.g. a space
      // as "\032".
      if (c <= 0x20 || c >= 0x7F) {
        out.push_back('\\');
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + (c / 10) % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        if (needsEscape(c)) out.push_back('\\');
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    pos += 1 + len;
  }
}

std::string Name::Text() const {
  std::string out;
  out.reserve(wire_.size() + 1);
  AppendText(out);
  return out;
}

// Counts the labels before the root byte, so the root name has zero.
size_t Name::LabelCount() const {
  size_t n = 0;
  for (size_t pos = 0; pos < wire_.size() && wire_[pos] != '\0';
       pos += 1 + static_cast<uint8_t>(wire_[pos]))
    ++n;
  return n;
}

// Length bytes are at most 63, below every uppercase letter, so folding them is harmless and the
// lengths compare exactly.
bool Name::EqualFold(const Name& other) const {
  if (wire_.size() != other.wire_.size()) return false;
  for (size_t i = 0; i < wire_.size(); ++i) {
    if (lowerAscii(wire_[i]) != lowerAscii(other.wire_[i])) return false;
  }
  return true;
}

Name Name::Lower() const {
  std::string w = wire_;
  // Length bytes are at most 63 and never ASCII letters, so the whole wire
  // form can be folded at once.
  for (char& c : w) c = lowerAscii(c);
  return Name(std::move(w));
}

bool Name::IsUnderFold(std::string_view domain) const {
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty()) return true;
  // Offsets of this name's labels, so they can be walked from the right.
  std::array<uint8_t, 128> starts{};
  size_t count = 0;
  for (size_t pos = 0; pos < wire_.size() && wire_[pos] != '\0';
       pos += 1 + static_cast<uint8_t>(wire_[pos])) {
    starts[count++] = static_cast<uint8_t>(pos);
  }
  size_t dEnd = domain.size();
  while (true) {
    // Searching from dEnd - 1 finds the dot before the current rightmost unmatched label.
    const size_t dot = domain.rfind('.', dEnd == 0 ? 0 : dEnd - 1);
    const size_t dStart = (dot == std::string_view::npos) ? 0 : dot + 1;
    const std::string_view label = domain.substr(dStart, dEnd - dStart);
    // The name ran out of labels before the domain did, so it is shorter and cannot be under it.
    if (count == 0) return false;
    const size_t pos = starts[--count];
    const auto len = static_cast<uint8_t>(wire_[pos]);
    if (len != label.size()) return false;
    for (size_t i = 0; i < len; ++i) {
      if (lowerAscii(wire_[pos + 1 + i]) != lowerAscii(label[i])) return false;
    }
    // The leftmost domain label has matched, so every label of the domain did.
    if (dot == std::string_view::npos) return true;
    dEnd = dot;
  }
}

// ---- Message ----

const RR* Message::Opt() const {
  for (const RR& rr : additional) {
    if (rr.type == type::kOPT) return &rr;
  }
  return nullptr;
}

RR* Message::Opt() {
  for (RR& rr : additional) {
    if (rr.type == type::kOPT) return &rr;
  }
  return nullptr;
}

// OPT reuses fields: class carries the UDP size, and TTL packs the extended rcode, the version and
// the flags, whose top bit is the DO bit.
std::optional<Edns> Message::GetEdns() const {
  const RR* opt = Opt();
  if (opt == nullptr) return std::nullopt;
  Edns e;
  e.udpSize = opt->cls;
  e.extendedRcode = static_cast<uint8_t>(opt->ttl >> 24);
  e.version = static_cast<uint8_t>(opt->ttl >> 16);
  e.flags = static_cast<uint16_t>(opt->ttl);
  e.dnssecOk = (e.flags & 0x8000) != 0;
  e.options = opt->rdata;
  return e;
}

// The first OPT record is reused or one is appended; its owner is always the root name.
void Message::SetEdns(const Edns& e) {
  RR* opt = Opt();
  if (opt == nullptr) {
    opt = &additional.emplace_back();
    opt->type = type::kOPT;
  }
  opt->name = Name();
  opt->cls = e.udpSize;
  // dnssecOk decides bit 15, whatever `e.flags` holds there.
  const uint16_t flags = static_cast<uint16_t>((e.flags & 0x7FFF) | (e.dnssecOk ? 0x8000 : 0));
  opt->ttl = (uint32_t{e.extendedRcode} << 24) | (uint32_t{e.version} << 16) | flags;
  opt->rdata = e.options;
}

void Message::ClearEdns() {
  std::erase_if(additional, [](const RR& rr) { return rr.type == type::kOPT; });
}

// The OPT TTL's top byte supplies bits 4 to 11: header rcode 3 with top byte 1 gives 0x13.
uint16_t Message::ExtendedRcode() const {
  uint16_t r = header.rcode & 0x0F;
  if (const RR* opt = Opt()) r = static_cast<uint16_t>(r | ((opt->ttl >> 24) << 4));
  return r;
}

// ---- Decoding ----

Result<WireHeader> DecodeHeader(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail("dns: header: message shorter than 12 bytes");
  return readHeader(wire.data());
}

Result<WireHeader> DecodeHeader(std::string_view wire) {
  return DecodeHeader(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
}

Status DecodeInto(std::span<const uint8_t> wire, Message& out) {
  return decodeBody(wire.data(), wire.size(), out);
}

Result<Message> Decode(std::span<const uint8_t> wire) {
  Message m;
  if (auto st = decodeBody(wire.data(), wire.size(), m); !st) return Fail(std::move(st.error()));
  return m;
}

Result<Message> Decode(std::string_view wire) {
  return Decode(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
}

// ---- Encoding ----

size_t EncodedSize(const Message& msg) {
  // Must give exactly what AppendEncoded writes, with the same count and RDATA caps.
  size_t n = kHeaderSize;
  const size_t qd = std::min(msg.question.size(), kMaxCount);
  for (size_t i = 0; i < qd; ++i) n += questionSize(msg.question[i]);
  for (const auto* section : {&msg.answer, &msg.authority, &msg.additional}) {
    const size_t c = std::min(section->size(), kMaxCount);
    for (size_t i = 0; i < c; ++i) n += rrSize((*section)[i]);
  }
  return n;
}

void AppendEncoded(const Message& msg, std::string& out) {
  const size_t start = out.size();
  // The buffer is sized once, then filled through a raw pointer; a wrong size from EncodedSize
  // would write past or short of it.
  out.resize(start + EncodedSize(msg));
  char* p = out.data() + start;
  const uint16_t qd = count16(msg.question.size());
  const uint16_t an = count16(msg.answer.size());
  const uint16_t ns = count16(msg.authority.size());
  const uint16_t ar = count16(msg.additional.size());
  p = writeHeader(p, msg.header, qd, an, ns, ar);
  for (size_t i = 0; i < qd; ++i) p = writeQuestion(p, msg.question[i]);
  for (size_t i = 0; i < an; ++i) p = writeRR(p, msg.answer[i]);
  for (size_t i = 0; i < ns; ++i) p = writeRR(p, msg.authority[i]);
  for (size_t i = 0; i < ar; ++i) p = writeRR(p, msg.additional[i]);
}

std::string Encode(const Message& msg) {
  std::string out;
  AppendEncoded(msg, out);
  return out;
}

// The query's advertised UDP size is honoured only when it is above kMinUdpSize.
size_t UdpLimit(const Message& query) {
  if (const RR* opt = query.Opt()) return std::max<size_t>(kMinUdpSize, opt->cls);
  return kMinUdpSize;
}

void AppendEncodedForUdp(const Message& answer, size_t limit, std::string& out) {
  const size_t whole = EncodedSize(answer);
  // A message that fits is encoded whole and unchanged.
  if (whole <= limit) {
    AppendEncoded(answer, out);
    return;
  }
  const RR* opt = answer.Opt();
  RR bareOpt;  // the OPT record without its options, when only that fits
  size_t qsize = 0;
  const size_t qd = std::min(answer.question.size(), kMaxCount);
  for (size_t i = 0; i < qd; ++i) qsize += questionSize(answer.question[i]);
  bool keepQuestion = true;
  size_t optSize = opt != nullptr ? rrSize(*opt) : 0;
  // When header, questions and OPT do not fit, the OPT options go first, then the OPT record
  // itself.
  if (opt != nullptr && kHeaderSize + qsize + optSize > limit) {
    bareOpt = *opt;
    bareOpt.rdata.clear();
    opt = &bareOpt;
    optSize = rrSize(bareOpt);
    if (kHeaderSize + qsize + optSize > limit) {
      opt = nullptr;
      optSize = 0;
    }
  }
  // Questions are dropped only when they do not fit even after the OPT record was removed, so
  // oversized questions cost the OPT record as well.
  if (kHeaderSize + qsize + optSize > limit) keepQuestion = false;
  size_t used = kHeaderSize + (keepQuestion ? qsize : 0) + optSize;

  Header h = answer.header;
  // Takes records from the front of a section while they fit.
  auto fit = [&](const std::vector<RR>& section, bool& cut) {
    size_t n = 0;
    const size_t c = std::min(section.size(), kMaxCount);
    for (; n < c; ++n) {
      const size_t s = rrSize(section[n]);
      if (used + s > limit) {
        cut = true;
        break;
      }
      used += s;
    }
    return n;
  };
  bool answerCut = false;
  bool authorityCut = false;
  bool additionalCut = false;
  const size_t an = fit(answer.answer, answerCut);
  // Authority records are tried only when every answer fitted; when answers were cut, any
  // authority records count as cut too.
  const size_t ns = answerCut ? 0 : fit(answer.authority, authorityCut);
  if (answerCut && !answer.authority.empty()) authorityCut = true;
  // TC marks lost answer or authority records only; dropping questions or additional records does
  // not set it.
  if (answerCut || authorityCut) h.tc = true;

  // Additional records keep their order; the OPT record keeps its place and
  // the others are taken while they fit.
  std::vector<const RR*> extra;
  const RR* const origOpt = answer.Opt();
  // Additional records are considered only when nothing earlier was cut.
  if (!answerCut && !authorityCut) {
    for (const RR& rr : answer.additional) {
      if (&rr == origOpt) {
        // The kept OPT record, possibly without its options, goes at its original place; its size
        // was already counted in `used`.
        if (opt != nullptr) extra.push_back(opt);
        continue;
      }
      // Once one record did not fit, the remaining ones are skipped, except the OPT record.
      if (additionalCut) continue;
      const size_t s = rrSize(rr);
      if (used + s > limit) {
        additionalCut = true;
        continue;
      }
      used += s;
      extra.push_back(&rr);
    }
  } else if (opt != nullptr) {
    extra.push_back(opt);
  }
  const size_t ar = std::min(extra.size(), kMaxCount);

  const size_t start = out.size();
  // `used` is the exact byte count of everything chosen, so the writes below fill the buffer.
  out.resize(start + used);
  char* p = out.data() + start;
  p = writeHeader(p, h, keepQuestion ? static_cast<uint16_t>(qd) : 0, static_cast<uint16_t>(an),
                  static_cast<uint16_t>(ns), static_cast<uint16_t>(ar));
  if (keepQuestion) {
    for (size_t i = 0; i < qd; ++i) p = writeQuestion(p, answer.question[i]);
  }
  for (size_t i = 0; i < an; ++i) p = writeRR(p, answer.answer[i]);
  for (size_t i = 0; i < ns; ++i) p = writeRR(p, answer.authority[i]);
  for (size_t i = 0; i < ar; ++i) p = writeRR(p, *extra[i]);
}

std::string EncodeForUdp(const Message& answer, size_t limit) {
  std::string out;
  AppendEncodedForUdp(answer, limit, out);
  return out;
}

// Copies the id, opcode, RD and CD flags and the questions; the other flags, the rcode and every
// record section start out at their defaults.
Message ReplyTo(const Message& query) {
  Message m;
  m.header.id = query.header.id;
  m.header.qr = true;
  m.header.opcode = query.header.opcode;
  m.header.rd = query.header.rd;
  m.header.cd = query.header.cd;
  m.question = query.question;
  return m;
}

}  // namespace norvale::dns
