#pragma once

// DNS messages in decoded form, and their wire encoding.
//
// Decoding undoes name compression everywhere it may legally appear: in owner
// names, question names, and the names embedded in the RDATA of the record
// types whose RDATA names may be compressed on the wire (NS, MD, MF, CNAME,
// SOA, MB, MG, MR, PTR, MINFO, MX, RP, AFSDB, RT, SIG, PX, NXT, NAPTR, SRV).
// RDATA is kept in uncompressed wire form, so a decoded message re-encodes
// without compression into a correct message. RDATA of every other type is
// carried as opaque bytes.
//
// Nothing here throws; decoding errors are values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::dns {

// Record types the codec knows by name.
namespace type {
inline constexpr uint16_t kA = 1;
inline constexpr uint16_t kNS = 2;
inline constexpr uint16_t kMD = 3;
inline constexpr uint16_t kMF = 4;
inline constexpr uint16_t kCNAME = 5;
inline constexpr uint16_t kSOA = 6;
inline constexpr uint16_t kMB = 7;
inline constexpr uint16_t kMG = 8;
inline constexpr uint16_t kMR = 9;
inline constexpr uint16_t kNULL = 10;
inline constexpr uint16_t kPTR = 12;
inline constexpr uint16_t kHINFO = 13;
inline constexpr uint16_t kMINFO = 14;
inline constexpr uint16_t kMX = 15;
inline constexpr uint16_t kTXT = 16;
inline constexpr uint16_t kRP = 17;
inline constexpr uint16_t kAFSDB = 18;
inline constexpr uint16_t kRT = 21;
inline constexpr uint16_t kSIG = 24;
inline constexpr uint16_t kPX = 26;
inline constexpr uint16_t kAAAA = 28;
inline constexpr uint16_t kNXT = 30;
inline constexpr uint16_t kSRV = 33;
inline constexpr uint16_t kNAPTR = 35;
inline constexpr uint16_t kOPT = 41;
inline constexpr uint16_t kHTTPS = 65;
}  // namespace type

inline constexpr uint16_t kClassIN = 1;

inline constexpr uint8_t kOpcodeQuery = 0;
inline constexpr uint8_t kOpcodeNotify = 4;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNXDomain = 3;
inline constexpr uint8_t kRcodeNotImp = 4;
inline constexpr uint8_t kRcodeRefused = 5;

inline constexpr size_t kHeaderSize = 12;
// The classic UDP payload limit; also the floor for an EDNS0 size.
inline constexpr size_t kMinUdpSize = 512;
inline constexpr size_t kMaxNameWire = 255;
inline constexpr size_t kMaxLabel = 63;

// A domain name held in uncompressed wire form: length-prefixed labels ending
// with the zero-length root label. Letter case is kept as given; comparisons
// that ignore case are explicit.
class Name {
 public:
  // The root name ".".
  Name() : wire_(1, '\0') {}

  // Checks an uncompressed wire-form name (labels of at most 63 bytes, at most
  // 255 bytes in all, ending with the root label and nothing after it).
  static Result<Name> FromWire(std::string_view wire);
  // Parses presentation form: labels separated by dots, a trailing dot
  // optional ("example.com" and "example.com." are the same name), escapes
  // "\." "\\" and "\DDD" understood. "" and "." are the root.
  static Result<Name> Parse(std::string_view text);

  const std::string& Wire() const { return wire_; }
  // Presentation form with a trailing dot ("www.example.com.", "." for the
  // root); dots, backslashes and other special or non-printable bytes inside
  // labels are escaped.
  std::string Text() const;
  void AppendText(std::string& out) const;

  bool IsRoot() const { return wire_.size() == 1; }
  size_t LabelCount() const;

  // Equal ignoring ASCII letter case.
  bool EqualFold(const Name& other) const;
  // A copy with ASCII letters in lower case.
  Name Lower() const;
  // True when this name is `domain` or lies below it, by whole labels and
  // ignoring ASCII case. `domain` is in presentation form, with or without a
  // trailing dot, without escapes; "" or "." is the root, which every name is
  // under.
  bool IsUnderFold(std::string_view domain) const;

  // Exact comparison (letter case counts).
  bool operator==(const Name& other) const = default;

 private:
  friend struct NameAccess;
  explicit Name(std::string wire) : wire_(std::move(wire)) {}
  std::string wire_;
};

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  uint8_t rcode = 0;  // low 4 bits; the upper 8 bits live in the OPT record

  bool operator==(const Header&) const = default;
};

// The fixed 12-byte header as it stands on the wire, with the section counts.
struct WireHeader {
  Header header;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;

  bool operator==(const Question&) const = default;
};

// A resource record. `rdata` is the record data in uncompressed wire form.
// For the OPT record, `cls` is the requester's UDP payload size and `ttl`
// holds the extended RCODE, the version and the flags.
struct RR {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;
  uint32_t ttl = 0;
  std::string rdata;

  bool operator==(const RR&) const = default;
};

// The EDNS0 pseudo-record's contents, in usable form.
struct Edns {
  uint16_t udpSize = 0;       // as advertised, not clamped
  uint8_t extendedRcode = 0;  // upper 8 bits of the 12-bit RCODE
  uint8_t version = 0;
  bool dnssecOk = false;  // the DO flag
  uint16_t flags = 0;     // the 16 flag bits; on SetEdns the DO bit follows dnssecOk
  std::string options;    // the option TLVs, raw

  bool operator==(const Edns&) const = default;
};

struct Message {
  Header header;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> authority;
  std::vector<RR> additional;

  // The first OPT record of the additional section, or null.
  const RR* Opt() const;
  RR* Opt();
  // The EDNS0 values when the message has an OPT record.
  std::optional<Edns> GetEdns() const;
  // Adds an OPT record with these values, or replaces the values of the
  // existing one.
  void SetEdns(const Edns& edns);
  // Removes every OPT record.
  void ClearEdns();
  // The 12-bit RCODE: the header's 4 bits plus the OPT record's upper 8 bits.
  uint16_t ExtendedRcode() const;

  bool operator==(const Message&) const = default;
};

// Reads only the fixed header. Fails when fewer than 12 bytes are given.
Result<WireHeader> DecodeHeader(std::span<const uint8_t> wire);
Result<WireHeader> DecodeHeader(std::string_view wire);

// Decodes a whole message. Bytes after the last record counted in the header
// are ignored. Errors name the section and record that failed.
Result<Message> Decode(std::span<const uint8_t> wire);
Result<Message> Decode(std::string_view wire);
// As Decode, reusing the storage of `out` (its previous contents are
// replaced; on failure it is left in an unspecified but valid state).
Status DecodeInto(std::span<const uint8_t> wire, Message& out);

// Encodes without name compression. Never fails for a message whose names
// came from Decode, Name::Parse or Name::FromWire; RDATA longer than 65535
// bytes and sections of more than 65535 records are the caller's mistake and
// are cut to fit the 16-bit counts.
std::string Encode(const Message& msg);
// Appends the encoding to `out` (handy for a TCP length prefix in front).
void AppendEncoded(const Message& msg, std::string& out);
// Size of the encoding, without producing it.
size_t EncodedSize(const Message& msg);

// The largest UDP answer the sender of `query` accepts: its EDNS0 payload
// size when it has an OPT record (at least 512), otherwise 512.
size_t UdpLimit(const Message& query);

// Appends `answer` encoded to fit in `limit` bytes for a UDP reply. An answer
// that fits is encoded whole. Otherwise records are left out from the end
// (additional records before authority before answer, keeping their order),
// the question and the OPT record are kept, and TC is set when any answer or
// authority record had to go (dropping only additional records does not set
// TC). If even the header, question and OPT record exceed the limit, the OPT
// options are dropped, then the OPT record, then the question.
void AppendEncodedForUdp(const Message& answer, size_t limit, std::string& out);
std::string EncodeForUdp(const Message& answer, size_t limit);

// A reply skeleton for `query`: same ID and opcode, QR set, RD and CD copied,
// all questions copied, other flags clear, RCODE 0, no records.
Message ReplyTo(const Message& query);

}  // namespace norvale::dns
