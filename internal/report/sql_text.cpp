// The cache of multi-row statement texts.

#include "internal/report/sql_text.h"

#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

namespace norvale::report {

// Built while the mutex is held, so callers with the same key get one shared text; placeholder
// numbers run r * cols + c + 1, so rows 2 and cols 3 give ($1, $2, $3), ($4, $5, $6), and rows 0
// gives head alone.
const std::string& rowsStatement(std::string_view head, size_t rows, size_t cols) {
  static std::mutex mu;
  // Node-based: a text handed out never moves.
  static std::map<std::tuple<std::string, size_t, size_t>, std::string, std::less<>> texts;
  std::lock_guard lock(mu);
  auto key = std::make_tuple(std::string(head), rows, cols);
  auto it = texts.find(key);
  if (it != texts.end()) return it->second;
  std::string sql(head);
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (size_t c = 0; c < cols; ++c) sql += fmt::format("{}${}", c ? ", " : "", r * cols + c + 1);
    sql += ")";
  }
  return texts.emplace(std::move(key), std::move(sql)).first->second;
}

}  // namespace norvale::report
