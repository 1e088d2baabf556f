// Reading the member-level form, every length and reference checked before
// use and the lines' total bounded, so that a damaged body is an error.

#include "internal/report/chain_codec_form.h"

#include <charconv>

#include "internal/base/time_text.h"
#include "internal/report/chain_codec_record.h"
#include "internal/report/chain_codec_wire.h"

namespace norvale::report::chain_codec::form {
namespace {

using namespace record;

Error damaged(std::string_view what) { return Error("chain block: " + std::string(what)); }

// Reads records in the order putEvent writes them. `cx_` holds the same context the encoder kept
// (tables, last time, last hash and previous payload per type), so each record is read against
// everything decoded before it. `left_` is the output budget still free, lowered by each emitted
// line.
class Decoder {
 public:
  Decoder(std::string_view records, std::string_view sigs, size_t maxOutput)
      : in_(records), sigs_(sigs), left_(maxOutput) {}

  // The next line into line_; an error for anything the encoder cannot have
  // written.
  Status Next() {
    uint64_t flags = 0;
    // Any flag bit outside kKnownFlags is something the encoder never sets.
    if (!in_.Varint(flags) || (flags & ~kKnownFlags) != 0) return Fail(damaged("bad record"));
    if (flags & kRaw) {
      std::string_view raw;
      // A raw record carries no other flag. Clearing hasPrevious follows the encoder, so the
      // record after it must give its previous_hash itself.
      if (flags != kRaw || !in_.Text(raw)) return Fail(damaged("bad raw line"));
      cx_.hasPrevious = false;
      return emit(raw);
    }
    // The encoder sets kStateGiven only together with kState.
    if ((flags & kStateGiven) && !(flags & kState)) return Fail(damaged("bad record flags"));

    // In line order; the sequence and the time sit between tabled members.
    Values v{};
    // Only the type's index is kept, because it selects the previous payload to edit against; the
    // other indexes are discarded.
    size_t type = 0, unused = 0;
    int64_t seq = 0;
    if (!tabledValue(cx_.tables[0], unused, v[kDevice])) return Fail(damaged("bad device"));
    // Without kSequenceGiven the sequence is the one the context implies after the previous event,
    // as putEvent leaves it out only when they agree.
    if (flags & kSequenceGiven) {
      uint64_t z = 0;
      if (!in_.Varint(z)) return Fail(damaged("truncated sequence"));
      seq = wire::Unzigzag(z);
    } else if (!cx_.next(seq)) {
      return Fail(damaged("sequence without a previous event"));
    }
    if (!tabledValue(cx_.tables[1], type, v[kType])) return Fail(damaged("bad type"));
    if (auto ok = time(flags, v[kCreatedAt]); !ok) return ok;
    if (!tabledValue(cx_.tables[2], unused, v[kBoot]) ||
        !tabledValue(cx_.tables[3], unused, v[kProcess]))
      return Fail(damaged("bad boot_id or process"));
    // 24 characters hold any int64 in decimal, sign included; v[kSequence] points into this
    // buffer, which lives until the line is built below.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, seq).ptr;
    v[kSequence] = std::string_view(digits, end - digits);

    if (flags & kPreviousGiven) {
      if (!hash(previous_, v[kPrevious])) return Fail(damaged("bad previous_hash"));
    } else if (cx_.hasPrevious) {
      v[kPrevious] = cx_.hash;
    } else {
      return Fail(damaged("previous_hash without a previous event"));
    }
    if ((flags & kHashGiven) && !hash(hash_, v[kHash])) return Fail(damaged("bad event_hash"));
    if ((flags & kStateGiven) && !in_.Text(v[kStateHash])) return Fail(damaged("bad state_hash"));
    if (auto ok = payload(cx_.payloadOf(type), v[kPayload]); !ok) return ok;
    // With kState but no kStateGiven, the state hash was the quoted digest of the payload, so it
    // is recomputed.
    if ((flags & kState) && !(flags & kStateGiven)) {
      state_ = QuotedDigest(v[kPayload]);
      v[kStateHash] = state_;
    }
    if (flags & kSignatureText) {
      if (!in_.Text(v[kSignature])) return Fail(damaged("bad signature"));
    } else {
      std::string_view raw;
      // DecodeBody cuts sigs_ to a whole number of kSignatureBytes slices, so a non-empty sigs_
      // always holds one full signature, and signatures are taken in record order.
      if (sigs_.empty()) return Fail(damaged("missing signature"));
      raw = sigs_.substr(0, kSignatureBytes);
      sigs_.remove_prefix(kSignatureBytes);
      QuoteBase64(signature_, raw);
      v[kSignature] = signature_;
    }
    // An event_hash left out is the digest of the line built in its `true` form; the size is
    // checked before building, so a damaged record cannot grow a line past the budget.
    if (!(flags & kHashGiven)) {
      if (LineSize(v, true) > left_) return Fail(damaged("lines longer than the block allows"));
      line_.clear();
      AppendLine(line_, v, true);
      hash_ = QuotedDigest(line_);
      v[kHash] = hash_;
    }
    if (LineSize(v, false) > left_) return Fail(damaged("lines longer than the block allows"));
    line_.clear();
    AppendLine(line_, v, false);
    // The context learns this sequence and hash only after the line is complete, so the next
    // record is read against it.
    cx_.follow(seq, v[kHash]);
    left_ -= line_.size();
    return {};
  }

  std::string_view line() const { return line_; }
  // Both the records and the signatures must be used up; DecodeBody calls this after the last
  // event to refuse trailing bytes.
  bool Done() const { return in_.Left() == 0 && sigs_.empty(); }

 private:
  Status emit(std::string_view raw) {
    if (raw.size() > left_) return Fail(damaged("lines longer than the block allows"));
    line_.assign(raw);
    left_ -= raw.size();
    return {};
  }

  // Index i below the table size names an entry already seen; i equal to the size is followed by
  // the new text, which is added; anything larger is damaged. With two entries, 0 and 1 refer back
  // and 2 adds the third. A deque keeps earlier entries in place as it grows, so views returned
  // before stay valid.
  bool tabledValue(std::deque<std::string>& table, size_t& index, std::string_view& value) {
    uint64_t i = 0;
    if (!in_.Varint(i) || i > table.size()) return false;
    if (i == table.size()) {
      std::string_view text;
      if (!in_.Text(text)) return false;
      table.emplace_back(text);
    }
    index = i;
    value = table[i];
    return true;
  }

  Status time(uint64_t flags, std::string_view& value) {
    if (flags & kTimeText) {
      if (!in_.Text(value)) return Fail(damaged("bad created_at"));
      return {};
    }
    uint64_t z = 0;
    if (!in_.Varint(z)) return Fail(damaged("truncated created_at"));
    int64_t t = 0;
    // The varint is a zigzagged difference from the previous event's time: a previous time of 1000
    // and a difference of 30 give 1030, checked for overflow and against kMinTime and kMaxTime
    // before it is formatted.
    if (__builtin_add_overflow(cx_.time, wire::Unzigzag(z), &t) || t < kMinTime || t > kMaxTime)
      return Fail(damaged("created_at out of range"));
    cx_.time = t;
    time_ = '"';
    time_ += FormatRFC3339(t);
    time_ += '"';
    value = time_;
    return {};
  }

  bool hash(std::string& scratch, std::string_view& value) {
    unsigned char kind = 0;
    if (!in_.Byte(kind)) return false;
    // Kind 1 is the hash text as it stood; kind 0 is kHashBytes raw bytes to quote as base64; any
    // other kind byte is damaged.
    if (kind == 1) return in_.Text(value);
    std::string_view bytes;
    if (kind != 0 || !in_.Bytes(kHashBytes, bytes)) return false;
    QuoteBase64(scratch, bytes);
    value = scratch;
    return true;
  }

  // A text payload becomes the new reference for its type. An edit must follow a reference that
  // split into members, and names in `mask` the members whose values follow in order; every other
  // value and all the text between them is copied from the reference.
  Status payload(PayloadRef& ref, std::string_view& value) {
    uint64_t mode = 0;
    if (!in_.Varint(mode)) return Fail(damaged("truncated payload"));
    if (mode == kPayloadText) {
      std::string_view text;
      if (!in_.Text(text)) return Fail(damaged("bad payload"));
      ref.text.assign(text);
      ref.split = SplitObject(ref.text, ref.values);
      value = ref.text;
      return {};
    }
    uint64_t mask = 0;
    if (mode != kPayloadEdit || !ref.split || !in_.Varint(mask))
      return Fail(damaged("bad payload reference"));
    size_t n = ref.values.size();
    // A mask bit at or above n names a member the reference lacks; the shift is skipped once n
    // reaches kMaxEditedMembers.
    if (n < kMaxEditedMembers && (mask >> n) != 0) return Fail(damaged("bad payload reference"));
    std::vector<std::string_view> values(n);
    size_t size = ref.text.size();
    for (size_t i = 0; i < n; ++i) {
      values[i] = ref.value(i);
      if (mask & (uint64_t{1} << i)) {
        if (!in_.Text(values[i])) return Fail(damaged("bad payload member"));
        size = size - ref.values[i].size + values[i].size();
      }
    }
    // The edited payload's size is worked out from the replaced values before any text is built,
    // so an oversized result is refused without allocating it.
    if (size > left_) return Fail(damaged("lines longer than the block allows"));
    PayloadRef next;
    next.text.reserve(size);
    next.values.resize(n);
    for (size_t i = 0; i < n; ++i) {
      next.text += ref.gap(i);
      next.values[i] = {next.text.size(), values[i].size()};
      next.text += values[i];
    }
    next.text += ref.gap(n);
    next.split = true;
    // The rebuilt payload replaces the reference, so the next event of this type edits against it;
    // `values` pointed into the old reference, which stays alive until this move.
    ref = std::move(next);
    value = ref.text;
    return {};
  }

  wire::Reader in_;
  std::string_view sigs_;
  size_t left_;
  Context cx_;
  std::string line_, time_, previous_, hash_, state_, signature_;
};

}  // namespace

// The body is a varint signature count, then the records, then the signatures, each
// kSignatureBytes long.
Status DecodeBody(std::string_view body, size_t events, size_t maxOutput,
                  const std::function<bool(std::string_view line)>& each) {
  wire::Reader head(body);
  uint64_t sigCount = 0;
  // Comparing the count with the bytes left before multiplying keeps sigCount * kSignatureBytes
  // from overflowing.
  if (!head.Varint(sigCount) || sigCount > head.Left() / kSignatureBytes)
    return Fail(damaged("bad signature count"));
  size_t sigBytes = sigCount * kSignatureBytes;
  std::string_view rest = body.substr(body.size() - head.Left());
  // Every record takes a byte at least.
  if (events > rest.size() - sigBytes) return Fail(damaged("more events than records"));
  Decoder d(rest.substr(0, rest.size() - sigBytes), rest.substr(rest.size() - sigBytes), maxOutput);
  for (size_t i = 0; i < events; ++i) {
    if (auto ok = d.Next(); !ok) return ok;
    // A reader that returns false ends decoding successfully, without the trailing-data check.
    if (!each(d.line())) return {};
  }
  if (!d.Done()) return Fail(damaged("data after the last record"));
  return {};
}

}  // namespace norvale::report::chain_codec::form
