// Figures of the chain block codec on a real signed ledger: bytes per event
// of the blocks at each zstd level (and with a raw-content dictionary),
// and the rates of EncodeBlock (its self-check included), of packing as
// the store packs (the encoding unchecked, then one decode-and-compare)
// and of streaming decode. A year of one Mac comes from the ledger bench:
//
//   build/bench/ledger/ledger_bench generate /var/tmp/year 365
//   build/bench/chain_codec/chain_codec_bench /var/tmp/year/compliance/events.log
//   [EVENTS_PER_BLOCK]

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/compliance/ledger_scan.h"
#include "internal/report/chain_block.h"
#include "internal/report/chain_codec.h"
#include "internal/report/chain_codec_form.h"

namespace codec = norvale::report::chain_codec;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// One way of compressing the bodies, and what it came to.
struct Trial {
  const char* name;
  int level;
  bool dictionary;
  size_t bytes = 0;
  Clock::duration time{};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chain_codec_bench LEDGER_FILE [EVENTS_PER_BLOCK]\n");
    return 2;
  }
  size_t perBlock = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  if (perBlock == 0) perBlock = 128;
  int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }

  std::vector<Trial> trials = {{"zstd 1", 1, false},   {"zstd 3", 3, false},
                               {"zstd 9", 9, false},   {"zstd 19", 19, false},
                               {"zstd 22", 22, false}, {"zstd 19 + dictionary", 19, true}};
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  std::string dictionary;  // the first block's body, as raw content

  std::vector<std::string> blocks;
  size_t events = 0, lineBytes = 0, bodyBytes = 0, rawEvents = 0, mismatches = 0;
  Clock::duration encodeTime{}, packTime{};
  std::vector<std::string> lines;
  norvale::compliance::LineReader reader(fd);
  auto flush = [&] {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    size_t raw = 0;
    std::string body = codec::form::EncodeBody(views, {}, raw);
    bodyBytes += body.size();
    if (dictionary.empty()) dictionary = body;
    for (Trial& t : trials) {
      auto start = Clock::now();
      ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
      ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, t.level);
      ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
      // Without a dictionary header, zstd takes the bytes as raw content.
      if (t.dictionary) ZSTD_CCtx_loadDictionary(cctx.get(), dictionary.data(), dictionary.size());
      std::string out(ZSTD_compressBound(body.size()), '\0');
      size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), body.data(), body.size());
      t.time += Clock::now() - start;
      if (ZSTD_isError(n)) {
        std::fprintf(stderr, "%s: %s\n", t.name, ZSTD_getErrorName(n));
        std::exit(1);
      }
      t.bytes += n + 2;  // and the tag and count before the frame
    }

    auto start = Clock::now();
    codec::EncodeStats stats;
    auto block = codec::EncodeBlock(views, stats);
    encodeTime += Clock::now() - start;
    if (!block) {
      std::fprintf(stderr, "encode: %s\n", block.error().Text().c_str());
      std::exit(1);
    }
    // As the store packs a block: the encoding without the codec's own
    // check, then the store's decode-and-compare.
    start = Clock::now();
    (void)norvale::report::blocks::packBlock(views);
    packTime += Clock::now() - start;
    rawEvents += stats.rawEvents;
    mismatches += stats.mismatch;
    blocks.push_back(std::move(*block));
    events += lines.size();
    lines.clear();
  };
  for (;;) {
    auto line = reader.Next();
    if (!line) {
      std::fprintf(stderr, "read: %s\n", line.error().Text().c_str());
      return 1;
    }
    if (!*line) break;
    if ((*line)->overlong) continue;
    lineBytes += (*line)->text.size();
    lines.emplace_back((*line)->text);
    if (lines.size() == perBlock) flush();
  }
  if (!lines.empty()) flush();
  ::close(fd);
  if (events == 0) {
    std::fprintf(stderr, "no events in %s\n", argv[1]);
    return 1;
  }

  size_t blockBytes = 0;
  for (const auto& b : blocks) blockBytes += b.size();
  auto start = Clock::now();
  size_t decoded = 0, decodedBytes = 0;
  for (const auto& b : blocks) {
    auto ok = codec::DecodeBlockEach(b, [&](std::string_view line) {
      ++decoded;
      decodedBytes += line.size();
      return true;
    });
    if (!ok) {
      std::fprintf(stderr, "decode: %s\n", ok.error().Text().c_str());
      return 1;
    }
  }
  Clock::duration decodeTime = Clock::now() - start;
  if (decoded != events || decodedBytes != lineBytes) {
    std::fprintf(stderr, "decode gave %zu lines of %zu bytes, not %zu of %zu\n", decoded,
                 decodedBytes, events, lineBytes);
    return 1;
  }

  auto per = [&](double bytes) { return bytes / static_cast<double>(events); };
  std::printf("%zu events in %zu blocks of up to %zu; lines %.1f bytes/event\n", events,
              blocks.size(), perBlock, per(lineBytes));
  std::printf("member-level body before compression: %.2f bytes/event (64 of them signature)\n",
              per(bodyBytes));
  std::printf("%-24s %12s %16s\n", "compression", "bytes/event", "compress ev/s");
  for (const Trial& t : trials)
    std::printf("%-24s %12.2f %16.0f\n", t.name, per(t.bytes),
                static_cast<double>(events) / seconds(t.time));
  std::printf(
      "EncodeBlock (self-check included): %.2f bytes/event, %.0f events/s, %zu raw, "
      "%zu blocks fell back\n",
      per(blockBytes), static_cast<double>(events) / seconds(encodeTime), rawEvents, mismatches);
  std::printf("packBlock (as the store packs, one decode): %.0f events/s\n",
              static_cast<double>(events) / seconds(packTime));
  std::printf("DecodeBlockEach: %.0f events/s (%.0f MB/s of lines)\n",
              static_cast<double>(events) / seconds(decodeTime),
              static_cast<double>(lineBytes) / 1e6 / seconds(decodeTime));
  return 0;
}
