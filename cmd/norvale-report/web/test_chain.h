// Signed event chains with chosen times, for the pages' tests and benchmark:
// built the way the device's ledger builds them.
#pragma once

#include <string>
#include <string_view>

#include "internal/compliance/event.h"
#include "internal/compliance/signer.h"
#include "internal/report/model.h"

namespace norvale::web::testing {

class Chain {
 public:
  // `seed` is 32 bytes.
  Chain(std::string device, std::string_view seed)
      : device_(std::move(device)), key_(compliance::keyPairFromSeed(seed)) {}

  std::string PublicKey() const { return compliance::publicKeyBase64(key_.pub); }

  // The next event's line; `heartbeat` adds the payload's state hash.
  std::string Next(std::string type, std::string payload, report::UnixTime at,
                   bool heartbeat = false) {
    compliance::Signable s;
    s.DeviceUUID = device_;
    s.Sequence = ++sequence_;
    s.Type = std::move(type);
    s.CreatedAt = report::formatRFC3339(at);
    s.BootID = "0123456789abcdef";
    s.Process = "norvale-watchdog";
    s.PreviousHash = head_;
    if (heartbeat) s.StateHash = compliance::sha256Base64(payload);
    s.Payload = std::move(payload);
    const std::string bytes = compliance::encodeSignable(s).value();
    compliance::Event e{s.DeviceUUID,
                        s.Sequence,
                        s.Type,
                        s.CreatedAt,
                        s.BootID,
                        s.Process,
                        s.PreviousHash,
                        compliance::sha256Base64(bytes),
                        s.StateHash,
                        s.Payload,
                        compliance::sign(key_.priv, bytes)};
    head_ = e.EventHash;
    return compliance::encodeEvent(e).value();
  }

 private:
  std::string device_;
  compliance::KeyPair key_;
  int64_t sequence_ = 0;
  std::string head_;
};

}  // namespace norvale::web::testing
