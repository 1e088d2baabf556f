#!/usr/bin/python3
"""A reporting server for tests and the demonstration.

Accepts device key registrations and compliance event uploads over plain
HTTP, keeps what it received in a state directory and answers the way a
real reporting server does. See README.md for the command line and files.
"""

import argparse
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote

ROUTE = re.compile(r"^/api/devices/([^/]*)/compliance/(key|events)$")


class State:
    def __init__(self, directory):
        self.dir = directory
        self.lock = threading.Lock()
        # device -> set of received sequences, and the contiguous high mark
        self.received = {}
        self.through = {}

    def path(self, name):
        return os.path.join(self.dir, name)

    def append_line(self, name, obj):
        with open(self.path(name), "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n")

    def next_scripted(self, kind):
        """Pops the first scripted answer for this kind of request, if any."""
        script_path = self.path("script.json")
        try:
            with open(script_path, encoding="utf-8") as f:
                script = json.load(f)
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            print(f"report_server: bad script.json: {e}", file=sys.stderr)
            return None
        for i, entry in enumerate(script):
            if entry.get("match", "any") in ("any", kind):
                del script[i]
                tmp = script_path + ".tmp"
                with open(tmp, "w", encoding="utf-8") as f:
                    json.dump(script, f)
                os.replace(tmp, script_path)
                return entry
        return None

    def accept(self, device, sequences):
        got = self.received.setdefault(device, set())
        got.update(sequences)
        through = self.through.get(device, 0)
        while through + 1 in got:
            through += 1
        self.through[device] = through
        return through


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "norvale-report-server"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("report_server: " + (fmt % args) + "\n")

    def answer(self, status, body, content_type="application/json"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.answer(404, '{"error":"not found"}')

    def do_POST(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        path = self.path.split("?", 1)[0]
        prefix = self.server.prefix
        m = ROUTE.match(path[len(prefix):]) if path.startswith(prefix) else None
        with state.lock:
            state.append_line("requests.jsonl", {
                "method": "POST",
                "path": self.path,
                "headers": {k: v for k, v in self.headers.items()},
                "body_bytes": len(raw),
                "route": m.group(2) if m else None,
            })
            if not m:
                self.answer(404, '{"error":"not found"}')
                return
            device, kind = unquote(m.group(1)), m.group(2)
            scripted = state.next_scripted(kind)
            if scripted and "status" in scripted and scripted["status"] != 200:
                self.answer(int(scripted["status"]), scripted.get("body", ""), "text/plain")
                return
            try:
                body = json.loads(raw)
            except ValueError:
                self.answer(400, '{"error":"body is not JSON"}')
                return
            if kind == "key":
                state.append_line("keys.jsonl", {"device": device, "key": body})
                status = int(scripted["status"]) if scripted and "status" in scripted else 201
                self.answer(status, "{}")
                return
            events = body.get("events") if isinstance(body, dict) else None
            if not isinstance(events, list):
                self.answer(400, '{"error":"no events"}')
                return
            with open(state.path("bodies.log"), "ab") as f:
                f.write(raw + b"\n")
            seqs = []
            for ev in events:
                state.append_line("events.jsonl", {"device": device, "event": ev})
                if isinstance(ev, dict) and isinstance(ev.get("sequence"), int):
                    seqs.append(ev["sequence"])
            state.append_line("batches.jsonl", {"device": device, "count": len(events),
                                                "sequences": seqs})
            through = state.accept(device, seqs)
            if scripted and "accepted" in scripted:
                through = int(scripted["accepted"])
            if scripted and "raw" in scripted:
                self.answer(200, scripted["raw"])
                return
            self.answer(200, json.dumps({"accepted_through_sequence": through,
                                         "device_compliance_state": "compliant"}))


def main():
    p = argparse.ArgumentParser(description="reporting server for tests")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--state", required=True, help="directory for received data")
    p.add_argument("--prefix", default="", help="path prefix in front of /api")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args()

    os.makedirs(args.state, exist_ok=True)
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    server.state = State(args.state)
    server.prefix = args.prefix.rstrip("/")
    server.verbose = args.verbose
    port = server.server_address[1]
    tmp = os.path.join(args.state, "port.tmp")
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, os.path.join(args.state, "port"))
    print(f"listening on {args.host}:{port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
