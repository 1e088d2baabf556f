// Reading a chain's rows: the blocks a query needs, decoded, then the open
// tail; the events API's pages, the downloads and an upload's comparison
// of resent events all come through here.

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "internal/compliance/event.h"
#include "internal/report/chain_block.h"
#include "internal/report/chain_store.h"

namespace norvale::report {

namespace nc = norvale::compliance;

namespace {

constexpr int64_t kMaxPage = 1000;
// Blocks fetched per statement while a reader walks the chain.
constexpr int64_t kBlocksPerRead = 8;

constexpr const char* kBlockColumns = "first_seq, last_seq, received, form, digest, body";
// What a download fetches ahead of the block it decodes: up to this many
// blocks, as long as they are likely to stay within this many packed bytes
// (heartbeat blocks pack to about 8 KB, blocks of large events to far more).
constexpr int64_t kBlocksAhead = 16;
constexpr size_t kBytesAhead = 1u << 20;
// Blocks a download's piece holds when the fetched ones allow: each piece
// costs two hand-overs between threads, which a loaded machine makes slow.
constexpr int64_t kBlocksPerPiece = 2;

// The blocks after a sequence, in order: the first may hold it too.
const std::string& blocksAfterSql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM chain_blocks WHERE device_id = $1 AND epoch = $2 AND first_seq > $3 AND "
      "last_seq > $4 ORDER BY first_seq LIMIT $5",
      kBlockColumns);
  return sql;
}

Error damagedAt(const Error& e, std::string_view device, int64_t epoch, int64_t first) {
  return e.Wrap(ErrorKind::Damaged,
                fmt::format("device {} epoch {} block at sequence {}", device, epoch, first));
}

// A stored block, its lines decoded.
struct Block {
  int64_t firstSeq = 0;
  std::vector<std::string> lines;
  std::vector<UnixTime> received;
};

// A sequence that blocks before it cannot reach: a block never holds more
// than kBlockEvents, so one holding `seq` starts after seq - kBlockEvents.
int64_t lowestStart(int64_t seq) {
  constexpr auto n = static_cast<int64_t>(blocks::kBlockEvents);
  return seq > INT64_MIN + n ? seq - n : INT64_MIN;
}

// Hands each line of a stored block's row to `each` with its sequence,
// after the block's checks; `each` returning false stops.
Status eachLineOf(const Row& r, std::string_view device, int64_t epoch,
                  const std::function<bool(int64_t, std::string_view)>& each) {
  const int64_t first = r.integer(0), count = r.integer(1) - first + 1;
  if (count < 1 || count > static_cast<int64_t>(blocks::kBlockEvents))
    return Fail(damagedAt(Error(ErrorKind::Damaged, "stored chain damaged: bad block bounds"),
                          device, epoch, first));
  const std::string& body = r.text(5);
  int64_t seq = first;
  auto ok = blocks::unpackBlock(static_cast<blocks::BlockForm>(r.integer(3)), body, r.integer(4),
                                count, [&](std::string_view line) { return each(seq++, line); });
  if (!ok) return Fail(damagedAt(ok.error(), device, epoch, first));
  return {};
}

Result<Block> decodeRow(const Row& r, std::string_view device, int64_t epoch) {
  Block b;
  b.firstSeq = r.integer(0);
  auto ok = eachLineOf(r, device, epoch, [&](int64_t, std::string_view line) {
    b.lines.emplace_back(line);
    return true;
  });
  if (!ok) return Fail(ok.error());
  auto received = blocks::decodeReceived(r.text(2), b.lines.size());
  if (!received) return Fail(damagedAt(received.error(), device, epoch, b.firstSeq));
  b.received = std::move(*received);
  return b;
}

// The type and creation time an event's line holds; the creation time falls
// back to its receipt, as it did when the event was stored.
StoredEvent eventOf(int64_t epoch, int64_t seq, std::string line, UnixTime received) {
  StoredEvent e{epoch, seq, "", received, received, std::move(line)};
  if (auto ev = nc::decodeEvent(e.line)) {
    e.type = ev->Type;
    if (auto t = parseRFC3339(ev->CreatedAt)) e.createdAt = *t;
  }
  return e;
}

}  // namespace

Result<StoredHashes> storedHashes(Db& db, const DeviceRecord& d, std::span<const int64_t> seqs) {
  StoredHashes out;
  if (seqs.empty()) return out;
  // This transaction's own blocks may still be in the pack pool.
  if (auto ok = db.sendHeld(); !ok) return Fail(ok.error());
  auto [lo, hi] = std::ranges::minmax(seqs);
  auto want = [&](int64_t seq) { return std::ranges::binary_search(seqs, seq); };
  auto note = [&](int64_t seq, std::string_view line) {
    if (!want(seq)) return;
    if (auto e = nc::decodeEvent(line)) out.emplace(seq, std::move(e->EventHash));
  };
  auto tail = db.query(
      "SELECT seq, line FROM chain_tail WHERE device_id = $1 AND epoch = $2 AND seq >= $3 AND "
      "seq <= $4",
      {d.id, d.epoch, lo, hi});
  if (!tail) return Fail(tail.error());
  for (const auto& r : *tail) note(r.integer(0), r.text(1));
  auto rows =
      db.queryBytes(fmt::format("SELECT {} FROM chain_blocks WHERE device_id = $1 AND epoch = "
                                "$2 AND first_seq > $3 AND first_seq <= $4 AND last_seq >= $5",
                                kBlockColumns),
                    {d.id, d.epoch, lowestStart(lo), hi, lo});
  if (!rows) return Fail(rows.error());
  for (auto& r : *rows) {
    auto b = decodeRow(r, d.id, d.epoch);
    if (!b) return Fail(b.error());
    for (size_t i = 0; i < b->lines.size(); ++i)
      note(b->firstSeq + static_cast<int64_t>(i), b->lines[i]);
  }
  return out;
}

Result<EventPage> readEvents(Db& db, const EventQuery& q, int64_t epoch) {
  // This transaction's own blocks may still be in the pack pool.
  if (auto ok = db.sendHeld(); !ok) return Fail(ok.error());
  const int64_t limit = std::clamp<int64_t>(q.limit, 1, kMaxPage);
  const auto want = static_cast<size_t>(limit + 1);
  std::vector<StoredEvent> found;
  auto inWindow = [&](const StoredEvent& e) {
    return (!q.from || e.createdAt >= *q.from) && (!q.to || e.createdAt <= *q.to);
  };

  // The open tail holds the newest events.
  std::vector<Param> params{std::string_view(q.device), epoch};
  std::string filters;
  if (q.from) {
    params.emplace_back(*q.from);
    filters += fmt::format(" AND created_at >= ${}", params.size());
  }
  if (q.to) {
    params.emplace_back(*q.to);
    filters += fmt::format(" AND created_at <= ${}", params.size());
  }
  if (q.beforeSequence) {
    params.emplace_back(*q.beforeSequence);
    filters += fmt::format(" AND seq < ${}", params.size());
  }
  params.emplace_back(static_cast<int64_t>(want));
  auto tail = db.run(fmt::format("SELECT seq, received_at, line FROM chain_tail WHERE device_id = "
                                 "$1 AND epoch = $2{} ORDER BY seq DESC LIMIT ${}",
                                 filters, params.size()),
                     params);
  if (!tail) return Fail(tail.error());
  for (auto& r : *tail)
    found.push_back(eventOf(epoch, r.integer(0), std::move(*r.cols.at(2)), r.integer(1)));

  // Then the blocks, newest first, skipping those wholly outside the times.
  std::string blockFilters;
  std::vector<Param> bparams{std::string_view(q.device), epoch, int64_t{0}};
  if (q.from) {
    bparams.emplace_back(*q.from);
    blockFilters += fmt::format(" AND max_created >= ${}", bparams.size());
  }
  if (q.to) {
    bparams.emplace_back(*q.to);
    blockFilters += fmt::format(" AND min_created <= ${}", bparams.size());
  }
  const std::string sql = fmt::format(
      "SELECT {} FROM chain_blocks WHERE device_id = $1 AND epoch = $2 AND first_seq < $3{} "
      "ORDER BY first_seq DESC LIMIT ${}",
      kBlockColumns, blockFilters, bparams.size() + 1);
  bparams.emplace_back(int64_t{1});
  const int64_t before = q.beforeSequence.value_or(INT64_MAX);
  int64_t below = before;
  while (found.size() < want) {
    constexpr auto n = static_cast<int64_t>(blocks::kBlockEvents);
    const int64_t blocksWanted = std::clamp<int64_t>(
        (static_cast<int64_t>(want - found.size()) + n - 1) / n, 1, kBlocksPerRead);
    bparams[2] = below;
    bparams.back() = blocksWanted;
    auto rows = db.runBytes(sql, bparams);
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) {
      auto b = decodeRow(r, q.device, epoch);
      if (!b) return Fail(b.error());
      for (size_t i = b->lines.size(); i-- > 0 && found.size() < want;) {
        int64_t seq = b->firstSeq + static_cast<int64_t>(i);
        if (seq >= before) continue;
        StoredEvent e = eventOf(epoch, seq, std::move(b->lines[i]), b->received[i]);
        if (inWindow(e)) found.push_back(std::move(e));
      }
      below = b->firstSeq;
      if (found.size() >= want) break;
    }
    if (rows->size() < static_cast<size_t>(blocksWanted)) break;
  }

  EventPage page;
  if (found.size() > static_cast<size_t>(limit)) {
    found.resize(static_cast<size_t>(limit));
    page.nextBefore = found.back().sequence;
  }
  page.events = std::move(found);
  return page;
}

Status walkChain(Db& db, std::string_view device, int64_t epoch, int64_t afterSequence,
                 int64_t limit, const std::function<void(int64_t, std::string_view)>& each) {
  // This transaction's own blocks may still be in the pack pool.
  if (auto ok = db.sendHeld(); !ok) return Fail(ok.error());
  const int64_t want = std::max<int64_t>(limit, 1);
  int64_t given = 0;
  const std::string& sql = blocksAfterSql();
  int64_t after = afterSequence;
  for (;;) {
    // As many blocks as full ones would need: a block's bytes are the
    // costly part of the read.
    constexpr auto n = static_cast<int64_t>(blocks::kBlockEvents);
    const int64_t blocksWanted = std::clamp<int64_t>((want - given + n - 1) / n, 1, kBlocksPerRead);
    auto rows = db.queryBytes(sql, {device, epoch, lowestStart(after), after, blocksWanted});
    if (!rows) return Fail(rows.error());
    for (auto& r : *rows) {
      int64_t last = after;
      auto ok = eachLineOf(r, device, epoch, [&](int64_t seq, std::string_view line) {
        if (seq > after) {
          each(seq, line);
          ++given;
          last = seq;
        }
        return true;
      });
      if (!ok) return ok;
      after = last;
      if (given >= want) return {};
    }
    if (rows->size() < static_cast<size_t>(blocksWanted)) break;
  }
  auto tail = db.query(
      "SELECT seq, line FROM chain_tail WHERE device_id = $1 AND epoch = $2 AND seq > $3 ORDER BY "
      "seq LIMIT $4",
      {device, epoch, after, want - given});
  if (!tail) return Fail(tail.error());
  for (const auto& r : *tail) each(r.integer(0), r.text(1));
  return {};
}

Result<int64_t> readChainPiece(Db& db, std::string_view device, int64_t epoch, ChainCursor& c,
                               std::string& text) {
  int64_t given = 0;
  auto add = [&](int64_t seq, std::string_view line) {
    if (seq <= c.after) return;
    text.append(line);
    text.push_back('\n');
    c.after = seq;
    ++given;
  };
  for (int64_t blocks = 0;
       !c.done && (given == 0 || (blocks < kBlocksPerPiece && c.next < c.packed.size()));) {
    if (c.next < c.packed.size()) {
      // Moved out, so that its bytes go as soon as it is decoded.
      Row r = std::move(c.packed[c.next++]);
      auto ok = eachLineOf(r, device, epoch, [&](int64_t seq, std::string_view line) {
        add(seq, line);
        return true;
      });
      if (!ok) return Fail(ok.error());
      ++blocks;
      continue;
    }
    if (!c.blocksDone) {
      const int64_t want = c.fetch > 0 ? c.fetch : kBlocksAhead;
      auto rows =
          db.queryBytes(blocksAfterSql(), {device, epoch, lowestStart(c.after), c.after, want});
      if (!rows) return Fail(rows.error());
      c.blocksDone = rows->size() < static_cast<size_t>(want);
      c.packed = std::move(*rows);
      c.next = 0;
      // The next fetch as many as blocks like these fit in kBytesAhead.
      size_t bytes = 0;
      for (const auto& r : c.packed) bytes += r.text(2).size() + r.text(5).size();
      if (!c.packed.empty())
        c.fetch = std::clamp<int64_t>(
            static_cast<int64_t>(kBytesAhead / std::max<size_t>(1, bytes / c.packed.size())), 1,
            kBlocksAhead);
      continue;
    }
    // The open tail is shorter than a block: a piece of its own.
    constexpr auto n = static_cast<int64_t>(blocks::kBlockEvents);
    auto tail = db.query(
        "SELECT seq, line FROM chain_tail WHERE device_id = $1 AND epoch = $2 AND seq > $3 ORDER "
        "BY seq LIMIT $4",
        {device, epoch, c.after, n});
    if (!tail) return Fail(tail.error());
    for (const auto& r : *tail) add(r.integer(0), r.text(1));
    c.done = tail->size() < static_cast<size_t>(n);
  }
  return given;
}

}  // namespace norvale::report
