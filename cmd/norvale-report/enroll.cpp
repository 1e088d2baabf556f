// norvale-report enroll: the secrets with which new devices register, and
// the record of the command line's administrative actions.

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/norvale-report/cli.h"
#include "internal/base/text.h"
#include "internal/base/time_text.h"
#include "internal/report/secrets.h"

namespace norvale::report_cli {

namespace nr = norvale::report;

// Records an action taken from the command line, with the actor fixed to "cli" and the address to
// "local". A failed audit write is only reported on stderr and is not returned, so it never
// changes the caller's exit status.
void auditCli(nr::Store& store, std::string_view action, std::string_view target,
              std::string_view outcome) {
  nr::AuditEntry e{.at = now(),
                   .actor = "cli",
                   .address = "local",
                   .action = std::string(action),
                   .target = std::string(target),
                   .outcome = std::string(outcome)};
  if (auto ok = store.audit(e); !ok)
    std::fprintf(stderr, "norvale-report: audit log: %s\n", ok.error().Text().c_str());
}

namespace {

int enrollCreate(nr::Store& store, const std::string& name, Flags& f) {
  // The secret is unlimited unless a flag says otherwise: enrollList shows a zero maxUses as a
  // bare count and a zero expiresAt as "never".
  nr::EnrollmentSecret s{.name = name, .createdAt = now()};
  if (f.named.count("--uses")) {
    auto n = ParseInt64(f.named["--uses"]);
    // A value that is not a number, or is below 1, is refused with exit status 2. For example,
    // "--uses 0" is refused.
    if (!n || *n < 1) return usage("--uses is a whole number from 1 on");
    s.maxUses = *n;
  }
  if (f.named.count("--expires")) {
    auto d = nr::parseDuration(f.named["--expires"]);
    if (!d) return usage("--expires: " + d.error().Text());
    // The expiry is counted from the creation time, not from the first use.
    s.expiresAt = s.createdAt + *d;
  }
  // Only the hash goes into the store, so the plaintext printed below cannot be shown again later.
  std::string secret = nr::newSecret("nve_");
  auto made = store.createEnrollment(s, nr::secretHash(secret));
  // An error here is a store failure, which exits 1 with nothing audited. A value of false means
  // the name is already taken.
  if (!made) {
    std::fprintf(stderr, "norvale-report: %s\n", made.error().Text().c_str());
    return 1;
  }
  // The audit comes before the duplicate check, so a refused attempt is recorded too.
  auditCli(store, nr::audit::kEnrollCreate, name, *made ? nr::audit::kOk : nr::audit::kRefused);
  if (!*made) {
    std::fprintf(stderr, "norvale-report: an enrollment secret named %s exists\n", name.c_str());
    return 1;
  }
  std::printf("%s\n", secret.c_str());
  return 0;
}

int enrollList(nr::Store& store) {
  auto list = store.enrollments();
  if (!list) {
    std::fprintf(stderr, "norvale-report: %s\n", list.error().Text().c_str());
    return 1;
  }
  // One timestamp is taken for every row, so all statuses are judged at the same moment.
  nr::UnixTime t = now();
  std::printf("%-24s %-8s %-9s %-21s %s\n", "NAME", "STATUS", "USES", "EXPIRES", "CREATED");
  for (const auto& s : *list) {
    // With maxUses 5 and 3 uses this shows "3/5". With maxUses 0 it shows just "3".
    std::string uses =
        s.maxUses ? fmt::format("{}/{}", s.uses, s.maxUses) : fmt::format("{}", s.uses);
    std::printf("%-24s %-8s %-9s %-21s %s\n", s.name.c_str(),
                std::string(nr::secretStatusName(nr::secretStatus(s, t))).c_str(), uses.c_str(),
                s.expiresAt ? FormatRFC3339(s.expiresAt).c_str() : "never",
                FormatRFC3339(s.createdAt).c_str());
  }
  return 0;
}

int enrollRevoke(nr::Store& store, const std::string& name) {
  auto ok = store.revokeEnrollment(name, now());
  if (!ok) {
    std::fprintf(stderr, "norvale-report: %s\n", ok.error().Text().c_str());
    return 1;
  }
  // A value of false means no secret by that name is in use. It is still audited, and the command
  // then exits 1.
  auditCli(store, nr::audit::kEnrollRevoke, name, nr::audit::outcomeOf(*ok));
  if (!*ok) {
    std::fprintf(stderr, "norvale-report: no enrollment secret named %s in use\n", name.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int cmdEnroll(const std::vector<std::string>& args) {
  Flags f;
  std::string err;
  // An unknown flag, or a known one without a value, exits 2 through usage().
  if (!parseFlags(args, {"--db", "--uses", "--expires"}, f, err)) return usage(err);
  const auto& p = f.positional;
  // The word counts must match exactly, so "enroll create" with no NAME, or with extra words,
  // falls through to usage.
  bool create = p.size() == 2 && p[0] == "create";
  bool revoke = p.size() == 2 && p[0] == "revoke";
  bool list = p.size() == 1 && p[0] == "list";
  if (!create && !revoke && !list)
    return usage(
        "enroll create NAME [--uses N] [--expires DURATION] | enroll list | "
        "enroll revoke NAME");
  // The parser accepts these flags for every subcommand, so they are rejected here for list and
  // revoke.
  if (!create && (f.named.count("--uses") || f.named.count("--expires")))
    return usage("--uses and --expires go with enroll create");
  // p[1] is read only when list is false, and then create or revoke guarantees two positionals.
  if (!list && (p[1].empty() || p[1].size() > 64))
    return usage("an enrollment secret's name is 1 to 64 characters");
  auto store = openStore(dbOf(f), 1);
  // openStore has already printed the reason. Exit 2 is the status for an unreachable database.
  if (!store) return 2;
  if (create) return enrollCreate(*store, p[1], f);
  if (revoke) return enrollRevoke(*store, p[1]);
  return enrollList(*store);
}

}  // namespace norvale::report_cli
