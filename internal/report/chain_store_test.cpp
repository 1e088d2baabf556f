// The chain in blocks on a real database (SQLite or PostgreSQL, as the run
// says): every reader gives back the uploaded lines whatever the cut into
// blocks, a damaged block is a storage fault, and a database of event rows
// is converted in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "internal/base/file.h"
#include "internal/compliance/event.h"
#include "internal/compliance/test_support.h"
#include "internal/report/chain_block.h"
#include "internal/report/chain_body.h"
#include "internal/report/chain_store.h"
#include "internal/report/chain_verify_test_support.h"
#include "internal/report/db.h"
#include "internal/report/schema.h"
#include "internal/report/store.h"
#include "internal/report/test_support.h"

namespace norvale::report {
namespace {

using testing::FakeDevice;
constexpr UnixTime kNow = 1767323045;  // 2026-01-02T03:04:05Z

struct Sent {
  std::string line;
  UnixTime created = 0, received = 0;
};

// A store on `url`; null (the test failed) when it does not open.
std::unique_ptr<Store> opened(const std::string& url) {
  auto s = Store::open(url, 4);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

class ChainStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(db.error(), "");
    store = opened(db.url());
    ASSERT_TRUE(store);
  }

  // Uploads `n` events of `dev` in batches of `batch`, the k-th event created
  // at createdAt(k), each batch received a second after its last event.
  void send(FakeDevice& dev, int n, size_t batch, const std::function<UnixTime(int)>& createdAt) {
    std::vector<Sent> pending;
    auto flush = [&] {
      if (pending.empty()) return;
      std::vector<IncomingEvent> views;
      for (auto& s : pending) views.push_back(s.line);
      UnixTime at = pending.back().created + 1;
      auto r = store->upload(dev.id(), views, at);
      ASSERT_TRUE(r) << r.error().Text();
      ASSERT_EQ(r->acceptedThrough, dev.sequence());
      for (auto& s : pending) {
        s.received = at;
        sent.push_back(std::move(s));
      }
      pending.clear();
    };
    for (int k = 0; k < n; ++k) {
      UnixTime t = createdAt(k);
      std::string type = k % 5 == 0 ? "dns_repaired" : "heartbeat";
      pending.push_back(
          {dev.next(type, R"({"k":)" + std::to_string(k) + "}", formatRFC3339(t)), t, 0});
      if (pending.size() == batch) flush();
    }
    flush();
  }

  Rows sql(std::string_view text, std::initializer_list<Param> params = {}) {
    auto conn = openDatabase(db.url());
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return {};
    auto rows = (*conn)->query(text, params);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? std::move(*rows) : Rows{};
  }

  // A chain download as a client receives it: its pieces in order, or
  // nullopt when one failed.
  std::optional<std::vector<std::string>> download(const std::string& device) {
    auto source = chainBody(*store, device, 1);
    std::vector<std::string> pieces;
    for (;;) {
      auto piece = source();
      if (!piece) return std::nullopt;
      if (piece->empty()) return pieces;
      pieces.push_back(std::move(*piece));
    }
  }

  testing::TestDatabase db;
  std::unique_ptr<Store> store;
  std::vector<Sent> sent;  // every stored event, in sequence order
};

TEST_F(ChainStoreTest, EveryReaderGivesBackTheUploadedLines) {
  FakeDevice dev("DEV-B");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  // Heartbeats every 30 s in uploads of assorted sizes, then a device that
  // sleeps between events, then dense again: blocks end by size, by the
  // hour, and an open tail is left.
  send(dev, 300, 7, [](int k) { return kNow + k * 30; });
  send(dev, 20, 1, [](int k) { return kNow + 86400 + k * 4000; });
  send(dev, 161, 100, [](int k) { return kNow + 2 * 86400 + k * 30; });
  const auto n = static_cast<int64_t>(sent.size());

  // Blocks cover the chain from 1 without a hole, none too long, the tail the rest.
  auto blocks = sql(
      "SELECT first_seq, last_seq, min_created, max_created FROM chain_blocks WHERE device_id = $1 "
      "ORDER BY first_seq",
      {dev.id()});
  ASSERT_GT(blocks.size(), 20u);
  int64_t next = 1;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.integer(0), next);
    EXPECT_LE(b.integer(1) - b.integer(0) + 1, static_cast<int64_t>(blocks::kBlockEvents));
    EXPECT_LT(b.integer(3) - b.integer(2), blocks::kBlockSeconds);
    next = b.integer(1) + 1;
  }
  auto tail = sql("SELECT MIN(seq), MAX(seq) FROM chain_tail WHERE device_id = $1", {dev.id()});
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].integer(0), next);
  EXPECT_EQ(tail[0].integer(1), n);

  // The download, from any point.
  for (int64_t after :
       {int64_t{0}, int64_t{1}, int64_t{127}, int64_t{128}, int64_t{300}, n - 1, n}) {
    SCOPED_TRACE(after);
    auto slice = store->chainSlice(dev.id(), 1, after, 50);
    ASSERT_TRUE(slice) << slice.error().Text();
    EXPECT_GE(slice->size(), std::min<size_t>(50, static_cast<size_t>(n - after)));
    for (size_t i = 0; i < slice->size(); ++i) {
      EXPECT_EQ((*slice)[i].sequence, after + 1 + static_cast<int64_t>(i));
      EXPECT_EQ((*slice)[i].line, sent[static_cast<size_t>(after) + i].line);
    }
  }

  // The download: every line once, in order, each piece ending where a
  // block or the chain ends.
  auto pieces = download(dev.id());
  ASSERT_TRUE(pieces);
  std::vector<int64_t> ends{n};
  for (const auto& b : blocks) ends.push_back(b.integer(1));
  std::string whole, want;
  for (const auto& s : sent) want += s.line + "\n";
  for (const auto& p : *pieces) {
    whole += p;
    EXPECT_EQ(p.back(), '\n');
    EXPECT_TRUE(std::ranges::count(ends, std::ranges::count(whole, '\n'))) << pieces->size();
  }
  EXPECT_EQ(whole, want);

  // The events API's pages, newest first, with every field.
  std::vector<StoredEvent> paged;
  std::optional<int64_t> before;
  do {
    auto page = store->events({.device = dev.id(), .beforeSequence = before, .limit = 37});
    ASSERT_TRUE(page) << page.error().Text();
    paged.insert(paged.end(), page->events.begin(), page->events.end());
    before = page->nextBefore;
  } while (before);
  ASSERT_EQ(paged.size(), sent.size());
  for (size_t i = 0; i < paged.size(); ++i) {
    const Sent& s = sent[sent.size() - 1 - i];
    EXPECT_EQ(paged[i].sequence, n - static_cast<int64_t>(i));
    EXPECT_EQ(paged[i].line, s.line);
    EXPECT_EQ(paged[i].createdAt, s.created);
    EXPECT_EQ(paged[i].receivedAt, s.received);
    EXPECT_EQ(paged[i].type, paged[i].sequence % 5 == 1 ? "dns_repaired" : "heartbeat");
  }

  // Time windows across blocks and the tail.
  struct Window {
    UnixTime from, to;
  };
  for (Window w :
       {Window{kNow + 100, kNow + 8000}, Window{kNow + 86400 + 4000, kNow + 86400 + 90000},
        Window{kNow + 2 * 86400 + 4000, kNow + 3 * 86400}, Window{0, 10}}) {
    std::vector<int64_t> want;
    for (size_t i = sent.size(); i-- > 0;)
      if (sent[i].created >= w.from && sent[i].created <= w.to)
        want.push_back(static_cast<int64_t>(i) + 1);
    auto page = store->events({.device = dev.id(), .from = w.from, .to = w.to, .limit = 1000});
    ASSERT_TRUE(page) << page.error().Text();
    std::vector<int64_t> got;
    for (const auto& e : page->events) got.push_back(e.sequence);
    EXPECT_EQ(got, want) << w.from << ".." << w.to;
  }

  // The whole chain verifies with the auditor's tool.
  auto checked = testing::verifyStoredChain(*store, dev.id());
  ASSERT_TRUE(checked.exported) << checked.exportError;
  EXPECT_EQ(checked.verify.status, 0) << checked.verify.output;
  EXPECT_EQ(checked.verify.output, fmt::format("summary: lines={0} events={0} violations=0\n", n));
}

TEST_F(ChainStoreTest, ResendsAndForksAreJudgedAgainstSealedBlocks) {
  FakeDevice dev("DEV-F");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  send(dev, 400, 100, [](int k) { return kNow + k * 30; });
  // A resend reaching back into sealed blocks, then new events.
  std::vector<IncomingEvent> again;
  for (size_t i = 90; i < 170; ++i) again.push_back(sent[i].line);
  std::string fresh = dev.next("heartbeat", "{}", formatRFC3339(kNow + 401 * 30));
  again.push_back(fresh);
  auto r = store->upload(dev.id(), again, kNow + 20000);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->acceptedThrough, 401);
  EXPECT_EQ(r->stored, 1u);
  // Another history at a sealed sequence, signed by the same key: only the
  // stored hash tells it apart.
  FakeDevice same("DEV-F");
  std::string fork;
  for (int i = 0; i < 100; ++i) fork = same.next("heartbeat", R"({"other":true})");
  std::vector<IncomingEvent> forkBatch{fork};
  auto f = store->upload(dev.id(), forkBatch, kNow + 20001);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->acceptedThrough, 401);
  auto v = store->violations({.device = dev.id()});
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].kind, ViolationKind::Fork);
  EXPECT_EQ((*v)[0].sequence, 100);
}

TEST_F(ChainStoreTest, ADamagedBlockIsAStorageFaultNeverTampering) {
  FakeDevice dev("DEV-D");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  send(dev, 300, 100, [](int k) { return kNow + k * 30; });
  struct Case {
    const char* name;
    const char* damage;  // applied to the block holding sequence 1
  };
  const Case cases[] = {
      {"its bytes changed", "UPDATE chain_blocks SET digest = digest + 1 WHERE first_seq = 1"},
      {"its bounds changed", "UPDATE chain_blocks SET last_seq = last_seq - 1 WHERE first_seq = 1"},
      {"an unknown form", "UPDATE chain_blocks SET form = 7 WHERE first_seq = 1"},
  };
  auto damaged = [](const auto& r) { return !r && r.error().Is(ErrorKind::Damaged); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = sql("SELECT digest, last_seq, form FROM chain_blocks WHERE first_seq = 1");
    ASSERT_EQ(saved.size(), 1u);
    sql(c.damage);
    EXPECT_TRUE(damaged(store->events({.device = dev.id(), .beforeSequence = 20})));
    EXPECT_TRUE(damaged(store->chainSlice(dev.id(), 1, 0, 10)));
    EXPECT_TRUE(damaged(store->exportChain(dev.id(), std::nullopt, [](auto) { return true; })));
    EXPECT_FALSE(download(dev.id())) << "a download must not end like a whole one";
    // The newest events and the device itself still read.
    auto newest = store->events({.device = dev.id(), .limit = 10});
    ASSERT_TRUE(newest) << newest.error().Text();
    EXPECT_EQ(newest->events.front().sequence, 300);
    auto d = store->device(dev.id(), kNow + 9000);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->summary.state, DeviceState::Enforcing);
    auto v = store->violations({.device = dev.id()});
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->empty());
    sql("UPDATE chain_blocks SET digest = $1, last_seq = $2, form = $3 WHERE first_seq = 1",
        {saved[0].integer(0), saved[0].integer(1), saved[0].integer(2)});
    EXPECT_TRUE(store->exportChain(dev.id(), std::nullopt, [](auto) { return true; }));
  }
}

// A database as the one-row-per-event schema left it, converted in place.
TEST_F(ChainStoreTest, OldEventRowsAreMovedIntoBlocksResumably) {
  store.reset();
  testing::TestDatabase old;
  ASSERT_EQ(old.error(), "");
  auto conn = openDatabase(old.url());
  ASSERT_TRUE(conn) << conn.error().Text();
  Db& d = **conn;
  ASSERT_TRUE(migrateTo(d, blocksSchemaVersion() - 1, [](auto) {}));
  // Two devices, one of them with a second epoch; a year of sparse events
  // and a dense day, as the old schema's rows.
  std::map<std::pair<std::string, int64_t>, std::vector<std::string>> chains;
  auto fill = [&](FakeDevice& dev, int64_t epoch, int n, int64_t step) {
    auto& lines = chains[{dev.id(), epoch}];
    for (int k = 0; k < n; ++k) {
      UnixTime t = kNow + k * step;
      lines.push_back(dev.next(k % 3 ? "heartbeat" : "dns_repaired", "{}", formatRFC3339(t)));
      ASSERT_TRUE(d.exec(
          "INSERT INTO events (device_id, epoch, seq, type, created_at, received_at, hash, line) "
          "VALUES ($1, $2, $3, 'heartbeat', $4, $5, 'h', $6)",
          {dev.id(), epoch, dev.sequence(), t, t + 5, lines.back()}));
    }
    ASSERT_TRUE(d.exec(
        "INSERT INTO devices (id, public_key, epoch, head_seq, head_hash, registered_at, "
        "last_seen, state, state_since) VALUES ($1, $2, $3, $4, $5, 0, 0, 'enforcing', 0) ON "
        "CONFLICT (id) DO UPDATE SET epoch = excluded.epoch, head_seq = excluded.head_seq, "
        "head_hash = excluded.head_hash",
        {dev.id(), dev.publicKey(), epoch, dev.sequence(),
         compliance::decodeEvent(lines.back())->EventHash}));
    ASSERT_TRUE(
        d.exec("INSERT INTO device_keys (device_id, epoch, public_key, since) VALUES ($1, "
               "$2, $3, 0)",
               {dev.id(), epoch, dev.publicKey()}));
  };
  FakeDevice a("MAC-A"), b("MAC-B", 'b'), b2("MAC-B", 'c');
  ASSERT_TRUE(d.begin(true));
  fill(a, 1, 3000, 30);
  fill(b, 1, 1500, 21000);  // a year: an event every ~6 hours
  fill(b2, 2, 200, 30);
  ASSERT_TRUE(d.commit());
  std::vector<std::string> said;
  auto log = [&](std::string_view l) { said.emplace_back(l); };

  // Two bounded steps of the conversion, as a run killed after them would
  // leave it.
  ASSERT_TRUE(migrateTo(d, blocksSchemaVersion(), log, 2));
  auto left = d.query("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(left);
  EXPECT_GT((*left)[0].integer(0), 0);
  EXPECT_LT((*left)[0].integer(0), 4700);
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said.front().find("4700 events"), std::string::npos) << said.front();

  // Opening the store finishes the conversion.
  auto s = opened(old.url());
  ASSERT_TRUE(s);
  auto version = d.query("SELECT version FROM schema_version");
  ASSERT_TRUE(version);
  EXPECT_EQ((*version)[0].integer(0), schemaVersion());
  for (const auto& [where, lines] : chains) {
    SCOPED_TRACE(where.first + " " + std::to_string(where.second));
    std::vector<std::string> got;
    auto key = s->exportChain(where.first, where.second, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_TRUE(got == lines);
    auto page = s->events({.device = where.first, .epoch = where.second, .limit = 2});
    ASSERT_TRUE(page);
    ASSERT_EQ(page->events.size(), 2u);
    EXPECT_EQ(page->events[0].line, lines.back());
    EXPECT_EQ(page->events[0].receivedAt, page->events[0].createdAt + 5);
  }
  // The converted chain goes on with uploads.
  std::string line = a.next("heartbeat", "{}", formatRFC3339(kNow + 3000 * 30));
  std::vector<IncomingEvent> views{line};
  auto r = s->upload(a.id(), views, kNow + 90001);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->acceptedThrough, 3001);
}

}  // namespace
}  // namespace norvale::report

namespace norvale::report {
namespace {

// Byte columns read back raw, whatever their bytes (PostgreSQL hands them
// over in its binary format there), and the integers and texts beside them
// as any query reads them.
TEST(StoredBytesTest, ComeBackExactly) {
  testing::TestDatabase db;
  ASSERT_EQ(db.error(), "");
  auto conn = openDatabase(db.url());
  ASSERT_TRUE(conn) << conn.error().Text();
  Db& d = **conn;
  const Dialect dia = d.dialect();
  ASSERT_TRUE(d.script(dia == Dialect::Sqlite
                           ? "CREATE TABLE bytes_check (id BIGINT, small INTEGER, body BLOB, note "
                             "TEXT)"
                           : "CREATE TABLE bytes_check (id BIGINT, small INTEGER, tiny SMALLINT, "
                             "body BYTEA, note TEXT)"));

  std::string every;
  for (int c = 0; c < 256; ++c) every.push_back(static_cast<char>(c));
  std::string large(1 << 20, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : large) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    int64_t id;
    int64_t small;
    std::string body;
  };
  const Case cases[] = {
      {"every byte value", INT64_MIN, INT32_MIN, every},
      {"empty", -1, -1, ""},
      {"one zero byte", 0, 0, std::string(1, '\0')},
      {"what looks like hex text", INT64_MAX, INT32_MAX, "\\x4142"},
      {"a megabyte of noise", 1234567890123, 42, large},
  };
  const std::string insert = fmt::format(
      "INSERT INTO bytes_check (id, small, body, note) VALUES ($1, $2, {}, $4)", blobSql(dia, 3));
  for (const auto& c : cases) {
    std::string param = blobParam(dia, c.body);
    ASSERT_TRUE(d.exec(insert, {c.id, c.small, std::string_view(param), c.name}));
  }
  auto rows = d.queryBytes("SELECT id, small, body, note, NULL FROM bytes_check ORDER BY note");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), std::size(cases));
  for (const auto& r : *rows) {
    const auto* c = std::ranges::find_if(cases, [&](const Case& k) { return r.text(3) == k.name; });
    ASSERT_NE(c, std::end(cases)) << r.text(3);
    SCOPED_TRACE(c->name);
    EXPECT_EQ(r.integer(0), c->id);
    EXPECT_EQ(r.integer(1), c->small);
    EXPECT_TRUE(r.text(2) == c->body) << r.text(2).size() << " bytes back of " << c->body.size();
    EXPECT_TRUE(r.null(4));
  }

  if (dia == Dialect::Postgres) {
    ASSERT_TRUE(d.exec("UPDATE bytes_check SET tiny = -2"));
    auto tiny = d.queryBytes("SELECT tiny FROM bytes_check LIMIT 1");
    ASSERT_TRUE(tiny) << tiny.error().Text();
    EXPECT_EQ((*tiny)[0].integer(0), -2);
    // A type it would only garble is refused, not guessed at.
    EXPECT_FALSE(d.queryBytes("SELECT 1.5::float8"));
    // The connection serves text results after binary ones as before.
    auto text = d.query("SELECT id, body FROM bytes_check WHERE note = 'empty'");
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ((*text)[0].text(0), "-1");
    EXPECT_EQ((*text)[0].text(1), "\\x");
  }
}

// A stored block's body through every reader of blocks, byte for byte: a
// block of plain lines holding every byte value but the line feed that
// parts them, and one empty line.
TEST(StoredBytesTest, BlockReadersGiveBackEveryByte) {
  testing::TestDatabase db;
  ASSERT_EQ(db.error(), "");
  auto store = opened(db.url());
  ASSERT_TRUE(store);
  FakeDevice dev("DEV-X");
  ASSERT_TRUE(store->registerKey(dev.id(), dev.publicKey(), kNow));
  auto conn = openDatabase(db.url());
  ASSERT_TRUE(conn) << conn.error().Text();
  Db& d = **conn;
  const Dialect dia = d.dialect();

  std::string every;
  for (int c = 0; c < 256; ++c)
    if (c != '\n') every.push_back(static_cast<char>(c));
  struct Block {
    int64_t first;
    std::vector<std::string> lines;
  };
  const Block stored[] = {{1, {every, std::string(every.rbegin(), every.rend())}}, {3, {""}}};
  std::vector<std::string> want;
  const std::string insert = fmt::format(
      "INSERT INTO chain_blocks (device_id, epoch, first_seq, last_seq, min_created, max_created, "
      "received, form, digest, body) VALUES ($1, 1, $2, $3, 0, 0, {}, $5, $6, {})",
      blobSql(dia, 4), blobSql(dia, 7));
  for (const auto& b : stored) {
    std::string body;
    for (size_t k = 0; k < b.lines.size(); ++k) body += (k ? "\n" : "") + b.lines[k];
    const auto n = static_cast<int64_t>(b.lines.size());
    std::vector<UnixTime> times(b.lines.size(), INT64_MAX / 3);
    std::string runs = blobParam(dia, blocks::encodeReceived(times)), bytes = blobParam(dia, body);
    ASSERT_TRUE(d.exec(insert, {dev.id(), b.first, b.first + n - 1, std::string_view(runs),
                                static_cast<int64_t>(blocks::BlockForm::Lines),
                                blocks::bodyDigest(body), std::string_view(bytes)}));
    want.insert(want.end(), b.lines.begin(), b.lines.end());
  }

  auto slice = store->chainSlice(dev.id(), 1, INT64_MIN, 10);
  ASSERT_TRUE(slice) << slice.error().Text();
  ASSERT_EQ(slice->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE((*slice)[i].line == want[i]) << i;

  auto page = store->events({.device = dev.id(), .limit = 10});
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->events.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(page->events[i].line == want[want.size() - 1 - i]) << i;
    EXPECT_EQ(page->events[i].receivedAt, INT64_MAX / 3);
  }

  auto source = chainBody(*store, dev.id(), 1);
  std::string whole, expected;
  for (const auto& l : want) expected += l + "\n";
  for (auto piece = source(); piece && !piece->empty(); piece = source()) whole += *piece;
  EXPECT_TRUE(whole == expected) << whole.size() << " bytes of " << expected.size();
}

}  // namespace
}  // namespace norvale::report
