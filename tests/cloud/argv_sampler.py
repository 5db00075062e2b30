#!/usr/bin/env python3
"""Samples every process's argument list on this machine until a stop file
appears, then writes each distinct one (NULs as blanks) to OUT, one a line.

  argv_sampler.py OUT STOPFILE
"""
import os
import sys
import time

out, stop = sys.argv[1], sys.argv[2]
seen = set()
passes = 0
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read()
        except OSError:
            continue
        if argv:
            seen.add(argv.rstrip(b"\0").replace(b"\0", b" "))
    passes += 1
    time.sleep(0.01)
with open(out, "wb") as f:
    f.write(b"\n".join(sorted(seen)) + b"\n")
sys.stderr.write(f"argv_sampler: {passes} passes, {len(seen)} distinct argument lists\n")
