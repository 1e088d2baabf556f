#pragma once

// The machine's own ceilings for ingest, measured in the same run as the
// load so that the server's figure can be read against them: signature
// checks on every core, and the store's writes with the checks left out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace norvale::reportload {

struct DeviceRun;

// Ed25519 checks per second over a heartbeat's canonical bytes, on
// `threads` threads at once for about a second; 0 when the check fails.
double VerifyRate(int threads);

struct StorageFigures {
  uint64_t events = 0;
  double seconds = 0;
  double eventsPerSecond() const { return seconds > 0 ? static_cast<double>(events) / seconds : 0; }
};

// Stores the devices' pre-built uploads into the fresh database `url`
// through the server's own store (its lanes, its statements, its settings)
// with the events' checks left out, from as many threads as the server
// has workers. Keys are registered before the clock starts. Fails when an
// upload is not stored in full.
// `writeLanes` as the server's --write-lanes (0: the store's default).
Result<StorageFigures> StorageRate(const std::string& url,
                                   const std::vector<std::unique_ptr<DeviceRun>>& devices,
                                   size_t writeLanes = 0);

}  // namespace norvale::reportload
