#pragma once

// Helpers of the tests that run the norvale-report program itself.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "internal/compliance/test_support.h"

namespace norvale::report::testing {

// Runs a shell command line, stderr folded into the output.
inline compliance::testing::RunResult sh(const std::string& line, const std::string& scratch) {
  return compliance::testing::runProcess({"/bin/sh", "-c", line + " 2>&1"}, scratch);
}

inline const std::string kBin = NORVALE_REPORT_BIN;

// The port the server's log gives in the first line holding `marker`, as
// "port N"; waits for the line to appear. 0 when it never does.
inline int portInLog(const std::string& log, const std::string& marker) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      // Digits after "port "; std::regex trips a false maybe-uninitialized
      // warning of g++ 12 in sanitizer builds.
      at = line.find("port ", at);
      if (at == std::string::npos) continue;
      size_t digits = at + 5, end = digits;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      if (end > digits) return std::stoi(line.substr(digits, end - digits));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace norvale::report::testing
