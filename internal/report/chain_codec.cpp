// The two block forms and the check that makes every block exact.
//
//   'C' compact:  tag, varint event count, one zstd frame (content size
//                 in its header, checksum at its end) of the member-level
//                 body
//   'R' plain:    tag, each line as a 4-byte big-endian length and its
//                 bytes; for what the compact form must not hold (more than
//                 kMaxCompactBytes) and for blocks written before it

#include "internal/report/chain_codec.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

#include "internal/report/chain_codec_form.h"
#include "internal/report/chain_codec_wire.h"

namespace norvale::report::chain_codec {
namespace {

constexpr char kPlainTag = 'R';
constexpr char kCompactTag = 'C';

// Chosen by measurement on a year of heartbeats (chain_codec_bench): what
// is left after the member-level form is the signatures, which no level
// compresses, and a few repetitive bytes, which every level does; level 3
// is within 0.01 byte an event of level 22 at twenty times its speed.
constexpr int kLevel = 3;

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error damaged(std::string_view what) { return Error("chain block: " + std::string(what)); }

Result<std::string> compress(std::string_view body) {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Fail("chain block: no compression context");
  // The frame's checksum (4 bytes a block) makes a block damaged on disk an
  // error here rather than a changed signature that reads as tampering.
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  std::string out(ZSTD_compressBound(body.size()), '\0');
  size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), body.data(), body.size());
  if (ZSTD_isError(n)) return Fail(fmt::format("chain block: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

// The content of one whole zstd frame, refusing before any allocation a
// frame that does not state its size or states more than a block may hold.
Result<std::string> decompress(std::string_view frame) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    return Fail(damaged("bad frame header"));
  if (size > kMaxCompactBytes) return Fail(damaged("frame larger than a block may be"));
  size_t framed = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
  if (ZSTD_isError(framed) || framed != frame.size())
    return Fail(damaged("truncated or padded frame"));
  thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Fail("chain block: no decompression context");
  std::string body(size, '\0');
  size_t n = ZSTD_decompressDCtx(dctx.get(), body.data(), body.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) return Fail(damaged("frame does not decompress"));
  return body;
}

std::string encodePlain(std::span<const std::string_view> lines) {
  std::string out(1, kPlainTag);
  for (std::string_view line : lines) {
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((line.size() >> shift) & 0xff));
    out.append(line);
  }
  return out;
}

Status decodePlain(std::string_view block, const std::function<bool(std::string_view)>& each,
                   size_t* count) {
  size_t at = 1;
  while (at < block.size()) {
    if (block.size() - at < 4) return Fail(damaged("truncated length"));
    size_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(block[at + i]);
    at += 4;
    if (block.size() - at < n) return Fail(damaged("truncated line"));
    if (count) ++*count;
    if (each && !each(block.substr(at, n))) return {};
    at += n;
  }
  return {};
}

// The tag and event count of a compact block; `frame` receives the rest.
Result<size_t> compactHead(std::string_view block, std::string_view& frame) {
  wire::Reader in(block.substr(1));
  uint64_t events = 0;
  if (!in.Varint(events)) return Fail(damaged("truncated event count"));
  frame = block.substr(block.size() - in.Left());
  return events;
}

Result<std::string> encodeCompact(std::span<const std::string_view> lines,
                                  std::span<const size_t> raw, size_t& rawCount) {
  std::string body = form::EncodeBody(lines, raw, rawCount);
  if (body.size() > kMaxCompactBytes) return Fail("chain block: compact body too large");
  auto frame = compress(body);
  if (!frame) return Fail(frame.error());
  std::string block(1, kCompactTag);
  wire::PutVarint(block, lines.size());
  block += *frame;
  return block;
}

// The indexes of the lines `block` does not give back exactly; all of them
// when it does not decode.
std::vector<size_t> mismatches(std::string_view block, std::span<const std::string_view> lines) {
  std::vector<size_t> bad;
  size_t i = 0;
  auto ok = DecodeBlockEach(block, [&](std::string_view line) {
    if (i >= lines.size() || line != lines[i]) bad.push_back(i);
    ++i;
    return true;
  });
  if (!ok || i != lines.size()) {
    bad.resize(lines.size());
    for (size_t k = 0; k < bad.size(); ++k) bad[k] = k;
  }
  return bad;
}

// The lines' total size; an error for a line no block form can hold.
Result<size_t> linesSize(std::span<const std::string_view> lines) {
  size_t total = 0;
  for (std::string_view line : lines) {
    if (line.size() > 0xffffffffu) return Fail("chain block: line too long");
    total += line.size();
  }
  return total;
}

}  // namespace

Result<std::string> EncodeBlock(std::span<const std::string_view> lines, EncodeStats& stats) {
  stats = EncodeStats{.events = lines.size()};
  auto total = linesSize(lines);
  if (!total) return Fail(total.error());
  if (*total <= kMaxCompactBytes) {
    // A line the compact form got wrong goes in raw on the second attempt;
    // should even that be wrong, the plain form below holds every line.
    std::vector<size_t> raw;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto block = encodeCompact(lines, raw, stats.rawEvents);
      if (!block) break;
      std::vector<size_t> bad = mismatches(*block, lines);
      if (bad.empty()) return block;
      stats.mismatch = true;
      std::vector<size_t> merged;
      std::set_union(raw.begin(), raw.end(), bad.begin(), bad.end(), std::back_inserter(merged));
      raw = std::move(merged);
    }
  }
  stats.rawEvents = lines.size();
  return encodePlain(lines);
}

Result<std::string> EncodeBlock(std::span<const std::string_view> lines) {
  EncodeStats stats;
  return EncodeBlock(lines, stats);
}

Result<std::string> EncodeBlockUnchecked(std::span<const std::string_view> lines) {
  auto total = linesSize(lines);
  if (!total) return Fail(total.error());
  if (*total <= kMaxCompactBytes) {
    size_t rawCount = 0;
    if (auto block = encodeCompact(lines, {}, rawCount)) return block;
  }
  return encodePlain(lines);
}

Status DecodeBlockEach(std::string_view block,
                       const std::function<bool(std::string_view line)>& each) {
  if (block.empty()) return Fail(damaged("empty block"));
  if (block[0] == kPlainTag) return decodePlain(block, each, nullptr);
  if (block[0] != kCompactTag) return Fail(damaged("unknown block form"));
  std::string_view frame;
  auto events = compactHead(block, frame);
  if (!events) return Fail(events.error());
  auto body = decompress(frame);
  if (!body) return Fail(body.error());
  return form::DecodeBody(*body, *events, kMaxCompactBytes, each);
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

Result<size_t> CountBlockEvents(std::string_view block) {
  if (block.empty()) return Fail(damaged("empty block"));
  if (block[0] == kPlainTag) {
    size_t count = 0;
    if (auto ok = decodePlain(block, nullptr, &count); !ok) return Fail(ok.error());
    return count;
  }
  if (block[0] != kCompactTag) return Fail(damaged("unknown block form"));
  std::string_view frame;
  return compactHead(block, frame);
}

}  // namespace norvale::report::chain_codec
