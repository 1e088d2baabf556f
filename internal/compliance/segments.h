#pragma once

// Sealed segments of the ledger: events.log, once it is large and (when a
// reporting server is configured) wholly acknowledged, is renamed to
// events.<first>-<last>.log and a fresh events.log continues the chain. The
// sealed file is then compressed to events.<first>-<last>.log.gz (gzip, so
// that zcat reads it) and the plain copy removed. A segment never changes
// once sealed; together with events.log, in sequence order, the segments are
// the one chain.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/compliance/event.h"
#include "internal/compliance/gzip.h"
#include "internal/compliance/storage.h"

namespace norvale::compliance {

struct Segment {
  int64_t first = 0;
  int64_t last = 0;
  std::string path;
  bool compressed = false;
};

// events.<first>-<last>.log in dir.
std::string segmentPath(const std::string& dir, int64_t first, int64_t last);

// The segments of dir in sequence order. A range found both plain and
// compressed is given as the compressed file: it only gets its name once it
// is whole on disk, and the plain one is what a crash left behind.
Result<std::vector<Segment>> listSegments(const std::string& dir);

// Hands a segment's (decompressed) bytes to sink, in order, a chunk at a
// time. A compressed file that ends before its end marker is an error.
Status readSegment(const Segment& s, const ChunkSink& sink);
Result<std::string> readSegmentWhole(const Segment& s);

// The events of a segment's text that belong to `device` and have a
// sequence of at least fromSeq, in order; other lines are skipped.
std::vector<Event> eventsOfText(std::string_view text, const std::string& device, int64_t fromSeq);

// The last decodable event of a segment.
Result<std::optional<Event>> lastEventOf(const Segment& seg);

// The last decodable event of the newest segment, if any.
Result<std::optional<Event>> lastSealedEvent(const std::string& dir);

// Under the exclusive ledger lock: renames events.log to the plain segment
// [first, last]. The new events.log is created by the next append, which
// notices that the file it holds is no longer at the path; that append's
// directory sync makes the rename durable together with the new name.
Status sealLedger(Storage& fs, const std::string& dir, int64_t first, int64_t last);

// Compresses each plain segment of dir that has no compressed copy yet,
// then removes the plain ones and any temporary file a crash left. Each
// step is durable before the next, so that at any crash a segment's events
// are whole in at least one of its two files.
Status compressSegments(Storage& fs, const std::string& dir);

// Moves the segments aside, as the archive on a change of device does with
// events.log: each renamed to its own name followed by ".<stamp>.archived".
Status archiveSegments(Storage& fs, const std::string& dir, std::string_view stamp);

// The last event removed with its segment: the first kept event's
// previous_hash must match it, so a tail whose start was removed still
// checks its first link. anchor.json beside the ledger.
struct Anchor {
  int64_t sequence = 0;
  std::string eventHash;
};
std::string anchorPath(const std::string& dir);
// nullopt when there is no anchor.json.
Result<std::optional<Anchor>> loadAnchor(const std::string& dir);
Status saveAnchor(Storage& fs, const std::string& dir, const Anchor& a);

// What the ledger takes on disk (events.log and the segments) and its
// oldest kept event, for the status report.
struct LedgerUsage {
  uint64_t bytes = 0;
  size_t segments = 0;
  std::optional<Event> oldest;  // none in an empty ledger
};
Result<LedgerUsage> ledgerUsage(const std::string& dir);

// Retention: removes the oldest segments whose every event is acknowledged
// (at or below `acked`) and was created before `before`, oldest first and
// never one after a segment that stays, so the kept chain has no hole. The
// newest segment always stays: after a seal it holds the chain head. The
// anchor names the last removed event before anything is removed. Returns
// how many segments went.
Result<size_t> removeExpiredSegments(Storage& fs, const std::string& dir, int64_t acked,
                                     std::chrono::system_clock::time_point before);

}  // namespace norvale::compliance
