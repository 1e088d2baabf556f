// The logger's side of sealed segments: following events.log when another
// process sealed (or archived) it, and sealing it when it is due.

#include <sys/stat.h>

#include <cerrno>

#include "internal/compliance/ledger_scan.h"
#include "internal/compliance/logger.h"
#include "internal/compliance/segments.h"

namespace norvale::compliance {

namespace {

// The first event of `device` in an open ledger file.
std::optional<Event> firstEventOf(int fd, const std::string& device) {
  LineReader lines(fd);
  for (;;) {
    auto next = lines.Next();
    if (!next || !*next) return std::nullopt;
    const Line& l = **next;
    if (l.overlong || l.text.empty()) continue;
    auto e = decodeEvent(l.text);
    if (e && e->DeviceUUID == device) return std::move(*e);
  }
}

}  // namespace

Status LoggerImpl::followLedger() {
  // A handle kept open for the process's life would, once another process
  // sealed events.log (or archived it on a change of device), append to a
  // file that is no longer the ledger. Under the exclusive lock the path is
  // the ledger; the handle follows it.
  if (ledger_ < 0) return {};  // closed: appends fail
  struct stat held {};
  struct stat at {};
  if (::fstat(ledger_, &held) != 0) return Fail(Error::Sys("stat ledger", errno));
  if (::stat(files_.Events().c_str(), &at) == 0) {
    if (at.st_dev == held.st_dev && at.st_ino == held.st_ino) return {};
  } else if (errno != ENOENT) {
    return Fail(Error::Sys("stat " + files_.Events(), errno));
  }
  auto fd = fs_.Open(files_.Events(), Storage::OpenMode::Append, 0644);
  if (!fd) return Fail(fd.error());
  // Whether this process created the file or found it, its name (and the
  // seal that moved the old one) may not be durable yet; nothing is written
  // into it before it is.
  if (auto synced = fs_.SyncDir(files_.Dir); !synced) {
    (void)fs_.Close(*fd);
    return Fail(synced.error());
  }
  (void)fs_.Close(ledger_);
  ledger_ = *fd;
  return {};
}

bool LoggerImpl::sealIfDue(const Event& last) {
  struct stat st {};
  if (::fstat(ledger_, &st) != 0 || static_cast<uint64_t>(st.st_size) < cfg_.SealBytes)
    return false;
  // Without a reporting server nothing is ever acknowledged, and nothing
  // sealed is ever removed either: sealing only compresses.
  if (!cfg_.APIURL.empty() && loadAckedSeq(files_.Acked()) < last.Sequence) return false;
  auto first = firstEventOf(ledger_, last.DeviceUUID);
  if (!first || first->Sequence > last.Sequence) return false;
  if (auto sealed = sealLedger(fs_, files_.Dir, first->Sequence, last.Sequence); !sealed) {
    log_(fmt::format("compliance: {}", sealed.error()));
    return false;
  }
  return true;
}

void LoggerImpl::compressSealed() {
  if (auto done = compressSegments(fs_, files_.Dir); !done)
    log_(fmt::format("compliance: compressing sealed segments failed: {}", done.error()));
  // Without a server nothing is acknowledged, and so nothing is removed.
  if (cfg_.APIURL.empty() || cfg_.KeepDays <= 0) return;
  auto before = std::chrono::system_clock::now() - std::chrono::days(cfg_.KeepDays);
  if (auto removed = removeExpiredSegments(fs_, files_.Dir, loadAckedSeq(files_.Acked()), before);
      !removed)
    log_(fmt::format("compliance: removing expired segments failed: {}", removed.error()));
}

}  // namespace norvale::compliance
