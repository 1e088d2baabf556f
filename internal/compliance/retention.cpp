// Retention of sealed segments and the anchor that stands for what it
// removed.

#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/time_text.h"
#include "internal/compliance/files.h"
#include "internal/compliance/segments.h"

namespace norvale::compliance {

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
