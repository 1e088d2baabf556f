"""A ledger edited on the Mac before it was uploaded: the reporting server
refuses the edited part, keeps the line as evidence and marks the device
`tampered` with the kind of violation.

  changed: one line's payload altered (its hash no longer matches) → forgery
  removed: one line taken out (the next one skips a sequence)      → gap

Run: sim/run -- /usr/bin/python3 tests/report/e2e/ledger_edit_test.py BUILD_DIR changed|removed
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import reportlib as rl  # noqa: E402

EDIT = sys.argv.pop(2) if len(sys.argv) > 2 else ""
KIND = {"changed": "forgery", "removed": "gap"}


def check(cond, message):
    if not cond:
        raise AssertionError(message)


def scenario(build, server):
    check(EDIT in KIND, "usage: ledger_edit_test.py BUILD_DIR changed|removed")
    server.start()
    api = rl.AdminAPI(server, server.create_token())
    device = rl.install(build, server.url, server.create_enrollment())
    rl.wait(lambda: api.state(device) == "enforcing" and rl.acked() >= 1, rl.UPLOAD_WAIT,
            "device enforcing with its first events stored")

    # With the server down, two repairs are recorded and not uploaded.
    server.kill()
    first = rl.tamper_dns("Wi-Fi", "9.9.9.9")
    rl.tamper_dns("Wi-Fi", "1.0.0.1")
    acked = rl.acked()
    check(first["sequence"] > acked, "the repair was acknowledged before the server went down")

    edited = {}

    def edit(lines):
        at = next(i for i, l in enumerate(lines) if json.loads(l)["sequence"] == first["sequence"])
        edited["seq"] = first["sequence"]
        if EDIT == "changed":
            lines[at] = lines[at].replace('"old":"9.9.9.9"', '"old":"8.8.4.4"')
            check("8.8.4.4" in lines[at], "nothing to change in %s" % lines[at])
            edited["evidence"] = lines[at]
        else:
            edited["evidence"] = lines[at + 1]
            del lines[at]
        return lines

    rl.edit_ledger(edit)
    server.start()
    rl.wait(lambda: api.state(device) == "tampered", rl.UPLOAD_WAIT, "device tampered")

    found = rl.wait(lambda: [v for v in api.violations(device) if v["kind"] == KIND[EDIT]],
                    rl.STEP_WAIT, "a %s violation" % KIND[EDIT])
    v = found[0]
    check(json.loads(v["evidence"]) == json.loads(edited["evidence"]),
          "evidence %r, edited line %r" % (v["evidence"], edited["evidence"]))
    other = [x["kind"] for x in api.violations(device) if x["kind"] != KIND[EDIT]]
    check(not other, "other violations recorded: %r" % other)

    # The chain stops before the edit: nothing from the edited line on is stored.
    stored = [e["sequence"] for e in api.events(device)]
    check(stored == list(range(1, edited["seq"])),
          "stored %r, edit at %d" % (stored[-5:], edited["seq"]))
    check(api.state(device) == "tampered", "state %r" % api.state(device))


if __name__ == "__main__":
    rl.main(scenario)
