#pragma once

// The one table of signal names the programs print: in log lines, in
// shutdown events and when a program they ran was ended by a signal.

#include <string>

namespace norvale {

// The descriptive name people know from strsignal(3) and shells, in lower
// case ("terminated", "user defined signal 1"); "signal N" for the rest.
std::string SignalName(int sig);

}  // namespace norvale
