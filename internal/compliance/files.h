#pragma once

// Small file helpers of the ledger library.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::compliance {

// Creates dir and its missing parents with mode.
Status mkdirAll(const std::string& dir, mode_t mode);

// The directory part of a path ("." when there is none).
std::string dirOf(const std::string& path);

std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace norvale::compliance

namespace norvale::compliance {

// Reads a file line by line: a line feed ends a line, a carriage return just
// before it is dropped, a last line without a line feed counts. Lines longer
// than kMaxLine bytes stop the reading with an error.
inline constexpr size_t kMaxLine = 64 * 1024;

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, or nullopt at the end of the file; an error for a read
  // failure or an overlong line.
  Result<std::optional<std::string_view>> Next();
  // Byte offset just after the line last returned.
  uint64_t Offset() const { return offset_; }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  uint64_t offset_ = 0;
};

}  // namespace norvale::compliance
