"""The suite and its reporting server on one simulated Mac: the installed
watchdog, repair daemon and norvale-ctl upload to norvale-report on the
loopback interface, and an administrator follows the Mac through the admin
API: the Mac enrolls with its secret where nothing else may register, a
repair shows up as its event, standby as `standby` and then `enforcing`
again, a request in the Mac's name without its signature is refused, and a
server that is down for a minute loses nothing, because the device sends
again everything above its acknowledgement.

Run: sim/run -- /usr/bin/python3 tests/report/e2e/story_test.py BUILD_DIR
"""

import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import reportlib as rl  # noqa: E402
import simlib as sim  # noqa: E402


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def story(build, server):
    server.start()
    api = rl.AdminAPI(server, server.create_token())
    check(api.request("/api/admin/counts")[0] == 200, "the token is refused")
    api_without = rl.AdminAPI(server, "not-a-token")
    check(api_without.request("/api/admin/counts")[0] == 401, "a wrong token is not refused")

    # A new database admits only enrolled devices: without a secret, nothing
    # is registered.
    stranger = "e2e-stranger"
    key = '{"algorithm":"ed25519","public_key":"%s"}' % ("A" * 43)
    status, _ = server.post("/api/devices/%s/compliance/key" % stranger, key)
    check(status == 401, "a registration without a secret answered %d" % status)
    check(api.device(stranger) is None, "a device without a secret was registered")

    device = rl.install(build, server.url, server.create_enrollment("lab", "--uses", "1"))
    print("installed device", device)

    # The daemons register the key and upload their startup events; the first
    # heartbeat follows within 30 s.
    rl.wait(lambda: api.state(device) == "enforcing", rl.UPLOAD_WAIT, "device enforcing")
    rl.wait(lambda: {"startup", "heartbeat"} <= {e["type"] for e in api.events(device)},
            rl.UPLOAD_WAIT, "startup and heartbeat stored")

    # Its requests are signed: the same upload sent by anyone else, unsigned
    # or with a signature of another request, is refused and changes nothing.
    line = rl.ledger_lines()[-1]
    body = '{"events":[%s]}' % line
    path = "/api/devices/%s/compliance/events" % device
    before = (api.device(device)["device"], api.violations(device))
    for headers in ({}, {"X-Norvale-Signature": "v1;t=%d;sig=%s" % (time.time(), "A" * 86)}):
        status, answer = server.post(path, body, headers)
        check(status == 401, "an unsigned upload answered %d %r" % (status, answer))
    detail = api.device(device)
    after = (detail["device"], api.violations(device))
    check(after[0]["state"] == "enforcing" and after[1] == before[1],
          "a refused upload changed the device: %r" % (after,))
    check(detail["enrolled_by"] == "lab" and detail["signs_requests"]
          and detail["refused_requests"] == 2,
          "the device's trust: %r" % {k: detail.get(k) for k in
                                      ("enrolled_by", "signs_requests", "refused_requests")})

    # A user points Wi-Fi elsewhere; the watchdog's repair reaches the server.
    repaired = rl.tamper_dns("Wi-Fi", "9.9.9.9")
    stored = rl.wait(lambda: [e for e in api.events(device)
                              if e["sequence"] == repaired["sequence"]],
                     rl.UPLOAD_WAIT, "the repair stored")
    check(stored[0] == repaired, "stored repair differs from the ledger's: %r" % stored[0])
    check(stored[0]["payload"] == {"service": "Wi-Fi", "old": "9.9.9.9", "new": "127.0.0.1"},
          "repair payload %r" % stored[0]["payload"])
    check(api.state(device) == "enforcing", "state after a repair: %r" % api.state(device))

    # Standby: the control tool uploads right after its event.
    rl.standby()
    rl.wait(lambda: api.state(device) == "standby", rl.STEP_WAIT, "device in standby")
    detail = api.device(device)
    entered = [e for e in api.events(device) if e["type"] == "standby_entered"]
    check(entered, "no standby_entered stored")
    check(detail["device"]["standby_until"] == entered[-1]["payload"]["until"],
          "standby until %r, the device announced %r"
          % (detail["device"]["standby_until"], entered[-1]["payload"]["until"]))
    rl.resume()
    rl.wait(lambda: api.state(device) == "enforcing", rl.STEP_WAIT, "device enforcing again")
    kinds = [e["type"] for e in api.events(device)]
    check("standby_entered" in kinds and "standby_exited" in kinds, "standby events: %r" % kinds)

    # The server is killed; the Mac goes on recording (a repair, then a
    # heartbeat within 30 s) while its uploads fail.
    server.kill()
    down_at = len(rl.ledger_lines())
    refused_before = rl.watchdog_says("compliance: upload error")
    rl.tamper_dns("Wi-Fi", "1.0.0.1")
    rl.wait(lambda: len(rl.ledger_lines()) - down_at >= 2
            and rl.watchdog_says("compliance: upload error") > refused_before,
            rl.UPLOAD_WAIT, "two events recorded and an upload refused while the server is down")
    server.start()
    target = len(rl.ledger_lines())
    rl.wait(lambda: rl.acked() >= target, rl.UPLOAD_WAIT, "events written while down acknowledged")

    # Nothing lost, nothing changed: the exported chain is the device's
    # ledger, line for line, and verifies with the device's public key.
    chain, key = api.export(device)
    with open(rl.DEVICE_PUB) as f:
        check(key == f.read(), "exported key %r is not the device's" % key)
    exported = [l for l in chain.split("\n") if l.strip()]
    ledger = rl.ledger_lines()
    check(len(exported) >= target, "export holds %d events, the device wrote %d"
          % (len(exported), target))
    check(exported[:target] == ledger[:target], "exported chain differs from the ledger")
    path = os.path.join(sim.state_dir(), "export.jsonl")
    with open(path, "w") as f:
        f.write("\n".join(exported) + "\n")
    pub = os.path.join(sim.state_dir(), "export.pub")
    with open(pub, "w") as f:
        f.write(key)
    res = subprocess.run([rl.program(build, "norvale-ledger"), "verify", "--pub", pub, path],
                         capture_output=True, text=True)
    check(res.returncode == 0, "exported chain does not verify:\n" + res.stdout)
    check(api.state(device) == "enforcing", "state after the outage: %r" % api.state(device))
    check(api.violations(device) == [], "violations: %r" % api.violations(device))


if __name__ == "__main__":
    rl.main(story)
