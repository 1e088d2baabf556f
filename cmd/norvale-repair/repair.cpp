#include "cmd/norvale-repair/repair.h"

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/signal_names.h"
#include "internal/supervisor/daemon.h"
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
  sv::HoldDaemonSignals();
  SetLogPrefix(kLogPrefix);
  Logf logf = ProcessLog();

  asio::io_context io(1);
  sv::DaemonLoop daemon(io);

  sv::WritePID(kPIDFile, logf);
  std::unique_ptr<compliance::Logger> clog;
  if (auto opened = compliance::New(compliance::ConfigFor(kProcessName, kVersion), logf)) {
    clog = std::move(*opened);
  } else {
    Logfmt("compliance logger unavailable: {}", opened.error());
  }
  if (clog) {
    clog->EmitStartup();
    clog->StartUploader(daemon.StopToken());
  }

  // A pass at once, then every 7 s on a grid from the start.
  constexpr std::chrono::seconds period{7};
  daemon.Post("first repair pass", [&clog] { runRepair(clog.get()); });
  daemon.Every("repair pass", period, [&clog] { runRepair(clog.get()); });

  const std::string name = SignalName(daemon.Run());
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  return daemon.Finish(0, [&clog] { clog.reset(); });
}

}  // namespace norvale::repair
