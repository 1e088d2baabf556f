// The command line's shared pieces: flags, the usage text, the database
// flag, and the commands that live in files of their own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/model.h"
#include "internal/report/store.h"

namespace norvale::report_cli {

struct Flags {
  std::vector<std::string> positional;
  std::map<std::string, std::string> named;
};

// --name VALUE or --name=VALUE, for the names given; anything else starting
// with '-' is an error.
bool parseFlags(const std::vector<std::string>& args, const std::vector<std::string>& known,
                Flags& out, std::string& error);
// Prints why (if given) and the usage text; the exit status of a bad command line.
int usage(std::string_view why = {});
// The --db URL, or the default SQLite file.
std::string dbOf(const Flags& f);
report::UnixTime now();
// The store, or nullptr after saying why on standard error.
std::unique_ptr<report::Store> openStore(const std::string& url, size_t connections,
                                         size_t writeLanes = 0);

// norvale-report serve (serve.cpp).
int cmdServe(const std::vector<std::string>& args);
// norvale-report enroll (enroll.cpp).
int cmdEnroll(const std::vector<std::string>& args);
// Records an action of the command line in the audit log (a failure to is
// said on standard error).
void auditCli(report::Store& store, std::string_view action, std::string_view target,
              std::string_view outcome);

}  // namespace norvale::report_cli
