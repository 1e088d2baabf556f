/*
 * GoogleTest checks for the DNS message codec. Each test builds wire bytes by hand with the small
 * helpers below: big-endian integers, compression pointers, uncompressed names, whole records. It
 * then decodes them and checks the decoded fields or the exact error text, and often encodes the
 * result and decodes it again to show that nothing is lost without compression. The areas covered
 * are header flags, the header-only peek, name decompression in owner names and RDATA, opaque
 * RDATA, malformed input, name limits, reuse of storage by DecodeInto, Name parsing and
 * case-folding helpers, EDNS, UDP truncation, ReplyTo and the base64url helper. No state is shared
 * between tests.
 */
#include "internal/dns/message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/words.h"

namespace norvale::dns {
namespace {

// Wire-building helpers. Names are given in presentation form and written
// uncompressed; compression pointers are spliced in by hand where a test
// needs them.
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
// Two big-endian 16-bit halves, high half first, so u32(0x00008000) gives the bytes 00 00 80 00.
std::string u32(uint32_t v) {
  return u16(static_cast<uint16_t>(v >> 16)) + u16(static_cast<uint16_t>(v));
}
// Sets the top two bits that mark a compression pointer; ptr(12) gives C0 0C, pointing at the
// first byte after the header.
std::string ptr(uint16_t offset) { return u16(static_cast<uint16_t>(0xC000 | offset)); }
// Parse must succeed here; value() on a failed Result is not expected in any test input.
std::string wireName(std::string_view text) { return Name::Parse(text).value().Wire(); }
// The fields follow the fixed header order: ID, flags, then the four section counts, each 16 bits
// big-endian.
std::string header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns,
                   uint16_t ar) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}
std::string rr(std::string owner, uint16_t t, uint16_t cls, uint32_t ttl, std::string rdata) {
  // RDLENGTH is taken from the RDATA as given, so tests can pass RDATA holding pointers and the
  // length still matches the bytes on the wire.
  return owner + u16(t) + u16(cls) + u32(ttl) + u16(static_cast<uint16_t>(rdata.size())) + rdata;
}
// Short form for building Name values in expectations; like wireName, it assumes the text parses.
Name N(std::string_view text) { return Name::Parse(text).value(); }

// A query for www.example.com/A; the question name sits at offset 12.
std::string queryWire(uint16_t flags = 0x0100) {
  // The default flags 0x0100 set only RD. The name takes 17 bytes (3www7example3com0), so offset
  // 16 is the start of "example.com." inside it, which later tests use as a pointer target.
  return header(0x1234, flags, 1, 0, 0, 0) + wireName("www.example.com.") + u16(type::kA) +
         u16(kClassIN);
}

// Each case sets one bit or field in the flags word and checks both directions: the decoded Header
// and a byte-for-byte re-encoding. The opcode sits at bits 11 to 14, so 4 << 11 is 0x2000 and 15
// << 11 is 0x7800.
TEST(HeaderTest, EachFlagDecodesAndReencodes) {
  struct Case {
    const char* name;
    uint16_t flags;
    void (*want)(Header&);
  };
  const std::vector<Case> cases = {
      {"none", 0x0000, [](Header&) {}},
      {"qr", 0x8000, [](Header& h) { h.qr = true; }},
      {"opcode notify", 4 << 11, [](Header& h) { h.opcode = 4; }},
      {"opcode 15", 15 << 11, [](Header& h) { h.opcode = 15; }},
      {"aa", 0x0400, [](Header& h) { h.aa = true; }},
      {"tc", 0x0200, [](Header& h) { h.tc = true; }},
      {"rd", 0x0100, [](Header& h) { h.rd = true; }},
      {"ra", 0x0080, [](Header& h) { h.ra = true; }},
      {"z", 0x0040, [](Header& h) { h.z = true; }},
      {"ad", 0x0020, [](Header& h) { h.ad = true; }},
      {"cd", 0x0010, [](Header& h) { h.cd = true; }},
      {"rcode 15", 0x000F, [](Header& h) { h.rcode = 15; }},
      {"all", 0xFFFF,
       [](Header& h) {
         h.qr = h.aa = h.tc = h.rd = h.ra = h.z = h.ad = h.cd = true;
         h.opcode = 15;
         h.rcode = 15;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = header(0xBEEF, c.flags, 0, 0, 0, 0);
    auto msg = Decode(wire);
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    Header want;
    want.id = 0xBEEF;
    // The expected header starts from defaults with only the ID set, so any flag decoded by
    // mistake also makes the comparison fail.
    c.want(want);
    EXPECT_EQ(msg->header, want);
    EXPECT_EQ(Encode(*msg), wire);
  }
}

TEST(HeaderTest, PeekReadsCountsWithoutTheBody) {
  // The counts promise records that are not there: the peek still works,
  // the full decode does not.
  const std::string wire = header(7, 0x8100, 1, 2, 3, 4);
  // 0x8100 sets QR and RD; the counts 1, 2, 3 and 4 come back unchanged even though no sections
  // follow.
  auto h = DecodeHeader(wire);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->header.id, 7);
  EXPECT_TRUE(h->header.qr);
  EXPECT_TRUE(h->header.rd);
  EXPECT_EQ(h->qdcount, 1);
  EXPECT_EQ(h->ancount, 2);
  EXPECT_EQ(h->nscount, 3);
  EXPECT_EQ(h->arcount, 4);
  EXPECT_FALSE(Decode(wire).has_value());

  // Eleven bytes is one short of kHeaderSize, the smallest input that fails.
  auto shortHeader = DecodeHeader(wire.substr(0, 11));
  ASSERT_FALSE(shortHeader.has_value());
  EXPECT_EQ(shortHeader.error().Text(), "dns: header: message shorter than 12 bytes");
}

// Flags 0x8180 are QR, RD and RA. The answer owners use ptr(12) and the authority owner uses
// ptr(16), so both a whole-name pointer and a pointer into the middle of a name get expanded.
TEST(DecodeTest, AllSectionsWithCompressedOwnerNames) {
  // www.example.com at 12; answers point at it, the authority record points
  // into its middle (example.com), the additional record is OPT.
  std::string wire =
      header(0x4242, 0x8180, 1, 2, 1, 1) + wireName("www.example.com.") + u16(type::kA) + u16(1);
  wire += rr(ptr(12), type::kA, 1, 300, "\x5d\xb8\xd8\x22");
  wire += rr(ptr(12), type::kAAAA, 1, 300, std::string(16, '\x01'));
  // The NS RDATA is a one-byte label followed by a pointer; it must come back as a.example.com.
  // spelled out. The string literal is split so the hex escape does not swallow the letter after
  // it.
  wire += rr(ptr(16), type::kNS, 1, 86400,
             "\x01"
             "a" +
                 ptr(16));
  // The OPT owner is the root name. The class field carries the UDP size 1232, and TTL 0x00008000
  // sets the top flag bit, which GetEdns reports as dnssecOk.
  wire += rr(std::string(1, '\0'), type::kOPT, 1232, 0x00008000, "");
  auto msg = Decode(wire);
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();

  EXPECT_EQ(msg->header.id, 0x4242);
  ASSERT_EQ(msg->question.size(), 1u);
  EXPECT_EQ(msg->question[0].name.Text(), "www.example.com.");
  ASSERT_EQ(msg->answer.size(), 2u);
  EXPECT_EQ(msg->answer[0].name.Text(), "www.example.com.");
  EXPECT_EQ(msg->answer[0].ttl, 300u);
  EXPECT_EQ(msg->answer[0].rdata, "\x5d\xb8\xd8\x22");
  EXPECT_EQ(msg->answer[1].type, type::kAAAA);
  ASSERT_EQ(msg->authority.size(), 1u);
  EXPECT_EQ(msg->authority[0].name.Text(), "example.com.");
  EXPECT_EQ(msg->authority[0].rdata, wireName("a.example.com."));
  ASSERT_EQ(msg->additional.size(), 1u);
  auto edns = msg->GetEdns();
  ASSERT_TRUE(edns.has_value());
  EXPECT_EQ(edns->udpSize, 1232);
  EXPECT_TRUE(edns->dnssecOk);

  // Re-encoded without compression, it decodes to the same message.
  const std::string plain = Encode(*msg);
  // EncodedSize must agree with the real encoding, since callers may size buffers with it.
  EXPECT_EQ(plain.size(), EncodedSize(*msg));
  // Spelling out every pointer makes the encoding strictly longer than the compressed input.
  EXPECT_GT(plain.size(), wire.size());
  auto again = Decode(plain);
  ASSERT_TRUE(again.has_value()) << again.error().Text();
  EXPECT_EQ(*again, *msg);
}

// Covers every type in the header's compressible list. Each case gives RDATA as it appears on the
// wire, with ptr(16) standing for example.com., and the RDATA expected after expansion. Fixed
// fields before and after the names must pass through untouched.
TEST(DecodeTest, RdataNamesOfCompressibleTypesAreDecompressed) {
  // Each record's RDATA refers to "example.com." at offset 16 through a
  // pointer; the decoded RDATA must hold the names spelled out.
  const std::string ex = ptr(16);
  const std::string exw = wireName("example.com.");
  // Twenty filler bytes take the place of the five 32-bit SOA counters after the two names.
  const std::string fixed20(20, '\x07');
  // Eighteen filler bytes take the place of the fixed SIG fields that come before the signer name.
  const std::string fixed18(18, '\x09');
  struct Case {
    const char* name;
    uint16_t type;
    std::string rdata;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"NS", type::kNS, "\x02ns" + ex, wireName("ns.example.com.")},
      {"MD", type::kMD, ex, exw},
      {"MF", type::kMF, ex, exw},
      {"CNAME", type::kCNAME,
       "\x03"
       "cdn" +
           ex,
       wireName("cdn.example.com.")},
      {"SOA", type::kSOA, "\x02ns" + ex + "\x04host" + ex + fixed20,
       wireName("ns.example.com.") + wireName("host.example.com.") + fixed20},
      {"MB", type::kMB, ex, exw},
      {"MG", type::kMG, ex, exw},
      {"MR", type::kMR, ex, exw},
      {"PTR", type::kPTR, ex, exw},
      {"MINFO", type::kMINFO, ex + ex, exw + exw},
      {"MX", type::kMX, u16(10) + "\x04mail" + ex, u16(10) + wireName("mail.example.com.")},
      {"RP", type::kRP, ex + "\x03txt" + ex, exw + wireName("txt.example.com.")},
      {"AFSDB", type::kAFSDB, u16(1) + ex, u16(1) + exw},
      {"RT", type::kRT, u16(5) + ex, u16(5) + exw},
      {"SIG", type::kSIG, fixed18 + ex + "sigbytes", fixed18 + exw + "sigbytes"},
      {"PX", type::kPX, u16(3) + ex + ex, u16(3) + exw + exw},
      {"NXT", type::kNXT, ex + "\x40\x01", exw + "\x40\x01"},
      {"NAPTR", type::kNAPTR,
       u16(100) + u16(10) + "\x01u" +
           "\x07"
           "E2U+sip" +
           std::string(1, '\0') + ex,
       u16(100) + u16(10) + "\x01u" +
           "\x07"
           "E2U+sip" +
           std::string(1, '\0') + exw},
      {"SRV", type::kSRV, u16(0) + u16(5) + u16(5060) + "\x03sip" + ex,
       u16(0) + u16(5) + u16(5060) + wireName("sip.example.com.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // QR and RD set. The answer record is appended after the question, so ptr(12) in its owner
    // refers to the question name.
    std::string wire = queryWire(0x8100);
    // Byte 7 is the low byte of ANCOUNT (ID 0-1, flags 2-3, QDCOUNT 4-5, ANCOUNT 6-7).
    wire[7] = 1;  // ancount
    wire += rr(ptr(12), c.type, 1, 60, c.rdata);
    auto msg = Decode(wire);
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    ASSERT_EQ(msg->answer.size(), 1u);
    EXPECT_EQ(msg->answer[0].rdata, c.want);
    // Re-encoding the expanded RDATA and decoding it again must give the same message, with no
    // pointers left to resolve.
    auto again = Decode(Encode(*msg));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(*again, *msg);
  }
}

// Types outside the compressible list keep their RDATA byte for byte, even where it holds bytes
// shaped like a pointer. An empty RDATA is also accepted for NS.
TEST(DecodeTest, UnknownTypesAndEmptyRdataPassThroughOpaque) {
  // Bytes that look like a compression pointer stay as they are in a type
  // whose RDATA is not ours to interpret (here type 65280, and a DNAME).
  struct Case {
    const char* name;
    uint16_t type;
    std::string rdata;
  };
  const std::vector<Case> cases = {
      {"private type", 65280, ptr(12) + "xyz"},
      {"DNAME", 39, ptr(16)},
      {"TXT", type::kTXT, "\x05hello"},
      {"empty NS (update delete)", type::kNS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = queryWire(0x8100);
    wire[7] = 1;
    wire += rr(ptr(12), c.type, 1, 60, c.rdata);
    auto msg = Decode(wire);
    ASSERT_TRUE(msg.has_value()) << msg.error().Text();
    // The comparison is against the input RDATA, so any rewriting of the bytes, such as expanding
    // the pointer, would fail here.
    EXPECT_EQ(msg->answer[0].rdata, c.rdata);
  }
}

TEST(DecodeTest, MalformedMessagesAreRejected) {
  const std::string q = wireName("www.example.com.") + u16(1) + u16(1);
  std::string longName;
  // Four full 63-byte labels with their length bytes already take more than 255 bytes before the
  // root is added.
  for (int i = 0; i < 4; ++i) longName += "\x3f" + std::string(63, 'a');  // 256 bytes with the root
  longName += std::string(1, '\0');
  struct Case {
    const char* name;
    std::string wire;
    std::string error;
  };
  // Errors carry the section and a 1-based record number. In the loop case, the second question's
  // label "a" at offset 12 is followed by a pointer at 14 back to 12. The pointer passes the
  // backwards check, so a.a.a... keeps growing until the 255-byte limit stops it. Byte 0x41 has
  // top bits 01, which mark neither a plain label nor a pointer. In the rdata-name case, RDLENGTH
  // is 3, so the 5-byte label may not read the "cdef" bytes after the record.
  const std::vector<Case> cases = {
      {"empty", "", "dns: header: message shorter than 12 bytes"},
      {"question missing", header(1, 0, 1, 0, 0, 0),
       "dns: question 1: name runs past the end of the data"},
      {"question cut in name", header(1, 0, 1, 0, 0, 0) + q.substr(0, 6),
       "dns: question 1: label runs past the end of the data"},
      {"question cut in type", header(1, 0, 1, 0, 0, 0) + q.substr(0, q.size() - 2),
       "dns: question 1: type and class run past the end"},
      {"pointer to itself", header(1, 0, 1, 0, 0, 0) + ptr(12) + u16(1) + u16(1),
       "dns: question 1: compression pointer does not point backwards"},
      {"forward pointer",
       header(1, 0, 1, 0, 0, 0) + ptr(14) + std::string(1, '\0') + u16(1) + u16(1),
       "dns: question 1: compression pointer does not point backwards"},
      {"pointer beyond the end", header(1, 0, 1, 0, 0, 0) + ptr(900) + u16(1) + u16(1),
       "dns: question 1: compression pointer does not point backwards"},
      {"pointer cut in half", header(1, 0, 1, 0, 0, 0) + "\xC0",
       "dns: question 1: compression pointer runs past the end of the data"},
      {"loop through an earlier label",
       header(1, 0, 2, 0, 0, 0) +
           "\x01"
           "a" +
           ptr(12) + u16(1) + u16(1),
       "dns: question 1: name longer than 255 bytes"},
      {"extended label type", header(1, 0, 1, 0, 0, 0) + "\x41" + std::string(65, 'x'),
       "dns: question 1: unsupported label type"},
      {"name over 255 bytes", header(1, 0, 1, 0, 0, 0) + longName + u16(1) + u16(1),
       "dns: question 1: name longer than 255 bytes"},
      {"answer count beyond data", header(1, 0x8000, 1, 1, 0, 0) + q,
       "dns: answer record 1: name runs past the end of the data"},
      {"record fixed fields cut", header(1, 0x8000, 1, 1, 0, 0) + q + ptr(12) + u16(1) + u16(1),
       "dns: answer record 1: fixed fields run past the end"},
      {"rdata length beyond end",
       header(1, 0x8000, 1, 1, 0, 0) + q + ptr(12) + u16(1) + u16(1) + u32(1) + u16(4) + "ab",
       "dns: answer record 1: record data runs past the end"},
      {"rdata name runs past rdlength",
       header(1, 0x8000, 1, 0, 1, 0) + q +
           rr(ptr(12), type::kNS, 1, 1,
              "\x05"
              "ab") +
           "cdef",
       "dns: authority record 1: label runs past the end of the data"},
      {"MX too short", header(1, 0x8000, 1, 0, 0, 1) + q + rr(ptr(12), type::kMX, 1, 1, "\x01"),
       "dns: additional record 1: record data too short"},
      {"SOA missing serials",
       header(1, 0x8000, 1, 1, 0, 0) + q + rr(ptr(12), type::kSOA, 1, 1, ptr(12) + ptr(12)),
       "dns: answer record 1: record data too short"},
      {"CNAME with trailing bytes",
       header(1, 0x8000, 1, 1, 0, 0) + q + rr(ptr(12), type::kCNAME, 1, 1, ptr(12) + "zz"),
       "dns: answer record 1: extra bytes after record data"},
      {"forward pointer in rdata",
       header(1, 0x8000, 1, 1, 0, 0) + q + rr(ptr(12), type::kPTR, 1, 1, ptr(100)),
       "dns: answer record 1: compression pointer does not point backwards"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Decode(c.wire);
    ASSERT_FALSE(msg.has_value());
    // The exact text is compared, so wording changes in the decoder need matching changes here.
    EXPECT_EQ(msg.error().Text(), c.error);
  }
}

// Three 64-byte labels (length byte included), a 62-byte label and the root add up to 255. The
// answer owner reaches the same name through ptr(12), so the limit must also hold for names put
// together from pointers.
TEST(DecodeTest, LongestNameAndLabelAreAccepted) {
  // 63-byte labels up to exactly 255 bytes, and the same again through a
  // pointer: both limits are inclusive.
  const std::string name = "\x3f" + std::string(63, 'a') + "\x3f" + std::string(63, 'b') + "\x3f" +
                           std::string(63, 'c') + "\x3d" + std::string(61, 'd') +
                           std::string(1, '\0');
  ASSERT_EQ(name.size(), 255u);
  std::string wire =
      header(1, 0, 1, 1, 0, 0) + name + u16(1) + u16(1) + rr(ptr(12), 1, 1, 0, "abcd");
  auto msg = Decode(wire);
  ASSERT_TRUE(msg.has_value()) << msg.error().Text();
  EXPECT_EQ(msg->answer[0].name.Wire(), name);
  // LabelCount counts the four labels and not the root.
  EXPECT_EQ(msg->question[0].name.LabelCount(), 4u);
}

// On the wire the RDATA is 18 fixed bytes, a 2-byte pointer and `rest` filler bytes. Expanded, the
// pointer becomes the 255-byte name, so the expanded length is 273 + rest.
TEST(DecodeTest, ExpandedRdataMustStillFitItsLengthField) {
  // A SIG record whose signer name is a pointer to a 255-byte name: spelled
  // out, its data would need more than 65535 bytes and could not be encoded.
  const std::string name = "\x3f" + std::string(63, 'a') + "\x3f" + std::string(63, 'b') + "\x3f" +
                           std::string(63, 'c') + "\x3d" + std::string(61, 'd') +
                           std::string(1, '\0');
  const std::string prefix = header(1, 0x8000, 1, 1, 0, 0) + name + u16(1) + u16(1);
  auto withRest = [&](size_t rest) {
    return prefix +
           rr(ptr(12), type::kSIG, 1, 0, std::string(18, '\0') + ptr(12) + std::string(rest, 's'));
  };
  // 65535 - 18 - 255 = 65262, which makes the expanded RDATA exactly 65535 bytes; one more byte
  // gives 65536 and must be rejected.
  const size_t fits = 0xFFFF - 18 - 255;
  auto ok = Decode(withRest(fits));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->answer[0].rdata.size(), 0xFFFFu);
  EXPECT_EQ(*Decode(Encode(*ok)), *ok);
  auto tooLong = Decode(withRest(fits + 1));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().Text(),
            "dns: answer record 1: record data longer than 65535 bytes once names are expanded");
}

TEST(DecodeTest, TrailingBytesAreIgnoredAndStorageIsReused) {
  // Wraps the string bytes as a span so the span overload of DecodeInto is the one tested.
  auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  Message m;
  const std::string first = queryWire();
  ASSERT_TRUE(DecodeInto(bytes(first), m));
  // Two questions, the second with type 28, then eight extra bytes that no count covers. Decoding
  // must stop after the last counted item and succeed.
  const std::string second = header(9, 0, 2, 0, 0, 0) + wireName("a.") + u16(1) + u16(1) +
                             wireName("b.") + u16(28) + u16(1) + "trailing";
  ASSERT_TRUE(DecodeInto(bytes(second), m));
  ASSERT_EQ(m.question.size(), 2u);
  EXPECT_EQ(m.question[0].name.Text(), "a.");
  EXPECT_EQ(m.question[1].type, type::kAAAA);
  EXPECT_EQ(m.header.id, 9);

  // A longer message, then a shorter one: nothing of the first may remain.
  const std::string mx = header(3, 0x8000, 1, 2, 0, 1) + wireName("m.") + u16(15) + u16(1) +
                         rr(ptr(12), type::kMX, 1, 5, u16(1) + "\x02mx" + ptr(12)) +
                         rr(ptr(12), type::kMX, 1, 5, u16(2) + ptr(12)) +
                         rr(std::string(1, '\0'), type::kOPT, 512, 0, "");
  // Three records with an OPT in additional are decoded first, then this one-record message. Every
  // section must be replaced, not merged into what the first decode left behind.
  const std::string ns = header(4, 0x8000, 1, 1, 0, 0) + wireName("n.") + u16(2) + u16(1) +
                         rr(ptr(12), type::kNS, 1, 5, "\x02ns" + ptr(12));
  ASSERT_TRUE(DecodeInto(bytes(mx), m));
  ASSERT_TRUE(DecodeInto(bytes(ns), m));
  // A fresh Decode of the same bytes is the reference, so any leftover from the earlier, longer
  // message shows up as a difference.
  EXPECT_EQ(m, Decode(ns).value());
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(m.answer[0].rdata, wireName("ns.n."));
  EXPECT_TRUE(m.additional.empty());
}

TEST(NameTest, ParseAndText) {
  struct Case {
    std::string in;
    std::string text;  // empty when Parse must fail
    size_t labels;
  };
  // An empty expected text means Parse must fail. The failing inputs are a 64-byte label, an empty
  // label in the middle or at the start, a backslash at the end, a decimal escape with only two
  // digits, and one above 255. \032 is kept as a three-digit escape in Text because the byte is
  // not printable as is there.
  const std::vector<Case> cases = {
      {"", ".", 0},
      {".", ".", 0},
      {"Example.COM", "Example.COM.", 2},
      {"www.example.com.", "www.example.com.", 3},
      {"a\\.b.c", "a\\.b.c.", 2},
      {"a\\032b.c", "a\\032b.c.", 2},
      {"back\\\\slash", "back\\\\slash.", 1},
      {"semi\\;colon", "semi\\;colon.", 1},
      {std::string(63, 'x') + ".com", std::string(63, 'x') + ".com.", 2},
      {std::string(64, 'x') + ".com", "", 0},
      {"a..b", "", 0},
      {".a", "", 0},
      {"a\\", "", 0},
      {"a\\25", "", 0},
      {"a\\256", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = Name::Parse(c.in);
    if (c.text.empty()) {
      EXPECT_FALSE(n.has_value());
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    EXPECT_EQ(n->Text(), c.text);
    EXPECT_EQ(n->LabelCount(), c.labels);
    // The presentation form parses back to the same name.
    EXPECT_EQ(Name::Parse(n->Text()).value(), *n);
  }
  // 255 bytes is the most a name may take.
  std::string max = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                    "." + std::string(61, 'd');
  // 63+1+63+1+63+1+61 characters give a wire name of 1+63+1+63+1+63+1+61+1 = 255 bytes; the extra
  // 'd' makes 256.
  EXPECT_TRUE(Name::Parse(max).has_value());
  EXPECT_FALSE(Name::Parse(max + "d").has_value());
}

TEST(NameTest, FromWireChecksTheForm) {
  EXPECT_TRUE(Name::FromWire(wireName("a.b.")).has_value());
  EXPECT_TRUE(Name::FromWire(std::string(1, '\0')).has_value());
  EXPECT_FALSE(Name::FromWire("").has_value());
  // A label with no root label after it is rejected, as is a root followed by a stray byte and a
  // length byte of 64.
  EXPECT_FALSE(Name::FromWire("\x01"
                              "a")
                   .has_value());
  EXPECT_FALSE(Name::FromWire(wireName("a.") + "x").has_value());
  EXPECT_FALSE(Name::FromWire("\x40" + std::string(64, 'a') + std::string(1, '\0')).has_value());
}

TEST(NameTest, CaseInsensitiveHelpers) {
  EXPECT_TRUE(N("WWW.Example.com").EqualFold(N("www.example.COM.")));
  EXPECT_FALSE(N("www.example.com").EqualFold(N("www.example.co")));
  // operator== compares case, so names that only EqualFold would match are unequal here.
  EXPECT_FALSE(N("www.example.com") == N("WWW.example.com"));
  EXPECT_EQ(N("WWW.Example.COM").Lower(), N("www.example.com"));

  struct Case {
    const char* name;
    const char* domain;
    bool want;
  };
  // Matching goes by whole labels, so "myportal" is not under "portal" and an escaped dot does not
  // split a label. The root name is under no domain other than the root.
  const std::vector<Case> cases = {
      {"portal.example.", "portal.example", true},
      {"login.portal.example.", "portal.example", true},
      {"LOGIN.Portal.Example.", "portal.example", true},
      {"login.portal.example.", "portal.example.", true},
      {"myportal.example.", "portal.example", false},
      {"portal.example.net.", "portal.example", false},
      {"example.", "portal.example", false},
      {".", "portal.example", false},
      {"anything.", ".", true},
      // Whole labels: "a.portal" is one label, not "portal" under "a".
      {"a\\.portal.example.", "portal.example", false},
      {"x.a\\.b.", "a.b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " under " + c.domain);
    EXPECT_EQ(N(c.name).IsUnderFold(c.domain), c.want);
  }
}

TEST(EdnsTest, ValuesAndExtendedRcode) {
  Message m;
  EXPECT_FALSE(m.GetEdns().has_value());
  // A message without an OPT record gets the classic 512-byte limit.
  EXPECT_EQ(UdpLimit(m), 512u);

  Edns e;
  e.udpSize = 4096;
  e.extendedRcode = 1;
  e.dnssecOk = true;
  e.options = std::string("\x00\x0a\x00\x00", 4);
  // ExtendedRcode puts the OPT's 8 bits above the header's 4: 1 * 16 + 0 = 16.
  m.header.rcode = 0;  // BADVERS is 16: upper bits 1, lower bits 0
  m.SetEdns(e);
  ASSERT_NE(m.Opt(), nullptr);
  EXPECT_TRUE(m.Opt()->name.IsRoot());
  EXPECT_EQ(m.ExtendedRcode(), 16);
  EXPECT_EQ(UdpLimit(m), 4096u);

  // Round-tripping through the wire checks that SetEdns packed the rcode bits, DO flag and options
  // into the OPT TTL and RDATA where Decode looks for them.
  auto decoded = Decode(Encode(m));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  auto got = decoded->GetEdns();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->udpSize, 4096);
  EXPECT_EQ(got->extendedRcode, 1);
  EXPECT_TRUE(got->dnssecOk);
  // Only the DO bit is set among the flags, and it follows dnssecOk when the record is set.
  EXPECT_EQ(got->flags, 0x8000);
  EXPECT_EQ(got->options, e.options);

  // Setting again replaces the record instead of adding one.
  e.udpSize = 100;
  e.dnssecOk = false;
  m.SetEdns(e);
  // The second SetEdns rewrote the existing OPT record, so the additional section still holds one
  // record.
  EXPECT_EQ(m.additional.size(), 1u);
  EXPECT_FALSE(m.GetEdns()->dnssecOk);
  // 100 is below kMinUdpSize, and UdpLimit raises it to 512 instead of using the advertised value.
  EXPECT_EQ(UdpLimit(m), 512u);  // below the floor
  m.ClearEdns();
  EXPECT_TRUE(m.additional.empty());
}

// EDNS values with the given size and raw options; all other fields stay at their defaults.
Edns ednsOf(uint16_t size, std::string options = "") {
  Edns e;
  e.udpSize = size;
  e.options = std::move(options);
  return e;
}

// An answer for www.example.com with `n` A records, an NS record in the
// authority section and `glue` A records plus, if wanted, OPT in additional.
Message bigAnswer(int n, int glue, bool opt) {
  // Sizes without compression: each answer A record takes 31 bytes, the NS record 13 + 10 + 16 =
  // 39, each glue A record 16 + 14 = 30. SetEdns is called last, so the OPT record follows the
  // glue at the end of additional.
  Message m;
  m.header.id = 77;
  m.header.qr = m.header.rd = m.header.ra = true;
  m.question.push_back({N("www.example.com."), type::kA, kClassIN});
  for (int i = 0; i < n; ++i) {
    m.answer.push_back({N("www.example.com."), type::kA, kClassIN, 60,
                        std::string{10, 0, 0, static_cast<char>(i)}});
  }
  m.authority.push_back({N("example.com."), type::kNS, kClassIN, 60, wireName("ns.example.com.")});
  for (int i = 0; i < glue; ++i) {
    m.additional.push_back({N("ns.example.com."), type::kA, kClassIN, 60,
                            std::string{10, 1, 0, static_cast<char>(i)}});
  }
  if (opt) m.SetEdns(ednsOf(1232));
  return m;
}

TEST(UdpTruncationTest, KeepsWhatFitsAndSaysSo) {
  // Header 12 + question 21 + OPT 11 leaves 512 - 44 = 468 bytes, room for 15 answers at 31 bytes
  // each with 3 to spare, so the NS record goes and TC is set. Without OPT, 479 / 31 still gives
  // 15. At 1232, 1188 / 31 gives 38. With 13 answers, 12 + 21 + 403 + 39 + 11 = 486 leaves 26
  // bytes, too few for a 30-byte glue record, so only glue is dropped and TC stays clear.
  struct Case {
    const char* name;
    Message answer;
    size_t limit;
    bool tc;
    size_t answers, authority, additional;
    bool opt;
  };
  // Each A record takes 17 + 14 = 31 bytes; the question 21; OPT 11.
  const std::vector<Case> cases = {
      {"fits whole", bigAnswer(3, 1, true), 512, false, 3, 1, 2, true},
      {"answers cut, opt kept", bigAnswer(40, 2, true), 512, true, 15, 0, 1, true},
      {"answers cut, no opt", bigAnswer(40, 0, false), 512, true, 15, 0, 0, false},
      {"larger edns size takes more", bigAnswer(60, 0, true), 1232, true, 38, 0, 1, true},
      {"only glue dropped: no TC", bigAnswer(13, 3, true), 512, false, 13, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wire = EncodeForUdp(c.answer, c.limit);
    // Whatever is left out, the encoding must never exceed the limit.
    EXPECT_LE(wire.size(), c.limit);
    auto got = Decode(wire);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->header.tc, c.tc);
    EXPECT_EQ(got->header.id, 77);
    EXPECT_EQ(got->question, c.answer.question);
    EXPECT_EQ(got->answer.size(), c.answers);
    EXPECT_EQ(got->authority.size(), c.authority);
    EXPECT_EQ(got->additional.size(), c.additional);
    EXPECT_EQ(got->Opt() != nullptr, c.opt);
    for (size_t i = 0; i < got->answer.size(); ++i) EXPECT_EQ(got->answer[i], c.answer.answer[i]);
    // When nothing was dropped, the UDP encoding must be identical to the plain one.
    if (!c.tc && c.answers == c.answer.answer.size() &&
        c.additional == c.answer.additional.size()) {
      EXPECT_EQ(wire, Encode(c.answer));
    }
  }
}

// 12 + 21 + 31 + 39 = 103 bytes of header, question and records, plus an OPT of 11 + 600 = 611,
// goes over 512. Dropping only the options brings the total to 114, so every record stays.
TEST(UdpTruncationTest, OversizedOptOptionsGiveWayToTheQuestion) {
  Message m = bigAnswer(1, 0, false);
  m.SetEdns(ednsOf(1232, std::string(600, 'p')));
  const std::string wire = EncodeForUdp(m, 512);
  ASSERT_LE(wire.size(), 512u);
  auto got = Decode(wire);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // TC stays clear because only OPT options were removed and no answer or authority record.
  EXPECT_FALSE(got->header.tc);  // every record still fits
  EXPECT_EQ(got->question, m.question);
  EXPECT_EQ(got->answer, m.answer);
  ASSERT_NE(got->Opt(), nullptr);
  EXPECT_TRUE(got->Opt()->rdata.empty());
  // The OPT record keeps its advertised payload size after losing its options.
  EXPECT_EQ(got->GetEdns()->udpSize, 1232);
}

TEST(ReplyTest, ReplyToCopiesIdentityAndQuestion) {
  // 0x0110 sets RD and CD, and 4 << 11 puts opcode 4 in the flags word.
  Message q = Decode(queryWire(0x0110 | (4 << 11))).value();  // NOTIFY, RD, CD
  q.SetEdns(ednsOf(4096));
  Message r = ReplyTo(q);
  Header want;
  want.id = 0x1234;
  want.qr = want.rd = want.cd = true;
  want.opcode = 4;
  EXPECT_EQ(r.header, want);
  EXPECT_EQ(r.question, q.question);
  // ReplyTo copies no records, so the query's OPT record is not carried into the reply.
  EXPECT_TRUE(r.additional.empty());
}

TEST(Base64URLTest, QueryAsDoHDocumentsShowIt) {
  // A query for www.example.com/A with ID 0 and RD set.
  std::string out;
  std::string q = queryWire();
  // The first two bytes hold the ID, so zeroing them gives ID 0 while the rest of the query stays
  // as queryWire built it.
  q[0] = q[1] = 0;
  AppendBase64URL(out, q);
  // The whole output is compared with a fixed expected string, so any change in alphabet or
  // padding makes the test fail.
  EXPECT_EQ(out, "AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB");
}

}  // namespace
}  // namespace norvale::dns
