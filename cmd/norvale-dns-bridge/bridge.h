#pragma once

// The query path: every accepted DNS query reaches serveDNS, which answers
// it exactly once, through the captive resolvers for captive-portal names
// and through the DoH endpoint otherwise. Everything runs on the bridge's
// event loop; no query owns a thread.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norvale-dns-bridge/doh_client.h"
#include "cmd/norvale-dns-bridge/request.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/dns/message.h"

namespace norvale::bridge {

inline constexpr std::chrono::seconds kCaptiveExchangeLimit{2};
inline constexpr size_t kFirstBytesShown = 24;

// The reply channel of one query: writes one answer to the client over the
// transport the query came on.
using ReplyWriter = std::function<void(dns::Message& answer)>;
using MessageDone = std::function<void(Result<dns::Message>)>;

bool isCaptivePortalDomain(std::string_view name, const std::vector<std::string>& domains);
std::string_view firstBytes(std::string_view b, size_t limit);
dns::Message servfail(const dns::Message& req);

// One plain DNS exchange over "udp" or "tcp" with a 2-second limit; `done`
// runs later on the loop, exactly once.
void exchangeDNS(asio::io_context& io, const dns::Message& req, const std::string& addr,
                 std::string_view transport, MessageDone done);

class ForwardOp;

// Carries DoH requests from the DNS loop to the DoH client's loop and their
// replies back. The two loops may be one (the bridge itself: then requests
// and replies are handed over directly) or run on two threads.
class DoHLane {
 public:
  DoHLane(asio::io_context& dnsIo, asio::io_context& dohIo, DoHClient& client);
  // DNS loop.
  // While requests are out, the DNS loop has nothing of theirs to wait on
  // (they live on the DoH loop until their replies are posted back), so
  // the lane holds the DNS loop open itself: otherwise a loop whose other
  // work has ended, as during shutdown, would stop before they are answered.
  void Count() {
    if (inFlight_++ == 0) busy_.emplace(dnsIo_.get_executor());
  }
  size_t InFlight() const { return inFlight_; }
  void Send(ForwardOp* op);
  // DoH loop.
  void Back(ForwardOp* op);

 private:
  void startBatch();
  void settleBatch();

  asio::io_context& dnsIo_;
  asio::io_context& dohIo_;
  DoHClient& client_;
  const bool direct_;    // both loops are one: no hand-off at all
  size_t inFlight_ = 0;  // DNS loop only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> busy_;  // DNS loop only
  std::mutex mu_;
  std::vector<ForwardOp*> toDoH_;
  std::vector<ForwardOp*> toDNS_;
  std::vector<ForwardOp*> batchDoH_;  // DoH loop only
  std::vector<ForwardOp*> batchDNS_;  // DNS loop only
};

// Most DoH requests in flight at once (the DoH client keeps the bound;
// queries beyond it wait in its queue, or are answered SERVFAIL at once when
// that is full or the upstream has stopped answering).
inline constexpr size_t kMaxInFlight = kDefaultMaxInFlight;
// The error of a query the DoH client turned away.
inline constexpr std::string_view kTurnedAway = "DoH requests in flight at their bound";

class bridge {
 public:
  // `io` runs the query path; `dohIo` is the loop of `client` (the same
  // loop, or one run by another thread).
  bridge(asio::io_context& io, asio::io_context& dohIo, std::string dohURL, DoHClient& client,
         std::vector<std::string> captiveResolvers, std::vector<std::string> captiveDomains,
         Logf logf);

  void serveDNS(ReplyWriter w, dns::Message req);

  bool isCaptivePortalQuery(const dns::Message& req) const;
  void resolveCaptivePortal(const dns::Message& req, MessageDone done);
  void forward(const dns::Message& req, MessageDone done);

  // Queries answered SERVFAIL because the DoH requests in flight were at
  // their bound, since start.
  uint64_t OverloadCount() const { return overloadTotal_; }

 private:
  void noteOverload();
  void reportOverload();
  void writeAnswer(ReplyWriter& w, const dns::Message& req, dns::Message& answer);

  asio::io_context& io_;
  std::string dohURL_;
  DoHLane lane_;
  std::vector<std::string> captiveResolvers_;
  std::vector<std::string> captiveDomains_;
  Logf logf_;
  DoHRequestTemplate request_;

  asio::steady_timer overloadTimer_;
  bool overloadTimerArmed_ = false;
  uint64_t overloadPending_ = 0;
  uint64_t overloadTotal_ = 0;
};

}  // namespace norvale::bridge
