#pragma once

// The ledger handle: chain head, file lock, appends, archive and uploads.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/http_client.h"
#include "internal/compliance/compliance.h"
#include "internal/compliance/event.h"
#include "internal/compliance/ledger_scan.h"
#include "internal/compliance/signer.h"
#include "internal/compliance/storage.h"

namespace norvale::compliance {

struct chainState {
  std::string DeviceUUID;
  int64_t LastSequence = 0;
  std::string LastEventHash;
};

std::string encodeChainState(const chainState& s);

// The files of one ledger directory.
struct LedgerFiles {
  explicit LedgerFiles(const std::string& dir) : Dir(dir) {}
  std::string Dir;
  std::string Events() const { return Dir + "/events.log"; }
  std::string Chain() const { return Dir + "/chain.json"; }
  std::string Lock() const { return Dir + "/events.lock"; }
  std::string Acked() const { return Dir + "/acked.seq"; }
  std::string Boot() const { return Dir + "/boot.json"; }
};

enum class LockMode { Shared, Exclusive };

// A held BSD flock on events.lock; Unlock (or destruction) releases it and
// closes the file.
class LedgerLock {
 public:
  LedgerLock() = default;
  explicit LedgerLock(int fd) : fd_(fd) {}
  LedgerLock(LedgerLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  LedgerLock& operator=(LedgerLock&& o) noexcept;
  ~LedgerLock() { Unlock(); }
  void Unlock();

 private:
  int fd_ = -1;
};

Result<LedgerLock> flockLedger(const std::string& lockPath, LockMode mode);

Result<chainState> loadChainState(const std::string& path);
Status saveChainState(Storage& fs, const std::string& path, const chainState& s);
// The head named by the ledger's last decodable line, found from the end.
Result<chainState> rebuildChainFromLedger(const std::string& ledgerPath);
Result<chainState> loadOrRebuildChainState(const LedgerFiles& files, const Logf& log);

// Renames events.log, chain.json and acked.seq aside with one UTC stamp.
Status archiveComplianceState(Storage& fs, const std::string& dir,
                              std::chrono::system_clock::time_point now);

// The last decodable event of the open ledger, found from its end
// (skipping empty, undecodable and overlong lines), whether the file ends in
// the middle of a line, and whether it is empty.
struct LedgerTail {
  std::optional<Event> last;
  bool torn = false;
  bool empty = true;
};
Result<LedgerTail> readLedgerTail(int fd);

// Reads at most keepOf200 bytes of a 200 answer's body and keepOfOthers of
// any other; the transfer ends there, so a long or never-ending body costs
// neither memory nor the time limit.
// A stop request abandons the request at once with an error.
Result<HttpAnswer> httpPost(const std::string& url, const std::string& body,
                            std::chrono::milliseconds limit, size_t keepOf200 = SIZE_MAX,
                            size_t keepOfOthers = SIZE_MAX, std::stop_token stop = {},
                            std::vector<std::string> headers = {});

inline constexpr std::chrono::seconds kUploadInterval{30};
inline constexpr std::chrono::seconds kRequestLimit{15};
inline constexpr size_t kBatchSize = 100;
// How much of an error answer's body goes into the log line.
inline constexpr size_t kErrorBodyLimit = 512;

int64_t loadAckedSeq(const std::string& path);
Status saveAckedSeq(Storage& fs, const std::string& path, int64_t seq);

// Passes one failure per distinct message to the log until the next success.
class RepeatFilter {
 public:
  void Failed(const Logf& log, std::string_view what, const Error& e);
  void Succeeded();

 private:
  std::mutex mu_;
  std::string last_;
};
// The accepted sequence of an upload answer body.
Result<int64_t> decodeUploadResponse(std::string_view body);

// New over a chosen file layer; the other New uses systemStorage().
Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log, const Paths& paths, Storage& fs);

class LoggerImpl final : public Logger {
 public:
  LoggerImpl(Config cfg, Logf log, Paths paths, Storage& fs, std::string bootID, KeyPair kp,
             chainState chain, int ledgerFd);
  ~LoggerImpl() override;

  Status Emit(const EventType& type, const Payload& payload) override;
  Status Emit(const EventType& type) override;
  void EmitStartup() override;
  Status EmitHeartbeat(const HeartbeatPayload& posture) override;
  void Close(const std::string& signal_name) override;
  void StartUploader(std::stop_token stop) override;
  void Flush() override;
  std::string PublicKeyBase64() const override;

  // Internal steps, reachable from tests.
  Status refreshChainState();
  void registerKey(std::stop_token stop = {});
  void uploadPending(std::stop_token stop = {});
  Result<int64_t> uploadBatch(std::span<const Event> batch, std::stop_token stop = {});
  std::string apiURL(std::string_view what) const;
  // The path of a device request, which its signature covers.
  std::string apiPath(std::string_view what) const;
  // Posts a device request signed with the device key (request_signing.h).
  Result<HttpAnswer> postSigned(std::string_view what, const std::string& body, size_t keepOf200,
                                size_t keepOfOthers, std::stop_token stop);
  chainState head() const;

 private:
  enum class Errors { Wrapped, Plain };
  Status append(const EventType& type, const std::string& payload, const std::string& stateHash,
                Errors errors);
  Status appendLocked(const EventType& type, const std::string& payload,
                      const std::string& stateHash, Errors errors);
  // Reopens events.log when the held file is no longer at the path.
  Status followLedger();
  // Seals events.log when it is large and, with a server, acknowledged.
  bool sealIfDue(const Event& last);
  void compressSealed();
  void runUploader(std::stop_token stop);
  void noteOverlong(uint64_t fileID, const Line& line);
  void saveAcked(int64_t seq);

  const Config cfg_;
  const Logf log_;
  const Paths paths_;
  const LedgerFiles files_;
  Storage& fs_;
  const std::string bootID_;
  const std::chrono::steady_clock::time_point start_;
  const KeyPair kp_;

  mutable std::mutex mu_;  // the in-memory head and the ledger handle
  chainState chain_;
  int ledger_;

  RepeatFilter appendFailures_;
  RepeatFilter chainSaveFailures_;
  RepeatFilter ackedSaveFailures_;
  std::mutex overlongMu_;
  std::set<std::pair<uint64_t, uint64_t>> overlongLogged_;  // (file, offset)

  std::mutex uploaderMu_;  // only for the wait between passes
  std::condition_variable_any uploaderWake_;
  std::stop_source uploaderStop_;
  std::optional<std::stop_callback<std::function<void()>>> hostStop_;
  std::thread uploader_;
};

}  // namespace norvale::compliance
