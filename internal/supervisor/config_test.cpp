#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/base/file.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::supervisor {
namespace {

TEST(ParseConfigTest, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string key;
    std::optional<std::string> want;
  } cases[] = {
      {"blanks and single quotes", "  NORVALE_API =  'x'  \n", "NORVALE_API", "x"},
      {"blanks inside double quotes kept", "NORVALE_API=\" a b \"", "NORVALE_API", " a b "},
      {"unmatched leading quote", "NORVALE_API='abc", "NORVALE_API", "abc"},
      {"mixed quote runs", "NORVALE_API=\"'x'\"\"", "NORVALE_API", "x"},
      {"comment line with =", "# NORVALE_API=x\n", "NORVALE_API", std::nullopt},
      {"hash inside value", "NORVALE_API=x # y", "NORVALE_API", "x # y"},
      {"no equals sign", "NORVALE_API\n", "NORVALE_API", std::nullopt},
      {"first equals splits", "NORVALE_API=a=b", "NORVALE_API", "a=b"},
      {"last value wins", "NORVALE_DEVICE_UUID=a\nNORVALE_DEVICE_UUID=b\n", "NORVALE_DEVICE_UUID",
       "b"},
      {"keys are case sensitive", "norvale_api=x", "NORVALE_API", std::nullopt},
      {"carriage returns", "NORVALE_API=x\r\nOTHER=y\r\n", "NORVALE_API", "x"},
      {"unicode spaces trimmed", "\xc2\xa0NORVALE_API=x\xe3\x80\x80", "NORVALE_API", "x"},
      {"empty value", "NORVALE_API=", "NORVALE_API", ""},
  };
  for (const auto& c : cases) {
    auto values = ParseConfig(c.text);
    auto it = values.find(c.key);
    std::optional<std::string> got;
    if (it != values.end()) got = it->second;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(LoadDaemonConfigTest, MissingFileGivesEmptyFields) {
  auto cfg = loadDaemonConfigFrom("/nonexistent/norvale/config");
  EXPECT_EQ(cfg.DeviceUUID, "");
  EXPECT_EQ(cfg.APIURL, "");
}

TEST(LoadDaemonConfigTest, LedgerKeepDays) {
  struct Case {
    const char* line;
    int want;
  } cases[] = {
      {"", 30},
      {"NORVALE_LEDGER_KEEP_DAYS=7", 7},
      {"NORVALE_LEDGER_KEEP_DAYS=0", 0},
      {"NORVALE_LEDGER_KEEP_DAYS=-1", 30},
      {"NORVALE_LEDGER_KEEP_DAYS=two", 30},
      {"NORVALE_LEDGER_KEEP_DAYS=", 30},
      {"NORVALE_LEDGER_KEEP_DAYS=99999999999", 30},
  };
  char dir[] = "/tmp/norvale-config-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/config";
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(path, std::string("NORVALE_API=x\n") + c.line + "\n", 0644));
    EXPECT_EQ(loadDaemonConfigFrom(path).LedgerKeepDays, c.want) << c.line;
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace norvale::supervisor
