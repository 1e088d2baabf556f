"""State of the simulated Mac: JSON files under $SIM_STATE.

Shared by the fake tools, the fake launchd and the test helper. Every change
goes through update(), which holds an exclusive lock on state.lock and replaces
the file by rename, so readers never see half a file and concurrent writers
never lose each other's changes.
"""

import contextlib
import fcntl
import json
import os
import time

# The platform's private relay proxies; scutil lists them while the relay is on.
DEFAULT_RELAY_HOSTS = ["mask.icloud.com", "mask-h2.icloud.com"]

# Proxy kinds that carry a host and a port, by the option stem networksetup uses.
HOST_PROXIES = ["web", "secureweb", "socksfirewall", "streaming", "gopher", "ftp"]


def new_service(name, enabled=True, dns=None):
    proxies = {k: {"enabled": False, "server": "", "port": 0} for k in HOST_PROXIES}
    proxies["autoproxy"] = {"enabled": False, "url": ""}
    proxies["proxyautodiscovery"] = {"enabled": False}
    return {"name": name, "enabled": enabled, "dns": list(dns or []), "proxies": proxies}


def defaults():
    return {
        "network.json": {"services": [
            new_service("Ethernet"),
            new_service("Wi-Fi"),
            new_service("Thunderbolt Bridge", enabled=False),
        ]},
        "pf.json": {"enabled": False, "token": 0, "main": [], "anchors": {}},
        "profiles.json": {"profiles": [{
            "identifier": "com.norvale.firewall",
            "name": "Norvale Firewall",
            "uuid": "6F1C1E55-0A2B-4C3D-9E8F-0123456789AB",
        }]},
        "relay.json": {"active": False, "hosts": list(DEFAULT_RELAY_HOSTS)},
        "boottime.json": {"sec": 1700000000, "usec": 123456},
        "timezone.json": {"name": None},
        "faults.json": {},
    }


# Inside a sim this names the state directory, for processes that don't carry
# SIM_STATE in their environment (launchd jobs get a clean one, as on a Mac).
# /etc is private to the namespace, so parallel sims each have their own.
POINTER = "/etc/norvale-sim-state"


def state_dir():
    d = os.environ.get("SIM_STATE")
    if d:
        return d
    try:
        with open(POINTER) as f:
            d = f.read().strip()
    except OSError:
        d = ""
    if not d:
        raise RuntimeError("no simulated Mac state: run inside sim/run")
    return d


def path(name, sdir=None):
    return os.path.join(sdir or state_dir(), name)


def init_defaults(sdir):
    for name, value in defaults().items():
        if not os.path.exists(os.path.join(sdir, name)):
            _write(os.path.join(sdir, name), value)
    # Any user may run the read-only tools; each of their calls is recorded.
    for name in ("calls.log", "state.lock"):
        p = os.path.join(sdir, name)
        os.close(os.open(p, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o666))
        os.chmod(p, 0o666)


def _write(p, value):
    tmp = "%s.tmp.%d" % (p, os.getpid())
    with open(tmp, "w") as f:
        json.dump(value, f, indent=1, sort_keys=True)
        f.write("\n")
    os.replace(tmp, p)


@contextlib.contextmanager
def locked(sdir=None):
    fd = os.open(path("state.lock", sdir), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def load(name, sdir=None):
    try:
        with open(path(name, sdir)) as f:
            return json.load(f)
    except FileNotFoundError:
        return defaults()[name]


def save(name, value, sdir=None):
    with locked(sdir):
        _write(path(name, sdir), value)


@contextlib.contextmanager
def update(name, sdir=None):
    """with update("pf.json") as pf: ... changes pf and writes it back."""
    with locked(sdir):
        value = load(name, sdir)
        yield value
        _write(path(name, sdir), value)


def record_call(tool, argv, sdir=None, pid=None, ppid=None):
    line = json.dumps({"tool": tool, "argv": list(argv), "time": time.time(),
                       "pid": os.getpid() if pid is None else pid,
                       "ppid": os.getppid() if ppid is None else ppid}) + "\n"
    fd = os.open(path("calls.log", sdir), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line.encode())
    finally:
        os.close(fd)


def take_fault(tool, argv, sdir=None):
    """The fault set for this call, if any: per "tool sub" first, then "tool".

    A fault is {"exit": N, "output": TEXT, "hang": SECONDS, "times": N}; "times"
    limits how many calls it affects (absent: all of them).
    """
    faults = load("faults.json", sdir)
    keys = []
    if argv:
        keys.append(tool + " " + argv[0])
    keys.append(tool)
    key = next((k for k in keys if k in faults), None)
    if key is None:
        return None
    if "times" not in faults[key]:
        return faults[key]
    try:
        with update("faults.json", sdir) as live:
            f = live.get(key)
            if f is None:
                return None
            f["times"] = int(f["times"]) - 1
            if f["times"] <= 0:
                del live[key]
            return f
    except PermissionError:
        return faults[key]  # a user other than root can't count it down
