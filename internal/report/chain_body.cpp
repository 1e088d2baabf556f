// A chain download read a stored block at a time, so that a device with a
// year of heartbeats never has its chain in the server's memory: the
// connection asks for the next piece only once the last one is on its way
// (see http_session_write.h), and what reading a piece took is handed back
// to the system before the next is read.

#include "internal/report/chain_body.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <memory>

#include "internal/report/chain_block.h"

namespace norvale::report {

namespace {

// A block a piece (chainPiece never cuts one): under 100 KB of a heartbeat
// chain, small enough for the allocator to reuse the same memory piece
// after piece instead of mapping fresh pages for each.
constexpr auto kSlice = static_cast<int64_t>(blocks::kBlockEvents);
// Trimming costs system calls and the next pieces' page faults; a few
// megabytes of freed memory between trims is little. Counted in bytes, as
// a piece of large events holds many times a heartbeat block's.
constexpr size_t kBytesPerTrim = 8u << 20;

// glibc keeps what a thread frees in that thread's arena, and the pieces are
// read on whichever worker is free: without this, each worker would keep
// its own high-water mark of block buffers. Other allocators give large
// freed ranges back by themselves.
void returnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

BodySource chainBody(Store& store, std::string device, int64_t epoch) {
  struct Cursor {
    int64_t after = INT64_MIN;
    bool done = false;
    size_t sinceTrim = 0;
  };
  auto cursor = std::make_shared<Cursor>();
  return [&store, device = std::move(device), epoch, cursor]() -> std::optional<std::string> {
    if (cursor->done) return std::string();
    if (cursor->sinceTrim >= kBytesPerTrim) {
      returnFreedMemory();
      cursor->sinceTrim = 0;
    }
    auto piece = store.chainPiece(device, epoch, cursor->after, kSlice);
    if (!piece) return std::nullopt;
    cursor->sinceTrim += piece->text.size();
    if (piece->lines < kSlice) cursor->done = true;
    cursor->after = piece->lastSequence;
    return std::move(piece->text);
  };
}

}  // namespace norvale::report
