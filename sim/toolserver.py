"""The simulated Mac's tool server: runs the fake tools' calls from toolclient.

Started by nsinit.py. The tool paths run toolclient, a small compiled program
that sends its call here over an abstract Unix socket (private to the
namespace's network namespace): its pid, parent pid, working directory, tool
name, arguments and environment, with its three standard streams attached.
A few worker processes, forked once with the fakes already loaded, take the
calls as they come. A worker runs each call as the caller's user (the
socket's peer credentials, as effective ids), in its directory and
environment, on its streams, and answers how it ends: an exit status, a hang
(a fault) that toolclient sits out itself before exiting, or the real Linux
tool that toolclient runs in its place. A Python interpreter started for every
call cost about 60 ms of CPU, and the watchdog makes a dozen calls every few
seconds.

Answer: a 32-bit length, then NUL-terminated fields:
    exit CODE | hang CODE MILLISECONDS | exec PATH ARGV...
"""

import array
import os
import socket
import struct
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import faketools  # noqa: E402

# What the fakes import on their less common paths, loaded once here.
import getopt  # noqa: E402,F401
import ipaddress  # noqa: E402,F401
import plistlib  # noqa: E402,F401

SOCKET = "\0norvale-sim-tools"
MAX_CALL = 1 << 20
# Calls are short; more than one worker so that a call waiting on its caller's
# input, or on the fake launchd, holds up no other.
WORKERS = 4


def log(msg):
    sys.stderr.write("%s toolserver: %s\n" % (time.strftime("%Y-%m-%d %H:%M:%S"), msg))
    sys.stderr.flush()


def receive(conn):
    """The call's fields and the caller's three standard streams, or None for
    a connection that closes without a call (nsinit.py probing)."""
    fds = array.array("i")
    data, anc, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(3 * fds.itemsize))
    for level, kind, cdata in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(cdata[:len(cdata) - len(cdata) % fds.itemsize])
    fds = list(fds)
    try:
        if not data and not fds:
            return None
        if len(fds) != 3:
            raise ValueError("expected 3 standard streams, got %d" % len(fds))
        while len(data) < 4:
            more = conn.recv(65536)
            if not more:
                raise ValueError("the call ended early")
            data += more
        size = struct.unpack("=I", data[:4])[0]
        if size > MAX_CALL:
            raise ValueError("a call of %d bytes" % size)
        while len(data) < 4 + size:
            more = conn.recv(65536)
            if not more:
                raise ValueError("the call ended early")
            data += more
        fields = data[4:4 + size].split(b"\0")
        if fields[-1] != b"":
            raise ValueError("the call does not end with a NUL")
        return fds, fields[:-1]
    except BaseException:
        for fd in fds:
            os.close(fd)
        raise


def parse(fields):
    it = iter(fields)
    call = {"pid": int(next(it)), "ppid": int(next(it)), "cwd": os.fsdecode(next(it)),
            "name": os.fsdecode(next(it))}
    call["args"] = [os.fsdecode(next(it)) for _ in range(int(next(it)))]
    call["env"] = [os.fsdecode(next(it)) for _ in range(int(next(it)))]
    return call


def run_call(call, fds, uid, gid):
    """Runs one call as the caller; returns its faketools.Outcome. Closes fds."""
    streams = [open(fds[0], "r", encoding="utf-8", errors="surrogateescape"),
               open(fds[1], "w", encoding="utf-8", errors="surrogateescape"),
               open(fds[2], "w", encoding="utf-8", errors="backslashreplace")]
    saved = (sys.stdin, sys.stdout, sys.stderr, dict(os.environ))
    groups = os.getgroups()
    sys.stdin, sys.stdout, sys.stderr = streams
    out = faketools.Outcome(1)
    try:
        try:
            os.chdir(call["cwd"])
        except OSError:
            os.chdir("/")
        os.environ.clear()
        for kv in call["env"]:
            k, sep, v = kv.partition("=")
            if sep and k:
                os.environ[k] = v
        if uid != 0:
            os.setgroups([gid])
            os.setegid(gid)
            os.seteuid(uid)
        out = faketools.call(call["name"], call["args"], pid=call["pid"], ppid=call["ppid"])
    except Exception:
        traceback.print_exc()
    finally:
        if uid != 0:
            os.seteuid(0)
            os.setegid(0)
            os.setgroups(groups)
        for f in streams:
            try:
                f.close()
            except OSError:
                pass
        sys.stdin, sys.stdout, sys.stderr, env = saved
        os.environ.clear()
        os.environ.update(env)
        os.chdir("/")
    return out


def answer(out):
    if out.real:
        fields = ["exec", out.real.path] + out.real.argv
    elif out.hang:
        fields = ["hang", str(out.code), str(int(out.hang * 1000))]
    else:
        fields = ["exit", str(out.code)]
    payload = b"".join(os.fsencode(f) + b"\0" for f in fields)
    return struct.pack("=I", len(payload)) + payload


def serve_one(conn):
    fds = []
    try:
        conn.settimeout(5)
        cred = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        _, uid, gid = struct.unpack("3i", cred)
        got = receive(conn)
        if got is None:
            return
        fds, fields = got
        call = parse(fields)
    except (OSError, ValueError, StopIteration) as e:
        log("a call was dropped: %s" % e)
        for fd in fds:
            os.close(fd)
        return
    out = run_call(call, fds, uid, gid)
    try:
        conn.sendall(answer(out))
    except OSError:
        pass  # the caller is gone


def worker(listener):
    while True:
        conn, _ = listener.accept()
        with conn:
            serve_one(conn)


def main():
    os.chdir("/")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(SOCKET)
    listener.listen(256)
    log("ready")
    workers = set()
    while True:
        while len(workers) < WORKERS:
            pid = os.fork()
            if pid == 0:
                try:
                    worker(listener)
                finally:
                    os._exit(1)
            workers.add(pid)
        pid, status = os.wait()
        if pid in workers:
            workers.discard(pid)
            log("worker %d ended (status %d); starting another" % (pid, status))
            time.sleep(0.1)


if __name__ == "__main__":
    main()
