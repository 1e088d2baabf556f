// Writing the member-level form: each line's record keeps what the
// context cannot give back, and nothing is learnt from a line that is not
// in the ledger's layout (it goes in raw).

#include "internal/report/chain_codec_form.h"

#include "internal/report/chain_codec_record.h"
#include "internal/report/chain_codec_wire.h"

namespace norvale::report::chain_codec::form {
namespace {

using namespace record;
using wire::PutText;
using wire::PutVarint;

// Writes the index of an entry equal to `value`, or the table's size followed by the text when
// none is equal, which is how tabledValue tells a new entry; with ["a","b"], "c" writes 2 and "c"
// and returns 2.
size_t putTabled(std::string& out, std::deque<std::string>& table, std::string_view value) {
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i] == value) {
      PutVarint(out, i);
      return i;
    }
  }
  PutVarint(out, table.size());
  PutText(out, value);
  table.emplace_back(value);
  return table.size() - 1;
}

// Kind byte 0 and the raw bytes when the text is quoted base64 of exactly kHashBytes; otherwise
// kind 1 and the text as it stands.
void putHash(std::string& out, std::string_view raw) {
  std::string bytes;
  if (UnquoteBase64(raw, kHashBytes, bytes)) {
    out.push_back(0);
    out += bytes;
  } else {
    out.push_back(1);
    PutText(out, raw);
  }
}

// An edit is written only when both payloads split into the same number of members, at most
// kMaxEditedMembers, with every one of the n+1 gaps between values equal; the mask then sets bit i
// for each changed value. Either way this payload becomes the reference for the type's next event.
void putPayload(std::string& out, PayloadRef& ref, std::string_view payload) {
  std::vector<Slice> values;
  bool split = SplitObject(payload, values);
  PayloadRef next{std::string(payload), std::move(values), split};
  bool editable = ref.split && split && next.values.size() == ref.values.size() &&
                  next.values.size() <= kMaxEditedMembers;
  for (size_t i = 0; editable && i <= next.values.size(); ++i) editable = next.gap(i) == ref.gap(i);
  if (editable) {
    uint64_t mask = 0;
    for (size_t i = 0; i < next.values.size(); ++i)
      if (next.value(i) != ref.value(i)) mask |= uint64_t{1} << i;
    PutVarint(out, kPayloadEdit);
    PutVarint(out, mask);
    for (size_t i = 0; i < next.values.size(); ++i)
      if (mask & (uint64_t{1} << i)) PutText(out, next.value(i));
  } else {
    PutVarint(out, kPayloadText);
    PutText(out, payload);
  }
  ref = std::move(next);
}

// Appends the record of one event line; false (nothing written, nothing
// learnt) when the line is not in the ledger's form.
bool putEvent(Context& cx, std::string_view line, std::string& records, std::string& sigs) {
  // The only refusals come before anything is written or learnt; past them every path writes a
  // record.
  auto split = SplitLine(line);
  if (!split) return false;
  const Values& v = *split;
  auto seq = CanonicalInt(v[kSequence]);
  if (!seq) return false;

  uint64_t flags = 0;
  // The record goes into `out` first, because its flags, written before it, are known only at the
  // end.
  std::string out;
  putTabled(out, cx.tables[0], v[kDevice]);
  if (int64_t implied = 0; !cx.next(implied) || implied != *seq) {
    flags |= kSequenceGiven;
    PutVarint(out, wire::Zigzag(*seq));
  }
  size_t type = putTabled(out, cx.tables[1], v[kType]);
  if (auto t = CanonicalTime(v[kCreatedAt])) {
    PutVarint(out, wire::Zigzag(*t - cx.time));
    cx.time = *t;
  } else {
    flags |= kTimeText;
    PutText(out, v[kCreatedAt]);
  }
  putTabled(out, cx.tables[2], v[kBoot]);
  putTabled(out, cx.tables[3], v[kProcess]);
  // previous_hash is left out only when it equals the hash of the event just encoded.
  if (!cx.hasPrevious || v[kPrevious] != cx.hash) {
    flags |= kPreviousGiven;
    putHash(out, v[kPrevious]);
  }
  std::string scratch;
  AppendLine(scratch, v, true);
  // event_hash is left out when the digest of the line's `true` form gives it back.
  if (QuotedDigest(scratch) != v[kHash]) {
    flags |= kHashGiven;
    putHash(out, v[kHash]);
  }
  if (!v[kStateHash].empty()) {
    flags |= kState;
    if (QuotedDigest(v[kPayload]) != v[kStateHash]) {
      flags |= kStateGiven;
      PutText(out, v[kStateHash]);
    }
  }
  putPayload(out, cx.payloadOf(type), v[kPayload]);
  // A signature that is quoted base64 of exactly kSignatureBytes goes into the shared signature
  // bytes; any other goes into the record as text.
  if (UnquoteBase64(v[kSignature], kSignatureBytes, scratch)) {
    sigs += scratch;
  } else {
    flags |= kSignatureText;
    PutText(out, v[kSignature]);
  }
  cx.follow(*seq, v[kHash]);
  PutVarint(records, flags);
  records += out;
  return true;
}

}  // namespace

// `raw` holds ascending line indexes forced into raw records, consumed from its front as the loop
// passes them; a line putEvent refuses also goes in raw, and each raw line clears hasPrevious so
// the next record names its previous hash.
std::string EncodeBody(std::span<const std::string_view> lines, std::span<const size_t> raw,
                       size_t& rawCount) {
  Context cx;
  std::string records, sigs;
  rawCount = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    bool forced = !raw.empty() && raw.front() == i;
    if (forced) raw = raw.subspan(1);
    if (!forced && putEvent(cx, lines[i], records, sigs)) continue;
    PutVarint(records, kRaw);
    PutText(records, lines[i]);
    cx.hasPrevious = false;
    ++rawCount;
  }
  std::string body;
  // The signature count comes first so the decoder can split the signatures off the end before
  // reading any record.
  PutVarint(body, sigs.size() / kSignatureBytes);
  body += records;
  body += sigs;
  return body;
}

}  // namespace norvale::report::chain_codec::form
