// Forward and backward line readers over the ledger file and the search for
// the part an upload pass has to send.

#include "internal/compliance/ledger_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norvale::compliance {

namespace {

constexpr size_t kChunk = 64 * 1024;

// Reads exactly n bytes at off; fewer only at the end of the file.
Result<size_t> preadFull(int fd, char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(Error::Sys("read ledger", errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// The last line feed among the first n bytes of buf.
size_t lastNewline(const std::string& buf, size_t n) {
  return n == 0 ? std::string::npos : std::string_view(buf.data(), n).rfind('\n');
}

std::string_view dropCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

Line makeLine(std::string_view text, uint64_t offset) {
  Line l;
  l.offset = offset;
  l.length = text.size();
  if (text.size() > kMaxLine) {
    l.overlong = true;
  } else {
    l.text = dropCR(text);
  }
  return l;
}

}  // namespace

// ---- forward ----

Status LineReader::fill() {
  buf_.erase(0, used_);
  pos_ += used_;
  used_ = 0;
  uint64_t at = pos_ + buf_.size();
  if (at >= end_) {
    eof_ = true;
    return {};
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end_ - at));
  size_t old = buf_.size();
  buf_.resize(old + want);
  auto got = preadFull(fd_, buf_.data() + old, want, at);
  if (!got) {
    buf_.resize(old);
    return Fail(got.error());
  }
  buf_.resize(old + *got);
  if (*got < want) eof_ = true;
  return {};
}

Result<std::optional<Line>> LineReader::Next() {
  for (;;) {
    size_t nl = buf_.find('\n', used_);
    if (nl != std::string::npos) {
      Line l = makeLine(std::string_view(buf_).substr(used_, nl - used_), pos_ + used_);
      used_ = nl + 1;
      return std::optional<Line>(l);
    }
    if (buf_.size() - used_ > kMaxLine) {
      // Too long to keep: step to its end without holding it.
      Line l;
      l.offset = pos_ + used_;
      l.overlong = true;
      for (;;) {
        used_ = buf_.size();
        if (eof_) break;
        if (auto st = fill(); !st) return Fail(st.error());
        nl = buf_.find('\n');
        if (nl != std::string::npos) {
          used_ = nl + 1;
          l.length = pos_ + nl - l.offset;
          return std::optional<Line>(l);
        }
      }
      l.length = pos_ + buf_.size() - l.offset;
      return std::optional<Line>(l);
    }
    if (eof_) {
      if (used_ == buf_.size()) return std::optional<Line>();
      Line l = makeLine(std::string_view(buf_).substr(used_), pos_ + used_);
      used_ = buf_.size();
      return std::optional<Line>(l);
    }
    if (auto st = fill(); !st) return Fail(st.error());
  }
}

// ---- backward ----

Status ReverseLineReader::extendBack(uint64_t to) {
  std::string chunk(bufStart_ - to, '\0');
  auto got = preadFull(fd_, chunk.data(), chunk.size(), to);
  if (!got) return Fail(got.error());
  if (*got != chunk.size()) return Fail("read ledger: the file shrank while being read");
  buf_.insert(0, chunk);
  bufStart_ = to;
  return {};
}

Result<std::optional<Line>> ReverseLineReader::Prev() {
  if (cursor_ == 0) return std::optional<Line>();
  buf_.resize(cursor_ - bufStart_);
  if (buf_.empty()) {
    if (auto st = extendBack(cursor_ > kChunk ? cursor_ - kChunk : 0); !st) return Fail(st.error());
  }
  // Every line but possibly the file's last one ends in a line feed.
  uint64_t contentEnd = buf_.back() == '\n' ? cursor_ - 1 : cursor_;
  uint64_t start;
  for (;;) {
    size_t within = static_cast<size_t>(contentEnd - bufStart_);
    if (size_t nl = lastNewline(buf_, within); nl != std::string::npos) {
      start = bufStart_ + nl + 1;
      break;
    }
    if (bufStart_ == 0) {
      start = 0;
      break;
    }
    if (within > kMaxLine) {
      // Too long to keep: look for its start without holding it.
      Line l;
      l.overlong = true;
      uint64_t pos = bufStart_;
      for (;;) {
        if (pos == 0) {
          start = 0;
          break;
        }
        uint64_t from = pos > kChunk ? pos - kChunk : 0;
        buf_.clear();
        bufStart_ = pos;
        if (auto st = extendBack(from); !st) return Fail(st.error());
        if (size_t nl = lastNewline(buf_, buf_.size()); nl != std::string::npos) {
          start = bufStart_ + nl + 1;
          break;
        }
        pos = from;
      }
      l.offset = start;
      l.length = contentEnd - start;
      cursor_ = start;
      return std::optional<Line>(l);
    }
    uint64_t from = bufStart_ > kChunk ? bufStart_ - kChunk : 0;
    if (auto st = extendBack(from); !st) return Fail(st.error());
  }
  Line l = makeLine(
      std::string_view(buf_).substr(static_cast<size_t>(start - bufStart_), contentEnd - start),
      start);
  cursor_ = start;
  return std::optional<Line>(l);
}

// ---- the unsent part ----

std::optional<LineKey> peekLineKey(std::string_view line) {
  constexpr std::string_view kHead = "{\"device_uuid\":\"";
  constexpr std::string_view kSeq = "\",\"sequence\":";
  if (!line.starts_with(kHead)) return std::nullopt;
  size_t quote = line.find_first_of("\"\\", kHead.size());
  // An escaped character means the text differs from its bytes: decode.
  if (quote == std::string_view::npos || line[quote] != '"') return std::nullopt;
  LineKey key;
  key.device = line.substr(kHead.size(), quote - kHead.size());
  if (line.substr(quote, kSeq.size()) != kSeq) return std::nullopt;
  size_t i = quote + kSeq.size();
  bool negative = i < line.size() && line[i] == '-';
  if (negative) ++i;
  size_t digits = i;
  uint64_t value = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(line[i] - '0');
    ++i;
  }
  if (i == digits || i >= line.size() || line[i] != ',') return std::nullopt;
  if (line[digits] == '0' && i - digits > 1) return std::nullopt;  // not the ledger's own form
  if (negative) {
    if (value > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    key.sequence = static_cast<int64_t>(0 - value);
  } else {
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    key.sequence = static_cast<int64_t>(value);
  }
  return key;
}

Result<uint64_t> findUnsentStart(int fd, uint64_t end, const std::string& device, int64_t fromSeq,
                                 const OverlongNote& note) {
  ReverseLineReader lines(fd, end);
  for (;;) {
    auto next = lines.Prev();
    if (!next) return Fail(next.error());
    if (!*next) return uint64_t{0};
    const Line& l = **next;
    if (l.overlong) {
      if (note) note(l);
      continue;
    }
    if (l.text.empty()) continue;
    if (auto key = peekLineKey(l.text)) {
      if (key->device != device || key->sequence >= fromSeq) continue;
    }
    // Only a line that really holds such an event ends the search.
    auto e = decodeEvent(l.text);
    if (!e || e->DeviceUUID != device || e->Sequence >= fromSeq) continue;
    return std::min(l.next(), end);
  }
}

Result<std::optional<Event>> EventReader::Next() {
  for (;;) {
    auto next = lines_.Next();
    if (!next) return Fail(next.error());
    if (!*next) return std::optional<Event>();
    const Line& l = **next;
    if (l.overlong) {
      if (note_) note_(l);
      continue;
    }
    if (l.text.empty()) continue;
    auto e = decodeEvent(l.text);
    if (!e || e->DeviceUUID != device_ || e->Sequence < fromSeq_) continue;
    return std::optional<Event>(std::move(*e));
  }
}

Result<std::vector<Event>> readLedgerFrom(const std::string& ledgerPath, const std::string& device,
                                          int64_t fromSeq, const OverlongNote& note) {
  std::vector<Event> events;
  int fd;
  do {
    fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return events;
    return Fail(Error::Sys("open " + ledgerPath, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys("stat " + ledgerPath, e));
  }
  uint64_t end = static_cast<uint64_t>(st.st_size);
  auto start = findUnsentStart(fd, end, device, fromSeq, note);
  if (!start) {
    ::close(fd);
    return Fail(start.error());
  }
  EventReader reader(fd, *start, end, device, fromSeq, note);
  for (;;) {
    auto e = reader.Next();
    if (!e) {
      ::close(fd);
      return Fail(e.error());
    }
    if (!*e) break;
    events.push_back(std::move(**e));
  }
  ::close(fd);
  return events;
}

}  // namespace norvale::compliance
