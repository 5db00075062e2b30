#!/usr/bin/env python3
"""Samples every process's argument list on this machine until a stop file
appears, then writes each distinct one (NULs as blanks) to OUT, one a line;
with --uid, each line starts with the user id the process runs as and a blank.

  argv_sampler.py OUT STOPFILE [--uid]
"""
import os
import sys
import time

out, stop = sys.argv[1], sys.argv[2]
with_uid = sys.argv[3:] == ["--uid"]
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
        if not argv:
            continue
        line = argv.rstrip(b"\0").replace(b"\0", b" ")
        if with_uid:
            try:
                uid = os.stat(f"/proc/{pid}").st_uid
            except OSError:
                continue
            line = str(uid).encode() + b" " + line
        seen.add(line)
    passes += 1
    time.sleep(0.01)
with open(out, "wb") as f:
    f.write(b"\n".join(sorted(seen)) + b"\n")
sys.stderr.write(f"argv_sampler: {passes} passes, {len(seen)} distinct argument lists\n")
