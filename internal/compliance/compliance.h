#pragma once

// The signed, hash-chained compliance ledger shared by the watchdog, the
// control tool and the repair daemon, and its upload to the reporting server.
//
// Public surface only; the units (event, signer, boot, logger, uploader)
// have their own headers for the internal operations.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace norvale::compliance {

using EventType = std::string;
// Payloads of the programs' own events: text keys to text values.
using Payload = std::map<std::string, std::string>;

inline constexpr const char* kComplianceDir = "/usr/local/norvale/compliance";
inline constexpr const char* kDeviceKeyPath = "/usr/local/norvale/device.key";
inline constexpr const char* kDevicePubPath = "/usr/local/norvale/device.pub";

struct Config {
  std::string DeviceUUID;
  std::string Process;
  std::string APIURL;
  std::string Version;
  // events.log is sealed into a segment once it holds this many bytes.
  uint64_t SealBytes = 16 * 1024 * 1024;
  // Sealed segments older than this many days, every event acknowledged,
  // are removed; 0 keeps them all, as does an empty APIURL.
  int KeepDays = 30;
  // The enrollment secret sent with the key registration; empty when none.
  std::string EnrollSecret{};
};

struct HeartbeatPayload {
  std::optional<std::map<std::string, std::string>> DNSPerInterface;
  bool BridgeListening = false;
  bool PFLoaded = false;
  bool StandbyActive = false;
  bool ProfileInstalled = false;
  bool PrivateRelayActive = false;
  std::string Timezone;
};

// Where a logger keeps its files. The programs use the fixed locations;
// tests point it at a temporary directory.
struct Paths {
  std::string Dir = kComplianceDir;  // events.log, chain.json, events.lock, acked.seq, boot.json
  std::string KeyPath = kDeviceKeyPath;
  std::string PubPath = kDevicePubPath;
  std::string Sysctl = "/usr/sbin/sysctl";
};

class Logger;

// Opens the ledger. `log` receives the library's own "compliance: ..." lines.
// The settings of one program of the suite: its name and version, and the
// device and reporting server from the shared configuration file.
Config ConfigFor(std::string_view process, std::string_view version);

Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log);
Result<std::unique_ptr<Logger>> New(const Config& cfg, Logf log, const Paths& paths);

class Logger {
 public:
  virtual ~Logger() = default;

  // Appends one event; an empty result once it is in the ledger.
  virtual Status Emit(const EventType& type, const Payload& payload) = 0;
  virtual Status Emit(const EventType& type) = 0;  // payload {}

  virtual void EmitStartup() = 0;
  virtual Status EmitHeartbeat(const HeartbeatPayload& posture) = 0;
  // Records the shutdown with the signal's name and closes the ledger file.
  virtual void Close(const std::string& signal_name) = 0;

  // Background uploads every 30 s until `stop` is requested. The task is
  // joined when the logger is destroyed.
  virtual void StartUploader(std::stop_token stop) = 0;
  // Key registration and one upload pass in the caller's thread.
  virtual void Flush() = 0;

  // The logger's public key as unpadded URL-safe base64 (43 characters).
  // Not pure, so that test doubles of the interface need not provide it.
  virtual std::string PublicKeyBase64() const { return {}; }
};

// The device's public key as unpadded URL-safe base64 (43 characters).
Result<std::string> PublicKeyBase64();

}  // namespace norvale::compliance
