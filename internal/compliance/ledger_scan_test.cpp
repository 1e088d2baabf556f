// The ledger's line readers against a plain model of the line rules, and
// the search for the unsent part against a scan of the whole file.

#include "internal/compliance/ledger_scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

struct ModelLine {
  std::string text;
  uint64_t offset;
  uint64_t length;
  bool overlong;
  bool operator==(const ModelLine&) const = default;
};

// The line rules written out plainly.
std::vector<ModelLine> modelLines(const std::string& file) {
  std::vector<ModelLine> out;
  size_t start = 0;
  while (start < file.size()) {
    size_t nl = file.find('\n', start);
    size_t end = nl == std::string::npos ? file.size() : nl;
    std::string text = file.substr(start, end - start);
    bool overlong = text.size() > kMaxLine;
    uint64_t length = text.size();
    if (overlong) {
      text.clear();
    } else if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    out.push_back({text, start, length, overlong});
    start = end + 1;
  }
  return out;
}

ModelLine fromLine(const Line& l) { return {std::string(l.text), l.offset, l.length, l.overlong}; }

class ScanTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  std::string path = tmp / "events.log";

  int openWith(const std::string& content) {
    EXPECT_TRUE(WriteFile(path, content, 0644));
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
};

TEST_F(ScanTest, ForwardAndBackwardReadersFollowTheLineRules) {
  std::string big(kMaxLine, 'a');
  std::vector<std::string> files = {
      "",
      "a",
      "a\n",
      "a\r\nb",
      "\n\n",
      "one\n\ntwo\r\n",
      big + "\n" + big + "b\nafter\n",      // longest kept line, then one byte too long
      "x\n" + std::string(200000, 'o'),     // overlong last line without a line feed
      std::string(150000, 'o') + "\nrest",  // overlong first line
  };
  // Lines of every length around the chunk and limit sizes, in random order.
  std::mt19937 rng(16);
  const size_t lengths[] = {0, 1, 2, 450, 65535, 65536, 65537, 70000, 131072, 140000};
  for (int f = 0; f < 4; ++f) {
    std::string file;
    for (int i = 0; i < 40; ++i) {
      file += std::string(lengths[rng() % std::size(lengths)], static_cast<char>('a' + i % 26));
      if (rng() % 5 == 0) file += "\r";
      file += "\n";
    }
    if (f % 2 == 1) file += "torn end";
    files.push_back(file);
  }

  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    int fd = openWith(files[i]);
    ASSERT_GE(fd, 0);
    auto want = modelLines(files[i]);

    std::vector<ModelLine> forward;
    LineReader fr(fd);
    for (;;) {
      auto l = fr.Next();
      ASSERT_TRUE(l) << l.error().Text();
      if (!*l) break;
      forward.push_back(fromLine(**l));
    }
    EXPECT_EQ(forward, want);

    std::vector<ModelLine> backward;
    ReverseLineReader br(fd, files[i].size());
    for (;;) {
      auto l = br.Prev();
      ASSERT_TRUE(l) << l.error().Text();
      if (!*l) break;
      backward.push_back(fromLine(**l));
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, want);

    // A window of the file: the lines that start inside it.
    if (want.size() > 2) {
      uint64_t start = want[1].offset;
      std::vector<ModelLine> window;
      LineReader wr(fd, start, files[i].size());
      for (;;) {
        auto l = wr.Next();
        ASSERT_TRUE(l);
        if (!*l) break;
        window.push_back(fromLine(**l));
      }
      EXPECT_EQ(window, std::vector<ModelLine>(want.begin() + 1, want.end()));
    }
    ::close(fd);
  }
}

TEST(PeekLineKey, ReadsTheLeadingMembersOrDefers) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  const Case cases[] = {
      {R"({"device_uuid":"D-1","sequence":42,"type":"x"})", {{"D-1", 42}}},
      {R"({"device_uuid":"","sequence":-7,"type":"x"})", {{"", -7}}},
      {R"({"device_uuid":"D","sequence":9223372036854775807,"x":1})", {{"D", INT64_MAX}}},
      {R"({"device_uuid":"D","sequence":-9223372036854775808,"x":1})", {{"D", INT64_MIN}}},
      {R"({"device_uuid":"D","sequence":9223372036854775808,"x":1})", std::nullopt},
      {R"({"device_uuid":"a\u003cb","sequence":1,"x":1})", std::nullopt},  // escaped
      {R"({"device_uuid":"D","sequence":007,"x":1})", std::nullopt},
      {R"({"device_uuid":"D","sequence":1})", std::nullopt},  // nothing after it
      {R"({"sequence":1,"device_uuid":"D"})", std::nullopt},
      {R"( {"device_uuid":"D","sequence":1,"x":1})", std::nullopt},
      {R"({"device_uuid":"D")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = peekLineKey(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->device, c.want->first) << c.line;
      EXPECT_EQ(got->sequence, c.want->second) << c.line;
    }
  }
}

std::string eventLine(const std::string& device, int64_t seq) {
  Event e;
  e.DeviceUUID = device;
  e.Sequence = seq;
  e.Type = "e";
  e.Payload = R"({"n":")" + std::to_string(seq) + R"("})";
  return *encodeEvent(e);
}

TEST_F(ScanTest, UnsentPartHoldsWhatAWholeFileScanFinds) {
  const std::string dev = "DEV-A";
  std::string file;
  for (int64_t seq = 1; seq <= 300; ++seq) {
    file += eventLine(dev, seq) + (seq % 7 == 0 ? "\r\n" : "\n");
    if (seq % 50 == 0) file += eventLine("DEV-B", seq * 10) + "\n";
    if (seq == 120) file += "garbage\n\n";
    if (seq == 200) file += std::string(kMaxLine + 10, 'x') + "\n";
    // A line of this device that starts like one but does not decode.
    if (seq == 250)
      file += R"({"device_uuid":"DEV-A","sequence":3,"type":)"
              "\n";
  }
  file += eventLine(dev, 301);  // the last line lacks its line feed

  // The reference: every line, decoded and filtered.
  auto scanAll = [&](int64_t fromSeq) {
    std::vector<int64_t> out;
    for (const auto& l : modelLines(file)) {
      if (l.overlong || l.text.empty()) continue;
      auto e = decodeEvent(l.text);
      if (e && e->DeviceUUID == dev && e->Sequence >= fromSeq) out.push_back(e->Sequence);
    }
    return out;
  };
  ASSERT_TRUE(WriteFile(path, file, 0644));
  for (int64_t fromSeq :
       {INT64_MIN, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{120}, int64_t{121}, int64_t{200},
        int64_t{201}, int64_t{251}, int64_t{301}, int64_t{302}, INT64_MAX}) {
    SCOPED_TRACE(fromSeq);
    int notes = 0;
    auto got = readLedgerFrom(path, dev, fromSeq, [&](const Line& l) {
      EXPECT_TRUE(l.overlong);
      EXPECT_EQ(l.length, kMaxLine + 10);
      ++notes;
    });
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<int64_t> seqs;
    for (const auto& e : *got) seqs.push_back(e.Sequence);
    EXPECT_EQ(seqs, scanAll(fromSeq));
    // The overlong line is met only when the unsent part reaches back to it.
    EXPECT_EQ(notes > 0, fromSeq <= 201);
  }
  EXPECT_TRUE(readLedgerFrom(tmp / "missing.log", dev, 1)->empty());
}

}  // namespace
}  // namespace norvale::compliance
