#pragma once

// Blocks of one device's chain. A block holds a run of consecutive events of
// one device and epoch, already verified, in as few bytes as their content
// allows, and gives back the very lines it was made from. Pure: no storage,
// no clock, no keys.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace norvale::report::chain_codec {

// Encodes `lines` (canonical event lines, without their line feeds, in chain
// order) into one block. A line the compact form cannot represent exactly is
// kept as it stands inside the block, so encoding never refuses a line.
Result<std::string> EncodeBlock(std::span<const std::string_view> lines);

// The lines of a block, in order, byte for byte as they were given to
// EncodeBlock. A block that is damaged or not a block is an error, never a
// crash.
Result<std::vector<std::string>> DecodeBlock(std::string_view block);

// The same, handing each line to `each` in order without keeping them all;
// `each` returning false stops early (not an error).
Status DecodeBlockEach(std::string_view block,
                       const std::function<bool(std::string_view line)>& each);

}  // namespace norvale::report::chain_codec
