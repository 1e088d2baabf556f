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

Status saveChainState(const std::string& path, const chainState& s) {
  return WriteFile(path, encodeChainState(s), 0644);
}

Result<chainState> rebuildChainFromLedger(const std::string& ledgerPath) {
  int fd;
  do {
    fd = ::open(ledgerPath.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open " + ledgerPath, errno));
  LineReader reader(fd);
  chainState head;
  for (;;) {
    auto line = reader.Next();
    // An overlong line or a read error ends the reading as if the file ended.
    if (!line || !*line) break;
    if ((*line)->empty()) continue;
    auto e = decodeEvent(**line);
    if (!e) continue;
    head = chainState{e->DeviceUUID, e->Sequence, e->EventHash};
  }
  ::close(fd);
  return head;
}

Result<chainState> loadOrRebuildChainState(const LedgerFiles& files, const Logf& log) {
  auto loaded = loadChainState(files.Chain());
  if (loaded && !loaded->DeviceUUID.empty()) return loaded;
  if (!loaded)
    log(fmt::format("compliance: chain state unreadable ({}); rebuilding from ledger",
                    loaded.error()));
  auto rebuilt = rebuildChainFromLedger(files.Events());
  if (!rebuilt) {
    if (!loaded) return Fail(rebuilt.error());
    return loaded;
  }
  if (!rebuilt->DeviceUUID.empty()) return rebuilt;
  if (!loaded) return chainState{};
  return loaded;
}

Status archiveComplianceState(const std::string& dir, std::chrono::system_clock::time_point now) {
  std::time_t tt = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  for (const char* name : {"events.log", "chain.json", "acked.seq"}) {
    std::string path = joinPath(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::Sys("stat " + path, errno));
    }
    std::string target = fmt::format("{}.{}.archived", path, stamp);
    if (::rename(path.c_str(), target.c_str()) != 0) {
      return Fail(Error::Sys(fmt::format("rename {} {}", path, target), errno));
    }
  }
  return {};
}

Result<LedgerTail> readLedgerTail(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::Sys("stat ledger", errno));
  uint64_t size = static_cast<uint64_t>(st.st_size);
  LedgerTail tail;
  if (size == 0) return tail;
  // A small window finds the last line in nearly every case; the large one
  // covers a torn fragment and a complete line of the longest allowed size.
  for (uint64_t window : {uint64_t{8192}, uint64_t{2 * kMaxLine + 4}}) {
    uint64_t want = std::min(window, size);
    std::string buf(want, '\0');
    size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(size - want + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::Sys("read ledger", errno));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    buf.resize(got);
    if (buf.empty()) return tail;
    tail.torn = buf.back() != '\n';
    bool whole = got == size;
    // Walk the lines of the window from the end; the first one may be cut by
    // the window's start unless the window holds the whole file.
    size_t end = buf.size();
    if (!tail.torn) --end;
    for (;;) {
      size_t nl = end == 0 ? std::string::npos : buf.rfind('\n', end - 1);
      if (nl == std::string::npos && !whole) break;
      size_t begin = nl == std::string::npos ? 0 : nl + 1;
      std::string_view line(buf.data() + begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) {
        if (auto e = decodeEvent(line)) {
          tail.last = std::move(*e);
          return tail;
        }
      }
      if (nl == std::string::npos) break;
      end = nl;
    }
    if (whole) break;
  }
  return tail;
}

// ---- the logger ----

LoggerImpl::LoggerImpl(Config cfg, Logf log, Paths paths, std::string bootID, KeyPair kp,
                       chainState chain, int ledgerFd)
    : cfg_(std::move(cfg)),
      log_(std::move(log)),
      paths_(std::move(paths)),
      files_(paths_.Dir),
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
  if (ledger_ >= 0) ::close(ledger_);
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
  auto fail = [&](std::string_view context, const Error& e) {
    return Fail(errors == Errors::Wrapped ? e.Wrap(context) : e);
  };
  std::lock_guard lock(mu_);
  auto fileLock = flockLedger(files_.Lock(), LockMode::Exclusive);
  if (!fileLock) return Fail(fileLock.error());

  if (auto refreshed = refreshChainState(); !refreshed) {
    log_(fmt::format("compliance: chain refresh failed ({}); using in-memory chain",
                     refreshed.error()));
  }
  if (chain_.DeviceUUID.empty()) chain_.DeviceUUID = cfg_.DeviceUUID;

  // A writer that died between its ledger line and its chain.json save
  // leaves chain.json one event behind: the ledger's own last line is the
  // real head then. A line cut short by such a death gets a line feed before
  // the next event so that no event is glued onto the fragment.
  bool torn = false;
  if (ledger_ >= 0) {
    if (auto tail = readLedgerTail(ledger_)) {
      torn = tail->torn;
      if (tail->last && tail->last->DeviceUUID == chain_.DeviceUUID &&
          tail->last->Sequence > chain_.LastSequence) {
        chain_.LastSequence = tail->last->Sequence;
        chain_.LastEventHash = tail->last->EventHash;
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
  if (auto written = WriteAll(ledger_, line); !written)
    return fail("write ledger", written.error());

  chain_ = chainState{cfg_.DeviceUUID, e.Sequence, e.EventHash};
  (void)saveChainState(files_.Chain(), chain_);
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
  if (ledger_ >= 0) ::close(ledger_);
  ledger_ = -1;
}

// ---- opening ----

Config ConfigFor(std::string_view process, std::string_view version) {
  supervisor::DaemonConfig dc = supervisor::LoadDaemonConfig();
  return Config{.DeviceUUID = dc.DeviceUUID,
                .Process = std::string(process),
                .APIURL = dc.APIURL,
                .Version = std::string(version)};
}

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log, const Paths& paths) {
  if (!log) log = [](std::string_view) {};
  LedgerFiles files(paths.Dir);
  if (auto made = mkdirAll(paths.Dir, 0755); !made)
    return Fail(made.error().Wrap("compliance dir"));
  auto kp = loadOrGenerateKey(paths.KeyPath, paths.PubPath);
  if (!kp) return Fail(kp.error().Wrap("signing key"));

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
    if (auto archived = archiveComplianceState(paths.Dir, std::chrono::system_clock::now());
        !archived) {
      return Fail(archived.error());
    }
    head = chainState{cfg.DeviceUUID, 0, ""};
  }
  fileLock->Unlock();

  int fd;
  do {
    // Read access lets an append look at the ledger's last line.
    fd = ::open(files.Events().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys("open " + files.Events(), errno).Wrap("open ledger"));

  std::string bootID = deriveBootID(paths.Sysctl, files.Boot());
  return std::unique_ptr<Logger>(new LoggerImpl(cfg, std::move(log), paths, bootID, *kp, head, fd));
}

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log) {
  return New(cfg, std::move(log), Paths{});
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
