// UDP answers: compressed when only that makes them fit, cut only when even
// that does not.

#include "cmd/norvale-dns-bridge/compress.h"

#include <gtest/gtest.h>

namespace norvale::bridge {
namespace {

dns::Message answerWith(int records, const char* name = "a-rather-long-label.example.com.") {
  dns::Message m;
  m.header.id = 9;
  m.header.qr = true;
  m.header.rd = true;
  auto n = *dns::Name::Parse(name);
  m.question.push_back({n, dns::type::kA, dns::kClassIN});
  for (int i = 0; i < records; ++i) {
    std::string rd{'\xc0', '\x00', '\x02', static_cast<char>(i)};
    m.answer.push_back({n, dns::type::kA, dns::kClassIN, 60, rd});
  }
  // A name inside a CNAME, sharing the suffix.
  m.answer.push_back(
      {n, dns::type::kCNAME, dns::kClassIN, 60, dns::Name::Parse("www.example.com.")->Wire()});
  return m;
}

TEST(UdpAnswer, Table) {
  struct Case {
    const char* name;
    int records;
    size_t limit;
    bool whole;       // the reply is the answer itself, nothing cut
    bool compressed;  // shorter than the plain encoding
  };
  const Case cases[] = {
      // 45 bytes a record uncompressed, 16 compressed.
      {"fits as it is", 5, 512, true, false},
      {"fits only compressed", 25, 512, true, true},
      {"too big even compressed", 60, 512, false, false},
      {"large EDNS size", 60, 4096, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Message m = answerWith(c.records);
    std::string out;
    AppendUdpAnswer(m, c.limit, out);
    EXPECT_LE(out.size(), c.limit);
    auto back = dns::Decode(out);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back == m, c.whole);
    EXPECT_EQ(back->header.tc, !c.whole);
    if (c.whole) {
      EXPECT_EQ(out.size() < dns::EncodedSize(m), c.compressed);
    } else {
      // Cut exactly as the codec cuts the plain encoding.
      EXPECT_EQ(out, dns::EncodeForUdp(m, c.limit));
    }
  }
}

// Pointers go only to byte-identical names: letter case survives.
TEST(UdpAnswer, CompressionKeepsLetterCase) {
  dns::Message m = answerWith(1, "Mixed.Example.COM.");
  m.answer.push_back(
      {*dns::Name::Parse("other.example.com."), dns::type::kA, dns::kClassIN, 60, "\1\2\3\4"});
  auto back = dns::Decode(EncodeCompressed(m));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(back->answer.back().name.Text(), "other.example.com.");
  EXPECT_EQ(back->question[0].name.Text(), "Mixed.Example.COM.");
}

}  // namespace
}  // namespace norvale::bridge
