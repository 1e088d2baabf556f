// Sealing, compressing, listing and reading the ledger's sealed segments.

#include "internal/compliance/segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/time_text.h"
#include "internal/compliance/files.h"
#include "internal/compliance/ledger_scan.h"

namespace norvale::compliance {

namespace {

constexpr std::string_view kPrefix = "events.";
constexpr std::string_view kPlain = ".log";
constexpr std::string_view kCompressed = ".log.gz";
constexpr std::string_view kTemporary = ".log.gz.tmp";
constexpr size_t kChunk = 1 << 20;

struct Name {
  int64_t first = 0;
  int64_t last = 0;
};

bool parseNumber(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18 || (s[0] == '0' && s.size() > 1)) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// events.<first>-<last> followed by `suffix`.
std::optional<Name> parseName(std::string_view file, std::string_view suffix) {
  if (file.size() <= kPrefix.size() + suffix.size() || !file.starts_with(kPrefix) ||
      !file.ends_with(suffix))
    return std::nullopt;
  std::string_view range =
      file.substr(kPrefix.size(), file.size() - kPrefix.size() - suffix.size());
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  Name n;
  if (!parseNumber(range.substr(0, dash), n.first) || !parseNumber(range.substr(dash + 1), n.last))
    return std::nullopt;
  if (n.first < 1 || n.last < n.first) return std::nullopt;
  return n;
}

Result<std::vector<std::string>> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    if (errno == ENOENT) return out;
    return Fail(Error::Sys("open " + dir, errno));
  }
  while (dirent* e = ::readdir(d.get())) out.emplace_back(e->d_name);
  return out;
}

// An open file for reading, closed when it goes.
class ReadFd {
 public:
  explicit ReadFd(const std::string& path) : fd_(OpenForReading(path)), errno_(errno) {}
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ReadFd(const ReadFd&) = delete;
  ReadFd& operator=(const ReadFd&) = delete;
  int get() const { return fd_; }
  Error error(const std::string& path) const { return Error::Sys("open " + path, errno_); }

 private:
  int fd_;
  int errno_;
};

struct ZStream {
  z_stream z{};
  bool inflating;
  explicit ZStream(bool inflate) : inflating(inflate) {}
  ~ZStream() {
    if (inflating) {
      ::inflateEnd(&z);
    } else {
      ::deflateEnd(&z);
    }
  }
};

Result<std::string> compress(const std::string& path) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  ZStream zs(false);
  // windowBits 15 + 16: a gzip member rather than a bare zlib stream.
  if (::deflateInit2(&zs.z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Fail("compress " + path + ": zlib refused to start");
  std::string in(kChunk, '\0');
  std::string out;
  char buf[64 * 1024];
  for (bool eof = false; !eof;) {
    ssize_t got = ::read(fd, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    eof = got == 0;
    zs.z.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.z.avail_in = static_cast<uInt>(got);
    int rc;
    do {
      zs.z.next_out = reinterpret_cast<Bytef*>(buf);
      zs.z.avail_out = sizeof buf;
      rc = ::deflate(&zs.z, eof ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return Fail("compress " + path + ": zlib stream error");
      out.append(buf, sizeof buf - zs.z.avail_out);
    } while (zs.z.avail_out == 0);
    if (eof && rc != Z_STREAM_END) return Fail("compress " + path + ": stream not finished");
  }
  return out;
}

Status inflateFile(const std::string& path, const ChunkSink& sink) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  ZStream zs(true);
  if (::inflateInit2(&zs.z, 15 + 16) != Z_OK)
    return Fail("decompress " + path + ": zlib refused to start");
  std::string in(256 * 1024, '\0');
  std::string out(kChunk, '\0');
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ssize_t got = ::read(fd, in.data(), in.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    if (got == 0) return Fail("decompress " + path + ": the file ends before its end marker");
    zs.z.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.z.avail_in = static_cast<uInt>(got);
    while (zs.z.avail_in > 0 && rc != Z_STREAM_END) {
      zs.z.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.z.avail_out = static_cast<uInt>(out.size());
      rc = ::inflate(&zs.z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return Fail(fmt::format("decompress {}: {}", path, zs.z.msg ? zs.z.msg : "corrupt data"));
      size_t produced = out.size() - zs.z.avail_out;
      if (produced > 0) {
        if (auto st = sink(std::string_view(out.data(), produced)); !st) return st;
      }
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
  }
  return {};
}

Status readPlain(const std::string& path, const ChunkSink& sink) {
  ReadFd file(path);
  if (file.get() < 0) return Fail(file.error(path));
  const int fd = file.get();
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::Sys("read " + path, errno));
    if (got == 0) return {};
    if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(got))); !st) return st;
  }
}

}  // namespace

std::string segmentPath(const std::string& dir, int64_t first, int64_t last) {
  return joinPath(dir, fmt::format("{}{}-{}{}", kPrefix, first, last, kPlain));
}

Result<std::vector<Segment>> listSegments(const std::string& dir) {
  auto names = namesIn(dir);
  if (!names) return Fail(names.error());
  std::map<std::pair<int64_t, int64_t>, Segment> found;
  for (const auto& file : *names) {
    bool compressed = false;
    auto n = parseName(file, kPlain);
    if (!n) {
      n = parseName(file, kCompressed);
      compressed = true;
    }
    if (!n) continue;
    Segment& s = found[{n->first, n->last}];
    if (!s.path.empty() && s.compressed) continue;
    s = Segment{n->first, n->last, joinPath(dir, file), compressed};
  }
  std::vector<Segment> out;
  out.reserve(found.size());
  for (auto& [range, s] : found) out.push_back(std::move(s));
  return out;
}

Status readSegment(const Segment& s, const ChunkSink& sink) {
  return s.compressed ? inflateFile(s.path, sink) : readPlain(s.path, sink);
}

Result<std::string> readSegmentWhole(const Segment& s) {
  std::string out;
  auto st = readSegment(s, [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

namespace {

// Calls fn with each line of text that a reader of the ledger takes (not
// empty, not overlong), until fn returns false.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (line.empty() || line.size() > kMaxLine) continue;
    if (!fn(line)) return;
  }
}

}  // namespace

std::vector<Event> eventsOfText(std::string_view text, const std::string& device, int64_t fromSeq) {
  std::vector<Event> out;
  eachLine(text, [&](std::string_view line) {
    if (auto key = peekLineKey(line); key && (key->device != device || key->sequence < fromSeq))
      return true;
    auto e = decodeEvent(line);
    if (e && e->DeviceUUID == device && e->Sequence >= fromSeq) out.push_back(std::move(*e));
    return true;
  });
  return out;
}

namespace {

// The last decodable event of a segment.
Result<std::optional<Event>> lastEventOf(const Segment& seg) {
  auto text = readSegmentWhole(seg);
  if (!text) return Fail(text.error());
  std::string_view rest(*text);
  while (!rest.empty()) {
    if (rest.back() == '\n') rest.remove_suffix(1);
    size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty() && line.size() <= kMaxLine) {
      if (auto e = decodeEvent(line)) return std::optional<Event>(std::move(*e));
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl + 1);
  }
  return std::optional<Event>();
}

std::optional<Event> firstEventOfText(std::string_view text) {
  std::optional<Event> first;
  eachLine(text, [&](std::string_view line) {
    if (auto e = decodeEvent(line)) first = std::move(*e);
    return !first;
  });
  return first;
}

}  // namespace

Result<std::optional<Event>> lastSealedEvent(const std::string& dir) {
  auto segments = listSegments(dir);
  if (!segments) return Fail(segments.error());
  if (segments->empty()) return std::optional<Event>();
  return lastEventOf(segments->back());
}

Status sealLedger(Storage& fs, const std::string& dir, int64_t first, int64_t last) {
  if (auto renamed = fs.Rename(joinPath(dir, "events.log"), segmentPath(dir, first, last));
      !renamed)
    return Fail(renamed.error().Wrap("seal ledger"));
  return {};
}

Status compressSegments(Storage& fs, const std::string& dir) {
  auto names = namesIn(dir);
  if (!names) return Fail(names.error());
  for (const auto& file : *names) {
    if (parseName(file, kTemporary)) (void)fs.Remove(joinPath(dir, file));
  }
  std::map<std::pair<int64_t, int64_t>, bool> compressed;
  std::vector<std::pair<Name, std::string>> plain;
  for (const auto& file : *names) {
    if (auto n = parseName(file, kCompressed)) compressed[{n->first, n->last}] = true;
    if (auto n = parseName(file, kPlain)) plain.emplace_back(*n, joinPath(dir, file));
  }
  for (const auto& [n, path] : plain) {
    if (!compressed.contains({n.first, n.last})) {
      auto packed = compress(path);
      if (!packed) return Fail(packed.error());
      std::string target = path + ".gz";
      std::string tmp = target + ".tmp";
      auto fd = fs.Open(tmp, Storage::OpenMode::Truncate, 0644);
      if (!fd) return Fail(fd.error());
      Status st = fs.Write(*fd, *packed);
      if (st) st = fs.Sync(*fd);
      Status closed = fs.Close(*fd);
      if (st && !closed) st = closed;
      if (st) st = fs.Rename(tmp, target);
      if (!st) {
        (void)fs.Remove(tmp);
        return Fail(st.error().Wrap("compress segment"));
      }
      // The compressed copy is durable before the plain one goes.
      if (auto synced = fs.SyncDir(dir); !synced) return synced;
    }
    if (auto removed = fs.Remove(path); !removed) return removed;
  }
  return {};
}

Status archiveSegments(Storage& fs, const std::string& dir, std::string_view stamp) {
  auto names = namesIn(dir);
  if (!names) return Fail(names.error());
  std::sort(names->begin(), names->end());
  for (const auto& file : *names) {
    if (!parseName(file, kPlain) && !parseName(file, kCompressed)) continue;
    std::string path = joinPath(dir, file);
    if (auto renamed = fs.Rename(path, fmt::format("{}.{}.archived", path, stamp)); !renamed)
      return renamed;
  }
  return {};
}

Result<size_t> removeExpiredSegments(Storage& fs, const std::string& dir, int64_t acked,
                                     std::chrono::system_clock::time_point before) {
  auto segments = listSegments(dir);
  if (!segments) return Fail(segments.error());
  auto anchor = loadAnchor(dir);
  if (!anchor) return Fail(anchor.error());
  const int64_t anchored = *anchor ? (*anchor)->sequence : 0;
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  size_t removable = 0;
  std::optional<Anchor> next;
  for (size_t i = 0; i + 1 < segments->size(); ++i) {
    const Segment& seg = (*segments)[i];
    // What a removal cut short: the anchor already stands for it.
    if (seg.last <= anchored) {
      removable = i + 1;
      continue;
    }
    if (seg.last > acked) break;
    auto last = lastEventOf(seg);
    if (!last) return Fail(last.error());
    if (!*last || (*last)->Sequence != seg.last) break;  // not what its name says: keep it
    auto created = ParseRFC3339((*last)->CreatedAt);
    if (!created || *created >= cutoff) break;
    removable = i + 1;
    next = Anchor{(*last)->Sequence, (*last)->EventHash};
  }
  if (removable == 0) return size_t{0};
  // Durable before the first removal: a kept chain always starts right
  // after the anchor, whichever removals a crash leaves undone.
  if (next) {
    if (auto saved = saveAnchor(fs, dir, *next); !saved) return Fail(saved.error());
  }
  for (size_t i = 0; i < removable; ++i) {
    const Segment& seg = (*segments)[i];
    if (auto removed = fs.Remove(seg.path); !removed) return Fail(removed.error());
    // A plain copy a crashed compression left holds the same events.
    (void)::unlink(segmentPath(dir, seg.first, seg.last).c_str());
  }
  if (auto synced = fs.SyncDir(dir); !synced) return Fail(synced.error());
  return removable;
}

Result<LedgerUsage> ledgerUsage(const std::string& dir) {
  auto segments = listSegments(dir);
  if (!segments) return Fail(segments.error());
  LedgerUsage u;
  u.segments = segments->size();
  auto sizeOf = [&](const std::string& path) -> Status {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      u.bytes += static_cast<uint64_t>(st.st_size);
    } else if (errno != ENOENT) {
      return Fail(Error::Sys("stat " + path, errno));
    }
    return {};
  };
  for (const auto& s : *segments) {
    if (auto st = sizeOf(s.path); !st) return Fail(st.error());
  }
  std::string events = joinPath(dir, "events.log");
  if (auto st = sizeOf(events); !st) return Fail(st.error());
  // The oldest event is the first line of the oldest file that holds one.
  for (const auto& s : *segments) {
    auto text = readSegmentWhole(s);
    if (!text) return Fail(text.error());
    if (auto first = firstEventOfText(*text)) {
      u.oldest = std::move(first);
      return u;
    }
  }
  auto text = ReadFile(events);
  if (text) {
    u.oldest = firstEventOfText(*text);
  } else if (text.error().Errno() != ENOENT) {
    return Fail(text.error());
  }
  return u;
}

std::string anchorPath(const std::string& dir) { return joinPath(dir, "anchor.json"); }

Result<std::optional<Anchor>> loadAnchor(const std::string& dir) {
  std::string path = anchorPath(dir);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Errno() == ENOENT) return std::optional<Anchor>();
    return Fail(text.error());
  }
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (!v.is_object()) return Fail(path + ": not a JSON object");
  auto seq = v.find("sequence");
  auto hash = v.find("event_hash");
  if (seq == v.end() || !seq->is_number_integer() || hash == v.end() || !hash->is_string())
    return Fail(path + ": sequence or event_hash missing");
  return std::optional<Anchor>(Anchor{seq->get<int64_t>(), hash->get<std::string>()});
}

Status saveAnchor(Storage& fs, const std::string& dir, const Anchor& a) {
  nlohmann::json v = {{"sequence", a.sequence}, {"event_hash", a.eventHash}};
  return replaceFileDurably(fs, anchorPath(dir), v.dump(), 0644);
}

}  // namespace norvale::compliance
