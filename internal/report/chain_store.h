#pragma once

// The rows of the devices' chains: sealed blocks (chain_blocks), and each
// device's open tail (chain_tail) of the few events since its last block.
// Every read and write of stored events is here; callers see lines.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/report/db.h"
#include "internal/report/domain.h"
#include "internal/report/store.h"

namespace norvale::report {

// One event of a block being written.
struct BlockEvent {
  std::string_view line;
  UnixTime created = 0;
  UnixTime received = 0;
};

// Seals `events` (consecutive, from `firstSeq` on) as one block of the
// device's epoch. The block is packed on the pack pool while the caller
// goes on; its row is a write held on `db` (Db::hold), sent by
// Db::sendHeld(): at the transaction's end at the latest, and first thing
// in every reader of blocks here, so that a reader in the same transaction
// sees it. A rollback drops it.
Status insertBlock(Db& db, std::string_view device, int64_t epoch, int64_t firstSeq,
                   std::span<const BlockEvent> events);

// An upload's new events: they join the device's open tail, and each block
// that fills (kBlockEvents, or an hour) is sealed on the way.
Status appendEvents(Db& db, const DeviceRecord& d, std::span<const CheckedEvent> batch,
                    std::span<const EventToStore> which, UnixTime receivedAt);

// The event hashes of the given stored sequences of the device's epoch.
Result<StoredHashes> storedHashes(Db& db, const DeviceRecord& d, std::span<const int64_t> seqs);

// The events API's page of one epoch (see EventQuery).
Result<EventPage> readEvents(Db& db, const EventQuery& q, int64_t epoch);

// Hands the lines after `afterSequence` to `each` in order: at least
// `limit` unless the chain ends first, and never cut inside a block, so
// that no block is decoded twice by a reader going through the whole chain.
Status walkChain(Db& db, std::string_view device, int64_t epoch, int64_t afterSequence,
                 int64_t limit, const std::function<void(int64_t, std::string_view)>& each);

// A download's place in a chain read from its start to its end: the blocks
// fetched ahead of it, still packed (kilobytes each), so that one statement
// serves several pieces.
struct ChainCursor {
  int64_t after = INT64_MIN;  // the last sequence handed out
  Rows packed;                // blocks fetched and not yet decoded, in order
  size_t next = 0;            // the first of them not decoded
  int64_t fetch = 0;          // blocks the next statement asks for (0: the most)
  bool blocksDone = false;    // nothing stored after `packed` but the open tail
  bool done = false;          // the chain's end was given
};

// Appends the cursor's next stored blocks (two when it holds two; never part
// of one) or, after the last, the open tail to `text`, each line ended by a
// line feed, and moves the cursor past them; returns the lines appended, 0
// at the end of the chain.
Result<int64_t> readChainPiece(Db& db, std::string_view device, int64_t epoch, ChainCursor& cursor,
                               std::string& text);

// --- stored bytes: SQLite keeps them as BLOB, PostgreSQL as BYTEA, which
// is written through libpq's text protocol in hex; the readers take them
// back raw (Db::runBytes) ---
std::string blobSql(Dialect d, size_t param);
std::string blobParam(Dialect d, std::string_view bytes);

}  // namespace norvale::report
