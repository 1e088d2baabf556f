// Writing a chain's rows: an upload's events into the open tail, and each
// block that fills sealed into one row of packed bytes.

#include "internal/report/chain_store.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/words.h"
#include "internal/report/chain_block.h"
#include "internal/report/pack_pool.h"
#include "internal/report/sha256.h"
#include "internal/report/sql_text.h"

namespace norvale::report {

namespace {

// The pool that packs blocks, with libcrypto (the codec's digest) loaded
// before it starts, so that at exit the pool's threads are joined before
// libcrypto cleans up after them.
PackPool& blockPacker() {
  static PackPool& pool = (Sha256Ready(), packPool());
  return pool;
}

struct TailRow {
  int64_t seq = 0;
  UnixTime created = 0, received = 0;
  std::string line;
};

// Takes the device's open tail out, in sequence order: one statement, so
// that sealing costs an upload one round trip more, not two.
Result<std::vector<TailRow>> takeTail(Db& db, std::string_view device, int64_t epoch) {
  auto rows = db.query(
      "DELETE FROM chain_tail WHERE device_id = $1 AND epoch = $2 RETURNING seq, created_at, "
      "received_at, line",
      {device, epoch});
  if (!rows) return Fail(rows.error());
  std::vector<TailRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows)
    out.push_back({r.integer(0), r.integer(1), r.integer(2), std::move(*r.cols.at(3))});
  std::ranges::sort(out, {}, &TailRow::seq);
  return out;
}

Status insertTail(Db& db, const DeviceRecord& d, std::span<const CheckedEvent> batch,
                  std::span<const EventToStore> which, UnixTime receivedAt) {
  // One statement per hundred rows instead of one per event.
  constexpr size_t kCols = 6, kMaxRows = 100;
  std::vector<Param> params;
  for (size_t first = 0; first < which.size(); first += kMaxRows) {
    size_t n = std::min(kMaxRows, which.size() - first);
    const std::string& sql = rowsStatement(
        "INSERT INTO chain_tail (device_id, epoch, seq, created_at, received_at, line) VALUES ", n,
        kCols);
    params.clear();
    for (size_t r = 0; r < n; ++r) {
      const EventToStore& s = which[first + r];
      const CheckedEvent& c = batch[s.index];
      params.insert(params.end(),
                    {Param(std::string_view(d.id)), Param(d.epoch), Param(c.event->Sequence),
                     Param(s.createdAt), Param(receivedAt), Param(c.line)});
    }
    // Held back: it travels with the lane's next statement.
    if (auto done = db.defer(sql, params); !done) return done;
  }
  return {};
}

// A sealed block on its way through the pack pool: its lines, then its
// body in the form the row takes.
struct Packing {
  Dialect dialect = Dialect::Sqlite;
  std::vector<std::string> lines;
  std::string runs;  // receipt times, as the row takes them
  // Set by pack():
  blocks::BlockForm form = blocks::BlockForm::Codec;
  std::string body;
  int64_t digest = 0;
  bool fellBack = false, recoded = false;
  std::promise<void> done;

  void pack() {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    blocks::PackedBlock p = blocks::packBlock(views);
    form = p.form;
    digest = p.digest;
    fellBack = p.fellBack;
    recoded = p.recoded;
    body = blobParam(dialect, p.body);
    lines = {};  // a batch's blocks wait for its end: only their bodies need to
    done.set_value();
  }
};

// Nothing is lost either way (the lines are kept as they came, or the
// codec's checked encoding kept the lines it got wrong as they stand), but
// the codec has a fault worth a look; once is enough to say so.
void tellCodecFault(const Packing& p, std::string_view device) {
  static std::atomic<bool> toldFellBack{false}, toldRecoded{false};
  if (p.fellBack && !toldFellBack.exchange(true))
    Logfmt(
        "store: a chain block of {} did not decode back to its lines; such blocks keep "
        "their lines as received",
        device);
  else if (p.recoded && !p.fellBack && !toldRecoded.exchange(true))
    Logfmt(
        "store: a chain block of {} did not decode back to its lines at first; the codec "
        "keeps the lines it got wrong as they stand",
        device);
}

std::string insertBlockSql(Dialect d) {
  return fmt::format(
      "INSERT INTO chain_blocks (device_id, epoch, first_seq, last_seq, min_created, "
      "max_created, received, form, digest, body) VALUES ($1, $2, $3, $4, $5, $6, {}, $8, $9, {})",
      blobSql(d, 7), blobSql(d, 10));
}

}  // namespace

std::string blobSql(Dialect d, size_t param) {
  return d == Dialect::Sqlite ? fmt::format("CAST(${} AS BLOB)", param)
                              : fmt::format("decode(${}, 'hex')", param);
}

std::string blobParam(Dialect d, std::string_view bytes) {
  return d == Dialect::Sqlite ? std::string(bytes) : HexEncode(bytes);
}

Status insertBlock(Db& db, std::string_view device, int64_t epoch, int64_t firstSeq,
                   std::span<const BlockEvent> events) {
  if (events.empty()) return {};
  // What the pack pool works on is its own: the lane's rows and the
  // upload's lines go on to other uses, and a rollback may stop waiting for
  // the pack before it is done.
  auto job = std::make_shared<Packing>();
  job->dialect = db.dialect();
  job->lines.reserve(events.size());
  std::vector<UnixTime> received;
  received.reserve(events.size());
  UnixTime minCreated = events[0].created, maxCreated = events[0].created;
  for (const auto& e : events) {
    job->lines.emplace_back(e.line);
    received.push_back(e.received);
    minCreated = std::min(minCreated, e.created);
    maxCreated = std::max(maxCreated, e.created);
  }
  job->runs = blobParam(job->dialect, blocks::encodeReceived(received));
  std::shared_future<void> packed = job->done.get_future().share();
  blockPacker().post([job] { job->pack(); });
  db.hold([job, packed, device = std::string(device), epoch, firstSeq,
           lastSeq = firstSeq + static_cast<int64_t>(events.size()) - 1, minCreated,
           maxCreated](Db& conn) -> Status {
    packed.wait();
    tellCodecFault(*job, device);
    static const std::string sqlite = insertBlockSql(Dialect::Sqlite),
                             postgres = insertBlockSql(Dialect::Postgres);
    return conn.later(job->dialect == Dialect::Sqlite ? sqlite : postgres,
                      {std::string_view(device), epoch, firstSeq, lastSeq, minCreated, maxCreated,
                       std::string_view(job->runs), static_cast<int64_t>(job->form), job->digest,
                       std::string_view(job->body)});
  });
  return {};
}

Status appendEvents(Db& db, const DeviceRecord& d, std::span<const CheckedEvent> batch,
                    std::span<const EventToStore> which, UnixTime receivedAt) {
  if (which.empty()) return {};
  auto stats = db.query(
      "SELECT COUNT(*), COALESCE(MAX(seq), 0), (SELECT created_at FROM chain_tail WHERE "
      "device_id = $1 AND epoch = $2 ORDER BY seq LIMIT 1) FROM chain_tail WHERE device_id = $1 "
      "AND epoch = $2",
      {d.id, d.epoch});
  if (!stats) return Fail(stats.error());
  const Row& s = (*stats)[0];
  blocks::OpenBlock open{static_cast<size_t>(s.integer(0)), s.integer(2)};
  bool tailOpen = open.count > 0;
  auto seqOf = [&](size_t k) { return batch[which[k].index].event->Sequence; };

  // Seals the open block: the stored tail (when it is part of it) and the
  // batch's events [from, to).
  auto seal = [&](size_t from, size_t to) -> Status {
    std::vector<TailRow> tail;
    if (tailOpen) {
      auto t = takeTail(db, d.id, d.epoch);
      if (!t) return Fail(t.error());
      tail = std::move(*t);
    }
    std::vector<BlockEvent> events;
    events.reserve(tail.size() + (to - from));
    for (const auto& t : tail) events.push_back({t.line, t.created, t.received});
    for (size_t k = from; k < to; ++k)
      events.push_back({batch[which[k].index].line, which[k].createdAt, receivedAt});
    int64_t first = tail.empty() ? seqOf(from) : tail.front().seq;
    tailOpen = false;
    open = {};
    return insertBlock(db, d.id, d.epoch, first, events);
  };

  // A block holds consecutive sequences only; a tail the batch does not
  // follow on from (never so in a well-kept chain) is sealed on its own.
  if (tailOpen && s.integer(1) + 1 != seqOf(0)) {
    if (auto ok = seal(0, 0); !ok) return ok;
  }
  size_t from = 0;
  for (size_t k = 0; k < which.size(); ++k) {
    if (blocks::startsNewBlock(open, which[k].createdAt)) {
      if (auto ok = seal(from, k); !ok) return ok;
      from = k;
    }
    if (open.count++ == 0) open.firstCreated = which[k].createdAt;
    if (open.count == blocks::kBlockEvents) {
      if (auto ok = seal(from, k + 1); !ok) return ok;
      from = k + 1;
    }
  }
  return insertTail(db, d, batch, which.subspan(from), receivedAt);
}

}  // namespace norvale::report
