#include "cmd/norvale-repair/repair.h"

#include <signal.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/base/grid_ticker.h"
#include "internal/base/signal_names.h"
#include "internal/supervisor/launchd.h"
#include "internal/supervisor/pidfile.h"

namespace norvale::repair {

namespace sv = norvale::supervisor;

void emitRestoreEvent(compliance::Logger* clog, const std::string& path,
                      const std::string& reason) {
  if (clog == nullptr) return;
  // The uploader sends it later; a failed append has nowhere better to go.
  enforce::recordRestoration(
      [clog](const std::string& type, const enforce::Payload& payload) {
        (void)clog->Emit(type, payload);
      },
      path, reason);
}

void repairProtectedFiles(const std::vector<sv::ProtectedFile>& table, const Logf& logf,
                          compliance::Logger* clog) {
  enforce::ProtectOptions options;
  // The owner of a file with the right content is left as it is.
  options.takeOwnership = false;
  options.failed = [&](const sv::ProtectedFile& entry, const enforce::ProtectFailure& failure) {
    switch (failure.stage) {
      case enforce::ProtectStage::kSealed:
        logf(fmt::format("read sealed {}: {}", entry.SealedPath, failure.error));
        break;
      case enforce::ProtectStage::kLive:
        logf(fmt::format("read {}: {}", entry.Path, failure.error));
        break;
      case enforce::ProtectStage::kRestore:
        logf(fmt::format("restore {}: {}", entry.Path, failure.error));
        break;
    }
  };
  options.restored = [&](const sv::ProtectedFile& entry, std::string_view reason) {
    logf(fmt::format("restored {} (reason: {})", entry.Path, reason));
    emitRestoreEvent(clog, entry.Path, std::string(reason));
  };
  enforce::ProtectFiles(table, options);
}

void ensurePeers(const std::vector<sv::Daemon>& peers, const sv::Runner& run, const Logf& logf,
                 compliance::Logger* clog) {
  for (const sv::Daemon& daemon : peers) {
    if (sv::ensureDaemonVia(run, logf, daemon) != sv::DaemonFix::kStarted) continue;
    // A peer found stopped and started again is a repair like a restored
    // file, whichever of the two daemons saw it first.
    if (clog != nullptr) (void)clog->Emit("daemon_restarted", {{"daemon", daemon.Label}});
  }
}

void runRepair(compliance::Logger* clog) {
  Logf logf = ProcessLog();
  repairProtectedFiles(sv::ProtectedFiles, logf, clog);
  ensurePeers({sv::BridgeDaemon, sv::WatchdogDaemon}, sv::SystemRunner(), logf, clog);
}

int runDaemon() {
  SetLogPrefix(kLogPrefix);
  Logf logf = ProcessLog();
  sv::WritePID(kPIDFile, logf);

  std::unique_ptr<compliance::Logger> clog;
  if (auto opened = compliance::New(compliance::ConfigFor(kProcessName, kVersion), logf)) {
    clog = std::move(*opened);
  } else {
    Logfmt("compliance logger unavailable: {}", opened.error());
  }

  std::stop_source uploader;
  if (clog) {
    clog->EmitStartup();
    clog->StartUploader(uploader.get_token());
  }

  asio::io_context io;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  int received = 0;

  // Passes every 7 s on a grid from the start; one that overruns a tick is
  // followed at once by the next pass, and further missed ticks are dropped.
  constexpr std::chrono::seconds period{7};
  GridTicker ticks(io, period, [&clog] { runRepair(clog.get()); });

  signals.async_wait([&](const asio::error_code& ec, int sig) {
    if (ec) return;
    received = sig;
    ticks.Stop();
  });

  runRepair(clog.get());
  ticks.Start();
  io.run();

  const std::string name = SignalName(received);
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  uploader.request_stop();
  return 0;
}

}  // namespace norvale::repair
