#!/usr/bin/python3 -SE
"""The simulated Mac's command-line tools.

Every tool path (launchctl, pfctl, networksetup, dscacheutil, killall,
profiles, scutil, systemsetup, sysctl) runs this script, directly or through
the tool server (toolserver.py), and it acts by the name it was called with.
State lives in JSON files under $SIM_STATE (see simstate.py); every call is
appended to calls.log before anything else, and a fault set in faults.json
replaces the call's behaviour (exit status, output, hang).
"""

import json
import os
import sys
import time

# Every call starts a fresh interpreter, and the watchdog makes a dozen calls
# every few seconds: modules beyond these are imported where they are needed.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import simstate  # noqa: E402
from simstate import HOST_PROXIES  # noqa: E402

LAUNCHD_SOCKET = "\0norvale-sim-launchd"
ZONE_PREFIXES = ["/var/db/timezone/zoneinfo/", "/usr/share/zoneinfo/"]


class Exit(Exception):
    def __init__(self, code, out="", err=""):
        super().__init__(code)
        self.code, self.out, self.err = code, out, err


def fail(code, msg):
    raise Exit(code, err=msg if msg.endswith("\n") else msg + "\n")


# ---------------------------------------------------------------- networksetup

NS_ERR = 4


def ns_service(net, name):
    for s in net["services"]:
        if s["name"] == name:
            return s
    raise Exit(NS_ERR, out="%s is not a recognized network service.\n"
               "** Error: The parameters were not valid.\n" % name)


def ns_onoff(v):
    if v.lower() not in ("on", "off"):
        fail(NS_ERR, "** Error: %s is not a valid setting; use on or off." % v)
    return v.lower() == "on"


def ns_need(args, n):
    if len(args) != n:
        fail(NS_ERR, "** Error: %s takes %d argument(s)." % (args[0], n - 1))


def networksetup(args):
    # networksetup writes its complaints where it writes its answers, on
    # standard output, and only the exit status tells them apart.
    try:
        return networksetup_act(args)
    except Exit as e:
        e.out, e.err = e.out + e.err, ""
        raise


def networksetup_act(args):
    if not args:
        fail(1, "usage: networksetup -OPTION [service] [values...]")
    op = args[0].lower()
    if op.startswith("-set") and os.geteuid() != 0:
        fail(14, "** Error: %s requires administrator privileges." % args[0])
    if op == "-listallnetworkservices":
        net = simstate.load("network.json")
        lines = ["An asterisk (*) denotes that a network service is disabled."]
        lines += [("" if s["enabled"] else "*") + s["name"] for s in net["services"]]
        return "\n".join(lines) + "\n"
    if op == "-listnetworkserviceorder":
        net = simstate.load("network.json")
        out = ["An asterisk (*) denotes that a network service is disabled."]
        for i, s in enumerate(net["services"], 1):
            out.append("(%s) %s" % (str(i) if s["enabled"] else "*", s["name"]))
        return "\n".join(out) + "\n"
    if op == "-getdnsservers":
        ns_need(args, 2)
        s = ns_service(simstate.load("network.json"), args[1])
        if not s["dns"]:
            return "There aren't any DNS Servers set on %s.\n" % s["name"]
        return "".join(a + "\n" for a in s["dns"])
    if op == "-setdnsservers":
        if len(args) < 3:
            fail(NS_ERR, "** Error: -setdnsservers needs a service and at least one address or Empty.")
        addrs = args[2:]
        if len(addrs) == 1 and addrs[0].lower() == "empty":
            addrs = []
        import ipaddress
        for a in addrs:
            try:
                ipaddress.ip_address(a)
            except ValueError:
                fail(NS_ERR, "** Error: %s is not a valid IP address." % a)
        with simstate.update("network.json") as net:
            ns_service(net, args[1])["dns"] = addrs
        return ""
    if op in ("-getnetworkserviceenabled", "-setnetworkserviceenabled"):
        get = op.startswith("-get")
        ns_need(args, 2 if get else 3)
        if get:
            s = ns_service(simstate.load("network.json"), args[1])
            return "Enabled\n" if s["enabled"] else "Disabled\n"
        on = ns_onoff(args[2])
        with simstate.update("network.json") as net:
            ns_service(net, args[1])["enabled"] = on
        return ""
    for kind in HOST_PROXIES:
        if op == "-get%sproxy" % kind:
            ns_need(args, 2)
            p = ns_service(simstate.load("network.json"), args[1])["proxies"][kind]
            return "Enabled: %s\nServer: %s\nPort: %d\nAuthenticated Proxy Enabled: 0\n" % (
                "Yes" if p["enabled"] else "No", p["server"], p["port"])
        if op == "-set%sproxystate" % kind:
            ns_need(args, 3)
            on = ns_onoff(args[2])
            with simstate.update("network.json") as net:
                ns_service(net, args[1])["proxies"][kind]["enabled"] = on
            return ""
        if op == "-set%sproxy" % kind:
            if len(args) not in (4, 7):
                fail(NS_ERR, "** Error: %s takes a service, a server and a port." % args[0])
            try:
                port = int(args[3])
            except ValueError:
                fail(NS_ERR, "** Error: %s is not a valid port." % args[3])
            with simstate.update("network.json") as net:
                ns_service(net, args[1])["proxies"][kind] = {
                    "enabled": True, "server": args[2], "port": port}
            return ""
    if op == "-getautoproxyurl":
        ns_need(args, 2)
        p = ns_service(simstate.load("network.json"), args[1])["proxies"]["autoproxy"]
        return "URL: %s\nEnabled: %s\n" % (p["url"] or "(null)", "Yes" if p["enabled"] else "No")
    if op == "-setautoproxyurl":
        ns_need(args, 3)
        with simstate.update("network.json") as net:
            ns_service(net, args[1])["proxies"]["autoproxy"] = {"enabled": True, "url": args[2]}
        return ""
    if op == "-setautoproxystate":
        ns_need(args, 3)
        on = ns_onoff(args[2])
        with simstate.update("network.json") as net:
            ns_service(net, args[1])["proxies"]["autoproxy"]["enabled"] = on
        return ""
    if op == "-getproxyautodiscovery":
        ns_need(args, 2)
        p = ns_service(simstate.load("network.json"), args[1])["proxies"]["proxyautodiscovery"]
        return "Auto Proxy Discovery: %s\n" % ("On" if p["enabled"] else "Off")
    if op == "-setproxyautodiscovery":
        ns_need(args, 3)
        on = ns_onoff(args[2])
        with simstate.update("network.json") as net:
            ns_service(net, args[1])["proxies"]["proxyautodiscovery"]["enabled"] = on
        return ""
    fail(1, "networksetup: unknown option %s" % args[0])


# ----------------------------------------------------------------------- pfctl

PF_KEYWORDS = {"block", "pass", "match", "anchor", "load", "scrub", "scrub-anchor",
               "antispoof", "set", "nat", "nat-anchor", "rdr", "rdr-anchor", "binat",
               "binat-anchor", "dummynet-anchor", "dummynet", "no"}


# What macOS's pfctl writes on standard error on every call once it has
# opened the device: its kernel has no ALTQ.
PF_ALTQ_NOTICES = ["No ALTQ support in kernel", "ALTQ related functions disabled"]
# And, before those, on every call that loads a file with -f.
PF_LOAD_WARNING = ["pfctl: Use of -f option, could result in flushing of rules",
                   "present in the main ruleset added by the system at startup.",
                   "See /etc/pf.conf for further details."]


def pf_parse(text, fname):
    """Rules and tables of a ruleset file; raises Exit on a syntax error."""
    macros, rules, tables = {}, [], {}
    lines = text.replace("\\\n", " ").split("\n")
    for n, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        for k, v in macros.items():
            line = line.replace("$" + k, v)
        words = line.split()
        if len(words) >= 3 and words[1] == "=" and words[0].isidentifier():
            macros[words[0]] = " ".join(words[2:]).strip('"')
            continue
        if words[0] == "table":
            if len(words) < 2 or not (words[1].startswith("<") and words[1].endswith(">")):
                fail(1, "%s:%d: syntax error" % (fname, n))
            name = words[1][1:-1]
            addrs = []
            if "{" in line:
                body = line[line.index("{") + 1:]
                if "}" not in body:
                    fail(1, "%s:%d: syntax error" % (fname, n))
                body = body[:body.index("}")]
                addrs = [a for a in body.replace(",", " ").split() if a]
            tables[name] = addrs
            continue
        if words[0] not in PF_KEYWORDS:
            fail(1, "%s:%d: syntax error" % (fname, n))
        expanded = pf_expand(line)
        if expanded is None:
            fail(1, "%s:%d: syntax error" % (fname, n))
        rules += expanded
    return rules, tables


def pf_expand(line):
    """One rule per combination of its { a, b } lists, as pf lists them, with
    a bare port number written as "port = N"; None for an unbalanced brace."""
    parts, i = [], 0  # alternating literal text and lists of choices
    while True:
        j = line.find("{", i)
        if j < 0:
            parts.append(line[i:])
            break
        k = line.find("}", j)
        if k < 0 or "{" in line[j + 1:k]:
            return None
        parts.append(line[i:j])
        parts.append([c for c in line[j + 1:k].replace(",", " ").split() if c])
        i = k + 1
    if "}" in "".join(p for p in parts if isinstance(p, str)):
        return None
    out = [""]
    for p in parts:
        if isinstance(p, str):
            out = [o + p for o in out]
        else:
            out = [o + c for o in out for c in (p or [""])]
    rules = []
    for r in out:
        w = r.split()
        for x in range(len(w) - 1):
            if w[x] == "port" and w[x + 1].isdigit():
                w[x + 1] = "= " + w[x + 1]
        rules.append(" ".join(w))
    return rules


def pfctl(args):
    import getopt
    if os.geteuid() != 0:
        fail(1, "pfctl: /dev/pf: Permission denied")
    try:
        opts, rest = getopt.getopt(args, "a:dEef:F:nqs:t:T:vX:")
    except getopt.GetoptError as e:
        fail(1, "pfctl: %s\nusage: pfctl [-deEnqv] [-a anchor] [-f file] [-F modifier] "
             "[-s modifier] [-t table -T command [address ...]] [-X token]" % e.msg)
    o = {}
    for k, v in opts:
        o[k] = v
    anchor = o.get("-a", "")
    out, err = [], []
    if "-f" in o:
        err += PF_LOAD_WARNING
    err += PF_ALTQ_NOTICES
    try:
        pfctl_act(o, rest, anchor, out, err)
    except Exit as e:
        # The notices come before whatever made the call fail.
        e.err = "".join(x + "\n" for x in err) + e.err
        raise
    return Exit(0, "".join(x + "\n" for x in out), "".join(x + "\n" for x in err))


def pf_info(pf):
    """`pfctl -s info` as macOS prints it: the status line padded to 44
    columns, "Debug: Urgent" right-aligned in 15, then the counters."""
    if pf.get("enabled"):
        up = max(0, int(time.time() - pf.get("enabled_at", time.time())))
        status = "Status: Enabled for %d days %02d:%02d:%02d" % (
            up // 86400, up // 3600 % 24, up // 60 % 60, up % 60)
    else:
        status = "Status: Disabled"
    lines = ["%-44s%15s" % (status, "Debug: Urgent"), ""]
    lines.append("%-25s %14s %16s" % ("State Table", "Total", "Rate"))
    for name in ("current entries", "searches", "inserts", "removals"):
        lines.append("  %-23s %14d %14s" % (name, 0, "" if name == "current entries" else "0.0/s"))
    lines.append("Counters")
    for name in ("match", "bad-offset", "fragment", "short", "normalize", "memory",
                 "bad-timestamp", "congestion", "ip-option", "proto-cksum", "state-mismatch",
                 "state-insert", "state-limit", "src-limit", "synproxy"):
        lines.append("  %-23s %14d %14s" % (name, 0, "0.0/s"))
    return lines


def pf_mark_enabled(pf):
    pf["enabled"] = True
    pf["enabled_at"] = time.time()


def pfctl_act(o, rest, anchor, out, err):
    with simstate.update("pf.json") as pf:
        anchors = pf.setdefault("anchors", {})
        cur = anchors.get(anchor, {"rules": [], "tables": {}})
        if "-F" in o:
            what = o["-F"]
            if what in ("all", "rules"):
                cur["rules"] = []
                err.append("rules cleared")
            if what in ("all", "Tables"):
                err.append("%d tables deleted." % len(cur["tables"]))
                cur["tables"] = {}
            if what in ("all", "states", "info", "nat", "Sources", "osfp", "Reset"):
                if what != "all":
                    err.append("%s cleared" % what)
            if what == "all":
                err += ["nat cleared", "states cleared", "source tracking entries cleared",
                        "pf: statistics cleared"]
            anchors[anchor] = cur
        if "-f" in o:
            fname = o["-f"]
            try:
                if fname == "-":
                    text = sys.stdin.read()
                else:
                    with open(fname) as f:
                        text = f.read()
            except OSError as e:
                fail(1, "pfctl: %s: %s" % (fname, e.strerror))
            rules, tables = pf_parse(text, fname)
            loads = {}
            if anchor == "":
                # The main ruleset pulls anchor files in with "load anchor".
                for r in rules:
                    w = r.split()
                    if len(w) == 5 and w[:2] == ["load", "anchor"] and w[3] == "from":
                        name, afile = w[2].strip('"'), w[4].strip('"')
                        try:
                            with open(afile) as f:
                                loads[name] = pf_parse(f.read(), afile)
                        except OSError as e:
                            fail(1, "pfctl: %s: %s" % (afile, e.strerror))
            if "-n" not in o:
                cur = {"rules": rules, "tables": tables}
                anchors[anchor] = cur
                for name, (r, t) in loads.items():
                    anchors[name] = {"rules": r, "tables": t}
        if "-e" in o:
            if pf.get("enabled"):
                fail(1, "pfctl: pf already enabled")
            pf_mark_enabled(pf)
            err.append("pf enabled")
        if "-E" in o:
            pf["refs"] = pf.get("refs", 0) + 1
            pf["next_token"] = pf.get("next_token", 0) + 1
            if not pf.get("enabled"):
                pf_mark_enabled(pf)
            err.append("pf enabled")
            err.append("Token : %d" % pf["next_token"])
        if "-X" in o:
            pf["refs"] = max(0, pf.get("refs", 0) - 1)
            if pf["refs"] == 0 and pf.get("enabled"):
                pf["enabled"] = False
                err.append("pf disabled")
        if "-d" in o:
            if not pf.get("enabled"):
                fail(1, "pfctl: pf not enabled")
            pf["enabled"] = False
            err.append("pf disabled")
        if "-s" in o:
            what = o["-s"]
            if what in ("rules", "all"):
                out += cur["rules"]
            if what in ("info", "all"):
                out += pf_info(pf)
            if what == "Tables":
                out += sorted(cur["tables"])
            if what == "Anchors":
                out += ["  " + a for a in sorted(anchors) if a and a != anchor]
        if "-T" in o:
            table = o.get("-t")
            if table is None:
                fail(1, "pfctl: -T needs a table (-t)")
            cmd = o["-T"]
            if cmd == "show":
                if table not in cur["tables"]:
                    fail(1, "pfctl: Table does not exist.")
                out += ["   " + a for a in cur["tables"][table]]
            elif cmd in ("add", "replace"):
                base = [] if cmd == "replace" else cur["tables"].get(table, [])
                cur["tables"][table] = base + [a for a in rest if a not in base]
                anchors[anchor] = cur
                err.append("%d addresses added." % len(rest))
            elif cmd in ("delete", "flush"):
                old = cur["tables"].get(table, [])
                keep = [] if cmd == "flush" else [a for a in old if a not in rest]
                cur["tables"][table] = keep
                anchors[anchor] = cur
                err.append("%d addresses deleted." % (len(old) - len(keep)))
            else:
                fail(1, "pfctl: unknown table command %s" % cmd)
    if "-q" in o:
        # Quiet drops the messages about what was done, not the notices.
        err[:] = [x for x in err if x in PF_ALTQ_NOTICES or x in PF_LOAD_WARNING]


# -------------------------------------------------------------------- profiles

def profiles_listing():
    profs = simstate.load("profiles.json")["profiles"]
    if not profs:
        return "There are no configuration profiles installed\n"
    out = []
    for i, p in enumerate(profs, 1):
        out.append("_computerlevel[%d] attribute: name: %s" % (i, p.get("name", "")))
        out.append("_computerlevel[%d] attribute: profileIdentifier: %s" % (i, p["identifier"]))
        out.append("_computerlevel[%d] attribute: profileUUID: %s" % (i, p.get("uuid", "")))
    out.append("There are %d configuration profiles installed" % len(profs))
    return "\n".join(out) + "\n"


def profiles(args):
    if not args:
        fail(1, "usage: profiles list | -P | install -path FILE | remove -identifier ID")
    verb = args[0]
    if verb in ("list", "-P", "show", "-L"):
        return profiles_listing()
    opts = dict(zip(args[1::2], args[2::2]))
    if os.geteuid() != 0:
        fail(1, "profiles: %s requires root" % verb)
    if verb in ("remove", "-R"):
        ident = opts.get("-identifier") or opts.get("-p")
        if not ident:
            fail(1, "profiles: remove needs -identifier")
        with simstate.update("profiles.json") as st:
            before = len(st["profiles"])
            st["profiles"] = [p for p in st["profiles"] if p["identifier"] != ident]
            if len(st["profiles"]) == before:
                fail(1, "profiles: no installed profile has the identifier %s" % ident)
        return ""
    if verb in ("install", "-I"):
        import plistlib
        path = opts.get("-path") or opts.get("-F")
        if not path:
            fail(1, "profiles: install needs -path")
        try:
            with open(path, "rb") as f:
                pl = plistlib.load(f)
            prof = {"identifier": pl["PayloadIdentifier"],
                    "name": pl.get("PayloadDisplayName", ""),
                    "uuid": pl.get("PayloadUUID", "")}
        except (OSError, plistlib.InvalidFileException, KeyError, TypeError) as e:
            fail(1, "profiles: cannot read profile %s: %s" % (path, e))
        with simstate.update("profiles.json") as st:
            st["profiles"] = [p for p in st["profiles"]
                              if p["identifier"] != prof["identifier"]] + [prof]
        return ""
    fail(1, "profiles: unknown verb %s" % verb)


# ---------------------------------------------------------------------- scutil

def scutil(args):
    if args != ["--proxy"]:
        fail(1, "scutil: only --proxy is simulated")
    net = simstate.load("network.json")
    relay = simstate.load("relay.json")
    primary = next((s for s in net["services"] if s["enabled"]), None)
    px = primary["proxies"] if primary else simstate.new_service("")["proxies"]
    entries = []

    def hostport(key, p):
        entries.append((key + "Enable", "1" if p["enabled"] else "0"))
        if p["enabled"] and p["server"]:
            entries.append((key + "Port", str(p["port"])))
            entries.append((key + "Proxy", p["server"]))

    hostport("HTTP", px["web"])
    hostport("HTTPS", px["secureweb"])
    hostport("SOCKS", px["socksfirewall"])
    hostport("RTSP", px["streaming"])
    hostport("Gopher", px["gopher"])
    hostport("FTP", px["ftp"])
    entries.append(("ProxyAutoConfigEnable", "1" if px["autoproxy"]["enabled"] else "0"))
    if px["autoproxy"]["enabled"] and px["autoproxy"]["url"]:
        entries.append(("ProxyAutoConfigURLString", px["autoproxy"]["url"]))
    entries.append(("ProxyAutoDiscoveryEnable",
                    "1" if px["proxyautodiscovery"]["enabled"] else "0"))
    # A Mac's defaults, in every capture: link-local and .local bypass the
    # proxies, and FTP is passive.
    entries.append(("ExceptionsList", None))
    entries.append(("FTPPassive", "1"))
    lines = ["<dictionary> {"]
    for k, v in sorted(entries):
        if k == "ExceptionsList":
            lines += ["  ExceptionsList : <array> {", "    0 : *.local", "    1 : 169.254/16",
                      "  }"]
        else:
            lines.append("  %s : %s" % (k, v))
    if relay.get("active"):
        lines.append("  RelayProxies : <array> {")
        for i, h in enumerate(relay.get("hosts") or []):
            lines.append("    %d : %s" % (i, h))
        lines.append("  }")
    lines.append("}")
    return "\n".join(lines) + "\n"


# ----------------------------------------------------------------- systemsetup

def zone_of_link():
    try:
        target = os.readlink("/etc/localtime")
    except OSError:
        return None
    for p in ZONE_PREFIXES:
        if target.startswith(p):
            rest = target[len(p):]
            for sub in ("posix/", "right/"):
                if rest.startswith(sub):
                    rest = rest[len(sub):]
            return rest or None
    return None


def systemsetup(args):
    if os.geteuid() != 0:
        fail(1, "systemsetup: administrator access is required; exiting")
    if not args:
        fail(1, "usage: systemsetup -gettimezone | -settimezone ZONE | -listtimezones")
    op = args[0].lower()
    if op == "-gettimezone":
        name = simstate.load("timezone.json").get("name") or zone_of_link() or "GMT"
        return "Time Zone: %s\n" % name
    if op == "-settimezone":
        if len(args) != 2:
            fail(1, "systemsetup: -settimezone takes one zone")
        zone = args[1]
        target = next((p + zone for p in ZONE_PREFIXES
                       if os.path.isfile(p + zone) and ".." not in zone), None)
        if target is None:
            fail(1, "systemsetup: unknown time zone %s" % zone)
        tmp = "/etc/localtime.sim-new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(target, tmp)
        os.replace(tmp, "/etc/localtime")
        simstate.save("timezone.json", {"name": None})
        return ""
    if op == "-listtimezones":
        base = ZONE_PREFIXES[0]
        zones = []
        for root, _dirs, files in os.walk(base):
            for f in files:
                z = os.path.relpath(os.path.join(root, f), base)
                if not z.startswith(("posix/", "right/")):
                    zones.append(z)
        return "Time Zones:\n" + "".join("    %s\n" % z for z in sorted(zones))
    fail(1, "systemsetup: unknown option %s" % args[0])


# ---------------------------------------------------------------------- sysctl

class ExecReal(Exception):
    """The call goes to the real Linux tool: run `path` with `argv`."""

    def __init__(self, path, argv):
        super().__init__(path)
        self.path, self.argv = path, argv


def exec_real(name, args):
    real = os.path.join(os.environ.get("SIM_REAL_TOOLS", ""), name)
    if os.environ.get("SIM_REAL_TOOLS") and os.path.isfile(real):
        raise ExecReal(real, [name] + args)
    fail(1, "%s: not simulated: %s" % (name, " ".join(args)))


def sysctl(args):
    names = [a for a in args if not a.startswith("-")]
    flags = "".join(a[1:] for a in args if a.startswith("-"))
    if not names or any(not n.startswith("kern.") for n in names) or set(flags) - {"n"}:
        exec_real("sysctl", args)
    out = []
    for n in names:
        if n != "kern.boottime":
            fail(1, "sysctl: unknown oid '%s'" % n)
        bt = simstate.load("boottime.json")
        val = "{ sec = %d, usec = %d } %s" % (bt["sec"], bt["usec"], time.ctime(bt["sec"]))
        out.append(val if "n" in flags else "%s: %s" % (n, val))
    return "".join(x + "\n" for x in out)


# --------------------------------------------------------- dscacheutil, killall

def dscacheutil(args):
    if args != ["-flushcache"]:
        fail(1, "dscacheutil: only -flushcache is simulated")
    return ""


MDNS = {"mDNSResponder", "mDNSResponderHelper"}


def killall(args):
    targets = [a for a in args if not a.startswith("-")]
    if targets and all(t in MDNS for t in targets):
        if os.geteuid() != 0:
            fail(1, "killall: %s: Operation not permitted" % targets[0])
        return ""
    exec_real("killall", args)


# -------------------------------------------------------------------- launchctl

def launchctl(args):
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(LAUNCHD_SOCKET)
    except OSError as e:
        fail(1, "launchctl: launchd is not reachable: %s" % e.strerror)
    req = json.dumps({"argv": args, "uid": os.geteuid()}).encode() + b"\n"
    s.sendall(req)
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    try:
        resp = json.loads(data)
    except ValueError:
        fail(1, "launchctl: bad answer from launchd")
    return Exit(resp["exit"], resp.get("stdout", ""), resp.get("stderr", ""))


TOOLS = {
    "networksetup": networksetup, "pfctl": pfctl, "profiles": profiles,
    "scutil": scutil, "systemsetup": systemsetup, "sysctl": sysctl,
    "dscacheutil": dscacheutil, "killall": killall, "launchctl": launchctl,
}


class Outcome:
    """How a call ends: exit with `code`, after `hang` seconds if set, unless
    `real` names the real tool to run in its place (an ExecReal)."""

    def __init__(self, code, hang=0.0, real=None):
        self.code, self.hang, self.real = code, hang, real


def call(tool, args, pid=None, ppid=None):
    """Runs one call on sys.stdin, sys.stdout and sys.stderr.

    pid and ppid are the caller's, recorded in calls.log; the tool server
    passes them, having run the call on the caller's behalf."""
    if tool not in TOOLS:
        sys.stderr.write("faketools: unknown tool name %s\n" % tool)
        return Outcome(127)
    simstate.record_call(tool, args, pid=pid, ppid=ppid)
    fault = simstate.take_fault(tool, args)
    if fault:
        sys.stdout.write(fault.get("output", ""))
        sys.stdout.flush()
        hang = fault.get("hang") or 0.0
        return Outcome(int(fault.get("exit", 1)), 60.0 if hang is True else float(hang))
    try:
        res = TOOLS[tool](args)
    except Exit as e:
        res = e
    except ExecReal as e:
        return Outcome(0, real=e)
    if isinstance(res, str):
        res = Exit(0, res)
    sys.stdout.write(res.out)
    sys.stdout.flush()
    sys.stderr.write(res.err)
    sys.stderr.flush()
    return Outcome(res.code)


def main():
    out = call(os.path.basename(sys.argv[0]), sys.argv[1:])
    if out.real:
        os.execv(out.real.path, out.real.argv)
    if out.hang:
        time.sleep(out.hang)
    return out.code


if __name__ == "__main__":
    sys.exit(main())
