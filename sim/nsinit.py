"""First process of a simulated Mac's private namespace.

Started by sim/run through unshare (mount, network and pid namespaces, /proc
mounted afresh). Lays out the Mac paths, starts the tool server and the fake
launchd, runs the command, reaps every orphan, and leaves with the command's
exit status; the kernel then kills whatever else still runs in the namespace.

Usage: nsinit.py STATE_DIR CA_DIR -- COMMAND ARGS...
"""

import hashlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

SIM_DIR = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, SIM_DIR)
import ca  # noqa: E402
import simstate  # noqa: E402

LAUNCHD_SOCKET = "\0norvale-sim-launchd"

TOOLS = ["/bin/launchctl", "/sbin/pfctl", "/usr/sbin/networksetup",
         "/usr/bin/dscacheutil", "/usr/bin/killall", "/usr/bin/profiles",
         "/usr/sbin/scutil", "/usr/sbin/systemsetup", "/usr/sbin/sysctl"]

# Where the tool paths point inside the namespace: toolclient (compiled once
# per cache), which hands each call to the tool server (toolserver.py), and
# beside it the fakes' scripts, copied out of the checkout. toolclient runs
# the scripts itself (from py/) when the server does not answer, and the tool
# paths point at the scripts when no C compiler is installed.
TOOLS_DIR = "/usr/local/libexec/norvale-sim"
TOOL_MODULES = ["faketools.py", "simstate.py", "toolserver.py"]
TOOLS_SOCKET = "\0norvale-sim-tools"

# Linux tools that the fakes stand in front of; kept for the calls they don't fake.
KEEP_REAL = ["killall", "sysctl"]

ZONES = ["UTC", "GMT", "Etc/UTC", "Etc/GMT", "Europe/Paris", "Europe/London",
         "Europe/Berlin", "America/New_York", "America/Chicago",
         "America/Los_Angeles", "Asia/Tokyo", "Asia/Kolkata", "Australia/Sydney",
         "posix/Europe/Paris", "right/Europe/Paris"]

DEFAULT_PF_CONF = """\
# Main packet-filter ruleset of a freshly set-up machine: nothing of the suite yet.
set skip on lo0
"""


def die(msg):
    sys.stderr.write("sim: %s\n" % msg)
    sys.stderr.flush()
    os._exit(125)


def run(*args):
    res = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True)
    if res.returncode != 0:
        die("%s: %s" % (" ".join(args), res.stdout.strip()))


def mount_points():
    out = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            mp = line.split()[4]
            out.append(mp.encode().decode("unicode_escape"))
    return out


def overlay(target, stage, n):
    """Makes target writable inside the namespace without touching the host copy."""
    upper = os.path.join(stage, "ov%d" % n, "u")
    work = os.path.join(stage, "ov%d" % n, "w")
    os.makedirs(upper)
    os.makedirs(work)
    # Mounts below target would vanish under the overlay: park them and put them back.
    subs = [m for m in mount_points() if m.startswith(target + "/")]
    subs = [m for m in subs if not any(m != o and m.startswith(o + "/") for o in subs)]
    parked = []
    for i, m in enumerate(subs):
        spot = os.path.join(stage, "park%d_%d" % (n, i))
        if os.path.isdir(m):
            os.mkdir(spot)
        else:
            open(spot, "w").close()
        run("/bin/mount", "--rbind", m, spot)
        parked.append((spot, m))
    run("/bin/mount", "-t", "overlay", "overlay", "-o",
        "lowerdir=%s,upperdir=%s,workdir=%s" % (target, upper, work), target)
    for spot, m in parked:
        run("/bin/mount", "--move", spot, m)


def bind(src, dst):
    os.makedirs(src, exist_ok=True)
    os.makedirs(dst, exist_ok=True)
    run("/bin/mount", "--bind", src, dst)


def replace_symlink(target, link):
    tmp = link + ".sim-new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(target, tmp)
    os.replace(tmp, link)


def install_tools(stage):
    """Installs the fake tools in the namespace; returns each tool's path there.

    Users other than root run them (`norvale-ctl status` may be run by
    anyone), and the checkout they come from may sit below a directory those
    users cannot enter, as /root is. /usr/local is an overlay private to the
    namespace, so the copies are reachable whatever the checkout's parents
    are, and never reach the host.
    """
    os.makedirs(TOOLS_DIR, exist_ok=True)
    for d in (os.path.dirname(TOOLS_DIR), TOOLS_DIR):
        os.chmod(d, 0o755)  # whatever root's umask
    for name in TOOL_MODULES:
        dst = os.path.join(TOOLS_DIR, name)
        shutil.copyfile(os.path.join(SIM_DIR, name), dst)
        os.chmod(dst, 0o755 if name == "faketools.py" else 0o644)
    # The scripts by tool name: the fakes act by the name they were run as.
    scripts = os.path.join(TOOLS_DIR, "py")
    os.makedirs(scripts, mode=0o755, exist_ok=True)
    for t in TOOLS:
        replace_symlink("../faketools.py", os.path.join(scripts, os.path.basename(t)))
    paths = {t: os.path.join(scripts, os.path.basename(t)) for t in TOOLS}

    client = toolclient(stage)
    if not client:
        return paths
    # One copy per tool: toolclient takes its name from its own path.
    bindir = os.path.join(TOOLS_DIR, "bin")
    os.makedirs(bindir, mode=0o755, exist_ok=True)
    for t in TOOLS:
        dst = os.path.join(bindir, os.path.basename(t))
        shutil.copyfile(client, dst)
        os.chmod(dst, 0o755)
        paths[t] = dst
    return paths


def toolclient(stage):
    """toolclient built from this checkout's source, made once per cache like
    the test authority; None without a C compiler."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        return None
    src = os.path.join(SIM_DIR, "toolclient.c")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    cached = os.path.join(ca.cache_root(), "toolclient-" + digest)
    if os.path.isfile(cached):
        return cached
    built = os.path.join(stage, "toolclient")
    res = subprocess.run([cc, "-O2", "-o", built, src], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    if res.returncode != 0:
        die("toolclient.c did not compile: %s" % res.stdout.strip())
    # Parallel first runs each build one; the last rename wins, and any will do.
    tmp = "%s.%d" % (cached, os.getpid())
    try:
        os.makedirs(os.path.dirname(cached), exist_ok=True)
        shutil.copyfile(built, tmp)
        os.chmod(tmp, 0o755)
        os.replace(tmp, cached)
    except OSError:
        pass
    return built


def layout(state, ca_dir):
    stage = os.path.join(state, ".ns")
    os.makedirs(stage, exist_ok=True)
    run("/bin/mount", "-t", "tmpfs", "-o", "mode=0755", "sim-stage", stage)
    real = os.path.join(stage, "real")
    os.mkdir(real)
    for name in KEEP_REAL:
        for d in ("/usr/bin", "/usr/sbin", "/bin", "/sbin"):
            if os.path.isfile(os.path.join(d, name)):
                shutil.copy2(os.path.join(d, name), os.path.join(real, name))
                break

    targets = []
    for t in [os.path.dirname(p) for p in TOOLS] + ["/etc", "/usr/local"]:
        t = os.path.realpath(t)
        if t not in targets:
            targets.append(t)
    for n, t in enumerate(targets):
        overlay(t, stage, n)

    fs = os.path.join(state, "fs")
    bind(os.path.join(fs, "usr/local/norvale"), "/usr/local/norvale")
    os.makedirs("/usr/local/norvale/sealed", exist_ok=True)
    os.makedirs("/usr/local/norvale/compliance", exist_ok=True)
    bind(os.path.join(fs, "usr/local/bin"), "/usr/local/bin")
    bind(os.path.join(fs, "Library"), "/Library")
    os.makedirs("/Library/LaunchDaemons", exist_ok=True)
    bind(os.path.join(fs, "var/db"), "/var/db")
    bind(os.path.join(fs, "etc/pf.anchors"), "/etc/pf.anchors")

    zdir = "/var/db/timezone/zoneinfo"
    os.makedirs(zdir, exist_ok=True)
    for z in ZONES:
        src = os.path.join("/usr/share/zoneinfo", z)
        dst = os.path.join(zdir, z)
        if os.path.isfile(src) and not os.path.exists(dst):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copyfile(src, dst)
    if not os.path.isfile(os.path.join(zdir, "UTC")):
        die("no UTC zone under /usr/share/zoneinfo")
    replace_symlink(os.path.join(zdir, "UTC"), "/etc/localtime")

    if not os.path.exists("/etc/pf.conf"):
        with open("/etc/pf.conf", "w") as f:
            f.write(DEFAULT_PF_CONF)

    bundle = "/etc/ssl/certs/ca-certificates.crt"
    os.makedirs(os.path.dirname(bundle), exist_ok=True)
    with open(os.path.join(ca_dir, "ca.pem")) as f:
        ca_pem = f.read()
    base = ""
    if os.path.isfile(bundle):
        with open(bundle) as f:
            base = f.read()
    if base and not base.endswith("\n"):
        base += "\n"
    tmp = bundle + ".sim-new"
    with open(tmp, "w") as f:
        f.write(base + ca_pem)
    os.replace(tmp, bundle)
    h = subprocess.run(["/usr/bin/openssl", "x509", "-hash", "-noout", "-in",
                        os.path.join(ca_dir, "ca.pem")], stdout=subprocess.PIPE,
                       text=True).stdout.strip()
    if h:
        shutil.copyfile(os.path.join(ca_dir, "ca.pem"), "/etc/ssl/certs/norvale-sim-ca.pem")
        replace_symlink("norvale-sim-ca.pem", "/etc/ssl/certs/%s.0" % h)

    with open(simstate.POINTER, "w") as f:
        f.write(state + "\n")

    fakes = install_tools(stage)
    for t in TOOLS:
        replace_symlink(fakes[t], os.path.join(os.path.realpath(os.path.dirname(t)),
                                               os.path.basename(t)))
    return real


def spawn(argv, env, stdout=None, stderr=None):
    actions = []
    fds = []
    for target, p in ((1, stdout), (2, stderr)):
        if p:
            fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            fds.append(fd)
            actions.append((os.POSIX_SPAWN_DUP2, fd, target))
    try:
        sigs = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}
        return os.posix_spawn(argv[0], argv, env, file_actions=actions,
                              setsigdef=sigs, setsigmask=[])
    finally:
        for fd in fds:
            os.close(fd)


def wait_socket(pid, address, what, log):
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(address)
            return
        except OSError:
            pass
        finally:
            s.close()
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            die("%s did not start; see %s in the state directory" % (what, log))
        time.sleep(0.01)
    die("%s did not answer within 15 s" % what)


def main():
    args = sys.argv[1:]
    if len(args) < 4 or args[2] != "--":
        die("usage: nsinit.py STATE_DIR CA_DIR -- COMMAND ARGS...")
    state, ca_dir, command = args[0], args[1], args[3:]
    if os.getpid() != 1:
        die("must run as the first process of a new pid namespace")

    run("/sbin/ip", "link", "set", "lo", "up")
    simstate.init_defaults(state)
    real = layout(state, ca_dir)

    env = dict(os.environ)
    env["SIM_STATE"] = state
    env["SIM_CA_DIR"] = ca_dir
    env["SIM_DIR"] = SIM_DIR
    env["SIM_REAL_TOOLS"] = real
    env["NODE_EXTRA_CA_CERTS"] = os.path.join(ca_dir, "ca.pem")
    env["PYTHONPATH"] = SIM_DIR + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")

    tools_log = os.path.join(state, "toolserver.log")
    tools = spawn(["/usr/bin/python3", "-SE", os.path.join(TOOLS_DIR, "toolserver.py")],
                  env, tools_log, tools_log)
    launchd = spawn(["/usr/bin/python3", "-SE", os.path.join(SIM_DIR, "launchd.py")],
                    env, os.path.join(state, "launchd.log"), os.path.join(state, "launchd.log"))
    wait_socket(tools, TOOLS_SOCKET, "the tool server", "toolserver.log")
    wait_socket(launchd, LAUNCHD_SOCKET, "fake launchd", "launchd.log")

    prog = command[0]
    if "/" not in prog:
        prog = shutil.which(prog, path=env.get("PATH", os.defpath)) or prog
    try:
        child = spawn([prog] + command[1:], env)
    except OSError as e:
        die("cannot run %s: %s" % (command[0], e))

    def forward(sig, _frame):
        try:
            os.kill(child, sig)
        except ProcessLookupError:
            pass

    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        signal.signal(s, forward)
    # Ctrl-C reaches the command straight from the terminal; passing it on
    # as well would interrupt it twice.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    while True:
        try:
            pid, status = os.wait()
        except ChildProcessError:
            die("command vanished")
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            if code < 0:
                code = 128 - code
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)


if __name__ == "__main__":
    main()
