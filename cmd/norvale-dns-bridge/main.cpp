// norvale-dns-bridge: the loopback DNS server that forwards every query to
// the DoH endpoint (captive-portal names to plain resolvers first).

#include <signal.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/norvale-dns-bridge/bridge.h"
#include "cmd/norvale-dns-bridge/config.h"
#include "cmd/norvale-dns-bridge/doh_client.h"
#include "cmd/norvale-dns-bridge/options.h"
#include "cmd/norvale-dns-bridge/server.h"
#include "internal/base/grid_ticker.h"
#include "internal/base/log.h"
#include "internal/base/signal_names.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::bridge {
namespace {

constexpr const char* kPIDFile = "/usr/local/norvale/bridge.pid";
constexpr std::chrono::seconds kPeerCheckPeriod{10};

// Keeps the watchdog and the repair daemon loaded and running. launchctl
// can be slow, so the checks tick on a loop of their own, on their own
// thread, away from the query path.
class PeerSupervisor {
 public:
  PeerSupervisor() : ticks_(io_, kPeerCheckPeriod, [this] { check(); }) {}

  void Start() {
    ticks_.Start();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Ends the task. A check in progress is not waited for (it can take tens
  // of seconds); the caller then ends the process without unwinding.
  bool Stop() {
    bool busy;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      busy = busy_;
    }
    io_.stop();
    if (busy) {
      thread_.detach();
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  void check() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      busy_ = true;
    }
    supervisor::EnsureDaemons(ProcessLog(), {supervisor::WatchdogDaemon, supervisor::RepairDaemon});
    std::lock_guard lock(mu_);
    busy_ = false;
  }

  asio::io_context io_{1};
  GridTicker ticks_;
  std::thread thread_;
  std::mutex mu_;
  bool stop_ = false;
  bool busy_ = false;
};

int run(const std::string& configPath) {
  auto cfg = loadConfig(configPath);
  if (!cfg) {
    Logfmt("config error: {}", cfg.error());
    return 1;
  }
  if (auto st = validateLoopback(cfg->ListenAddr); !st) {
    Logfmt("listen address error: {}", st.error());
    return 1;
  }

  // One loop on one thread carries the DNS sockets, the query path and the
  // DoH connection: a query and its DoH request never change threads.
  asio::io_context io(1);
  DoHClient client(io, *cfg);
  bridge b(io, io, cfg->DoHURL, client, cfg->CaptiveResolvers, cfg->CaptiveDomains, ProcessLog());
  Handler router = [&b](ReplyWriter w, dns::Message req) {
    b.serveDNS(std::move(w), std::move(req));
  };
  UdpServer udpServer(io, cfg->ListenAddr, router);
  TcpServer tcpServer(io, cfg->ListenAddr, router);

  bool shuttingDown = false;
  auto shutdown = [&] {
    if (shuttingDown) return;
    shuttingDown = true;
    udpServer.Shutdown([&] { tcpServer.Shutdown([&] { io.stop(); }); });
  };
  auto serverResult = [&](const Error& err) {
    if (shuttingDown) return;
    Logfmt("server error: {}", err);
    shutdown();
  };
  udpServer.OnError = serverResult;
  tcpServer.OnError = serverResult;

  Logfmt("Norvale DNS bridge listening on udp://{} for device {}", cfg->ListenAddr,
         cfg->DeviceUUID);
  if (auto st = udpServer.Start(); !st) asio::post(io, [&, e = st.error()] { serverResult(e); });
  Logfmt("Norvale DNS bridge listening on tcp://{} for device {}", cfg->ListenAddr,
         cfg->DeviceUUID);
  if (auto st = tcpServer.Start(); !st) asio::post(io, [&, e = st.error()] { serverResult(e); });

  supervisor::WritePID(kPIDFile, ProcessLog());

  PeerSupervisor peers;
  peers.Start();

  // Signals that come while shutting down stay caught and change nothing.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const asio::error_code& ec, int signo) {
    if (ec || shuttingDown) return;
    Logfmt("received {}, shutting down", SignalName(signo));
    shutdown();
  });

  io.run();

  if (!peers.Stop()) {
    // A peer check is still running launchctl; leave without unwinding.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace norvale::bridge

int main(int argc, char** argv) {
  // A client that goes away must not take the bridge with it.
  ::signal(SIGPIPE, SIG_IGN);
  auto opts = norvale::bridge::parseOptions(argc, argv);
  if (opts.exitStatus) {
    std::fputs(opts.output.c_str(), stderr);
    return *opts.exitStatus;
  }
  return norvale::bridge::run(opts.configPath);
}
