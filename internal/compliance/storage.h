#pragma once

// The file layer under the ledger: every write, sync and rename of the
// ledger's files goes through a Storage, so that tests can stand a layer in
// between that forgets what was never synced, as a power cut would.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace norvale::compliance {

class Storage {
 public:
  virtual ~Storage() = default;

  enum class OpenMode { Append, Truncate, CreateNew };
  // Opens path for writing (and reading), creating it with mode when it is
  // missing. Append: writes go to the end; Truncate: the file is emptied;
  // CreateNew: fails (EEXIST) when path exists.
  // A file this call created has no durable directory entry until its
  // directory is synced.
  virtual Result<int> Open(const std::string& path, OpenMode how, mode_t mode) = 0;
  // Writes all of data at the file's position (its end in Append mode).
  virtual Status Write(int fd, std::string_view data) = 0;
  // Returns once the file's data is on stable storage.
  virtual Status Sync(int fd) = 0;
  virtual Status Close(int fd) = 0;
  // A rename is durable once the directory is synced.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status SyncDir(const std::string& dir) = 0;
  // A second name for a file; fails (EEXIST) instead of replacing `to`.
  // Durable once the directory is synced.
  virtual Status Link(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
};

// The operating system's files. On macOS a sync is F_FULLFSYNC, which asks
// the drive to empty its write cache (falling back to fsync where the file
// system refuses it); elsewhere fdatasync.
Storage& systemStorage();

// Replaces path whole: a temporary file beside it is written and synced,
// renamed over path, and the directory synced. A crash at any point leaves
// either the old content or the new one, never a mix or an empty file.
Status replaceFileDurably(Storage& fs, const std::string& path, std::string_view data, mode_t mode);

// Writes path in place with create-or-truncate semantics (an existing file
// keeps its mode), syncs it, and syncs the directory so that a file this
// call created survives a crash too.
Status writeFileSynced(Storage& fs, const std::string& path, std::string_view data, mode_t mode);

}  // namespace norvale::compliance
