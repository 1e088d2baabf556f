// Sealing, compressing, listing and reading the ledger's sealed segments.

#include "internal/compliance/segments.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "internal/base/file.h"
#include "internal/compliance/files.h"
#include "internal/compliance/gzip.h"
#include "internal/compliance/ledger_scan.h"

namespace norvale::compliance {

namespace {

constexpr std::string_view kPrefix = "events.";
constexpr std::string_view kPlain = ".log";
constexpr std::string_view kCompressed = ".log.gz";
constexpr std::string_view kTemporary = ".log.gz.tmp";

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
  return s.compressed ? gunzipFile(s.path, sink) : readFileChunks(s.path, sink);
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

namespace {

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
      auto packed = gzipFile(path);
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

}  // namespace norvale::compliance
