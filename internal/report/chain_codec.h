#pragma once

// Blocks of one device's chain. A block holds a run of consecutive events of
// one device and epoch, already verified, in as few bytes as their content
// allows, and gives back the very lines it was made from. Pure: no storage,
// no clock, no keys.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::report::chain_codec {

// Lines adding up to more than this go into a block uncompressed, so that
// a decoder can refuse any compact block that claims more.
inline constexpr size_t kMaxCompactBytes = size_t{64} << 20;

// What encoding a block did, for the caller's log and counters.
struct EncodeStats {
  size_t events = 0;
  size_t rawEvents = 0;  // kept as they stand inside the block
  // The compact form did not give some line back exactly when the block was
  // checked, and those lines were kept as they stand: a fault of the codec,
  // worth a log line, never a loss.
  bool mismatch = false;
};

// Encodes `lines` (canonical event lines, without their line feeds, in chain
// order) into one block. A line the compact form cannot represent exactly is
// kept as it stands inside the block, so encoding never refuses a line.
// The block is decoded and compared with `lines` before it is returned.
Result<std::string> EncodeBlock(std::span<const std::string_view> lines);
Result<std::string> EncodeBlock(std::span<const std::string_view> lines, EncodeStats& stats);

// The same without the decode-and-compare: for a caller that checks the
// block itself anyway, and calls EncodeBlock when its check finds a line
// the compact form got wrong.
Result<std::string> EncodeBlockUnchecked(std::span<const std::string_view> lines);

// The lines of a block, in order, byte for byte as they were given to
// EncodeBlock. A block that is damaged or not a block is an error, never a
// crash.
Result<std::vector<std::string>> DecodeBlock(std::string_view block);

// The same, handing each line to `each` in order without keeping them all;
// `each` returning false stops early (not an error).
Status DecodeBlockEach(std::string_view block,
                       const std::function<bool(std::string_view line)>& each);

// How many events a block says it holds, read from its first bytes without
// decoding them (a damaged block may still fail to decode).
Result<size_t> CountBlockEvents(std::string_view block);

}  // namespace norvale::report::chain_codec
