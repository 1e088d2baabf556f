// norvale-dns-bridge: the loopback DNS server that forwards every query to
// the DoH endpoint (captive-portal names to plain resolvers first).

#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "cmd/norvale-dns-bridge/bridge.h"
#include "cmd/norvale-dns-bridge/config.h"
#include "cmd/norvale-dns-bridge/doh_client.h"
#include "cmd/norvale-dns-bridge/options.h"
#include "cmd/norvale-dns-bridge/server.h"
#include "internal/base/log.h"
#include "internal/base/signal_names.h"
#include "internal/supervisor/daemon.h"
#include "internal/supervisor/supervisor.h"

namespace norvale::bridge {
namespace {

constexpr const char* kPIDFile = "/usr/local/norvale/bridge.pid";
constexpr std::chrono::seconds kPeerCheckPeriod{10};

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
  bool shuttingDown = false;
  std::function<void()> shutdown;
  supervisor::DaemonLoop daemon(io, {.onStop = [&](int signo) {
                                  if (shuttingDown) return;
                                  Logfmt("received {}, shutting down", SignalName(signo));
                                  shutdown();
                                }});
  DoHClient client(io, *cfg);
  bridge b(io, io, cfg->DoHURL, client, cfg->CaptiveResolvers, cfg->CaptiveDomains, ProcessLog());
  Handler router = [&b](ReplyWriter w, dns::Message req) {
    b.serveDNS(std::move(w), std::move(req));
  };
  UdpServer udpServer(io, cfg->ListenAddr, router);
  TcpServer tcpServer(io, cfg->ListenAddr, router);

  // The loop ends once the servers are closed and the queries in flight
  // answered (each within its own limit).
  shutdown = [&] {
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

  // Keeps the watchdog and the repair daemon loaded and running. launchctl
  // can be slow: as a job, the check runs away from the query path.
  daemon.Every("peer check", kPeerCheckPeriod, [] {
    supervisor::EnsureDaemons(ProcessLog(), {supervisor::WatchdogDaemon, supervisor::RepairDaemon});
  });

  daemon.Run();
  return daemon.Finish(0);
}

}  // namespace
}  // namespace norvale::bridge

int main(int argc, char** argv) {
  norvale::supervisor::HoldDaemonSignals();
  // A client that goes away must not take the bridge with it.
  ::signal(SIGPIPE, SIG_IGN);
  auto opts = norvale::bridge::parseOptions(argc, argv);
  if (opts.exitStatus) {
    std::fputs(opts.output.c_str(), stderr);
    return *opts.exitStatus;
  }
  return norvale::bridge::run(opts.configPath);
}
