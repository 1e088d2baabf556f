"""Helpers for end-to-end tests that run inside the simulated Mac.

Run a test as `sim/run -- /usr/bin/python3 test_x.py`; sim/run puts this
directory on PYTHONPATH, so `import simlib` works. Everything here reads and
changes the simulated Mac's state directly (never through the fake tools), so
the calls log holds only what the programs under test ran.

See sim/README.md for the whole interface and an example.
"""

import json
import os
import plistlib
import shutil
import signal
import socket
import subprocess
import time

import simstate

SIM_DIR = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(SIM_DIR)
INSTALL_DIR = os.path.join(REPO, "install")
LAUNCHD_SOCKET = "\0norvale-sim-launchd"

PREFIX = "/usr/local/norvale"
SEALED = PREFIX + "/sealed"
LEDGER_DIR = PREFIX + "/compliance"
LEDGER = LEDGER_DIR + "/events.log"
CTL = "/usr/local/bin/norvale-ctl"
DAEMONS_DIR = "/Library/LaunchDaemons"
ANCHOR_FILE = "/etc/pf.anchors/com.norvale"
ZONEINFO = "/var/db/timezone/zoneinfo"
ANCHOR = "com.norvale"
PROFILE_ID = "com.norvale.firewall"

PROGRAMS = {  # program -> installed path
    "norvale-dns-bridge": PREFIX + "/norvale-dns-bridge",
    "norvale-watchdog": PREFIX + "/norvale-watchdog",
    "norvale-repair": PREFIX + "/norvale-repair",
    "norvale-ctl": CTL,
}
JOBS = {  # launchd label -> program
    "com.norvale.agent": "norvale-dns-bridge",
    "com.norvale.watchdog": "norvale-watchdog",
    "com.norvale.repair": "norvale-repair",
}


class SimError(Exception):
    pass


def _require_sim():
    if "SIM_STATE" not in os.environ:
        raise SimError("not inside the simulated Mac: run the test through sim/run")
    return os.environ["SIM_STATE"]


def state_dir():
    return _require_sim()


# ------------------------------------------------------------------ waiting

def wait_for(cond, timeout=30.0, interval=0.1, what=None):
    """Polls cond() until it returns a true value and returns that value.

    Raises TimeoutError naming `what` (or the condition) when the deadline
    passes. The deadline is a bound for a hung program, not a measurement:
    keep it generous (sanitizer builds are slow).
    """
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError("%s: not seen within %.0f s" % (
                what or getattr(cond, "__name__", "condition"), timeout))
        time.sleep(interval)


def free_port(kind="tcp", host="127.0.0.1"):
    """A port that is free on host now (for both TCP and UDP when kind is "both")."""
    while True:
        t = socket.socket(socket.AF_INET, socket.SOCK_STREAM if kind != "udp" else socket.SOCK_DGRAM)
        t.bind((host, 0))
        port = t.getsockname()[1]
        try:
            if kind == "both":
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    u.bind((host, port))
                except OSError:
                    continue
                finally:
                    u.close()
            return port
        finally:
            t.close()


# ---------------------------------------------------------------- installing

def find_program(build_dir, name):
    for p in (os.path.join(build_dir, "cmd", name, name), os.path.join(build_dir, name)):
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    raise SimError("program %s not found in %s" % (name, build_dir))


def write_config(values, path=None):
    """Writes a configuration file from a dict (or text) and returns its path."""
    text = values if isinstance(values, str) else "".join(
        "%s=%s\n" % (k, v) for k, v in values.items())
    if path is None:
        path = os.path.join(_require_sim(), "config.install")
    with open(path, "w") as f:
        f.write(text)
    return path


def _config_path(config):
    """A configuration file path from a dict, configuration text or a path."""
    if isinstance(config, dict):
        return write_config(config)
    if "\n" in config or ("=" in config and not os.path.isfile(config)):
        return write_config(config)
    return config


def install(build_dir, config, start=True):
    """Installs the suite with install/install.sh, as on a real Mac.

    config: a dict of keys (written to a file), configuration text, or the
    path of a configuration file. With start, the script bootstraps the three
    launchd jobs. Returns the script's output; raises SimError on failure.
    """
    config = _config_path(config)
    script = os.path.join(INSTALL_DIR, "install.sh")
    if not os.path.isfile(script):
        install_files(build_dir, config)
        if start:
            start_jobs()
        return "installed without install/install.sh\n"
    argv = ["/bin/sh", script, "--from", os.path.abspath(build_dir), "--config", config]
    if not start:
        argv.append("--no-start")
    res = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         timeout=120)
    if res.returncode != 0:
        raise SimError("install.sh failed (%d):\n%s" % (res.returncode, res.stdout))
    return res.stdout


def install_files(build_dir, config=None, programs=None, plists=True, anchor=True, seal=True):
    """A minimal installation without launchd: programs, property lists, pf
    anchor and configuration at their paths with their modes, plus sealed
    copies under /usr/local/norvale/sealed. Use it to control every piece;
    use install() to test the installation as shipped.
    """
    _require_sim()
    files = []  # (source, live path, sealed name, mode)
    for name in programs or PROGRAMS:
        files.append((find_program(build_dir, name), PROGRAMS[name], name, 0o755))
    if plists:
        for label in JOBS:
            src = os.path.join(INSTALL_DIR, label + ".plist")
            files.append((src, os.path.join(DAEMONS_DIR, label + ".plist"), label + ".plist",
                          0o644))
    if anchor:
        files.append((os.path.join(INSTALL_DIR, "com.norvale.pf"), ANCHOR_FILE,
                      "com.norvale.pf", 0o644))
    if config is not None:
        config = _config_path(config)
        files.append((config, PREFIX + "/config", "config", 0o600))
    os.makedirs(SEALED, exist_ok=True)
    os.makedirs("/Library/Logs/Norvale", exist_ok=True)
    for src, live, sealed_name, mode in files:
        targets = [live] + ([os.path.join(SEALED, sealed_name)] if seal else [])
        for dst in targets:
            tmp = dst + ".simlib-tmp"
            shutil.copyfile(src, tmp)
            os.chmod(tmp, mode)
            os.replace(tmp, dst)


def write_plist(path, label, program_arguments, keepalive=True, run_at_load=True,
                stderr_path=None, stdout_path=None, env=None):
    """Writes a launchd property list for a job of your own."""
    pl = {"Label": label, "ProgramArguments": list(program_arguments),
          "KeepAlive": keepalive, "RunAtLoad": run_at_load}
    if stderr_path:
        pl["StandardErrorPath"] = stderr_path
    if stdout_path:
        pl["StandardOutPath"] = stdout_path
    if env:
        pl["EnvironmentVariables"] = dict(env)
    with open(path, "wb") as f:
        plistlib.dump(pl, f)
    return path


# ------------------------------------------------------------------ launchd

def launchctl(*args):
    """Asks the fake launchd directly (not recorded in the calls log).

    Returns (exit status, standard output, standard error)."""
    _require_sim()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(LAUNCHD_SOCKET)
        s.sendall(json.dumps({"argv": list(args), "uid": os.geteuid()}).encode() + b"\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    r = json.loads(data)
    return r["exit"], r.get("stdout", ""), r.get("stderr", "")


def bootstrap(plist_path):
    code, out, err = launchctl("bootstrap", "system", plist_path)
    if code != 0:
        raise SimError("bootstrap %s: %s%s" % (plist_path, out, err))


def start_jobs(labels=None):
    """Bootstraps the suite's jobs (all three by default) from /Library/LaunchDaemons."""
    for label in labels or JOBS:
        if not job(label)["loaded"]:
            bootstrap(os.path.join(DAEMONS_DIR, label + ".plist"))


def job(label):
    """{"loaded", "running", "pid", "runs", "last_exit"} of a launchd job."""
    code, out, _ = launchctl("print", "system/" + label)
    info = {"loaded": code == 0, "running": False, "pid": None, "runs": 0, "last_exit": None}
    if code != 0:
        return info
    info["running"] = "\n\tstate = running\n" in out
    for line in out.split("\n"):
        if line.startswith("\tpid = "):
            info["pid"] = int(line.split("=", 1)[1])
        elif line.startswith("\truns = "):
            info["runs"] = int(line.split("=", 1)[1])
        elif line.startswith("\tlast exit code = "):
            info["last_exit"] = line.split("=", 1)[1].strip()
    return info


def job_pid(label):
    """The pid of the running job, or None."""
    return job(label)["pid"]


def kill_job(label, sig=signal.SIGKILL):
    """Kills the running instance of a job behind launchd's back; returns its pid."""
    pid = job_pid(label)
    if pid is None:
        raise SimError("%s is not running" % label)
    os.kill(pid, sig)
    return pid


def bootout(label):
    code, out, err = launchctl("bootout", "system/" + label)
    if code != 0:
        raise SimError("bootout %s: %s%s" % (label, out, err))


def launchd_log():
    try:
        with open(os.path.join(_require_sim(), "launchd.log")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ------------------------------------------------------------- tool state

def services():
    """The network services: [{"name", "enabled", "dns": [...], "proxies": {...}}]."""
    return simstate.load("network.json")["services"]


def service(name):
    for s in services():
        if s["name"] == name:
            return s
    raise SimError("no network service %r" % name)


def set_services(entries):
    """Replaces all services: a list of names, or of (name, enabled, dns) tuples."""
    out = []
    for s in entries:
        if isinstance(s, str):
            out.append(simstate.new_service(s))
        else:
            s = list(s)
            out.append(simstate.new_service(s[0], s[1] if len(s) > 1 else True,
                                            s[2] if len(s) > 2 else []))
    simstate.save("network.json", {"services": out})


def _edit_service(name, fn):
    with simstate.update("network.json") as net:
        for s in net["services"]:
            if s["name"] == name:
                fn(s)
                return
        raise SimError("no network service %r" % name)


def dns(name):
    """The DNS servers of a service, in order."""
    return list(service(name)["dns"])


def set_dns(name, servers):
    """Sets a service's DNS servers, as a user would (list, or one address)."""
    servers = [servers] if isinstance(servers, str) else list(servers)
    _edit_service(name, lambda s: s.__setitem__("dns", servers))


def set_service_enabled(name, enabled):
    _edit_service(name, lambda s: s.__setitem__("enabled", bool(enabled)))


def proxies(name):
    """{kind: {...}} for web, secureweb, socksfirewall, streaming, gopher, ftp,
    autoproxy and proxyautodiscovery."""
    return service(name)["proxies"]


def enabled_proxies(name):
    return sorted(k for k, v in proxies(name).items() if v["enabled"])


def set_proxy(name, kind, enabled=True, server="proxy.example", port=8080, url=None):
    def edit(s):
        p = s["proxies"][kind]
        p["enabled"] = bool(enabled)
        if "server" in p:
            p["server"], p["port"] = server, int(port)
        if "url" in p:
            p["url"] = url or "http://proxy.example/proxy.pac"
    _edit_service(name, edit)


def pf():
    """The whole packet-filter state: {"enabled", "anchors": {name: {"rules", "tables"}}}."""
    return simstate.load("pf.json")


def pf_enabled():
    return bool(pf().get("enabled"))


def pf_rules(anchor=ANCHOR):
    return list(pf().get("anchors", {}).get(anchor, {}).get("rules", []))


def pf_tables(anchor=ANCHOR):
    return dict(pf().get("anchors", {}).get(anchor, {}).get("tables", {}))


def set_pf_rules(rules, tables=None, anchor=ANCHOR):
    """Puts rules (and tables) into an anchor; [] empties it."""
    with simstate.update("pf.json") as st:
        st.setdefault("anchors", {})[anchor] = {"rules": list(rules), "tables": dict(tables or {})}


def set_pf_enabled(enabled):
    with simstate.update("pf.json") as st:
        st["enabled"] = bool(enabled)


def profiles():
    """Identifiers of the installed configuration profiles."""
    return [p["identifier"] for p in simstate.load("profiles.json")["profiles"]]


def set_profile_installed(installed, identifier=PROFILE_ID, name="Norvale Firewall"):
    with simstate.update("profiles.json") as st:
        st["profiles"] = [p for p in st["profiles"] if p["identifier"] != identifier]
        if installed:
            st["profiles"].append({"identifier": identifier, "name": name,
                                   "uuid": "00000000-0000-4000-8000-%012d" % len(st["profiles"])})


def set_private_relay(active, hosts=None):
    """Turns the platform's private relay on or off in `scutil --proxy`."""
    with simstate.update("relay.json") as st:
        st["active"] = bool(active)
        if hosts is not None:
            st["hosts"] = list(hosts)


def private_relay():
    return simstate.load("relay.json")


def set_timezone(zone, under=ZONEINFO):
    """Points /etc/localtime at a zone (atomically). `under` may be
    /usr/share/zoneinfo, and zone may be e.g. "posix/Europe/Paris"."""
    target = os.path.join(under, zone)
    if not os.path.isfile(target):
        raise SimError("no zone file %s" % target)
    tmp = "/etc/localtime.simlib-new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, "/etc/localtime")


def set_timezone_link(target):
    """Makes /etc/localtime any symbolic link (or removes it for None)."""
    tmp = "/etc/localtime.simlib-new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    if target is None:
        if os.path.lexists("/etc/localtime"):
            os.unlink("/etc/localtime")
        return
    os.symlink(target, tmp)
    os.replace(tmp, "/etc/localtime")


def set_systemsetup_timezone(name):
    """What `systemsetup -gettimezone` names, whatever /etc/localtime says (None: follow it)."""
    simstate.save("timezone.json", {"name": name})


def set_boot_time(sec, usec=0):
    """The kernel boot time `sysctl -n kern.boottime` reports (a new value is a reboot)."""
    simstate.save("boottime.json", {"sec": int(sec), "usec": int(usec)})


# -------------------------------------------------------------- faults

def set_fault(tool, subcommand=None, exit=1, output="", hang=None, times=None):
    """Makes a fake tool fail: it prints `output`, sleeps `hang` seconds when
    given (True: 60 s, well past the programs' 5 s limit), and exits with
    `exit`. `subcommand` narrows it to calls whose first argument matches
    (e.g. "-getdnsservers", "print"); `times` to that many calls."""
    key = tool if subcommand is None else "%s %s" % (tool, subcommand)
    f = {"exit": int(exit), "output": output}
    if hang is not None:
        f["hang"] = hang
    if times is not None:
        f["times"] = int(times)
    with simstate.update("faults.json") as st:
        st[key] = f


def clear_fault(tool, subcommand=None):
    key = tool if subcommand is None else "%s %s" % (tool, subcommand)
    with simstate.update("faults.json") as st:
        st.pop(key, None)


def clear_faults():
    simstate.save("faults.json", {})


# ---------------------------------------------------------------- calls

def now():
    """A mark for calls(since=...)."""
    return time.time()


def calls(tool=None, since=None):
    """The fake tools' calls, oldest first: [{"tool", "argv", "time", "pid"}]."""
    out = []
    try:
        with open(os.path.join(_require_sim(), "calls.log")) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return out
    for line in lines:
        try:
            c = json.loads(line)
        except ValueError:
            continue  # a line still being written
        if tool is not None and c["tool"] != tool:
            continue
        if since is not None and c["time"] < since:
            continue
        out.append(c)
    return out


def argvs(tool, since=None):
    """Just the argument lists of one tool's calls."""
    return [c["argv"] for c in calls(tool, since)]


# --------------------------------------------------------------- ledger

def ledger(path=LEDGER):
    """The ledger's events, decoded, oldest first (an unfinished last line is skipped)."""
    try:
        with open(path, "rb") as f:
            data = f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    out = []
    for line in data.split("\n"):
        if line.strip():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
    return out


def events(kind=None, path=LEDGER):
    """Ledger events of one kind ("type" member), or all."""
    return [e for e in ledger(path) if kind is None or e.get("type") == kind]


def payloads(kind, path=LEDGER):
    """The payloads of the ledger events of one kind."""
    return [e.get("payload") for e in events(kind, path)]


# ------------------------------------------------------------ certificates

def ca_file():
    """The test CA certificate that the system trust store includes."""
    return os.path.join(os.environ["SIM_CA_DIR"], "ca.pem")


def mkcert(outdir, *names):
    """Server certificate and key from the test CA: returns (cert.pem, key.pem)."""
    import ca
    return ca.make_cert(outdir, list(names), os.environ.get("SIM_CA_DIR"))
