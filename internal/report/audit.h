#pragma once

// The audit log: what administrators did, who, when and from where. Rows
// are only ever added; the server deletes none, as it keeps the chains.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/report/model.h"

namespace norvale::report {

struct AuditEntry {
  int64_t id = 0;
  UnixTime at = 0;
  std::string actor;    // the administrator or token name; "cli" for the command line
  std::string address;  // the client's address, without port; "local" for the command line
  std::string action;   // one of the words below
  std::string target;   // what it acted on: a device, an id, a name; may be empty
  std::string outcome;  // "ok", "refused" (not allowed), "nothing" (nothing matched)
};

// The actions recorded.
namespace audit {
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kSignInFailed = "sign_in_failed";
inline constexpr std::string_view kSignOut = "sign_out";
inline constexpr std::string_view kAckViolation = "ack_violation";
inline constexpr std::string_view kAckAlert = "ack_alert";
inline constexpr std::string_view kApproveKey = "approve_key";
inline constexpr std::string_view kRejectKey = "reject_key";
inline constexpr std::string_view kTokenCreate = "token_create";
inline constexpr std::string_view kTokenRevoke = "token_revoke";
inline constexpr std::string_view kAdminAdd = "admin_add";
inline constexpr std::string_view kEnrollCreate = "enroll_create";
inline constexpr std::string_view kEnrollRevoke = "enroll_revoke";
inline constexpr std::string_view kEnrollmentRequired = "enrollment_required";
inline constexpr std::string_view kEnrollmentOptional = "enrollment_optional";

inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kRefused = "refused";
inline constexpr std::string_view kNothing = "nothing";

// The outcome word of an action that may have matched nothing.
inline std::string_view outcomeOf(bool matched) { return matched ? kOk : kNothing; }
}  // namespace audit

// The address an entry keeps of a request's "host:port" peer: the host.
std::string auditAddress(std::string_view peer);

struct AuditQuery {
  std::optional<int64_t> beforeId;  // paging: only entries older than this
  int64_t limit = 100;
};

}  // namespace norvale::report
