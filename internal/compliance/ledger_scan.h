#pragma once

// Reading the ledger file: its lines forward and backward, and the part of
// it an upload pass still has to send, found from the end of the file so
// that a pass costs what it sends rather than what the ledger holds.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/compliance/event.h"

namespace norvale::compliance {

// The longest line the ledger's readers take; a longer one is skipped.
inline constexpr size_t kMaxLine = 64 * 1024;

// One line of the file: a line feed ends it and a carriage return just
// before that is dropped; a last line without a line feed counts.
struct Line {
  std::string_view text;  // empty for an overlong line
  uint64_t offset = 0;    // of its first byte
  uint64_t length = 0;    // bytes before its line feed
  bool overlong = false;  // longer than kMaxLine: its text is not kept
  // Offset just past the line and its line feed.
  uint64_t next() const { return offset + length + 1; }
};

// Called for every overlong line a reader steps over.
using OverlongNote = std::function<void(const Line&)>;

// Lines of [start, end) of an open file, first to last. The text of a line
// stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(int fd, uint64_t start = 0, uint64_t end = UINT64_MAX)
      : fd_(fd), pos_(start), end_(end) {}
  // The next line, or nullopt at the end; an error only for a failed read.
  Result<std::optional<Line>> Next();

 private:
  Status fill();
  int fd_;
  uint64_t pos_;  // file offset of buf_[0]
  uint64_t end_;
  std::string buf_;
  size_t used_ = 0;  // bytes of buf_ already returned
  bool eof_ = false;
};

// Lines of [0, end) of an open file, last to first, with the same rules.
class ReverseLineReader {
 public:
  ReverseLineReader(int fd, uint64_t end) : fd_(fd), cursor_(end), bufStart_(end) {}
  Result<std::optional<Line>> Prev();

 private:
  Status extendBack(uint64_t to);
  int fd_;
  uint64_t cursor_;  // everything from here on has been returned
  std::string buf_;  // file bytes from bufStart_
  uint64_t bufStart_;
};

// The device and sequence of a line in the ledger's own encoding, read from
// its first two members without decoding the rest; nullopt when the line
// does not start that way (the caller then decodes it in full).
struct LineKey {
  std::string_view device;
  int64_t sequence = 0;
};
std::optional<LineKey> peekLineKey(std::string_view line);

// Where the events of `device` with a sequence of at least fromSeq begin in
// [0, end): just after the last line, counted from the end, that holds an
// event of that device with a lower sequence (0 when there is none).
// Sequences grow along the file, so every event the pass must send lies
// after that line.
Result<uint64_t> findUnsentStart(int fd, uint64_t end, const std::string& device, int64_t fromSeq,
                                 const OverlongNote& note);

// The events of `device` with a sequence of at least fromSeq in [start,
// end), in file order; empty, undecodable and overlong lines are skipped.
class EventReader {
 public:
  EventReader(int fd, uint64_t start, uint64_t end, std::string device, int64_t fromSeq,
              OverlongNote note)
      : lines_(fd, start, end),
        device_(std::move(device)),
        fromSeq_(fromSeq),
        note_(std::move(note)) {}
  Result<std::optional<Event>> Next();

 private:
  LineReader lines_;
  std::string device_;
  int64_t fromSeq_;
  OverlongNote note_;
};

// Events of `device` with a sequence of at least fromSeq, in file order; a
// missing ledger has none.
Result<std::vector<Event>> readLedgerFrom(const std::string& ledgerPath, const std::string& device,
                                          int64_t fromSeq, const OverlongNote& note = nullptr);

}  // namespace norvale::compliance
