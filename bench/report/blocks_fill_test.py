#!/usr/bin/env python3
"""The direct fill leaves exactly the rows that uploading the same fleet
event by event through the store leaves, and its chains read back whole.

    blocks_fill_test.py NORVALE_REPORT_BLOCKS_FILL
"""

import sqlite3
import subprocess
import sys
import tempfile
from pathlib import Path

END = 1797000000  # a fixed clock, so that both fills make the same events

# (name, extra arguments): the hour seals blocks, the 128-event rule seals
# them with nothing left open, and a chain too short for a direct block.
CASES = [
    ("hour rule, open tail", ["0.25"]),
    ("count rule, no open block", ["1", "--interval", "10", "--events", "1280"]),
    ("one block only", ["1", "--events", "130"]),
]


def fill(tool, db, extra, *flags):
    args = [tool, f"sqlite:{db}", "3", *extra, "--end", str(END), "--threads", "2", *flags]
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    if run.returncode != 0:
        sys.exit(f"{' '.join(args)} failed:\n{run.stdout}{run.stderr}")
    return dict(line.split(": ", 1) for line in run.stdout.splitlines() if ": " in line)


def rows(db):
    con = sqlite3.connect(db)
    tables = [t for (t,) in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
    out = {t: sorted(con.execute(f"SELECT * FROM {t}").fetchall(), key=repr) for t in tables}
    con.close()
    return out


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for i, (name, extra) in enumerate(CASES):
            direct, reference = Path(tmp, f"direct{i}.db"), Path(tmp, f"store{i}.db")
            figures = fill(tool, direct, extra, "--verify")
            fill(tool, reference, extra, "--through-store")
            if figures.get("verify.devices") != "3":
                failures.append(f"{name}: chains not verified: {figures}")
            want, got = rows(reference), rows(direct)
            if not want["chain_blocks"]:
                failures.append(f"{name}: the reference stored no block")
            for table in sorted(want):
                if got.get(table) != want[table]:
                    failures.append(f"{name}: table {table} differs from the store's own uploads")
            direct_events = int(figures["fill.events_in_blocks_written_directly"])
            if name != "one block only" and direct_events == 0:
                failures.append(f"{name}: nothing was written directly")
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print(f"ok: {len(CASES)} cases")


if __name__ == "__main__":
    main()
