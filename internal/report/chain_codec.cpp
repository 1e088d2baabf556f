// Stand-in block form until the compact form lands: a tag byte, then each
// line as a 4-byte big-endian length and its bytes.

#include "internal/report/chain_codec.h"

namespace norvale::report::chain_codec {
namespace {

constexpr char kRawTag = 'R';

void putLength(std::string& out, size_t n) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xff));
}

}  // namespace

Result<std::string> EncodeBlock(std::span<const std::string_view> lines) {
  std::string out(1, kRawTag);
  for (std::string_view line : lines) {
    if (line.size() > 0xffffffffu) return Fail("chain block: line too long");
    putLength(out, line.size());
    out.append(line);
  }
  return out;
}

Status DecodeBlockEach(std::string_view block,
                       const std::function<bool(std::string_view line)>& each) {
  if (block.empty() || block[0] != kRawTag) return Fail("chain block: unknown block form");
  size_t at = 1;
  while (at < block.size()) {
    if (block.size() - at < 4) return Fail("chain block: truncated length");
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(block[at + i]);
    at += 4;
    if (block.size() - at < n) return Fail("chain block: truncated line");
    if (!each(block.substr(at, n))) return {};
    at += n;
  }
  return {};
}

Result<std::vector<std::string>> DecodeBlock(std::string_view block) {
  std::vector<std::string> lines;
  auto ok = DecodeBlockEach(block, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  if (!ok) return Fail(ok.error());
  return lines;
}

}  // namespace norvale::report::chain_codec
