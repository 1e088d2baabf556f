#pragma once

// The load generator's two jobs: uploading from many simulated devices at a
// chosen pace (RunLoad), and filling a server with a large fleet and one
// long-lived device (FillFleet).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/report/http_client.h"
#include "internal/base/error.h"

namespace norvale::reportload {

struct DeviceRun;

struct LoadOptions {
  ServerAddress server;
  std::string tag = "load";  // devices of different tags are different devices
  size_t devices = 1000;
  size_t batch = 100;    // events per upload
  size_t batches = 3;    // uploads per device when interval is 0
  double interval = 0;   // seconds between a device's uploads; 0 = back to back
  double duration = 60;  // seconds of paced uploads when interval > 0
  int threads = 4;
  // Called once back-to-back uploads are built, before anything is sent
  // (the generator measures the machine's limits on the same uploads then);
  // an error stops the run.
  std::function<Status(const std::vector<std::unique_ptr<DeviceRun>>&)> onBuilt;
  // Called once all keys are registered and just before the first upload,
  // and once the last answer is in: the caller samples the server then.
  std::function<void()> onStart;
  std::function<void()> onEnd;
};

// What came back. `events` counts only what the server acknowledged: an
// upload whose accepted_through_sequence falls short of the batch's last
// sequence is counted in shortAcks and contributes only the acknowledged part.
// Like a real device, a simulated one never sends past an unacknowledged
// event: a busy server or a failed connection gets the same request again
// after a pause, and a device whose upload failed for good stops (back to
// back) or sends everything unacknowledged again next time (paced).
struct Figures {
  uint64_t keys = 0;
  uint64_t uploads = 0;
  uint64_t events = 0;
  uint64_t errors = 0;
  uint64_t shortAcks = 0;
  uint64_t retries = 0;  // requests sent again after "busy" (503/429) or a failed connection
  uint64_t connections = 0;
  double registerSeconds = 0;
  double seconds = 0;  // from the first upload to the last answer
  double generateSeconds = 0;
  std::vector<uint64_t> latencyMicros;
  std::map<std::string, uint64_t> states;  // device_compliance_state of the last answers
  std::string firstError;
  bool ok() const { return errors == 0 && shortAcks == 0; }
};

Result<Figures> RunLoad(const LoadOptions& options);

struct FillOptions {
  ServerAddress server;
  std::string tag = "fleet";
  size_t devices = 10000;
  size_t longEvents = 1000000;  // heartbeats of the one long-lived device, 30 s apart
  int threads = 4;
  size_t workers = 200;  // fleet devices uploading at once
};

struct FillFigures {
  Figures fleet;
  Figures longDevice;
  std::string longDeviceID;
};

Result<FillFigures> FillFleet(const FillOptions& options);

// The upload answer's two members; a missing accepted_through_sequence is 0.
struct UploadAnswer {
  int64_t accepted = 0;
  std::string state;
};
Result<UploadAnswer> ParseUploadAnswer(const std::string& body);

}  // namespace norvale::reportload
