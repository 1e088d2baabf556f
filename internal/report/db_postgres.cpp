// The PostgreSQL connection through libpq: text parameters and results,
// statements prepared once per connection.

#include <libpq-fe.h>

#include <map>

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

class PostgresDb final : public Db {
 public:
  explicit PostgresDb(PGconn* c) : conn_(c) {}

  Dialect dialect() const override { return Dialect::Postgres; }

  Result<Rows> run(std::string_view sql, std::span<const Param> params) override {
    auto name = prepare(sql);
    if (!name) return Fail(name.error());
    std::vector<std::string> ints;
    ints.reserve(params.size());
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size());
    std::vector<int> formats(params.size(), 0);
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
    PgResult res(PQexecPrepared(conn_.get(), name->c_str(), static_cast<int>(params.size()),
                                values.data(), lengths.data(), formats.data(), 0));
    auto st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(error(res.get()));
    Rows rows;
    int n = PQntuples(res.get());
    int cols = PQnfields(res.get());
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
      Row row;
      row.cols.reserve(cols);
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(res.get(), r, c)) {
          row.cols.emplace_back();
        } else {
          row.cols.emplace_back(
              std::string(PQgetvalue(res.get(), r, c), PQgetlength(res.get(), r, c)));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Status script(std::string_view sql) override {
    std::string text(sql);
    PgResult res(PQexec(conn_.get(), text.c_str()));
    auto st = PQresultStatus(res.get());
    if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) return Fail(error(res.get()));
    return {};
  }

  Status begin(bool) override { return script("BEGIN"); }
  Status commit() override { return script("COMMIT"); }
  void rollback() override { (void)script("ROLLBACK"); }

 private:
  Error error(PGresult* res) const {
    const char* m = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_.get());
    std::string text = m ? m : "unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error("postgresql: " + text);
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

  std::unique_ptr<PGconn, ConnCloser> conn_;
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace

Result<std::unique_ptr<Db>> openPostgres(const std::string& conninfo) {
  // libpq takes "postgresql://..." URIs as they are; "postgresql:k=v ..."
  // carries the key=value form.
  std::string info = conninfo;
  if (info.starts_with("postgresql:") && !info.starts_with("postgresql://")) info = info.substr(11);
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectdb(info.c_str()));
  if (!conn) return Fail("postgresql: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    std::string m = PQerrorMessage(conn.get());
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return Fail("postgresql: " + m);
  }
  auto db = std::make_unique<PostgresDb>(conn.release());
  if (auto ok = db->script("SET client_min_messages = warning"); !ok) return Fail(ok.error());
  return std::unique_ptr<Db>(std::move(db));
}

}  // namespace norvale::report
