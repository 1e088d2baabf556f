// The load generator's readers: /proc texts, upload answers and quantiles.
// What it sends is checked on the wire by load_fixture_test.py.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/report/fleet.h"
#include "bench/report/load.h"
#include "bench/report/proc_stats.h"

namespace rl = norvale::reportload;

namespace {

TEST(ProcStats, CPUSecondsCountFieldsAfterTheCommandName) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<double> seconds;
  };
  // utime and stime are the 14th and 15th fields; 250 + 50 ticks at 100/s.
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 9 0 100 1000 200";
  const std::vector<Case> cases = {
      {"plain", "1234 (norvale-report)" + tail, 3.0},
      {"blanks and parentheses in the name", "1234 (a) b (c))" + tail, 3.0},
      {"no command name", "1234 norvale-report" + tail, std::nullopt},
      {"cut short", "1234 (x) S 1 2 3", std::nullopt},
      {"not a number", "1234 (x) S 1 2 3 4 5 6 7 8 9 10 2x0 50 0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rl::ParseStatCPUSeconds(c.stat, 100);
    if (c.seconds) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.name;
    } else {
      // A line with no name in parentheses, one with fewer than fifteen fields, and one with a
      // non-numeric utime must all come back as errors.
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// Only the VmRSS line counts, and its value is in kB. A missing line feed at the end is accepted,
// but a missing VmRSS line or a value without the kB unit is an error.
TEST(ProcStats, ResidentMemoryFromStatus) {
  struct Case {
    const char* name;
    std::string status;
    std::optional<uint64_t> kib;
  };
  const std::vector<Case> cases = {
      {"present", "Name:\tx\nVmPeak:\t  9000 kB\nVmRSS:\t   12345 kB\nRssAnon:\t 1 kB\n", 12345},
      {"last line without line feed", "Name:\tx\nVmRSS:\t77 kB", 77},
      {"kernel thread without VmRSS", "Name:\tkthreadd\nState:\tS\n", std::nullopt},
      {"no unit", "VmRSS:\t12345\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = rl::ParseStatusRSSKiB(c.status);
    if (c.kib) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.kib) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
    }
  }
}

// Reads this test process's own /proc entries, so it needs Linux; a live process has nonzero
// resident memory.
TEST(ProcStats, OwnProcessIsReadable) {
  auto s = rl::ReadProc(::getpid());
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_GT(s->rssKiB, 0u);
}

// Nearest rank: the q-quantile of n values is the ceil(q·n)-th smallest. For 1..100 that makes p50
// the 50th value and p99 the 99th, and an empty input gives 0.
TEST(Quantile, NearestRank) {
  std::vector<uint64_t> none;
  EXPECT_EQ(rl::Quantile(none, 0.99), 0u);
  std::vector<uint64_t> one{7};
  EXPECT_EQ(rl::Quantile(one, 0.5), 7u);
  EXPECT_EQ(rl::Quantile(one, 0.99), 7u);
  // 1..100 shuffled: p50 is 50, p99 is 99, p100 is 100.
  std::vector<uint64_t> hundred;
  // Filled in descending order, so a result that relied on sorted input would show here.
  for (uint64_t i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(rl::Quantile(hundred, 0.50), 50u);
  EXPECT_EQ(rl::Quantile(hundred, 0.99), 99u);
  EXPECT_EQ(rl::Quantile(hundred, 1.0), 100u);
  // A single slow upload among 1,000 does not reach p99 but is the max.
  std::vector<uint64_t> mostlyFast(999, 2);
  mostlyFast.push_back(5000);
  EXPECT_EQ(rl::Quantile(mostlyFast, 0.99), 2u);
  EXPECT_EQ(rl::Quantile(mostlyFast, 1.0), 5000u);
}

// Extra members are ignored and a missing state becomes the empty string. An
// accepted_through_sequence given as a string or a fraction is refused, and so are a JSON array,
// an empty body and a plain-text error body.
TEST(UploadAnswer, Members) {
  struct Case {
    const char* body;
    bool ok;
    int64_t accepted;
    const char* state;
  };
  const std::vector<Case> cases = {
      {R"({"accepted_through_sequence":300,"device_compliance_state":"enforcing"})", true, 300,
       "enforcing"},
      {R"({"device_compliance_state":"tampered","extra":[1]})", true, 0, "tampered"},
      {R"({"accepted_through_sequence":12})", true, 12, ""},
      {R"({"accepted_through_sequence":"12"})", false, 0, ""},
      {R"({"accepted_through_sequence":1.5})", false, 0, ""},
      {"[1,2]", false, 0, ""},
      {"", false, 0, ""},
      {"storage down", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = rl::ParseUploadAnswer(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    // Members are compared only for answers that parsed.
    if (!c.ok) continue;
    EXPECT_EQ(got->accepted, c.accepted) << c.body;
    EXPECT_EQ(got->state, c.state) << c.body;
  }
}

// The trailing slash is dropped from the prefix. The port must be present and non-empty, and https
// is refused.
TEST(ServerURL, Parts) {
  auto a = rl::ParseServerURL("http://127.0.0.1:8080/report/v1/");
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, "8080");
  EXPECT_EQ(a->prefix, "/report/v1");
  // The endpoint carries the port as a number, not only as text.
  EXPECT_EQ(a->endpoint.port(), 8080);
  for (const char* bad : {"https://127.0.0.1:8443", "http://127.0.0.1", "http://127.0.0.1:/x"}) {
    EXPECT_FALSE(rl::ParseServerURL(bad).has_value()) << bad;
  }
}

// Encoding and then decoding keeps every member, including both latency vectors and the error
// text.
TEST(FleetFigures, CrossThePipeWholeOrNotAtAll) {
  rl::FleetFigures f;
  f.keys = 3;
  f.passes = 7;
  f.refused = 2;
  f.seconds = 1.5;
  f.latencyMicros = {5, 900, 70};
  f.handshakeMicros = {40};
  f.firstError = "upload: connect: Connection refused";
  std::string bytes = rl::EncodeFleetFigures(f);
  auto back = rl::DecodeFleetFigures(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->keys, 3u);
  EXPECT_EQ(back->passes, 7u);
  EXPECT_EQ(back->refused, 2u);
  EXPECT_DOUBLE_EQ(back->seconds, 1.5);
  EXPECT_EQ(back->latencyMicros, f.latencyMicros);
  EXPECT_EQ(back->handshakeMicros, f.handshakeMicros);
  EXPECT_EQ(back->firstError, f.firstError);
  // A child that died mid-write leaves a prefix; every one is refused.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(rl::DecodeFleetFigures(std::string_view(bytes).substr(0, n))) << n;

  // Merging adds the counts (7 + 7 passes give 14) and appends the latency samples (3 + 3 give 6).
  rl::FleetFigures sum = f;
  rl::MergeFleetFigures(sum, *back);
  EXPECT_EQ(sum.passes, 14u);
  EXPECT_EQ(sum.latencyMicros.size(), 6u);
  EXPECT_DOUBLE_EQ(sum.seconds, 1.5);  // the processes ran side by side
}

}  // namespace
