// Packing a block checks the codec's work before it is trusted, and a
// stored block that no longer reads back is told apart as a storage fault.

#include "internal/report/chain_block.h"

#include <gtest/gtest.h>

#include "internal/report/chain_codec.h"

namespace norvale::report::blocks {
namespace {

// The lines mix an escaped character, raw UTF-8 and a 5000-byte value, so every case below must
// give back each byte exactly, not just the same events.
const std::vector<std::string> kLines = {
    R"({"sequence":1,"type":"startup","payload":{}})",
    R"({"sequence":2,"type":"heartbeat","payload":{"note":"caf\u00e9 ☕"}})",
    R"({"sequence":3,"type":"heartbeat","payload":{"x":")" + std::string(5000, 'y') + "\"}}",
};

// The views point into `v`, so they stay valid only as long as `v` does; every caller here passes
// the static kLines.
std::vector<std::string_view> views(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Collects every line handed over for `count` events; a failed unpack is reported through
// EXPECT_TRUE, but the lines read before the failure are still returned, so the comparison that
// follows shows what was lost.
std::vector<std::string> unpacked(const PackedBlock& p, int64_t count) {
  std::vector<std::string> out;
  auto ok = unpackBlock(p.form, p.body, p.digest, count, [&](std::string_view l) {
    out.emplace_back(l);
    return true;
  });
  EXPECT_TRUE(ok) << ok.error().Text();
  return out;
}

// A block in the plain form the decoder still reads (a tag, then each line
// after its 4-byte length), so that a spoiled block can still decode, to
// other lines.
std::string plainBlock(std::span<const std::string_view> lines) {
  // The 'R' tag byte marks the plain form, the same layout chain_codec writes for its plain
  // blocks.
  std::string b(1, 'R');
  for (std::string_view l : lines) {
    // The length goes in big-endian order over shifts 24, 16, 8 and 0, so a 5-byte line is
    // preceded by the bytes 0, 0, 0, 5.
    for (int shift = 24; shift >= 0; shift -= 8)
      b.push_back(static_cast<char>((l.size() >> shift) & 0xff));
    b.append(l);
  }
  return b;
}

// An encoder that spoils the plain block in one way; `calls` counts its uses.
Encoder spoil(std::function<void(std::string&)> how, int* calls = nullptr) {
  // `how` is copied into the encoder and `calls` is kept as a pointer, so the count a test reads
  // afterwards is the one this encoder raised.
  return [how, calls](std::span<const std::string_view> lines) -> Result<std::string> {
    if (calls) ++*calls;
    std::string b = plainBlock(lines);
    how(b);
    return b;
  };
}

// Every case checks with DecodeBlockEach: an encoder that fails, or whose block does not decode to
// the very lines, must leave a Lines block marked fellBack, and every block must still unpack to
// kLines.
TEST(ChainBlockTest, OnlyABlockThatDecodesBackExactlyIsKept) {
  // Each encoder spoils a block in one way.
  struct Case {
    const char* name;
    Encoder encode;
    bool wantFallBack;
  };
  // The unspoiled plain block is expected to be kept as Codec form, because the checking decoder
  // reads it back exactly. Cutting 5004 bytes leaves the third line's length claiming more bytes
  // than remain. The five appended bytes are a length of 1 and an 'x', a fourth line.
  const Case cases[] = {
      {"the codec", [](auto lines) { return chain_codec::EncodeBlock(lines); }, false},
      {"the plain form, unspoiled", spoil([](std::string&) {}), false},
      {"fails", [](auto) -> Result<std::string> { return Fail("cannot"); }, true},
      {"changes a byte", spoil([](std::string& b) { b.back() ^= 1; }), true},
      {"drops the last line", spoil([](std::string& b) { b.resize(b.size() - 5004); }), true},
      {"adds a line", spoil([](std::string& b) { b += std::string("\0\0\0\1x", 5); }), true},
      {"gives no block", spoil([](std::string& b) { b.clear(); }), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackedBlock p = packBlock(views(kLines), c.encode, chain_codec::DecodeBlockEach);
    EXPECT_EQ(p.fellBack, c.wantFallBack);
    EXPECT_EQ(p.form, c.wantFallBack ? BlockForm::Lines : BlockForm::Codec);
    EXPECT_EQ(unpacked(p, 3), kLines);
  }
}

// The fourth argument is a second encoder; the test expects it to be called only when the first
// block fails the check, and expects recoded to be set exactly when it was called.
TEST(ChainBlockTest, AFirstEncodingThatIsWrongIsRedoneByTheCheckedOne) {
  auto exact = [](std::string&) {};
  auto wrong = [](std::string& b) { b.back() ^= 1; };
  struct Case {
    const char* name;
    std::function<void(std::string&)> first, second;
    int wantSecondCalls;
    BlockForm wantForm;
    bool wantFellBack;
  };
  const Case cases[] = {
      {"the first is exact: no second", exact, exact, 0, BlockForm::Codec, false},
      {"the second is exact", wrong, exact, 1, BlockForm::Codec, false},
      {"both are wrong: the lines", wrong, wrong, 1, BlockForm::Lines, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    // `calls` counts only the second encoder, so 0 proves an exact first block was kept without
    // recoding.
    PackedBlock p = packBlock(views(kLines), spoil(c.first), chain_codec::DecodeBlockEach,
                              spoil(c.second, &calls));
    EXPECT_EQ(calls, c.wantSecondCalls);
    EXPECT_EQ(p.recoded, c.wantSecondCalls > 0);
    EXPECT_EQ(p.form, c.wantForm);
    EXPECT_EQ(p.fellBack, c.wantFellBack);
    EXPECT_EQ(unpacked(p, 3), kLines);
  }
  // The chain codec's own packing takes its first encoding when it is exact.
  PackedBlock codec = packBlock(views(kLines));
  EXPECT_EQ(codec.form, BlockForm::Codec);
  EXPECT_FALSE(codec.recoded);
  EXPECT_EQ(unpacked(codec, 3), kLines);
}

// Every case must fail with ErrorKind::Damaged, so that a read fault is told apart from any other
// error.
TEST(ChainBlockTest, ADamagedBlockIsAStorageFault) {
  PackedBlock codec = packBlock(views(kLines));
  PackedBlock lines = packBlock(
      views(kLines), [](auto) -> Result<std::string> { return Fail("x"); },
      chain_codec::DecodeBlockEach);
  std::string flipped = codec.body;
  // Flipping bit 0x20 of the middle byte keeps the length and leaves the stored digest stale.
  flipped[flipped.size() / 2] ^= 0x20;
  // The cut body is given its own digest, so the digest check passes and only decoding can find
  // the fault.
  std::string cut = codec.body.substr(0, codec.body.size() - 10);
  struct Case {
    const char* name;
    BlockForm form;
    std::string body;
    int64_t digest;
    int64_t count;
  };
  const Case cases[] = {
      {"a byte changed on disk", codec.form, flipped, codec.digest, 3},
      {"cut short, digest of the cut bytes", codec.form, cut, bodyDigest(cut), 3},
      {"fewer lines than the row says", codec.form, codec.body, codec.digest, 4},
      {"more lines than the row says", codec.form, codec.body, codec.digest, 2},
      {"plain lines, one too many", lines.form, lines.body, lines.digest, 2},
      {"an unknown form", static_cast<BlockForm>(9), codec.body, codec.digest, 3},
      {"plain lines read as the codec's", BlockForm::Codec, lines.body, lines.digest, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = unpackBlock(c.form, c.body, c.digest, c.count, [](std::string_view) { return true; });
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().Is(ErrorKind::Damaged)) << ok.error().Text();
  }
  // A reader that stops early is not told the block is short.
  int seen = 0;
  // The reader returns true for the first line and false for the second (2 < 2 fails), so
  // unpacking stops after two of the three events and must still succeed.
  EXPECT_TRUE(unpackBlock(codec.form, codec.body, codec.digest, 3,
                          [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// Each encoding must fit its byte bound, decode to the same times, and be Damaged when asked for
// one time more than it holds; 128 equal times must fit in 8 bytes.
TEST(ChainBlockTest, ReceiptTimesAreKeptAsRunsPerUpload) {
  struct Case {
    const char* name;
    std::vector<UnixTime> times;
    size_t maxBytes;
  };
  const Case cases[] = {
      {"one upload", std::vector<UnixTime>(128, 1767323045), 8},
      {"an upload per event", {10, 40, 70, 100}, 8},
      {"the clock going back", {1767323045, 1767323045, 5, 1767323045}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string runs = encodeReceived(c.times);
    EXPECT_LE(runs.size(), c.maxBytes);
    auto back = decodeReceived(runs, c.times.size());
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, c.times);
    auto wrongCount = decodeReceived(runs, c.times.size() + 1);
    ASSERT_FALSE(wrongCount);
    EXPECT_TRUE(wrongCount.error().Is(ErrorKind::Damaged));
  }
  // Two bytes asked for five times must be refused as Damaged.
  auto cut = decodeReceived(std::string("\x05\x80", 2), 5);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(ErrorKind::Damaged));
}

// The cases pin the edges: an empty block never ends, 128 events ends it while 127 does not, and a
// creation time exactly kBlockSeconds after the block's start ends it.
TEST(ChainBlockTest, ABlockEndsAtItsSizeOrAfterAnHour) {
  struct Case {
    OpenBlock open;
    UnixTime created;
    bool want;
  };
  const Case cases[] = {
      {{0, 0}, 99999, false},    {{127, 1000}, 1000 + kBlockSeconds - 1, false},
      {{128, 1000}, 1000, true}, {{1, 1000}, 1000 + kBlockSeconds, true},
      {{5, 1000}, 10, false},  // a clock that went back keeps the block open
  };
  for (const auto& c : cases)
    EXPECT_EQ(startsNewBlock(c.open, c.created), c.want) << c.open.count << " " << c.created;
}

}  // namespace
}  // namespace norvale::report::blocks
