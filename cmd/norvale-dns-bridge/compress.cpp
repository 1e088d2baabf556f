// Name compression for UDP answers (RFC 1035, section 4.1.4).

#include "cmd/norvale-dns-bridge/compress.h"

#include <string_view>
#include <unordered_map>

namespace norvale::bridge {

namespace {

// seen_ keys are views into the name wires being written, so the message passed to
// EncodeCompressed must outlive the Writer. Keys are raw bytes, so matches are case-sensitive.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Writes a name in wire form, pointing at an earlier copy of its longest
  // suffix seen so far.
  void name(std::string_view wire) {
    size_t at = 0;
    // At each label, the rest of the name from that label to the root is looked up as a suffix, so
    // the longest earlier match wins.
    while (at < wire.size() && wire[at] != 0) {
      std::string_view suffix = wire.substr(at);
      if (auto it = seen_.find(suffix); it != seen_.end()) {
        // A pointer is two bytes: the top two bits set, then a 14-bit offset from the message
        // start. For example, offset 12 becomes 0xc0 0x0c.
        out_.push_back(static_cast<char>(0xc0 | (it->second >> 8)));
        out_.push_back(static_cast<char>(it->second & 0xff));
        return;
      }
      // Only offsets a pointer can hold are remembered.
      if (out_.size() < 0x4000) seen_.emplace(suffix, static_cast<uint16_t>(out_.size()));
      // The length byte and the label are copied together, then the walk moves past both.
      size_t len = static_cast<uint8_t>(wire[at]);
      out_.append(wire.substr(at, len + 1));
      at += len + 1;
    }
    // No suffix matched, so the name ends with the root's zero byte.
    out_.push_back(0);
  }

  void u16(uint16_t v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v & 0xff));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v & 0xffff));
  }

  void record(const dns::RR& rr) {
    name(rr.name.Wire());
    u16(rr.type);
    u16(rr.cls);
    u32(rr.ttl);
    // RDLENGTH is written as zero and patched once the rdata's compressed length is known.
    size_t lenAt = out_.size();
    u16(0);
    size_t start = out_.size();
    std::string_view rd = rr.rdata;
    switch (rr.type) {
      case dns::type::kNS:
      case dns::type::kCNAME:
      case dns::type::kPTR:
        // Rdata is compressed only when it is exactly one well-formed name; anything else is
        // copied as it is.
        if (auto n = dns::Name::FromWire(rd); n && n->Wire().size() == rd.size()) {
          name(rd);
        } else {
          out_.append(rd);
        }
        break;
      case dns::type::kMX:
        // The first two MX bytes are the preference, and the exchange name follows them.
        if (rd.size() > 2) {
          if (auto n = dns::Name::FromWire(rd.substr(2)); n && n->Wire().size() == rd.size() - 2) {
            out_.append(rd.substr(0, 2));
            name(rd.substr(2));
            break;
          }
        }
        out_.append(rd);
        break;
      default:
        out_.append(rd);
    }
    size_t len = out_.size() - start;
    out_[lenAt] = static_cast<char>(len >> 8);
    out_[lenAt + 1] = static_cast<char>(len & 0xff);
  }

 private:
  std::string& out_;
  std::unordered_map<std::string_view, uint16_t> seen_;
};

}  // namespace

std::string EncodeCompressed(const dns::Message& answer) {
  // The header (with its counts) is the codec's own; the sections follow.
  std::string out = dns::Encode(answer).substr(0, dns::kHeaderSize);
  Writer w(out);
  for (const dns::Question& q : answer.question) {
    w.name(q.name.Wire());
    w.u16(q.type);
    w.u16(q.cls);
  }
  for (const auto* section : {&answer.answer, &answer.authority, &answer.additional}) {
    for (const dns::RR& rr : *section) w.record(rr);
  }
  return out;
}

void AppendUdpAnswer(const dns::Message& answer, size_t limit, std::string& out) {
  constexpr size_t kMaxCount = 65535;
  // When any section has more entries than a header count can hold, compression is skipped and the
  // codec handles the answer.
  bool countsFit = answer.question.size() <= kMaxCount && answer.answer.size() <= kMaxCount &&
                   answer.authority.size() <= kMaxCount && answer.additional.size() <= kMaxCount;
  // Compression is tried only when the plain encoding exceeds the limit, so answers that fit are
  // sent uncompressed.
  if (countsFit && dns::EncodedSize(answer) > limit) {
    std::string packed = EncodeCompressed(answer);
    if (packed.size() <= limit) {
      out.append(packed);
      return;
    }
  }
  dns::AppendEncodedForUdp(answer, limit, out);
}

}  // namespace norvale::bridge
