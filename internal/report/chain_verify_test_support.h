#pragma once

// A device's stored chain exported as the API exports it and checked by the
// auditor's tool with the stored key (tests that define NORVALE_LEDGER_BIN).

#include <string>
#include <string_view>

#include "internal/base/file.h"
#include "internal/compliance/test_support.h"
#include "internal/report/store.h"

namespace norvale::report::testing {

struct LedgerCheck {
  bool exported = false;
  std::string exportError;  // when not exported
  std::string key;          // the stored key the chain was checked with
  compliance::testing::RunResult verify{-1, ""};
};

inline LedgerCheck verifyStoredChain(Store& store, std::string_view device) {
  LedgerCheck c;
  std::string out;
  auto key = store.exportChain(device, std::nullopt, [&](std::string_view l) {
    out.append(l);
    out.push_back('\n');
    return true;
  });
  if (!key) {
    c.exportError = key.error().Text();
    return c;
  }
  c.exported = true;
  c.key = *key;
  compliance::testing::TempDir tmp;
  if (!WriteFile(tmp / "chain.jsonl", out, 0644) ||
      !WriteFile(tmp / "device.pub", *key + "\n", 0644)) {
    c.verify.output = "cannot write the exported chain";
    return c;
  }
  c.verify = compliance::testing::runProcess(
      {NORVALE_LEDGER_BIN, "verify", "--pub", tmp / "device.pub", tmp / "chain.jsonl"}, tmp.path());
  return c;
}

}  // namespace norvale::report::testing
