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

// About one block a piece: chainSlice never cuts a block.
constexpr auto kSlice = static_cast<int64_t>(blocks::kBlockEvents);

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
  };
  auto cursor = std::make_shared<Cursor>();
  return [&store, device = std::move(device), epoch, cursor]() -> std::optional<std::string> {
    if (cursor->done) return std::string();
    returnFreedMemory();
    auto rows = store.chainSlice(device, epoch, cursor->after, kSlice);
    if (!rows) return std::nullopt;
    if (rows->size() < static_cast<size_t>(kSlice)) cursor->done = true;
    size_t bytes = 0;
    for (const auto& r : *rows) bytes += r.line.size() + 1;
    std::string piece;
    piece.reserve(bytes);
    for (const auto& r : *rows) {
      piece += r.line;
      piece += '\n';
    }
    if (!rows->empty()) cursor->after = rows->back().sequence;
    return piece;
  };
}

}  // namespace norvale::report
