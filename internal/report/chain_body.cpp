// A chain download read in slices, so that a device with a year of
// heartbeats never has its whole chain in the server's memory.

#include "internal/report/chain_body.h"

#include <cstdint>
#include <memory>

namespace norvale::report {

namespace {
constexpr int64_t kSlice = 1000;
}  // namespace

BodySource chainBody(Store& store, std::string device, int64_t epoch) {
  struct Cursor {
    int64_t after = INT64_MIN;
    bool done = false;
  };
  auto cursor = std::make_shared<Cursor>();
  return [&store, device = std::move(device), epoch, cursor]() -> std::optional<std::string> {
    if (cursor->done) return std::string();
    auto rows = store.chainSlice(device, epoch, cursor->after, kSlice);
    if (!rows) return std::nullopt;
    if (rows->size() < static_cast<size_t>(kSlice)) cursor->done = true;
    std::string piece;
    for (const auto& r : *rows) {
      piece += r.line;
      piece += '\n';
    }
    if (!rows->empty()) cursor->after = rows->back().sequence;
    return piece;
  };
}

}  // namespace norvale::report
