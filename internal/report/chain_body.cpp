// A chain download read a block or two at a time, so that a device with a
// year of heartbeats never has its chain in the server's memory: the
// connection asks for the next piece while it sends the last one, and no
// further (see http_session_write.h); the blocks are fetched a few at a time,
// still packed, and what reading took is handed back to the system now and
// then.

#include "internal/report/chain_body.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdint>
#include <memory>

#include "internal/report/chain_store.h"

namespace norvale::report {

namespace {

// Trimming costs system calls and the next pieces' page faults (every 8 MB,
// a sixth of the CPU of a year's download went to them); some megabytes of freed
// memory between trims is little. Counted in bytes, as a piece of large
// events holds many times a heartbeat block's.
constexpr size_t kBytesPerTrim = 16u << 20;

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
  struct State {
    ChainCursor cursor;
    size_t sinceTrim = 0;
  };
  auto state = std::make_shared<State>();
  return [&store, device = std::move(device), epoch, state]() -> std::optional<std::string> {
    if (state->cursor.done) return std::string();
    if (state->sinceTrim >= kBytesPerTrim) {
      returnFreedMemory();
      state->sinceTrim = 0;
    }
    auto piece = store.chainPiece(device, epoch, state->cursor);
    if (!piece) return std::nullopt;
    state->sinceTrim += piece->text.size();
    return std::move(piece->text);
  };
}

}  // namespace norvale::report
