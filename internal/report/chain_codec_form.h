#pragma once

// The member-level form of a compact chain block, before compression: one
// record per line that keeps only what cannot be derived from the line's
// own other members and from the events before it in the block, and the
// signatures as raw bytes after all records (incompressible bytes apart
// from the repetitive ones, which then compress to almost nothing).
//
//   body    = varint signature count, records, signatures (64 bytes each)
//   record  = varint flags, then either the raw line (kRaw) or the members
//             in line order, each present only when its flag says so
//
// Each record is read against a context both sides keep alike: the four
// tables of repeated texts (device, type, boot, process), the last event's
// sequence, hash and time, and per type the last payload.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::report::chain_codec::form {

// The body of `lines`; a line whose index is in `raw` (sorted), or that
// the compact record cannot rebuild, is kept as it stands. `rawCount`
// receives how many lines were kept so.
std::string EncodeBody(std::span<const std::string_view> lines, std::span<const size_t> raw,
                       size_t& rawCount);

// Hands the `events` lines of `body` to `each` in order; more than
// `maxOutput` bytes of lines in all is an error, as is any inconsistency.
Status DecodeBody(std::string_view body, size_t events, size_t maxOutput,
                  const std::function<bool(std::string_view line)>& each);

}  // namespace norvale::report::chain_codec::form
