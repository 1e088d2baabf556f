#pragma once

// A fleet of Macs as the suite behaves: each Mac has one chain and two
// uploaders (the watchdog's and the repair daemon's), each sending what the
// server has not acknowledged yet once per interval over HTTPS, on a new
// connection per request unless asked to keep it. The Macs can be spread
// over several processes (each one's file limit holds only so many sockets)
// and over several servers of one database.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/report/http_client.h"
#include "internal/base/error.h"

namespace norvale::reportload {

struct FleetOptions {
  std::vector<ServerAddress> servers;  // Mac i talks to servers[i % size]
  std::string tag = "fleet";
  size_t macs = 1000;
  size_t batch = 1;             // events each uploader's pass adds to the Mac's chain
  double interval = 30;         // seconds between an uploader's passes
  double duration = 90;         // seconds of passes
  int threads = 2;              // per process
  int procs = 1;                // processes, each with a share of the Macs
  bool keepAlive = false;       // keep each uploader's connection between passes
  size_t registerWorkers = 32;  // key registrations at once, per process
  // Called in the calling process once every Mac has its key registered and
  // just before the first pass, and once the last answer is in.
  std::function<void()> onStart;
  std::function<void()> onEnd;
};

struct FleetFigures {
  uint64_t keys = 0;
  uint64_t keyErrors = 0;
  uint64_t passes = 0;   // requests the uploaders made
  uint64_t uploads = 0;  // answered 200 with an acknowledgement
  uint64_t events = 0;   // newly acknowledged events
  uint64_t errors = 0;   // every pass without a 200 answer
  uint64_t refused = 0;  // of those: connection refused or dropped before TLS
  uint64_t busy = 0;     // of those: 503 or 429
  uint64_t shortAcks = 0;
  uint64_t connections = 0;  // connections dialled during the passes
  double registerSeconds = 0;
  double seconds = 0;
  std::vector<uint64_t> latencyMicros;    // request start to whole answer
  std::vector<uint64_t> handshakeMicros;  // connect and TLS, of dialled requests
  std::string firstError;
  bool ok() const { return keyErrors == 0 && errors == 0 && shortAcks == 0; }
};

Result<FleetFigures> RunFleet(const FleetOptions& options);

// The whole of a process's figures as bytes for the pipe to the parent and
// back; merging adds counters and joins samples.
std::string EncodeFleetFigures(const FleetFigures& f);
Result<FleetFigures> DecodeFleetFigures(std::string_view bytes);
void MergeFleetFigures(FleetFigures& into, const FleetFigures& from);

}  // namespace norvale::reportload
