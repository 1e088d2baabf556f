#pragma once

// The vocabulary both sides of the member-level form share: the record
// flags, the members of a line in the ledger's order, taking a line apart
// into its members' value texts and putting it together again, and the
// context each record is read against. Private to the chain codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvale::report::chain_codec::record {

enum Flag : uint64_t {
  kRaw = 1u << 0,            // the line as it stands, nothing else
  kSequenceGiven = 1u << 1,  // else the previous event's plus one
  kPreviousGiven = 1u << 2,  // else the previous event's event_hash
  kHashGiven = 1u << 3,      // else the hash of the line's signable bytes
  kTimeText = 1u << 4,       // else seconds since the previous event's time
  kState = 1u << 5,          // the line has a state_hash
  kStateGiven = 1u << 6,     // else the hash of the payload
  kSignatureText = 1u << 7,  // else 64 bytes of the signature section
};
inline constexpr uint64_t kKnownFlags = (1u << 8) - 1;

// How a payload is kept: as its text, or as the last payload of the same
// type with the values of some of its members replaced.
enum PayloadMode : uint64_t { kPayloadText = 0, kPayloadEdit = 1 };

inline constexpr size_t kHashBytes = 32;
inline constexpr size_t kSignatureBytes = 64;
// The ledger's texts are dates of years 0000 to 9999.
inline constexpr int64_t kMinTime = -62167219200;  // 0000-01-01T00:00:00Z
inline constexpr int64_t kMaxTime = 253402300799;  // 9999-12-31T23:59:59Z

enum Member {
  kDevice,
  kSequence,
  kType,
  kCreatedAt,
  kBoot,
  kProcess,
  kPrevious,
  kHash,
  kStateHash,
  kPayload,
  kSignature,
  kMembers
};
// The text before each member's value in a line the ledger writes.
inline constexpr std::array<std::string_view, kMembers> kLead = {
    R"({"device_uuid":)", R"(,"sequence":)", R"(,"type":)",          R"(,"created_at":)",
    R"(,"boot_id":)",     R"(,"process":)",  R"(,"previous_hash":)", R"(,"event_hash":)",
    R"(,"state_hash":)",  R"(,"payload":)",  R"(,"signature":)"};
// The tables of repeated texts: device, type, boot and process.
inline constexpr size_t kTables = 4;

// The raw value text of each member; an empty state_hash is an absent one
// (no JSON value is empty).
using Values = std::array<std::string_view, kMembers>;

// The value texts of a line in the ledger's own layout; nullopt for any
// other layout (order, white space, members), which is then kept raw.
std::optional<Values> SplitLine(std::string_view line);
// The size of what AppendLine appends.
size_t LineSize(const Values& v, bool signable);
// The line, or its signable bytes: the line without event_hash and signature.
void AppendLine(std::string& out, const Values& v, bool signable);

// The quoted base64url SHA-256 of bytes, as event_hash and state_hash are.
std::string QuotedDigest(std::string_view bytes);
// The n bytes a quoted base64url value stands for, when writing them back
// gives the very same text.
bool UnquoteBase64(std::string_view raw, size_t n, std::string& bytes);
void QuoteBase64(std::string& out, std::string_view bytes);

// A number written as the ledger writes one, and its value.
std::optional<int64_t> CanonicalInt(std::string_view text);
// Seconds since 1970 of a quoted created_at whose text FormatRFC3339 gives back.
std::optional<int64_t> CanonicalTime(std::string_view raw);

// Where the value of each member of a JSON object sits in its text.
struct Slice {
  size_t at = 0;
  size_t size = 0;
};

// The slices of the values of a JSON object's members, when `text` is one
// object with no white space between its members.
bool SplitObject(std::string_view text, std::vector<Slice>& values);

// The last payload of one type, member by member when it is an object.
struct PayloadRef {
  std::string text;
  std::vector<Slice> values;
  bool split = false;

  std::string_view value(size_t i) const {
    return std::string_view(text).substr(values[i].at, values[i].size);
  }
  // The text between value i-1 and value i (i == size: after the last).
  std::string_view gap(size_t i) const {
    size_t from = i == 0 ? 0 : values[i - 1].at + values[i - 1].size;
    size_t to = i == values.size() ? text.size() : values[i].at;
    return std::string_view(text).substr(from, to - from);
  }
};

inline constexpr size_t kMaxEditedMembers = 64;

// What both sides know before each record.
struct Context {
  // Deques: a text stays where it is while later ones are added.
  std::array<std::deque<std::string>, kTables> tables;
  std::vector<PayloadRef> payloads;  // by index in the type table
  bool hasPrevious = false;          // the previous record was not a raw line
  int64_t sequence = 0;
  std::string hash;  // the previous event's event_hash value
  int64_t time = 0;

  PayloadRef& payloadOf(size_t type) {
    if (payloads.size() <= type) payloads.resize(type + 1);
    return payloads[type];
  }
  void follow(int64_t seq, std::string_view eventHash) {
    hasPrevious = true;
    sequence = seq;
    hash.assign(eventHash);
  }
  bool next(int64_t& seq) const {
    if (!hasPrevious || sequence == std::numeric_limits<int64_t>::max()) return false;
    seq = sequence + 1;
    return true;
  }
};

}  // namespace norvale::report::chain_codec::record
