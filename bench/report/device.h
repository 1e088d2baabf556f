#pragma once

// A simulated device for the load generator: its own Ed25519 key, its chain
// head, and the signed events and upload bodies it sends, built with the
// ledger's own encoder so that every byte is what a real device would send.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"

namespace norvale::reportload {

// The kinds of event a simulated device writes, in the proportions of a
// quiet, enforced Mac: mostly heartbeats, now and then a repair.
enum class EventKind { Heartbeat, DnsRepaired, Startup, StandbyEntered, StandbyExited };

class SimDevice {
 public:
  // `index` picks a stable identifier and key seed, so a second run against
  // the same database continues the same devices only when asked to (the
  // run tag changes the identifiers otherwise).
  SimDevice(std::string_view runTag, uint64_t index);

  const std::string& id() const { return id_; }
  // The key registration body: {"algorithm":"ed25519","public_key":"..."}.
  std::string keyBody() const;
  const compliance::PublicKey& publicKey() const { return keys_.pub; }
  int64_t head() const { return head_; }

  // The next event of the chain, created at `at`. Unsigned events
  // (sign=false) carry an empty signature; a caller that signs later in
  // parallel uses signEvent, which needs nothing but the key.
  Result<compliance::Event> next(EventKind kind, std::chrono::system_clock::time_point at,
                                 bool signNow = true);
  Status signEvent(compliance::Event& e) const;

  // The upload body {"events":[...]} for a run of events.
  static Result<std::string> uploadBody(const std::vector<compliance::Event>& events);

 private:
  std::string id_;
  compliance::KeyPair keys_;
  std::string bootID_;
  int64_t head_ = 0;
  std::string headHash_;
  uint64_t counter_ = 0;
};

// The identifier of device `index` of a run: UUID-shaped, lower-case hex.
std::string deviceID(std::string_view runTag, uint64_t index);

}  // namespace norvale::reportload
