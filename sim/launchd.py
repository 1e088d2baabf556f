"""The simulated Mac's launchd: runs jobs from property lists in the system domain.

Started by nsinit.py; launchctl (faketools.py) talks to it over an abstract
Unix socket, which is private to the namespace's network namespace. One JSON
line in ({"argv": [...], "uid": N}), one JSON document out ({"exit": N,
"stdout": ..., "stderr": ...}).

Jobs are real processes, each in its own session. A KeepAlive job that ends is
started again, as on a Mac no sooner than its ThrottleInterval (10 s unless the
property list sets it) after its previous start. A job stopped on purpose gets
SIGTERM, and SIGKILL once its ExitTimeOut has passed (3 s here unless the
property list sets it; a Mac waits 20 s by default).
"""

import json
import os
import plistlib
import signal
import socketserver
import sys
import threading
import time

SOCKET = "\0norvale-sim-launchd"
THROTTLE = 10.0  # launchd's default ThrottleInterval
SPAWN_RETRY = 1.0  # a program that cannot be started is tried again this often
TERM_GRACE = 3.0  # shorter than launchd's default ExitTimeOut (20 s), to keep tests quick
NOT_FOUND = 113
PASS_ENV = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
            "LLVM_PROFILE_FILE")
ALL_SIGNALS = set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP}

lock = threading.RLock()
changed = threading.Condition(lock)
jobs = {}


def log(msg):
    sys.stderr.write("%s launchd: %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), msg))
    sys.stderr.flush()


def describe_status(status):
    if os.WIFSIGNALED(status):
        return "signal %d (%s)" % (os.WTERMSIG(status), signal.Signals(os.WTERMSIG(status)).name)
    return "status %d" % os.waitstatus_to_exitcode(status)


class Job:
    def __init__(self, plist_path, pl):
        self.plist_path = plist_path
        self.label = pl["Label"]
        self.args = [str(a) for a in pl.get("ProgramArguments") or []]
        self.program = str(pl.get("Program") or (self.args[0] if self.args else ""))
        if not self.args:
            self.args = [self.program]
        self.keepalive = pl.get("KeepAlive", False)
        self.throttle = self.seconds_key(pl, "ThrottleInterval", THROTTLE)
        self.exit_timeout = self.seconds_key(pl, "ExitTimeOut", TERM_GRACE)
        self.run_at_load = bool(pl.get("RunAtLoad", False))
        self.stdout_path = pl.get("StandardOutPath")
        self.stderr_path = pl.get("StandardErrorPath")
        self.env = {str(k): str(v) for k, v in (pl.get("EnvironmentVariables") or {}).items()}
        self.pid = None
        self.started = 0.0
        self.runs = 0
        self.last_exit = None  # text; None until the first exit
        self.loaded = True
        self.busy = False  # a kickstart or bootout is stopping it on purpose
        self.generation = 0  # bumps cancel pending restarts

    @staticmethod
    def seconds_key(pl, key, default):
        """A number of seconds from the property list; the default when unset or not one."""
        value = pl.get(key, default)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            return float(default)
        return float(value)

    def wants_restart(self, status):
        ka = self.keepalive
        if isinstance(ka, dict):
            if "SuccessfulExit" in ka:
                ok = os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
                return ok == bool(ka["SuccessfulExit"])
            return False
        return bool(ka)


def open_target(path):
    """Where a job's output goes: its file, or /dev/null when that can't be opened."""
    if not path:
        return "/dev/null"
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.close(fd)
        return path
    except OSError as e:
        log("cannot open %s: %s; using /dev/null" % (path, e.strerror))
        return "/dev/null"


def start(job):
    """Starts the job; lock held. Returns an error text or None."""
    env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin"}
    for k in PASS_ENV:
        if k in os.environ:
            env[k] = os.environ[k]
    env.update(job.env)
    out = os.O_WRONLY | os.O_CREAT | os.O_APPEND
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, open_target(job.stdout_path), out, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, open_target(job.stderr_path), out, 0o644)]
    try:
        pid = os.posix_spawn(job.program, job.args, env, file_actions=actions,
                             setsid=True, setsigdef=ALL_SIGNALS, setsigmask=[])
    except OSError as e:
        job.last_exit = "spawn failed: %s" % e.strerror
        log("%s: cannot start %s: %s" % (job.label, job.program, e.strerror))
        if job.keepalive is True or isinstance(job.keepalive, dict):
            schedule_restart(job, SPAWN_RETRY)
        return "cannot start %s: %s" % (job.program, e.strerror)
    job.pid = pid
    job.started = time.monotonic()
    job.runs += 1
    log("%s: started pid %d" % (job.label, pid))
    changed.notify_all()
    return None


def schedule_restart(job, delay):
    gen = job.generation

    def fire():
        with lock:
            if job.loaded and job.pid is None and not job.busy and job.generation == gen \
                    and jobs.get(job.label) is job:
                start(job)

    t = threading.Timer(delay, fire)
    t.daemon = True
    t.start()


def reaper():
    while True:
        try:
            pid, status = os.waitpid(-1, 0)
        except ChildProcessError:
            with lock:
                changed.wait(0.2)
            continue
        with lock:
            job = next((j for j in jobs.values() if j.pid == pid), None)
            if job is None:
                continue
            job.pid = None
            job.last_exit = describe_status(status)
            try:
                os.killpg(pid, signal.SIGKILL)  # leftovers of the job's session
            except OSError:
                pass
            if job.loaded and not job.busy and job.wants_restart(status):
                delay = max(0.0, job.throttle - (time.monotonic() - job.started))
                log("%s: exited with %s; keepalive restart in %.1fs"
                    % (job.label, job.last_exit, delay))
                schedule_restart(job, delay)
            else:
                log("%s: exited with %s" % (job.label, job.last_exit))
            changed.notify_all()


def stop(job):
    """Stops a running job on purpose; lock held, released while waiting."""
    job.busy = True
    job.generation += 1
    try:
        for sig, grace in ((signal.SIGTERM, job.exit_timeout), (signal.SIGKILL, 5.0)):
            if job.pid is None:
                return
            if sig == signal.SIGKILL:
                log("%s: pid %d still running %.1fs after SIGTERM (ExitTimeOut); SIGKILL"
                    % (job.label, job.pid, job.exit_timeout))
            try:
                os.killpg(job.pid, sig)
            except OSError:
                pass
            deadline = time.monotonic() + grace
            while job.pid is not None and time.monotonic() < deadline:
                changed.wait(deadline - time.monotonic())
    finally:
        job.busy = False


# ------------------------------------------------------------------ commands

class Reply(Exception):
    def __init__(self, code, out="", err=""):
        super().__init__(code)
        self.code, self.out, self.err = code, out, err


def target_label(arg, verb):
    if not arg.startswith("system/") or len(arg) <= len("system/"):
        raise Reply(1, err="%s: only system/LABEL targets are simulated, not %r\n" % (verb, arg))
    return arg[len("system/"):]


def find(label, verb):
    job = jobs.get(label)
    if job is None:
        raise Reply(NOT_FOUND, err='%s: could not find service "%s" in domain system\n'
                    % (verb, label))
    return job


def cmd_bootstrap(args, uid):
    if len(args) < 2:
        raise Reply(64, err="usage: launchctl bootstrap system PLIST...\n")
    if args[0] not in ("system", "system/"):
        raise Reply(1, err="bootstrap: only the system domain is simulated\n")
    if uid != 0:
        raise Reply(1, err="bootstrap failed: only root may load system jobs\n")
    for path in args[1:]:
        try:
            with open(path, "rb") as f:
                pl = plistlib.load(f)
        except FileNotFoundError:
            raise Reply(2, err="bootstrap failed: %s: no such file\n" % path)
        except Exception as e:  # noqa: BLE001 - any malformed file is the caller's error
            raise Reply(22, err="bootstrap failed: %s: not a property list (%s)\n" % (path, e))
        if not isinstance(pl, dict) or not isinstance(pl.get("Label"), str) or \
                not (pl.get("ProgramArguments") or pl.get("Program")):
            raise Reply(22, err="bootstrap failed: %s: needs Label and ProgramArguments\n" % path)
        if pl["Label"] in jobs:
            raise Reply(37, err="bootstrap failed: service already loaded: %s\n" % pl["Label"])
        job = Job(path, pl)
        jobs[job.label] = job
        log("%s: loaded from %s" % (job.label, path))
        if job.run_at_load or job.keepalive is True or isinstance(job.keepalive, dict):
            start(job)
    return Reply(0)


def cmd_bootout(args, uid):
    if uid != 0:
        raise Reply(1, err="bootout failed: only root may unload system jobs\n")
    if len(args) == 1:
        job = find(target_label(args[0], "bootout"), "bootout")
    elif len(args) == 2 and args[0] in ("system", "system/"):
        job = next((j for j in jobs.values() if j.plist_path == args[1]), None)
        if job is None:
            raise Reply(NOT_FOUND, err="bootout: no job loaded from %s\n" % args[1])
    else:
        raise Reply(64, err="usage: launchctl bootout system/LABEL | system PLIST\n")
    job.loaded = False
    stop(job)
    if jobs.get(job.label) is job:
        del jobs[job.label]
    log("%s: unloaded" % job.label)
    return Reply(0)


def cmd_kickstart(args, uid):
    flags = [a for a in args if a.startswith("-")]
    rest = [a for a in args if not a.startswith("-")]
    if len(rest) != 1 or set(flags) - {"-k", "-p", "-s"}:
        raise Reply(64, err="usage: launchctl kickstart [-k] [-p] system/LABEL\n")
    if uid != 0:
        raise Reply(1, err="kickstart failed: only root may start system jobs\n")
    job = find(target_label(rest[0], "kickstart"), "kickstart")
    if job.pid is not None and "-k" in flags:
        log("%s: kickstart -k stops pid %d" % (job.label, job.pid))
        stop(job)
        if job.pid is not None:
            raise Reply(1, err="kickstart: pid %d did not stop\n" % job.pid)
    if job.pid is None:
        job.generation += 1
        err = start(job)
        if err:
            raise Reply(1, err="kickstart failed: %s\n" % err)
    return Reply(0, out="%s: %d\n" % (rest[0], job.pid) if "-p" in flags else "")


def cmd_print(args, _uid):
    if args == ["system"] or args == ["system/"]:
        lines = ["system = {", "\ttype = system", "", "\tservices = {"]
        for label in sorted(jobs):
            j = jobs[label]
            lines.append("\t\t%s\t%s\t%s" % (j.pid if j.pid else 0, j.last_exit or "-", label))
        lines += ["\t}", "}"]
        return Reply(0, out="\n".join(lines) + "\n")
    if len(args) != 1:
        raise Reply(64, err="usage: launchctl print system/LABEL\n")
    label = target_label(args[0], "print")
    if label not in jobs:
        raise Reply(NOT_FOUND, err='Could not find service "%s" in domain for system\n' % label)
    job = jobs[label]
    running = job.pid is not None
    props = []
    if job.keepalive:
        props.append("keepalive")
    if job.run_at_load:
        props.append("runatload")
    lines = ["system/%s = {" % job.label,
             "\tactive count = %d" % (1 if running else 0),
             "\tpath = %s" % job.plist_path,
             "\ttype = LaunchDaemon",
             "\tstate = %s" % ("running" if running else "not running"),
             "",
             "\tprogram = %s" % job.program,
             "\targuments = {"]
    lines += ["\t\t%s" % a for a in job.args]
    lines.append("\t}")
    lines.append("")
    if job.stdout_path:
        lines.append("\tstdout path = %s" % job.stdout_path)
    if job.stderr_path:
        lines.append("\tstderr path = %s" % job.stderr_path)
    lines += ["\tdefault environment = {",
              "\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin",
              "\t}",
              "",
              "\tdomain = system",
              "\truns = %d" % job.runs]
    if running:
        lines.append("\tpid = %d" % job.pid)
    lines.append("\tlast exit code = %s" % (job.last_exit or "(never exited)"))
    lines.append("\tproperties = %s" % (" | ".join(props) or "(none)"))
    lines.append("}")
    return Reply(0, out="\n".join(lines) + "\n")


def cmd_list(args, _uid):
    if args:
        job = find(args[0], "list")
        return Reply(0, out='{\n\t"Label" = "%s";\n\t"PID" = %s;\n};\n'
                     % (job.label, job.pid if job.pid else "-"))
    lines = ["PID\tStatus\tLabel"]
    for label in sorted(jobs):
        j = jobs[label]
        lines.append("%s\t%s\t%s" % (j.pid if j.pid else "-", j.last_exit or "-", label))
    return Reply(0, out="\n".join(lines) + "\n")


COMMANDS = {"bootstrap": cmd_bootstrap, "bootout": cmd_bootout, "kickstart": cmd_kickstart,
            "print": cmd_print, "list": cmd_list}


def handle(req):
    argv = req.get("argv") or []
    uid = int(req.get("uid", 0))
    if not argv or argv[0] not in COMMANDS:
        return Reply(64, err="launchctl: unsupported subcommand %r; simulated: %s\n"
                     % (argv[0] if argv else "", ", ".join(sorted(COMMANDS))))
    with lock:
        try:
            return COMMANDS[argv[0]](argv[1:], uid)
        except Reply as r:
            return r


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        try:
            req = json.loads(self.rfile.readline())
        except ValueError:
            return
        r = handle(req)
        self.wfile.write(json.dumps({"exit": r.code, "stdout": r.out, "stderr": r.err}).encode())


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def main():
    os.chdir("/")
    threading.Thread(target=reaper, daemon=True).start()
    srv = Server(SOCKET, Handler)
    log("ready")
    srv.serve_forever()


if __name__ == "__main__":
    main()
