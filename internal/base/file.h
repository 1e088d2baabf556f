#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale {

// Opens a file for reading, close-on-exec and without blocking on a named
// pipe, retrying on EINTR; `flags` adds more (O_NOFOLLOW). Returns the
// descriptor, or -1 with errno set.
int OpenForReading(const std::string& path, int flags = 0);

// The whole content of a file. Errors carry errno, so IsNotExist() works.
Result<std::string> ReadFile(const std::string& path);
// The same for a file already open as fd (left open), named `path` in errors.
Result<std::string> ReadOpenFile(int fd, const std::string& path);

// The size of the regular file open as fd. Anything else (a directory, a
// pipe, a device) is refused with the error reading it would give.
Result<off_t> RegularFileSize(int fd, const std::string& path);
// Reads from fd into buf until it holds n bytes or the file ends, retrying on
// EINTR and short reads; returns the count read (less than n only at the end).
Result<size_t> ReadUpTo(int fd, char* buf, size_t n, const std::string& path);

// Writes data whole: create with `mode` or truncate an existing file (which
// keeps its mode), in as few write calls as the system allows.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// Writes all of data to fd, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

// Raises this process's limit on open files as far as it may go and returns
// the limit then in force (the one it had, when raising is refused).
uint64_t RaiseOpenFileLimit();

}  // namespace norvale
