#include "internal/compliance/logger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/compliance/boot.h"
#include "internal/compliance/files.h"
#include "internal/compliance/ledger_scan.h"
#include "internal/compliance/segments.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::compliance {

std::string encodeChainState(const chainState& s) {
  JsonWriter w;
  w.BeginObject();
  w.Key("device_uuid");
  w.String(s.DeviceUUID);
  w.Key("last_sequence");
  w.Int(s.LastSequence);
  w.Key("last_event_hash");
  w.String(s.LastEventHash);
  w.EndObject();
  return w.take();
}

// ---- file lock ----

LedgerLock& LedgerLock::operator=(LedgerLock&& o) noexcept {
  if (this != &o) {
    Unlock();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void LedgerLock::Unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<LedgerLock> flockLedger(const std::string& lockPath, LockMode mode) {
  if (auto made = mkdirAll(dirOf(lockPath), 0755); !made)
    return Fail(made.error().Wrap("compliance lock dir"));
  int fd;
  do {
    fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open " + lockPath, errno).Wrap("open compliance lock"));
  int op = mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH;
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys("flock " + lockPath, e).Wrap("lock compliance ledger"));
  }
  return LedgerLock(fd);
}

// ---- chain head ----

Result<chainState> loadChainState(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(content.error());
  auto v = nlohmann::json::parse(*content, nullptr, false);
  if (v.is_discarded()) return Fail("chain state is not valid JSON");
  chainState s;
  if (v.is_null()) return s;  // decodes to an empty head
  if (!v.is_object()) return Fail("chain state is not a JSON object");
  if (auto it = v.find("device_uuid"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("chain state device_uuid is not a text");
    s.DeviceUUID = it->get<std::string>();
  }
  if (auto it = v.find("last_sequence"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return Fail("chain state last_sequence is not a 64-bit integer");
    }
    s.LastSequence = it->get<int64_t>();
  }
  if (auto it = v.find("last_event_hash"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail("chain state last_event_hash is not a text");
    s.LastEventHash = it->get<std::string>();
  }
  return s;
}

Status saveChainState(Storage& fs, const std::string& path, const chainState& s) {
  // Rewritten in place and not synced: chain.json only caches the ledger's
  // last event, which every append reads back from the ledger itself, so a
  // copy that a crash leaves stale, empty or cut costs one look at the
  // ledger and never a wrong sequence. Only its directory entry is made
  // durable, once, when it is created.
  bool existed = ::access(path.c_str(), F_OK) == 0;
  auto fd = fs.Open(path, Storage::OpenMode::Truncate, 0644);
  if (!fd) return Fail(fd.error());
  Status st = fs.Write(*fd, encodeChainState(s));
  Status closed = fs.Close(*fd);
  if (!st) return st;
  if (!closed) return closed;
  if (!existed) return fs.SyncDir(dirOf(path));
  return {};
}

Result<chainState> rebuildChainFromLedger(const std::string& ledgerPath) {
  int fd;
  do {
    fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open " + ledgerPath, errno));
  auto tail = readLedgerTail(fd);
  ::close(fd);
  if (!tail) return Fail(tail.error());
  if (!tail->last) return chainState{};
  return chainState{tail->last->DeviceUUID, tail->last->Sequence, tail->last->EventHash};
}

Result<chainState> loadOrRebuildChainState(const LedgerFiles& files, const Logf& log) {
  auto loaded = loadChainState(files.Chain());
  if (loaded && !loaded->DeviceUUID.empty()) return loaded;
  if (!loaded)
    log(fmt::format("compliance: chain state unreadable ({}); rebuilding from ledger",
                    loaded.error()));
  auto rebuilt = rebuildChainFromLedger(files.Events());
  if (rebuilt && rebuilt->DeviceUUID.empty()) {
    // Just after a seal events.log is empty; the head is in the segment.
    if (auto sealed = lastSealedEvent(files.Dir); sealed && *sealed)
      rebuilt = chainState{(*sealed)->DeviceUUID, (*sealed)->Sequence, (*sealed)->EventHash};
  }
  if (!rebuilt) {
    if (!loaded) return Fail(rebuilt.error());
    return loaded;
  }
  if (!rebuilt->DeviceUUID.empty()) return rebuilt;
  if (!loaded) return chainState{};
  return loaded;
}

Status archiveComplianceState(Storage& fs, const std::string& dir,
                              std::chrono::system_clock::time_point now) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  auto archive = [&](const char* name) -> Status {
    std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return Fail(Error::Sys("stat " + path, errno));
    }
    return fs.Rename(path, fmt::format("{}.{}.archived", path, stamp));
  };
  // The ledger goes last: until it and chain.json are gone, the next start
  // still sees the old device and finishes the archive. acked.seq renamed
  // after them could be left behind to skip the new chain's first events.
  // The sealed segments belong to the old chain as much as events.log does.
  for (const char* name : {"acked.seq", "chain.json", "anchor.json"}) {
    if (auto done = archive(name); !done) return done;
  }
  if (auto moved = archiveSegments(fs, dir, stamp); !moved) return moved;
  if (auto done = archive("events.log"); !done) return done;
  // The new chain must not outlive the archive across a crash: the renames
  // are made durable before the first event of the new chain is written.
  return fs.SyncDir(dir);
}

Result<LedgerTail> readLedgerTail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Sys("stat ledger", errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  LedgerTail tail;
  if (size == 0) return tail;
  tail.empty = false;
  char last = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(Error::Sys("read ledger", errno));
  tail.torn = n == 1 && last != '\n';
  ReverseLineReader lines(fd, size);
  for (;;) {
    auto line = lines.Prev();
    if (!line) return Fail(line.error());
    if (!*line) return tail;
    if ((*line)->overlong || (*line)->text.empty()) continue;
    if (auto e = decodeEvent((*line)->text)) {
      tail.last = std::move(*e);
      return tail;
    }
  }
}

// ---- failures ----

void RepeatFilter::Failed(const Logf& log, std::string_view what, const Error& e) {
  // Errors are told apart by their innermost cause: a heartbeat and an
  // event failing on the same full disk differ only in their context.
  const Error* root = &e;
  while (root->Cause() != nullptr) root = root->Cause();
  {
    std::lock_guard lock(mu_);
    if (root->Text() == last_) return;
    last_ = root->Text();
  }
  log(fmt::format("compliance: {}: {}", what, e));
}

void RepeatFilter::Succeeded() {
  std::lock_guard lock(mu_);
  last_.clear();
}

// ---- the logger ----

LoggerImpl::LoggerImpl(Config cfg, Logf log, Paths paths, Storage& fs, std::string bootID,
                       KeyPair kp, chainState chain, int ledgerFd)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      paths_(std::move(paths)),
      files_(paths_.Dir),
      fs_(fs),
      bootID_(std::move(bootID)),
      start_(std::chrono::steady_clock::now()),
      kp_(kp),
      chain_(std::move(chain)),
      ledger_(ledgerFd) {}

LoggerImpl::~LoggerImpl() {
  hostStop_.reset();
  uploaderStop_.request_stop();
  if (uploader_.joinable()) uploader_.join();
  std::lock_guard lock(mu_);
  if (ledger_ >= 0) (void)fs_.Close(ledger_);
  ledger_ = -1;
}

chainState LoggerImpl::head() const {
  std::lock_guard lock(mu_);
  return chain_;
}

std::string LoggerImpl::PublicKeyBase64() const { return publicKeyBase64(kp_.pub); }

Status LoggerImpl::refreshChainState() {
  auto head = loadOrRebuildChainState(files_, log_);
  if (!head) return Fail(head.error());
  if (!cfg_.DeviceUUID.empty() && !head->DeviceUUID.empty() &&
      head->DeviceUUID != cfg_.DeviceUUID) {
    return Fail(
        fmt::format("chain belongs to device {}, config is {}", head->DeviceUUID, cfg_.DeviceUUID));
  }
  chain_ = std::move(*head);
  return {};
}

Status LoggerImpl::Emit(const EventType& type, const Payload& payload) {
  return append(type, encodeJSON(payload), "", Errors::Wrapped);
}

Status LoggerImpl::Emit(const EventType& type) { return append(type, "{}", "", Errors::Wrapped); }

Status LoggerImpl::append(const EventType& type, const std::string& payload,
                          const std::string& stateHash, Errors errors) {
  std::lock_guard lock(mu_);
  Status done = appendLocked(type, payload, stateHash, errors);
  // The hosts drop most of these results; the failure is reported here so
  // that a full disk or a read-only volume does not go unnoticed.
  if (done) {
    appendFailures_.Succeeded();
  } else {
    appendFailures_.Failed(log_, "append failed", done.error());
  }
  return done;
}

Status LoggerImpl::appendLocked(const EventType& type, const std::string& payload,
                                const std::string& stateHash, Errors errors) {
  auto fail = [&](std::string_view context, const Error& e) {
    return Fail(errors == Errors::Wrapped ? e.Wrap(context) : e);
  };
  auto fileLock = flockLedger(files_.Lock(), LockMode::Exclusive);
  if (!fileLock) return Fail(fileLock.error());

  if (auto refreshed = refreshChainState(); !refreshed) {
    log_(fmt::format("compliance: chain refresh failed ({}); using in-memory chain",
                     refreshed.error()));
  }
  if (chain_.DeviceUUID.empty()) chain_.DeviceUUID = cfg_.DeviceUUID;
  if (auto followed = followLedger(); !followed) return fail("reopen ledger", followed.error());

  // chain.json only caches the ledger's tail; the ledger's own last event
  // is the head. After a writer died between its line and its chain.json
  // save, chain.json is behind; after a power cut took lines that had not
  // reached the disk (or a ledger was cut back or replaced), it can name
  // events that are gone, and continuing from it would leave a gap. A line
  // cut short by a dying writer gets a line feed before the next event so
  // that no event is glued onto the fragment.
  bool torn = false;
  bool sealed = false;
  if (ledger_ >= 0) {
    if (auto tail = readLedgerTail(ledger_)) {
      torn = tail->torn;
      if (tail->last && tail->last->DeviceUUID == chain_.DeviceUUID) {
        chain_.LastSequence = tail->last->Sequence;
        chain_.LastEventHash = tail->last->EventHash;
      } else if (tail->empty) {
        // A fresh events.log continues the chain of the newest segment.
        auto sealed = lastSealedEvent(files_.Dir);
        if (sealed && *sealed && (*sealed)->DeviceUUID == chain_.DeviceUUID) {
          chain_.LastSequence = (*sealed)->Sequence;
          chain_.LastEventHash = (*sealed)->EventHash;
        } else {
          chain_.LastSequence = 0;
          chain_.LastEventHash.clear();
        }
      }
      if (!tail->torn && tail->last && tail->last->DeviceUUID == cfg_.DeviceUUID &&
          tail->last->Sequence == chain_.LastSequence && sealIfDue(*tail->last)) {
        sealed = true;
        if (auto followed = followLedger(); !followed)
          return fail("open new ledger", followed.error());
      }
    }
  }

  Event e;
  e.DeviceUUID = cfg_.DeviceUUID;
  // Two's-complement step: a head at the largest number (only a tampered
  // chain.json or ledger can hold one) wraps instead of overflowing.
  e.Sequence = static_cast<int64_t>(static_cast<uint64_t>(chain_.LastSequence) + 1);
  e.Type = type;
  e.CreatedAt = nowRFC3339();
  e.BootID = bootID_;
  e.Process = cfg_.Process;
  e.PreviousHash = chain_.LastEventHash;
  e.StateHash = stateHash;
  e.Payload = payload;
  Signable s = signableOf(e);
  auto hash = hashOf(s);
  if (!hash) return fail("hash event", hash.error());
  e.EventHash = *hash;
  auto canonical = encodeSignable(s);
  if (!canonical) return fail("marshal canonical", canonical.error());
  e.Signature = sign(kp_.priv, *canonical);
  auto encoded = encodeEvent(e);
  if (!encoded) return fail("marshal event", encoded.error());

  std::string line;
  line.reserve(encoded->size() + 2);
  if (torn) line.push_back('\n');
  line += *encoded;
  line.push_back('\n');
  if (auto written = fs_.Write(ledger_, line); !written)
    return fail("write ledger", written.error());
  // On stable storage before chain.json names it and before the lock is
  // released, so neither the next writer nor the uploader (which sends what
  // it finds under the lock) can build on an event a power cut takes back.
  if (auto synced = fs_.Sync(ledger_); !synced) return fail("sync ledger", synced.error());

  chain_ = chainState{cfg_.DeviceUUID, e.Sequence, e.EventHash};
  if (auto saved = saveChainState(fs_, files_.Chain(), chain_); !saved) {
    chainSaveFailures_.Failed(log_, "chain head save failed", saved.error());
  } else {
    chainSaveFailures_.Succeeded();
  }
  if (sealed) compressSealed();
  return {};
}

Status LoggerImpl::EmitHeartbeat(const HeartbeatPayload& posture) {
  auto stateHash = stateHashOf(posture);
  if (!stateHash) return Fail(stateHash.error());
  return append("heartbeat", encodeJSON(posture), *stateHash, Errors::Plain);
}

void LoggerImpl::EmitStartup() {
  StartupPayload p{static_cast<int64_t>(::getpid()), cfg_.Version,
                   fmt::format("{}", kernBootTimeSec(paths_.Sysctl))};
  (void)append("startup", encodeJSON(p), "", Errors::Wrapped);
}

void LoggerImpl::Close(const std::string& signal_name) {
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  ShutdownPayload p{signal_name, static_cast<int64_t>(uptime.count())};
  (void)append("graceful_shutdown", encodeJSON(p), "", Errors::Wrapped);
  std::lock_guard lock(mu_);
  if (ledger_ >= 0) (void)fs_.Close(ledger_);
  ledger_ = -1;
}

// ---- opening ----

Config ConfigFor(std::string_view process, std::string_view version) {
  supervisor::DaemonConfig dc = supervisor::LoadDaemonConfig();
  return Config{.DeviceUUID = dc.DeviceUUID,
                .Process = std::string(process),
                .APIURL = dc.APIURL,
                .Version = std::string(version),
                .KeepDays = dc.LedgerKeepDays,
                .EnrollSecret = dc.EnrollSecret};
}

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log, const Paths& paths, Storage& fs) {
  if (!log) log = [](std::string_view) {};
  LedgerFiles files(paths.Dir);
  bool dirExisted = ::access(paths.Dir.c_str(), F_OK) == 0;
  if (auto made = mkdirAll(paths.Dir, 0755); !made)
    return Fail(made.error().Wrap("compliance dir"));
  if (!dirExisted) {
    if (auto synced = fs.SyncDir(dirOf(paths.Dir)); !synced)
      log(fmt::format("compliance: sync of {} failed: {}", dirOf(paths.Dir), synced.error()));
  }
  auto kp = loadOrGenerateKey(paths.KeyPath, paths.PubPath, fs);
  if (!kp) return Fail(kp.error().Wrap("signing key"));
  // Whoever checks the ledger takes the key from device.pub.
  if (auto restored = restorePublicKeyFile(fs, paths.PubPath, kp->pub); !restored) {
    log(fmt::format("compliance: public key file not restored: {}", restored.error()));
  } else if (*restored) {
    log(fmt::format("compliance: {} did not hold the device's public key; rewritten",
                    paths.PubPath));
  }

  auto fileLock = flockLedger(files.Lock(), LockMode::Exclusive);
  if (!fileLock) return Fail(fileLock.error());
  chainState head;
  if (auto found = loadOrRebuildChainState(files, log)) {
    head = *found;
  } else {
    log(fmt::format("compliance: ledger unreadable ({}); starting fresh chain", found.error()));
    head = chainState{cfg.DeviceUUID, 0, ""};
  }
  if (!cfg.DeviceUUID.empty() && !head.DeviceUUID.empty() && head.DeviceUUID != cfg.DeviceUUID) {
    log(fmt::format("compliance: device changed from {} to {}; archiving old ledger",
                    head.DeviceUUID, cfg.DeviceUUID));
    if (auto archived = archiveComplianceState(fs, paths.Dir, std::chrono::system_clock::now());
        !archived) {
      return Fail(archived.error());
    }
    head = chainState{cfg.DeviceUUID, 0, ""};
  }
  fileLock->Unlock();

  // Read access lets an append look at the ledger's last line.
  bool ledgerExisted = ::access(files.Events().c_str(), F_OK) == 0;
  auto fd = fs.Open(files.Events(), Storage::OpenMode::Append, 0644);
  if (!fd) return Fail(fd.error().Wrap("open ledger"));
  if (!ledgerExisted) {
    if (auto synced = fs.SyncDir(paths.Dir); !synced)
      log(fmt::format("compliance: sync of {} failed: {}", paths.Dir, synced.error()));
  }

  std::string bootID = deriveBootID(paths.Sysctl, files.Boot());
  return std::unique_ptr<Logger>(
      new LoggerImpl(cfg, std::move(log), paths, fs, bootID, *kp, head, *fd));
}

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log, const Paths& paths) {
  return New(cfg, std::move(log), paths, systemStorage());
}

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log) {
  return New(cfg, std::move(log), Paths{}, systemStorage());
}

Result<std::string> PublicKeyBase64() {
  auto content = ReadFile(kDeviceKeyPath);
  if (!content) return Fail(content.error().Wrap("read key"));
  if (content->size() != kSeedSize) {
    return Fail(fmt::format("key file has wrong length {} (want {})", content->size(), kSeedSize));
  }
  return publicKeyBase64(keyPairFromSeed(*content).pub);
}

}  // namespace norvale::compliance
