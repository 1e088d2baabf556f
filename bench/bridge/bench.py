#!/usr/bin/python3
"""Load and overload benchmark of the DNS bridge. Started by run.sh inside a
simulated Mac (private loopback, test CA trusted); see run.sh for options.

Setup: dnsdist serves DoH over HTTP/2 on 127.0.0.1:8443 and answers every
query itself (A 192.0.2.1). The bridge listens on 127.0.0.1:5300 and
forwards to it with the bootstrap address 127.0.0.1. dnsperf sends 10,000
distinct names over UDP. On a machine with 8 or more cores the upstream runs
on cores 0-3, the bridge on 4-5 and dnsperf on 6-7.
"""

import argparse
import glob
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

DOH_PORT = 8443
UPSTREAM_UDP_PORT = 5399  # the upstream's own UDP listener
DOH_HOST = "doh.bench.test"
BRIDGE_PORT = 5300
REFERENCE_PORT = 5301


NODELAY_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  int type = 0;
  socklen_t tl = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM &&
      (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return real(fd, addr, len);
}
"""


def log(*args):
    print(*args, flush=True)


class Pinning:
    def __init__(self, enabled):
        n = os.cpu_count() or 1
        self.on = enabled and n >= 8
        self.upstream = "0-3"
        self.bridge = "4,5"
        self.load = "6,7"

    def wrap(self, role, argv):
        if not self.on:
            return argv
        return ["taskset", "-c", getattr(self, role)] + argv


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def rss_split_kib(pid):
    """(private, shared) resident KiB: the process's own pages and the shared library pages it maps."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                    fields[parts[0][:-1]] = int(parts[1])
    except OSError:
        return 0, 0
    private = fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)
    shared = fields.get("Shared_Clean", 0) + fields.get("Shared_Dirty", 0)
    return private, shared


def rss_by_mapping_kib(pid, top=8):
    """The largest resident parts of a process: [(mapping name, KiB)], anonymous memory as "[anon]"."""
    sizes = {}
    name = None
    try:
        with open(f"/proc/{pid}/smaps") as f:
            for line in f:
                first = line.split(None, 1)[0]
                if "-" in first and not first.endswith(":"):
                    parts = line.split(None, 5)
                    name = os.path.basename(parts[5].strip()) if len(parts) > 5 and parts[5].strip() else "[anon]"
                elif first == "Rss:":
                    sizes[name] = sizes.get(name, 0) + int(line.split()[1])
    except OSError:
        return []
    return sorted(sizes.items(), key=lambda kv: -kv[1])[:top]


def cpu_seconds(pid):
    """User plus system CPU time of a process, in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def udp_rcvbuf_errors():
    """Datagrams the kernel dropped for full socket receive buffers (this namespace)."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


def upstream_connections():
    out = subprocess.run(["ss", "-Htn", "state", "established", f"( dport = :{DOH_PORT} )"],
                         capture_output=True, text=True).stdout
    return sum(1 for line in out.splitlines() if line.strip())


def wait_port(port, what, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} did not start listening on port {port}")


def dns_query(name, qid, qtype=1):
    wire = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.rstrip(".").split("."):
        wire += bytes([len(label)]) + label.encode()
    return wire + b"\x00" + struct.pack("!HH", qtype, 1)


def ask_once(name, timeout=2.0):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        s.sendto(dns_query(name, 4242), ("127.0.0.1", BRIDGE_PORT))
        try:
            data, _ = s.recvfrom(4096)
        except socket.timeout:
            return None
        return data[3] & 0x0F


class Sampler(threading.Thread):
    """Samples the bridge's RSS and the upstream connection count."""

    def __init__(self, pid, period=0.25):
        super().__init__(daemon=True)
        self.pid, self.period = pid, period
        self.samples = []  # (t, rss KiB, connections)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.samples.append((time.monotonic(), rss_kib(self.pid), upstream_connections()))
            self.stop.wait(self.period)

    def finish(self):
        self.stop.set()
        self.join()
        return self.samples


def parse_dnsperf(text):
    def num(pattern, cast=float):
        m = re.search(pattern, text)
        return cast(m.group(1)) if m else None

    return {
        "sent": num(r"Queries sent:\s+(\d+)", int),
        "completed": num(r"Queries completed:\s+(\d+)", int),
        "lost": num(r"Queries lost:\s+(\d+)", int),
        "qps": num(r"Queries per second:\s+([\d.]+)"),
        "latency": num(r"Average Latency \(s\):\s+([\d.]+)"),
        "rcodes": (re.search(r"Response codes:\s+(.*)", text) or [None, ""])[1],
        "intervals": [(float(a), float(b)) for a, b in re.findall(r"^(\d+\.\d+): ([\d.]+)$", text, re.M)],
    }


class Bench:
    def __init__(self, args):
        self.args = args
        self.pin = Pinning(not args.no_pin)
        self.dir = tempfile.mkdtemp(prefix="bridge-bench-")
        self.procs = []
        self.names = os.path.join(self.dir, "names.txt")
        with open(self.names, "w") as f:
            for i in range(10000):
                f.write(f"host{i:05d}.bench.test A\n")

    def start_upstream(self):
        cert = os.path.join(self.dir, "cert")
        subprocess.run([os.path.join(self.args.sim_dir, "mkcert"), cert, DOH_HOST, "127.0.0.1"],
                       check=True, capture_output=True)
        conf = os.path.join(self.dir, "dnsdist.conf")
        with open(conf, "w") as f:
            f.write('setSecurityPollSuffix("")\n')
            f.write(f'setLocal("127.0.0.1:{UPSTREAM_UDP_PORT}")\n')
            f.write(f'addDOHLocal("127.0.0.1:{DOH_PORT}", "{cert}/cert.pem", "{cert}/key.pem", "/dns-query")\n')
            f.write('addAction(AllRule(), SpoofAction({"192.0.2.1"}))\n')
        out = open(os.path.join(self.dir, "dnsdist.log"), "w")
        self.upstream = subprocess.Popen(
            self.pin.wrap("upstream", ["dnsdist", "--supervised", "--disable-syslog", "-C", conf]),
            stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(self.upstream)
        wait_port(DOH_PORT, "dnsdist")

    def start_bridge(self, tag):
        conf = os.path.join(self.dir, "bridge.conf")
        with open(conf, "w") as f:
            f.write(f"NORVALE_DOH_URL=https://{DOH_HOST}:{DOH_PORT}/dns-query\n")
            f.write("NORVALE_DOH_BOOTSTRAP_IP=127.0.0.1\n")
            f.write(f"NORVALE_LISTEN_ADDR=127.0.0.1:{BRIDGE_PORT}\n")
            f.write("NORVALE_CAPTIVE_DNS=127.0.0.1:9\n")
            f.write("NORVALE_CAPTIVE_DOMAINS=captive.invalid\n")
            f.write("NORVALE_DEVICE_UUID=bench\n")
        self.bridge_log = os.path.join(self.dir, f"bridge-{tag}.log")
        self.bridge = subprocess.Popen(self.pin.wrap("bridge", [self.binary, "-config", conf]),
                                       stdout=subprocess.DEVNULL, stderr=open(self.bridge_log, "w"))
        self.procs.append(self.bridge)
        deadline = time.monotonic() + 10
        # Once the bridge accepts TCP its UDP server is up too, and no
        # upstream connection exists yet: the first query's time includes
        # the connection set-up (TCP, TLS with certificate checks, HTTP/2).
        self.first_answer = None
        while time.monotonic() < deadline and self.bridge.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", BRIDGE_PORT), timeout=0.5).close()
                break
            except OSError:
                time.sleep(0.01)
        while time.monotonic() < deadline:
            if self.bridge.poll() is not None:
                sys.exit(f"bridge exited with {self.bridge.returncode}:\n" + open(self.bridge_log).read())
            t = time.monotonic()
            if ask_once("warmup.bench.test", timeout=0.5) == 0:
                if self.first_answer is None:
                    self.first_answer = time.monotonic() - t
                return
            self.first_answer = -1  # not the first attempt: no clean figure
        sys.exit("bridge gives no answers:\n" + open(self.bridge_log).read())

    def reconnect_answer(self):
        """Restarts the upstream and times the first query that needs a new connection."""
        self.upstream.terminate()
        self.upstream.wait(timeout=10)
        self.start_upstream()
        t = time.monotonic()
        rcode = ask_once("reconnect.bench.test", timeout=2.0)
        return time.monotonic() - t if rcode == 0 else None

    def stop_bridge(self):
        self.bridge.send_signal(signal.SIGTERM)
        try:
            status = self.bridge.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.bridge.kill()
            status = "killed after 15 s"
        text = open(self.bridge_log).read()
        sanitizer = [l for l in text.splitlines() if "Sanitizer" in l or "runtime error" in l]
        return status, text, sanitizer

    def dnsperf(self, extra, duration, port=BRIDGE_PORT):
        argv = ["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", self.names, "-l", str(duration)] + extra
        return subprocess.run(self.pin.wrap("load", argv), capture_output=True, text=True).stdout

    # ---- steady load ----

    def measure(self, pid, port, profile):
        """dnsperf at each in-flight level against the forwarder at `port`."""
        rows = []
        for inflight in self.args.inflight:
            clients = min(inflight, 32)
            threads = 1 if inflight == 1 else 2
            sampler = Sampler(pid)
            sampler.start()
            perf = None
            if profile and self.args.perf_out and inflight == self.args.perf_at:
                # BENCH_CALLGRAPH=dwarf gives whole stacks through libraries
                # built without frame pointers (large files).
                perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "--call-graph",
                                         os.environ.get("BENCH_CALLGRAPH", "fp"), "-p", str(pid),
                                         "-o", self.args.perf_out], stdout=subprocess.DEVNULL)
            cpu0, wall0, drops0 = cpu_seconds(pid), time.monotonic(), udp_rcvbuf_errors()
            out = self.dnsperf(["-c", str(clients), "-q", str(inflight), "-T", str(threads)], self.args.duration, port)
            cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - wall0)
            drops = udp_rcvbuf_errors() - drops0
            if perf:
                perf.send_signal(signal.SIGINT)
                perf.wait()
            samples = sampler.finish()
            r = parse_dnsperf(out)
            if r["qps"] is None:
                log(out)
            r["inflight"] = inflight
            r["cpu"] = cpu
            r["drops"] = drops
            r["rss_max"] = max((s[1] or 0) for s in samples)
            r["conns"] = max(s[2] for s in samples)
            rows.append(r)
        return rows

    def print_rows(self, title, rows, idle, peak):
        log("")
        log(f"{title}: dnsperf over UDP, {self.args.duration} s per run, 10,000 distinct names"
            + ("" if self.pin.on else " (no CPU pinning: fewer than 8 cores)"))
        log(f"{'in flight':>9} {'qps':>10} {'avg ms':>8} {'lost':>7} {'completed':>10} {'RSS MiB':>8} "
            f"{'upstream conns':>14} {'CPU':>6} {'UDP drops':>9}  rcodes")
        for r in rows:
            log(f"{r['inflight']:>9} {r['qps'] or 0:>10.0f} {1000 * (r['latency'] or 0):>8.3f} "
                f"{r['lost'] if r['lost'] is not None else '?':>7} {r['completed'] or 0:>10} "
                f"{r['rss_max'] / 1024:>8.1f} {r['conns']:>14} {100 * r['cpu']:>5.0f}% {r['drops']:>9}  {r['rcodes']}")
        log(f"RSS idle {idle / 1024:.1f} MiB, peak (VmHWM) {peak / 1024:.1f} MiB; UDP drops = datagrams the "
            "kernel discarded for a full socket receive buffer (either side)")

    def load_runs(self, binary=None):
        self.binary = binary or self.args.bridge
        self.start_bridge("load")
        time.sleep(1)
        idle = rss_kib(self.bridge.pid)
        private, shared = rss_split_kib(self.bridge.pid)
        parts = rss_by_mapping_kib(self.bridge.pid)
        rows = self.measure(self.bridge.pid, BRIDGE_PORT, True)
        peak = rss_kib(self.bridge.pid, "VmHWM")
        reconnect = self.reconnect_answer()
        status, text, sanitizer = self.stop_bridge()
        self.print_rows(f"Bridge {self.binary}, steady load", rows, idle, peak)
        log(f"idle RSS split: {private / 1024:.1f} MiB private, {shared / 1024:.1f} MiB shared (library pages)")
        log("idle RSS, largest parts (KiB): " + ", ".join(f"{n} {k}" for n, k in parts))
        if self.first_answer is not None and self.first_answer >= 0:
            log(f"first answer (opens the upstream connection): {1000 * self.first_answer:.1f} ms")
        if reconnect is not None:
            log(f"first answer after the upstream restarted (a new connection): {1000 * reconnect:.1f} ms")
        log(f"bridge stopped: status {status}; log lines: {len(text.splitlines())}")
        for line in sanitizer[:10]:
            log("  SANITIZER:", line)

    def upstream_capacity(self):
        """The upstream's own DoH capacity over one HTTP/2 connection (h2load, GET)."""
        if not shutil.which("h2load"):
            log("h2load not installed: upstream capacity not measured")
            return
        url = f"https://127.0.0.1:{DOH_PORT}/dns-query?dns=AAABAAABAAAAAAAAA3d3dwdleGFtcGxlA2NvbQAAAQAB"
        log("")
        log("Upstream capacity: h2load, one HTTP/2 connection, GET")
        for streams in (1, 32, 256):
            out = subprocess.run(self.pin.wrap("load", ["h2load", "-c", "1", "-m", str(streams), "-n",
                                                        str(20000 if streams == 1 else 200000),
                                                        "-H", "accept: application/dns-message", url]),
                                 capture_output=True, text=True).stdout
            rps = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
            lat = re.search(r"time for request:\s+([\d.]+)(\w+)\s+([\d.]+)(\w+)\s+([\d.]+)(\w+)", out)
            mean = f"{lat.group(5)}{lat.group(6)}" if lat else "?"
            log(f"{streams:>9} streams: {float(rps.group(1)) if rps else 0:>10.0f} req/s, mean time per request {mean}")
        # The other hop of a forwarder: a UDP query answered at once by the
        # upstream's own UDP listener. A forwarder's latency at 1 in flight
        # cannot be below this hop and the DoH hop above taken together.
        r = parse_dnsperf(self.dnsperf(["-q", "1"], min(self.args.duration, 5), port=UPSTREAM_UDP_PORT))
        log(f"UDP hop alone (dnsperf to the upstream's UDP listener, 1 in flight): "
            f"avg {1000 * (r['latency'] or 0):.3f} ms")

    def reference_runs(self):
        """The same load against dnsdist itself acting as a UDP-to-DoH forwarder on the bridge's cores."""
        conf = os.path.join(self.dir, "forwarder.conf")
        with open(conf, "w") as f:
            f.write('setSecurityPollSuffix("")\n')
            f.write(f'setLocal("127.0.0.1:{REFERENCE_PORT}")\n')
            f.write(f'newServer({{address="127.0.0.1:{DOH_PORT}", tls="openssl", subjectName="{DOH_HOST}", '
                    f'dohPath="/dns-query", validateCertificates=true}})\n')
        # Stock dnsdist leaves Nagle on for its DoH connections and stalls
        # about 40 ms per query on delayed ACKs; a preloaded shim sets
        # TCP_NODELAY on every TCP socket it connects, as the published
        # reference figures were taken.
        shim_c = os.path.join(self.dir, "nodelay.c")
        shim = os.path.join(self.dir, "nodelay.so")
        with open(shim_c, "w") as f:
            f.write(NODELAY_SHIM)
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", shim, shim_c, "-ldl"], check=True)
        env = dict(os.environ, LD_PRELOAD=shim)
        fwd = subprocess.Popen(self.pin.wrap("bridge", ["dnsdist", "--supervised", "--disable-syslog", "-C", conf]),
                               stdout=open(os.path.join(self.dir, "forwarder.log"), "w"), stderr=subprocess.STDOUT,
                               env=env)
        self.procs.append(fwd)
        time.sleep(2)
        idle = rss_kib(fwd.pid)
        rows = self.measure(fwd.pid, REFERENCE_PORT, False)
        peak = rss_kib(fwd.pid, "VmHWM")
        fwd.terminate()
        fwd.wait(timeout=10)
        self.print_rows("Reference: dnsdist as UDP-to-DoH forwarder (TCP_NODELAY), same cores", rows, idle, peak)

    def instructions(self, binary):
        """User-space instructions per query under callgrind: a figure that,
        unlike qps and CPU time, does not move with other work on the machine."""
        if not shutil.which("valgrind"):
            log("valgrind not installed: instructions per query not measured")
            return
        name = os.path.basename(binary)
        out = os.path.join(self.dir, f"callgrind-{name}")
        wrapper = os.path.join(self.dir, f"callgrind-{name}.sh")
        with open(wrapper, "w") as f:
            f.write(f'#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file={out}.%p {binary} "$@"\n')
        os.chmod(wrapper, 0o755)
        self.binary = wrapper
        self.start_bridge("callgrind")
        for _ in range(20):
            ask_once("warmup.bench.test")
        # Counting starts after start-up and the first connection.
        subprocess.run(["callgrind_control", "-z", str(self.bridge.pid)], capture_output=True, check=True)
        r = parse_dnsperf(subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(BRIDGE_PORT), "-d", self.names,
                                          "-n", "1", "-c", "8", "-q", "32", "-T", "2", "-t", "20"],
                                         capture_output=True, text=True).stdout)
        subprocess.run(["callgrind_control", "-d", str(self.bridge.pid)], capture_output=True, check=True)
        self.stop_bridge()
        total = None
        for path in glob.glob(out + ".*.1"):
            with open(path) as f:
                for line in f:
                    if line.startswith("summary:"):
                        total = int(line.split()[1])
        if total and r["completed"]:
            log(f"{binary}: {total / r['completed']:,.0f} instructions per query (user space, "
                f"{r['completed']} queries at 32 in flight under callgrind)")
        else:
            log(f"{binary}: instructions per query not measured")

    # ---- overload ----

    def overload(self, binary):
        a = self.args
        self.binary = binary
        self.start_bridge("overload")
        time.sleep(1)
        idle = rss_kib(self.bridge.pid)
        probe = Probe(period=0.02)
        sampler = Sampler(self.bridge.pid, period=0.5)
        total = a.stall + a.after
        load = threading.Thread(target=lambda: setattr(self, "overload_out", self.dnsperf(
            ["-c", "64", "-q", "60000", "-T", "2", "-Q", str(a.overload_qps), "-S", "1", "-t", "1"], total)))
        perf = None
        if a.perf_out and a.perf_at == 0:
            perf = subprocess.Popen(["perf", "record", "-q", "-F", "999", "-g", "-p", str(self.bridge.pid),
                                     "-o", a.perf_out], stdout=subprocess.DEVNULL)
        t0 = time.monotonic()
        self.upstream.send_signal(signal.SIGSTOP)
        sampler.start()
        probe.start()
        load.start()
        time.sleep(a.stall)
        if perf:
            perf.send_signal(signal.SIGINT)
            perf.wait()
        self.upstream.send_signal(signal.SIGCONT)
        t_recover = time.monotonic()
        load.join()
        time.sleep(1)
        probe.finish()
        samples = sampler.finish()
        alive = self.bridge.poll() is None
        time.sleep(5)
        rss_after = rss_kib(self.bridge.pid)
        peak = rss_kib(self.bridge.pid, "VmHWM")
        status, text, sanitizer = self.stop_bridge()
        r = parse_dnsperf(getattr(self, "overload_out", ""))

        log("")
        log(f"Overload of {binary}:")
        log(f"upstream stopped (SIGSTOP: connections held, nothing answered) for {a.stall} s under "
            f"{a.overload_qps} qps, then resumed (SIGCONT) with the load going on for {a.after} s")
        log("(probe columns count the probe queries sent in that second by their outcome)")
        log(f"{'second':>6} {'RSS MiB':>8} {'conns':>6} {'answers/s':>10} {'probe NOERROR':>13} {'probe SERVFAIL':>14} "
            f"{'probe unanswered':>16} {'probe max ms':>12}")
        intervals = r["intervals"]
        for sec in range(int(total) + 1):
            lo, hi = t0 + sec, t0 + sec + 1
            rss = [s[1] for s in samples if lo <= s[0] < hi and s[1]]
            conns = max([s[2] for s in samples if lo <= s[0] < hi] or [0])
            answered = intervals[sec][1] if sec < len(intervals) else None
            ok = sum(1 for p in probe.results if lo <= p[0] < hi and p[2] == 0)
            sf = sum(1 for p in probe.results if lo <= p[0] < hi and p[2] == 2)
            lost = sum(1 for p in probe.results if lo <= p[0] < hi and p[2] is None)
            # The longest a probe query sent in that second waited for its reply.
            waits = [p[1] - p[0] for p in probe.results if lo <= p[0] < hi and p[1] is not None]
            slowest = f"{1000 * max(waits):.0f}" if waits else "-"
            mark = "  <- upstream resumes" if lo <= t_recover < hi else ""
            log(f"{sec:>6} {(max(rss) / 1024 if rss else 0):>8.1f} {conns:>6} "
                f"{(f'{answered:.0f}' if answered is not None else '-'):>10} {ok:>13} {sf:>14} {lost:>16} "
                f"{slowest:>12}{mark}")
        first_ok = [p for p in probe.results if p[0] >= t_recover and p[2] == 0]
        resumed = (f"{1000 * (first_ok[0][1] - t_recover):.0f} ms (first probe query sent after the upstream "
                   f"resumed that got NOERROR)") if first_ok else "never"
        log(f"normal answers resumed after: {resumed}")
        offered = (r["sent"] or 0) / total
        log(f"dnsperf: sent {r['sent']} ({offered:.0f} qps offered), completed {r['completed']}, lost {r['lost']}; "
            f"{r['rcodes']}")
        log(f"bridge RSS idle {idle / 1024:.1f} MiB, max during overload "
            f"{max((s[1] or 0) for s in samples) / 1024:.1f} MiB, 5 s later {(rss_after or 0) / 1024:.1f} MiB, "
            f"VmHWM {(peak or 0) / 1024:.1f} MiB; alive after the overload: {alive}")
        lines = text.splitlines()
        errors = sum(1 for line in lines if "forward error" in line)
        log(f"bridge log: {len(lines)} lines during the overload scenario ({errors} forward errors); "
            f"last lines:")
        for line in lines[-6:]:
            log("  " + line[:200])
        log(f"bridge stopped: status {status}")
        for line in sanitizer[:10]:
            log("  SANITIZER:", line)

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.send_signal(signal.SIGCONT)
                    p.kill()
                    p.wait(timeout=5)
                except OSError:
                    pass
        if not self.args.keep:
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            log(f"files kept in {self.dir}")


class Probe(threading.Thread):
    """Sends one query every `period` seconds and records (sent, answered, rcode)."""

    def __init__(self, period):
        super().__init__(daemon=True)
        self.period = period
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(0.2)
        self.pending = {}
        self.results = []
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.receiver = threading.Thread(target=self.receive, daemon=True)

    def run(self):
        self.receiver.start()
        qid = 0
        while not self.stop.is_set():
            qid = (qid + 1) & 0xFFFF
            now = time.monotonic()
            with self.lock:
                self.pending[qid] = now
            self.sock.sendto(dns_query(f"probe{qid}.bench.test", qid), ("127.0.0.1", BRIDGE_PORT))
            self.stop.wait(self.period)

    def receive(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(4096)
            except socket.timeout:
                if self.stop.is_set():
                    return
                continue
            except OSError:
                return
            qid = struct.unpack("!H", data[:2])[0]
            with self.lock:
                sent = self.pending.pop(qid, None)
                if sent is not None:
                    self.results.append((sent, time.monotonic(), data[3] & 0x0F))

    def finish(self):
        self.stop.set()
        self.join()
        self.receiver.join()
        with self.lock:
            for sent in self.pending.values():
                self.results.append((sent, None, None))
            self.pending.clear()
        self.results.sort()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bridge", required=True)
    ap.add_argument("--sim-dir", required=True)
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--inflight", type=lambda s: [int(x) for x in s.split(",")], default=[1, 32, 256])
    ap.add_argument("--overload-qps", type=int, default=50000)
    ap.add_argument("--stall", type=int, default=20)
    ap.add_argument("--after", type=int, default=5)
    ap.add_argument("--skip-load", action="store_true")
    ap.add_argument("--also", action="append", default=[], type=os.path.realpath,
                    help="another bridge binary measured in turn with the first")
    ap.add_argument("--instructions", action="store_true",
                    help="instructions per query of each binary under callgrind (needs valgrind)")
    ap.add_argument("--rounds", type=int, default=1, help="times each binary's steady-load runs are repeated")
    ap.add_argument("--reference", action="store_true", help="also measure dnsdist as a UDP-to-DoH forwarder")
    ap.add_argument("--skip-overload", action="store_true")
    ap.add_argument("--no-pin", action="store_true")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--perf-out", help="record a perf profile of the bridge to this file during one run")
    ap.add_argument("--perf-at", type=int, default=32, help="in-flight level of the profiled run; 0 profiles the stalled-upstream phase")
    args = ap.parse_args()

    b = Bench(args)
    try:
        b.start_upstream()
        log(f"upstream: dnsdist DoH on 127.0.0.1:{DOH_PORT}; bridge: {args.bridge}; "
            f"pinning: {'upstream 0-3, bridge 4-5, dnsperf 6-7' if b.pin.on else 'off'}")
        if not args.skip_load:
            # Other builds given with --also run in turn, `--rounds` times,
            # so their rows share the machine's conditions.
            for _ in range(args.rounds):
                for binary in [args.bridge] + args.also:
                    b.load_runs(binary)
        if args.instructions:
            for binary in [args.bridge] + args.also:
                b.instructions(binary)
        if args.reference:
            b.upstream_capacity()
            b.reference_runs()
        if not args.skip_overload:
            # The scenario runs for every binary in turn, `--rounds` times.
            for _ in range(args.rounds):
                for binary in [args.bridge] + args.also:
                    b.overload(binary)
    finally:
        b.cleanup()


if __name__ == "__main__":
    main()
