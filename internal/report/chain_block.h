#pragma once

// How the store cuts a device's chain into blocks and packs each one: when a
// block is sealed, the checked encoding of its lines, and the small facts
// kept beside a block's bytes (when its events arrived, a digest that tells
// damage on disk apart from a chain that was never right). Pure: no storage.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/report/model.h"

namespace norvale::report::blocks {

// A block is sealed at this many events, or when an event comes an hour or
// more after the block's first: a year of heartbeats makes some 8,800
// blocks, and an upload never re-encodes more than one open block's worth.
inline constexpr size_t kBlockEvents = 128;
inline constexpr int64_t kBlockSeconds = 3600;

// The block being filled: how many events it has and its first one's time.
struct OpenBlock {
  size_t count = 0;
  UnixTime firstCreated = 0;
};
// Whether an event created at `created` starts a new block after `open`.
bool startsNewBlock(const OpenBlock& open, UnixTime created);

// How a stored body holds its lines: the chain codec's block, or the lines
// themselves joined by line feeds (a canonical line never holds one) when
// the codec did not give them back exactly.
enum class BlockForm : int64_t { Codec = 0, Lines = 1 };

struct PackedBlock {
  BlockForm form = BlockForm::Codec;
  std::string body;
  int64_t digest = 0;
  bool fellBack = false;  // the codec failed or did not round-trip: form is Lines
  bool recoded = false;   // the first encoding did not round-trip, so the second ran
};

using Encoder = std::function<Result<std::string>(std::span<const std::string_view>)>;
using Decoder = std::function<Status(std::string_view block,
                                     const std::function<bool(std::string_view)>& each)>;

// Encodes `lines`, decodes the result and compares it line for line; only a
// block that gives back exactly what it was made from is kept in codec form.
// When the first encoding does not, `recode` (if given) encodes again and its
// block is checked the same way; failing that, the lines are kept as they are.
PackedBlock packBlock(std::span<const std::string_view> lines, const Encoder& encode,
                      const Decoder& decode, const Encoder& recode = {});
// The same with the chain codec: its encoding without a check of its own
// first (this check is the one that counts, so one decode a block is
// enough), and only after a mismatch its self-checking encoding, which keeps
// the lines the compact form got wrong as they stand.
PackedBlock packBlock(std::span<const std::string_view> lines);

// First 8 bytes of the body's BLAKE2b, as a signed integer for the row.
int64_t bodyDigest(std::string_view body);

// Hands the `count` lines of a stored body to `each` in order (false from
// it stops). A body whose digest, form or line count is not what the row
// says is ErrorKind::Damaged: the store, not the device, is at fault.
Status unpackBlock(BlockForm form, std::string_view body, int64_t digest, int64_t count,
                   const std::function<bool(std::string_view)>& each);

// When each event of a block was received, as runs of equal times (an
// upload's events share one): varints of (run length, time minus the run
// before's), a few bytes per upload instead of eight per event.
std::string encodeReceived(std::span<const UnixTime> times);
// Damaged when the runs do not add up to `count`.
Result<std::vector<UnixTime>> decodeReceived(std::string_view runs, size_t count);

}  // namespace norvale::report::blocks
