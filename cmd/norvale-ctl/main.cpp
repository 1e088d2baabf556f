#include <iostream>
#include <string>
#include <vector>

#include "cmd/norvale-ctl/ctl.h"

int main(int argc, char** argv) {
  // Every line reaches the terminal (or the pipe) as soon as it is written,
  // in step with the error stream and the countdown.
  std::cout.setf(std::ios::unitbuf);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return norvale::ctl::dispatch(args);
}
