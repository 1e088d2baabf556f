#include "cmd/norvale-repair/repair.h"

#include <signal.h>
#include <sys/stat.h>

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <stop_token>

#include "internal/base/file.h"

namespace norvale::repair {

namespace sv = norvale::supervisor;

bool isBinary(std::string_view path) {
  for (std::string_view marker : {".bridge", ".watchdog", ".repair", ".ctl", "norvale-"}) {
    if (path.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

bool isPlist(std::string_view path) { return path.size() > 6 && path.ends_with(".plist"); }

compliance::EventType restoreEventType(std::string_view path) {
  if (isBinary(path)) return "binary_restored";
  if (isPlist(path)) return "plist_restored";
  return "config_restored";
}

Status restoreFile(const std::string& path, std::string_view content, uint32_t mode) {
  // The library's restoration clears whatever stands at the temporary name
  // and creates it afresh without following links, so a link planted there
  // cannot redirect root's write.
  return sv::RestoreFile(path, content, mode);
}

void emitRestoreEvent(compliance::Logger* clog, const std::string& path,
                      const std::string& reason) {
  if (clog == nullptr) return;
  // The uploader sends it later; a failed append has nowhere better to go.
  (void)clog->Emit(restoreEventType(path), {{"path", path}, {"reason", reason}});
}

void repairProtectedFiles(const std::vector<sv::ProtectedFile>& table, const Logf& logf,
                          compliance::Logger* clog) {
  for (const sv::ProtectedFile& entry : table) {
    auto sealed = ReadFile(entry.SealedPath);
    if (!sealed) {
      // Without a sealed copy the entry is not watched at all.
      if (!sealed.error().IsNotExist()) {
        logf(fmt::format("read sealed {}: {}", entry.SealedPath, sealed.error()));
      }
      continue;
    }
    auto current = ReadFile(entry.Path);
    if (current && *current == *sealed) {
      // Right content: only the mode is put back, silently; the owner stays.
      ::chmod(entry.Path.c_str(), static_cast<mode_t>(entry.Mode));
      continue;
    }
    std::string reason = "modified";
    if (!current) {
      if (!current.error().IsNotExist()) {
        logf(fmt::format("read {}: {}", entry.Path, current.error()));
        continue;
      }
      reason = "missing";
    }
    if (auto st = restoreFile(entry.Path, *sealed, entry.Mode); !st) {
      logf(fmt::format("restore {}: {}", entry.Path, st.error()));
      continue;
    }
    logf(fmt::format("restored {} (reason: {})", entry.Path, reason));
    emitRestoreEvent(clog, entry.Path, reason);
  }
}

void runRepair(compliance::Logger* clog) {
  Logf logf = ProcessLog();
  repairProtectedFiles(sv::ProtectedFiles, logf, clog);
  sv::EnsureDaemons(logf, {sv::BridgeDaemon, sv::WatchdogDaemon});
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
  asio::steady_timer ticker(io);
  int received = 0;

  // Ticks fall every 7 s after the start. A pass that overruns a tick is
  // followed at once by the next pass; further missed ticks are dropped.
  constexpr std::chrono::seconds period{7};
  std::chrono::steady_clock::time_point lastTick = std::chrono::steady_clock::now();
  std::function<void()> pass;
  auto waitForTick = [&] {
    auto now = std::chrono::steady_clock::now();
    auto next = lastTick + period;
    if (next <= now) {
      lastTick = next + ((now - next) / period) * period;
      ticker.expires_at(now);
    } else {
      lastTick = next;
      ticker.expires_at(next);
    }
    ticker.async_wait([&](const asio::error_code& ec) {
      if (ec || received != 0) return;
      pass();
    });
  };
  pass = [&] {
    runRepair(clog.get());
    waitForTick();
  };

  signals.async_wait([&](const asio::error_code& ec, int sig) {
    if (ec) return;
    received = sig;
    ticker.cancel();
  });

  pass();
  io.run();

  const char* name = received == SIGINT ? "interrupt" : "terminated";
  Logfmt("received {}, shutting down", name);
  if (clog) clog->Close(name);
  uploader.request_stop();
  return 0;
}

}  // namespace norvale::repair
