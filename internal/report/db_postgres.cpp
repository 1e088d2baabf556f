// The PostgreSQL connection through libpq: text parameters and results
// (binary ones for the readers of stored bytes), statements prepared once per
// connection, and a new connection with backoff when the server went away.

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "internal/report/db.h"

namespace norvale::report {
namespace {

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultClear>;
using PgConn = std::unique_ptr<PGconn, ConnCloser>;
using Clock = std::chrono::steady_clock;

// The first reconnection is tried at once, then ever more rarely, up to a
// pause short enough that the server serves again within about a second of
// its database's return.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::milliseconds(1000);

std::string trimmed(const char* m) {
  // libpq's messages run over several lines; the log keeps one per event.
  std::string text;
  for (const char* p = m ? m : "unknown error"; *p; ++p) {
    if (*p != '\n' && *p != '\t') {
      text += *p;
    } else if (!text.empty() && text.back() != ' ') {
      text += ' ';
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// libpq takes "postgresql://..." URIs as they are; "postgresql:k=v ..."
// carries the key=value form.
std::string libpqInfo(const std::string& conninfo) {
  if (conninfo.starts_with("postgresql:") && !conninfo.starts_with("postgresql://"))
    return conninfo.substr(11);
  return conninfo;
}

Result<PgConn> connect(const std::string& info) {
  // A bound on connecting, so that an unreachable host costs a request some
  // seconds and not the system's TCP timeout; a connect_timeout in the URL wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"5", info.c_str(), nullptr};
  PgConn conn(PQconnectdbParams(keys, values, 1));
  if (!conn) return Fail(ErrorKind::Unavailable, "postgresql: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK)
    return Fail(ErrorKind::Unavailable, "postgresql: " + trimmed(PQerrorMessage(conn.get())));
  PgResult res(PQexec(conn.get(), "SET client_min_messages = warning"));
  if (PQresultStatus(res.get()) != PGRES_COMMAND_OK)
    return Fail(ErrorKind::Unavailable, "postgresql: " + trimmed(PQerrorMessage(conn.get())));
  return conn;
}

// libpq's result formats, per statement.
constexpr int kTextResults = 0, kBinaryResults = 1;

// Type oids of the columns a binary result may hold (pg_type.h, stable
// across releases).
constexpr Oid kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kTextOid = 25,
              kVarcharOid = 1043;

// A big-endian integer of a binary result as the decimal text that
// Row::integer reads.
template <class T>
std::optional<std::string> decimalOf(const char* bytes, int length) {
  using U = std::make_unsigned_t<T>;
  if (length != static_cast<int>(sizeof(T))) return std::nullopt;
  U raw;
  std::memcpy(&raw, bytes, sizeof raw);
  if constexpr (std::endian::native == std::endian::little) raw = std::byteswap(raw);
  char text[24];
  auto end = std::to_chars(text, text + sizeof text, static_cast<T>(raw)).ptr;
  return std::string(text, end);
}

// One value of a binary result as a Row holds it; nullopt for a type the
// byte readers have no use for, or a malformed integer.
std::optional<std::string> binaryValue(Oid type, const char* bytes, int length) {
  switch (type) {
    case kByteaOid:
    case kTextOid:
    case kVarcharOid:
      return std::string(bytes, static_cast<size_t>(length));
    case kInt8Oid:
      return decimalOf<int64_t>(bytes, length);
    case kInt4Oid:
      return decimalOf<int32_t>(bytes, length);
    case kInt2Oid:
      return decimalOf<int16_t>(bytes, length);
    default:
      return std::nullopt;
  }
}

// SQLSTATE classes of a server that cannot serve now: connection exceptions
// (08), and shutdown or crash of the server (57P01..57P03).
bool unreachableState(const char* state) {
  if (!state) return false;
  std::string_view s(state);
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

class PostgresDb final : public Db {
 public:
  PostgresDb(PgConn c, std::string info, std::shared_ptr<DbHealth> health)
      : conn_(std::move(c)), info_(std::move(info)), health_(std::move(health)) {
    if (health_) {
      health_->openConnections.fetch_add(1);
      generation_ = health_->generation();
    }
  }
  ~PostgresDb() override {
    if (health_ && conn_) health_->openConnections.fetch_sub(1);
  }

  Dialect dialect() const override { return Dialect::Postgres; }

  Result<Rows> run(std::string_view sql, std::span<const Param> params) override {
    return timedRun(sql, params, kTextResults);
  }
  Result<Rows> runBytes(std::string_view sql, std::span<const Param> params) override {
    return timedRun(sql, params, kBinaryResults);
  }

  Status defer(std::string_view sql, std::span<const Param> params) override {
    if (auto ok = usable(); !ok) return ok;
    auto name = prepared(sql);
    if (!name) return Fail(name.error());
    return send(*name, params, kTextResults);
  }

  Status flush() override {
    if (held_ == 0) return {};
    auto started = Clock::now();
    auto ok = drain(nullptr);
    if (health_) health_->timed(Clock::now() - started);
    return ok;
  }

  Status script(std::string_view sql) override {
    if (auto ok = flush(); !ok) return ok;
    if (auto ok = usable(); !ok) return ok;
    auto started = Clock::now();
    std::string text(sql);
    PgResult res(PQexec(conn_.get(), text.c_str()));
    if (health_) health_->timed(Clock::now() - started);
    auto st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(error(res.get()));
    return {};
  }

  Status begin(bool) override {
    if (auto ok = script("BEGIN"); !ok) return ok;
    inTransaction_ = true;
    return {};
  }
  Status commit() override {
    // A lost connection leaves the commit's outcome unknown; the caller
    // answers as for a failure, and the devices' next upload finds out
    // from the stored chain what was kept.
    auto ok = script("COMMIT");
    inTransaction_ = false;
    return ok;
  }
  void rollback() override {
    (void)flush();
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) (void)script("ROLLBACK");
    inTransaction_ = false;
  }

 private:
  // The connection, connected again when it was lost. Never inside a
  // transaction: the rest of it would run on a new session without its
  // first half.
  Status usable() {
    // Statements held back belong to the session too.
    bool bound = inTransaction_ || held_ > 0;
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK &&
        (bound || !health_ || generation_ == health_->generation()))
      return {};
    if (bound) return Fail(ErrorKind::Unavailable, "postgresql: connection lost in a transaction");
    auto now = Clock::now();
    if (now < retryAt_) return Fail(ErrorKind::Unavailable, "postgresql: database unreachable");
    if (conn_) {
      conn_.reset();
      if (health_) health_->openConnections.fetch_sub(1);
    }
    names_.clear();
    held_ = 0;
    auto c = connect(info_);
    if (!c) {
      backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kMaxBackoff);
      retryAt_ = Clock::now() + backoff_;
      if (health_) health_->lost(c.error(), health_->generation());
      return Fail(c.error());
    }
    conn_ = std::move(*c);
    backoff_ = {};
    retryAt_ = {};
    if (health_) {
      health_->openConnections.fetch_add(1);
      health_->restored();
      generation_ = health_->generation();
    }
    return {};
  }

  // Parameters as libpq takes them: integers as text, texts as bytes.
  struct Bound {
    explicit Bound(std::span<const Param> params)
        : values(params.size()), lengths(params.size()), formats(params.size(), 0) {
      ints.reserve(params.size());
      for (size_t i = 0; i < params.size(); ++i) {
        if (auto* v = std::get_if<int64_t>(&params[i])) {
          ints.push_back(std::to_string(*v));
          values[i] = ints.back().c_str();
          lengths[i] = static_cast<int>(ints.back().size());
        } else if (auto* t = std::get_if<std::string_view>(&params[i])) {
          // Binary format passes the bytes with their length, no terminator needed.
          values[i] = t->data();
          lengths[i] = static_cast<int>(t->size());
          formats[i] = 1;
        } else {
          values[i] = nullptr;
        }
      }
    }
    int size() const { return static_cast<int>(values.size()); }
    std::vector<std::string> ints;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;
  };

  // Adds one prepared statement to the pipeline (opened when none is);
  // libpq copies the parameters into its output buffer at once. The
  // connection stays blocking: what a pipeline holds answers with a few
  // bytes, so the server never waits on us reading while we still send.
  Status send(const std::string& name, std::span<const Param> params, int resultFormat) {
    if (held_ == 0 && PQenterPipelineMode(conn_.get()) != 1) return Fail(error(nullptr));
    Bound b(params);
    if (PQsendQueryPrepared(conn_.get(), name.c_str(), b.size(), b.values.data(), b.lengths.data(),
                            b.formats.data(), resultFormat) != 1) {
      auto e = error(nullptr);
      if (held_ > 0) {
        (void)drain(nullptr);
      } else {
        (void)PQexitPipelineMode(conn_.get());
      }
      return Fail(e);
    }
    ++held_;
    return {};
  }

  // The name of a prepared statement; preparing waits for its answer, so
  // the pipeline's statements are answered first.
  Result<std::string> prepared(std::string_view sql) {
    if (held_ > 0 && !names_.contains(sql)) {
      if (auto ok = drain(nullptr); !ok) return Fail(ok.error());
    }
    return prepare(sql);
  }

  // Ends the pipeline: asks for the answers of everything sent in it and
  // reads them, the last one into `last` when given. The first failure is
  // the pipeline's; the statements after it were skipped by the server.
  Status drain(PgResult* last) {
    Status first;
    auto fail = [&](Error e) {
      if (first) first = Fail(std::move(e));
    };
    if (PQpipelineSync(conn_.get()) != 1) fail(error(nullptr));
    for (int answered = 0; answered < held_ && PQstatus(conn_.get()) == CONNECTION_OK;) {
      PgResult res(PQgetResult(conn_.get()));
      if (!res) {
        ++answered;  // the end of one statement's results
        continue;
      }
      auto st = PQresultStatus(res.get());
      if (st == PGRES_PIPELINE_ABORTED) {
        fail(Error("postgresql: statement skipped after an earlier failure"));
      } else if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) {
        fail(error(res.get()));
      } else if (last && answered == held_ - 1) {
        *last = std::move(res);
      }
    }
    while (PQstatus(conn_.get()) == CONNECTION_OK) {
      PgResult res(PQgetResult(conn_.get()));
      if (!res || PQresultStatus(res.get()) == PGRES_PIPELINE_SYNC) break;
    }
    held_ = 0;
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
      fail(error(nullptr));
    } else if (PQexitPipelineMode(conn_.get()) != 1) {
      fail(error(nullptr));
    }
    return first;
  }

  Result<Rows> timedRun(std::string_view sql, std::span<const Param> params, int resultFormat) {
    if (auto ok = usable(); !ok) return Fail(ok.error());
    auto started = Clock::now();
    auto rows = runOn(sql, params, resultFormat);
    if (health_) health_->timed(Clock::now() - started);
    return rows;
  }

  Result<Rows> runOn(std::string_view sql, std::span<const Param> params, int resultFormat) {
    auto name = prepared(sql);
    if (!name) return Fail(name.error());
    PgResult res;
    if (held_ > 0) {
      // After the statements held back, in the same round trip.
      if (auto ok = send(*name, params, resultFormat); !ok) return Fail(ok.error());
      if (auto ok = drain(&res); !ok) return Fail(ok.error());
    } else {
      Bound b(params);
      res.reset(PQexecPrepared(conn_.get(), name->c_str(), b.size(), b.values.data(),
                               b.lengths.data(), b.formats.data(), resultFormat));
    }
    auto st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(error(res.get()));
    PGresult* pr = res.get();
    const bool binary = resultFormat == kBinaryResults;
    Rows rows;
    int n = PQntuples(pr);
    int cols = PQnfields(pr);
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      Row row;
      row.cols.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(pr, r, c)) {
          row.cols.emplace_back();
        } else if (!binary) {
          row.cols.emplace_back(std::string(PQgetvalue(pr, r, c), PQgetlength(pr, r, c)));
        } else if (auto v =
                       binaryValue(PQftype(pr, c), PQgetvalue(pr, r, c), PQgetlength(pr, r, c))) {
          row.cols.emplace_back(std::move(v));
        } else {
          return Fail(fmt::format("postgresql: column {} of type {} cannot be read as bytes",
                                  PQfname(pr, c), PQftype(pr, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Error error(PGresult* res) {
    const char* m = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_.get());
    std::string text = trimmed(m && *m ? m : PQerrorMessage(conn_.get()));
    bool gone = PQstatus(conn_.get()) != CONNECTION_OK ||
                (res && unreachableState(PQresultErrorField(res, PG_DIAG_SQLSTATE)));
    if (!gone) return Error("postgresql: " + text);
    Error e(ErrorKind::Unavailable, "postgresql: " + text);
    if (health_) health_->lost(e, generation_);
    return e;
  }

  Result<std::string> prepare(std::string_view sql) {
    auto it = names_.find(sql);
    if (it != names_.end()) return it->second;
    std::string name = "s" + std::to_string(names_.size() + 1);
    std::string text(sql);
    PgResult res(PQprepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return Fail(error(res.get()));
    names_.emplace(std::move(text), name);
    return name;
  }

  PgConn conn_;
  std::string info_;
  std::shared_ptr<DbHealth> health_;
  std::map<std::string, std::string, std::less<>> names_;
  bool inTransaction_ = false;
  int held_ = 0;  // statements sent in the open pipeline, answers not read yet
  uint64_t generation_ = 0;
  Clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

Result<std::unique_ptr<Db>> openPostgres(const std::string& conninfo,
                                         std::shared_ptr<DbHealth> health) {
  std::string info = libpqInfo(conninfo);
  auto conn = connect(info);
  if (!conn) return Fail(conn.error());
  return std::unique_ptr<Db>(
      std::make_unique<PostgresDb>(std::move(*conn), std::move(info), std::move(health)));
}

}  // namespace norvale::report
