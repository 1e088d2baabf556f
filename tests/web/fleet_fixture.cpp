// Fills a reporting server with a small fleet for the browser tests, through
// the suite's own ledger and uploader: each device gets its own key and
// ledger under WORKDIR and uploads exactly as a Mac does.
//   web_fleet_fixture API_URL WORKDIR [EXTRA_ID...]  the fleet
//   web_fleet_fixture API_URL WORKDIR device-page     the device page's cases
//   web_fleet_fixture API_URL WORKDIR flush ID        one more upload pass of ID
// Each EXTRA_ID is one more enforcing device (such as a Mac's own hardware
// UUID, the long ids that narrow screens have to fit).
// Prints one line per device: "<id> <expected state>".

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/compliance/compliance.h"

namespace nc = norvale::compliance;

namespace {

struct Device {
  std::string id;
  std::unique_ptr<nc::Logger> logger;
  std::string dir;
};

bool open(Device& d, const std::string& api, const std::string& work, std::string id) {
  d.id = std::move(id);
  d.dir = work + "/" + d.id;
  nc::Paths paths;
  paths.Dir = d.dir + "/compliance";
  paths.KeyPath = d.dir + "/device.key";
  paths.PubPath = d.dir + "/device.pub";
  paths.Sysctl = "/nonexistent/sysctl";
  nc::Config cfg{d.id, "norvale-watchdog", api, "0.3.0"};
  // The enrollment secret a shipped Mac carries in its configuration.
  if (const char* secret = std::getenv("NORVALE_ENROLL_SECRET")) cfg.EnrollSecret = secret;
  // A new ledger's notes about missing files are expected; upload errors
  // are not and stay visible.
  auto log = [](std::string_view line) {
    if (line.find("unreadable") != std::string_view::npos) return;
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto logger = nc::New(cfg, log, paths);
  if (!logger) {
    std::fprintf(stderr, "open %s: %s\n", d.id.c_str(), logger.error().Text().c_str());
    return false;
  }
  d.logger = std::move(*logger);
  return true;
}

nc::HeartbeatPayload posture(bool relay, bool profile) {
  nc::HeartbeatPayload p;
  p.DNSPerInterface = std::map<std::string, std::string>{{"Wi-Fi", "127.0.0.1"}};
  p.BridgeListening = true;
  p.PFLoaded = true;
  p.ProfileInstalled = profile;
  p.PrivateRelayActive = relay;
  p.Timezone = "Europe/Paris";
  return p;
}

bool check(const norvale::Status& s, const Device& d) {
  if (!s) std::fprintf(stderr, "emit %s: %s\n", d.id.c_str(), s.error().Text().c_str());
  return s.has_value();
}

// Repairs of every kind, so the chart and the 24-hour count have something
// to show.
bool repairs(Device& d, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (!check(d.logger->Emit("dns_repaired",
                              {{"service", "Wi-Fi"}, {"old", "192.168.1.1"}, {"new", "127.0.0.1"}}),
               d) ||
        !check(d.logger->Emit("pf_reloaded", {{"reason", "anchor missing"}}), d) ||
        !check(d.logger->Emit("daemon_restarted", {{"daemon", "com.norvale.agent"}}), d) ||
        !check(d.logger->Emit("binary_restored", {{"path", "/usr/local/norvale/norvale-dns-bridge"},
                                                  {"reason", "content changed"}}),
               d)) {
      return false;
    }
  }
  return true;
}

// Rewrites one payload text of the ledger's line for `sequence`, keeping its
// hash and signature: what someone editing the file on the Mac would do.
bool tamper(const Device& d, int sequence) {
  const std::string path = d.dir + "/compliance/events.log";
  std::ifstream in(path);
  std::stringstream out;
  std::string line;
  bool done = false;
  const std::string marker = "\"sequence\":" + std::to_string(sequence) + ",";
  while (std::getline(in, line)) {
    if (!done && line.find(marker) != std::string::npos) {
      size_t at = line.find("127.0.0.1");
      if (at != std::string::npos) {
        line.replace(at, 9, "8.8.8.8");
        done = true;
      }
    }
    out << line << '\n';
  }
  in.close();
  std::ofstream(path, std::ios::trunc) << out.str();
  return done;
}

// The sequence the server acknowledged, as the uploader kept it.
long acked(const Device& d) {
  std::ifstream in(d.dir + "/compliance/acked.seq");
  long n = -1;
  in >> n;
  return n;
}

long ledgerLines(const Device& d) {
  std::ifstream in(d.dir + "/compliance/events.log");
  long n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Uploads everything and checks that the server took all of it.
bool flushAll(Device& d) {
  d.logger->Flush();
  if (acked(d) != ledgerLines(d)) {
    std::fprintf(stderr, "%s: server acknowledged %ld of %ld events\n", d.id.c_str(), acked(d),
                 ledgerLines(d));
    return false;
  }
  return true;
}

void say(const Device& d, const char* state) { std::printf("%s %s\n", d.id.c_str(), state); }

// A DNS repair whose texts carry markup characters, which the ledger
// writes as JSON escapes.
bool markupRepair(Device& d, const std::string& server) {
  return check(d.logger->Emit("dns_repaired",
                              {{"service", "<Wi-Fi>"}, {"old", "192.168.1.1"}, {"new", server}}),
               d);
}

// The device page's cases: a fork, two key changes (one to approve, one to
// reject) and a standby with its announced end.
int devicePage(const std::string& api, const std::string& work) {
  namespace fs = std::filesystem;
  bool ok = true;
  {
    // The ledger is started over with the same key: its first event is
    // signed, but another than the one stored at that sequence.
    Device d;
    if (!open(d, api, work, "mac-fork-01")) return 1;
    ok &= markupRepair(d, "127.0.0.1") && check(d.logger->EmitHeartbeat(posture(false, true)), d);
    ok &= flushAll(d);
    d.logger.reset();
    fs::remove_all(d.dir + "/compliance");
    if (!open(d, api, work, "mac-fork-01")) return 1;
    ok &= markupRepair(d, "8.8.8.8");
    d.logger->Flush();
    say(d, "tampered");
  }
  for (const char* id : {"mac-rekey-01", "mac-rekey-02"}) {
    // The Mac's key is lost and made anew; its ledger goes on under it.
    Device d;
    if (!open(d, api, work, id)) return 1;
    d.logger->EmitStartup();
    ok &= check(d.logger->EmitHeartbeat(posture(false, true)), d);
    ok &= flushAll(d);
    d.logger.reset();
    fs::remove(d.dir + "/device.key");
    fs::remove(d.dir + "/device.pub");
    if (!open(d, api, work, id)) return 1;
    ok &= check(d.logger->EmitHeartbeat(posture(false, true)), d);
    d.logger->Flush();
    say(d, "key_changed");
  }
  {
    Device d;
    if (!open(d, api, work, "mac-standby-01")) return 1;
    const std::time_t until = std::time(nullptr) + 2 * 3600;
    std::tm tm{};
    gmtime_r(&until, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    d.logger->EmitStartup();
    ok &= check(
        d.logger->Emit("standby_entered",
                       {{"until", text}, {"dns_target", "192.168.1.1"}, {"source", "norvale-ctl"}}),
        d);
    nc::HeartbeatPayload p = posture(false, true);
    p.StandbyActive = true;
    ok &= check(d.logger->EmitHeartbeat(p), d);
    ok &= flushAll(d);
    say(d, "standby");
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(
        stderr,
        "usage: web_fleet_fixture API_URL WORKDIR [EXTRA_ID... | device-page | flush ID]\n");
    return 2;
  }
  const std::string api = argv[1], work = argv[2];
  if (argc == 4 && std::string_view(argv[3]) == "device-page") return devicePage(api, work);
  if (argc == 5 && std::string_view(argv[3]) == "flush") {
    Device d;
    if (!open(d, api, work, argv[4])) return 1;
    d.logger->Flush();
    return 0;
  }
  bool ok = true;

  // A healthy device with `rounds` rounds of repairs.
  auto enforcing = [&](std::string id, int rounds) {
    Device d;
    if (!open(d, api, work, std::move(id))) return false;
    d.logger->EmitStartup();
    ok &= check(d.logger->EmitHeartbeat(posture(false, true)), d) && repairs(d, rounds);
    ok &= flushAll(d);
    say(d, "enforcing");
    return true;
  };
  for (int i = 1; i <= 4; ++i) {
    if (!enforcing("mac-enforcing-0" + std::to_string(i), i)) return 1;
  }
  {
    // A device whose payloads carry markup: the pages must show it as text.
    Device d;
    if (!open(d, api, work, "mac-hostile-01")) return 1;
    d.logger->EmitStartup();
    ok &= check(d.logger->EmitHeartbeat(posture(false, true)), d);
    ok &= check(
        d.logger->Emit("dns_repaired", {{"service", "<script>window.__pwned=1</script>"},
                                        {"old", "\"><img src=x onerror=\"window.__pwned=2\">"},
                                        {"new", "</script><script>window.__pwned=3</script>"}}),
        d);
    ok &= flushAll(d);
    say(d, "enforcing");
  }
  {
    Device d;
    if (!open(d, api, work, "mac-posture-01")) return 1;
    d.logger->EmitStartup();
    ok &= check(d.logger->EmitHeartbeat(posture(true, true)), d);
    ok &= flushAll(d);
    say(d, "posture");
  }
  for (int i = 1; i <= 2; ++i) {
    // A ledger edited on the device after part of it was uploaded.
    Device d;
    if (!open(d, api, work, "mac-tampered-0" + std::to_string(i))) return 1;
    d.logger->EmitStartup();
    ok &= check(d.logger->EmitHeartbeat(posture(false, true)), d) && repairs(d, 1);
    ok &= flushAll(d);  // sequences 1 to 6 stored
    ok &= repairs(d, 1);
    ok &= tamper(d, 7);  // dns_repaired at 7: its "new" text changed
    d.logger->Flush();
    say(d, "tampered");
  }
  for (int i = 3; i < argc; ++i) {
    if (!enforcing(argv[i], 2)) return 1;
  }
  return ok ? 0 : 1;
}
