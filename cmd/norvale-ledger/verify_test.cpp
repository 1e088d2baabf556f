// The verifier run as a program against real ledgers and tampered copies.

#include <gtest/gtest.h>

#include <functional>

#include "internal/compliance/signer.h"
#include "internal/compliance/test_support.h"

namespace norvale::compliance {
namespace {

std::vector<std::string> splitKeep(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    nl = nl == std::string::npos ? text.size() : nl + 1;
    out.push_back(text.substr(start, nl - start));
    start = nl;
  }
  return out;
}

void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    auto logger = New(Config{"DEV-1", "norvale-test", "", "0.3.0"}, nullptr, paths);
    ASSERT_TRUE(logger);
    ASSERT_TRUE((*logger)->Emit("one", {{"k", "a<b"}}));
    HeartbeatPayload hb;
    hb.Timezone = "UTC";
    ASSERT_TRUE((*logger)->EmitHeartbeat(hb));
    ASSERT_TRUE((*logger)->Emit("three", {{"k", "v"}}));
    ASSERT_TRUE((*logger)->Emit("four"));
    lines = splitKeep(*ReadFile(paths.Dir + "/events.log"));
    ASSERT_EQ(lines.size(), 4u);
  }

  testing::RunResult run(const std::string& ledger, const std::string& pub,
                         const std::vector<std::string>& options = {}) {
    std::string path = tmp / "copy.log";
    EXPECT_TRUE(WriteFile(path, ledger, 0644));
    std::vector<std::string> argv = {NORVALE_LEDGER_BIN, "verify", "--pub", pub};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    return testing::runProcess(argv, tmp.path());
  }

  testing::TempDir tmp;
  Paths paths = testing::preparedPaths(tmp.path());
  std::vector<std::string> lines;
};

TEST_F(Verify, IntactLedgerPasses) {
  auto r = run(lines[0] + lines[1] + lines[2] + lines[3], paths.PubPath);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "summary: lines=4 events=4 violations=0\n");
}

TEST_F(Verify, TamperingIsReportedWithLineNumbers) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> tamper;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"payload changed",
       [](auto& l) { replaceOnce(l[2], R"("k":"v")", R"("k":"w")"); },
       {"line 3: event_hash does not match the event", "line 3: signature does not verify"}},
      {"line removed",
       [](auto& l) { l.erase(l.begin() + 1); },
       {"line 2: sequence 3 follows 1 of line 1",
        "line 2: previous_hash does not match the event_hash of line 1"}},
      // The decoded values still hash to event_hash; only the bytes are off.
      {"literal <",
       [](auto& l) { replaceOnce(l[0], "\\u003c", "<"); },
       {"line 1: not in canonical form"}},
      {"white space added",
       [](auto& l) { replaceOnce(l[3], R"("type":)", R"("type": )"); },
       {"line 4: not in canonical form"}},
      {"carriage return",
       [](auto& l) { l[3].insert(l[3].size() - 1, "\r"); },
       {"line 4: not in canonical form"}},
      {"state hash on another event",
       [](auto& l) { replaceOnce(l[3], R"(,"payload")", R"(,"state_hash":"x","payload")"); },
       {"line 4: event_hash does not match the event", "line 4: signature does not verify",
        "line 4: state_hash on a \"four\" event"}},
      // A type from the file cannot add lines of its own to the report.
      {"line feed in the type",
       [](auto& l) {
         replaceOnce(l[3], R"("type":"four")", R"("type":"four\nline 9: forged")");
         replaceOnce(l[3], R"(,"payload")", R"(,"state_hash":"x","payload")");
       },
       {"line 4: event_hash does not match the event", "line 4: signature does not verify",
        R"(line 4: state_hash on a "four\nline 9: forged" event)"}},
      {"state hash changed",
       [](auto& l) {
         auto at = l[1].find(R"("state_hash":")") + 14;
         l[1][at] = l[1][at] == 'A' ? 'B' : 'A';
       },
       {"line 2: event_hash does not match the event", "line 2: signature does not verify",
        "line 2: state_hash does not match the payload"}},
      {"sequence restarted",
       [](auto& l) { l.push_back(l[0]); },
       {"line 5: sequence 1 follows 4 of line 4",
        "line 5: previous_hash does not match the event_hash of line 4"}},
      // Nothing can follow the largest sequence number; checking the next
      // line must not overflow.
      {"largest sequence",
       [](auto& l) { replaceOnce(l[2], R"("sequence":3,)", R"("sequence":9223372036854775807,)"); },
       {"line 3: event_hash does not match the event", "line 3: signature does not verify",
        "line 3: sequence 9223372036854775807 follows 2 of line 2",
        "line 4: sequence 4 follows 9223372036854775807 of line 3"}},
      {"cut last line",
       [](auto& l) { l[3] = l[3].substr(0, 30); },
       {"line 4: no line feed at the end of the line", "line 4: not a valid event"}},
      {"empty line", [](auto& l) { l.insert(l.begin() + 2, "\n"); }, {"line 3: empty line"}},
  };
  for (const auto& c : cases) {
    auto copy = lines;
    c.tamper(copy);
    std::string ledger;
    for (const auto& l : copy) ledger += l;
    auto r = run(ledger, paths.PubPath);
    EXPECT_EQ(r.status, 1) << c.name;
    for (const auto& w : c.want)
      EXPECT_NE(r.output.find(w), std::string::npos) << c.name << ":\n" << r.output;
    EXPECT_NE(r.output.find("summary: lines="), std::string::npos) << c.name;
    auto reported = std::count(r.output.begin(), r.output.end(), '\n') - 1;
    EXPECT_EQ(static_cast<size_t>(reported), c.want.size()) << c.name << ":\n" << r.output;
  }
}

TEST_F(Verify, AnotherKeyFailsEverySignature) {
  std::string otherPub = tmp / "other.pub";
  ASSERT_TRUE(
      WriteFile(otherPub, publicKeyBase64(keyPairFromSeed(std::string(32, 'z')).pub) + "\n", 0644));
  auto r = run(lines[0] + lines[1], otherPub);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output,
            "line 1: signature does not verify\nline 2: signature does not verify\n"
            "summary: lines=2 events=2 violations=2\n");
}

TEST_F(Verify, ParallelChecksReportInFileOrder) {
  // Enough events for every thread to get a share, with faults spread over
  // the shares: the report is the same whatever the number of threads.
  auto logger = New(Config{"DEV-1", "norvale-test", "", "0.3.0"}, nullptr, paths);
  ASSERT_TRUE(logger);
  for (int i = 0; i < 396; ++i) ASSERT_TRUE((*logger)->Emit("e", {{"i", std::to_string(i)}}));
  auto all = splitKeep(*ReadFile(paths.Dir + "/events.log"));
  ASSERT_EQ(all.size(), 400u);
  replaceOnce(all[9], "\"signature\":\"", "\"signature\":\"A");
  replaceOnce(all[149], R"("i":")", R"("i":"x)");
  all.erase(all.begin() + 299);  // line 300 goes: a gap
  all.insert(all.begin() + 349, "garbage\n");
  std::string text;
  for (const auto& l : all) text += l;

  auto one = run(text, paths.PubPath, {"--jobs", "1"});
  EXPECT_EQ(one.status, 1);
  const std::vector<std::string> want = {
      "line 10: signature does not verify",
      "line 150: event_hash does not match the event",
      "line 150: signature does not verify",
      "line 300: sequence 301 follows 299 of line 299",
      "line 300: previous_hash does not match the event_hash of line 299",
      "line 350: not a valid event",
  };
  auto got = splitKeep(one.output);
  ASSERT_EQ(got.size(), want.size() + 1) << one.output;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].rfind(want[i], 0), 0u) << got[i];
  EXPECT_EQ(got.back(), "summary: lines=400 events=399 violations=6\n");
  for (const char* jobs : {"3", "8"}) {
    auto many = run(text, paths.PubPath, {"--jobs", jobs});
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.output, one.output) << jobs;
  }
}

TEST_F(Verify, UnusableInputs) {
  EXPECT_EQ(run(lines[0], tmp / "missing.pub").status, 2);
  std::string badPub = tmp / "bad.pub";
  ASSERT_TRUE(WriteFile(badPub, "short\n", 0644));
  EXPECT_EQ(run(lines[0], badPub).status, 2);
  EXPECT_EQ(
      testing::runProcess({NORVALE_LEDGER_BIN, "verify", "--pub", paths.PubPath, tmp / "none.log"},
                          tmp.path())
          .status,
      2);
  EXPECT_EQ(testing::runProcess({NORVALE_LEDGER_BIN, "check"}, tmp.path()).status, 2);
}

}  // namespace
}  // namespace norvale::compliance
