// libFuzzer target of the chain block codec. The first byte picks what the
// rest is:
//   0  a stored block: decoding it may fail but never crash, and what it
//      gives back goes through a block again unchanged;
//   1  a member-level body (its second byte the event count), decoded
//      without the zstd frame, so that every record path is reached;
//   2  lines separated by line feeds: encoded and decoded, they come back
//      byte for byte, and the compact form never needs its fallback.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/chain_codec.h"
#include "internal/report/chain_codec_form.h"

namespace codec = norvale::report::chain_codec;

namespace {

// Encodes and decodes; aborts on anything but the same lines.
void roundTrip(const std::vector<std::string_view>& lines) {
  codec::EncodeStats stats;
  auto block = codec::EncodeBlock(lines, stats);
  if (!block || stats.mismatch) std::abort();
  auto back = codec::DecodeBlock(*block);
  if (!back || back->size() != lines.size()) std::abort();
  for (size_t i = 0; i < lines.size(); ++i)
    if ((*back)[i] != lines[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: {
      auto lines = codec::DecodeBlock(in);
      if (lines) roundTrip(std::vector<std::string_view>(lines->begin(), lines->end()));
      break;
    }
    case 1: {
      if (in.empty()) break;
      size_t events = static_cast<unsigned char>(in[0]);
      std::vector<std::string> lines;
      auto ok = codec::form::DecodeBody(in.substr(1), events, 1 << 20, [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
      });
      if (ok) roundTrip(std::vector<std::string_view>(lines.begin(), lines.end()));
      break;
    }
    case 2: {
      std::vector<std::string_view> lines;
      for (size_t at = 0;;) {
        size_t end = in.find('\n', at);
        lines.push_back(in.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
      }
      roundTrip(lines);
      break;
    }
    default:
      break;
  }
  return 0;
}
