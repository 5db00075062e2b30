#!/usr/bin/env python3
"""A bounded HTTPS load from the outside client: CONNECTIONS threads, each
with one kept-alive connection, ask URL again and again until STOP exists or
SECONDS have passed. Every request's outcome is appended to EVENTS as a line
"EPOCH ok" (status 200 and the whole answer read) or "EPOCH fail WHY", so
that a caller can find when answers stopped and when they came back. A failed
request drops its connection and the next one connects anew, after a pause
of 0.2 s, as a browser's retry would. It exits 1 when a connection's thread
ended on an error of its own (not a failed request), 0 otherwise.

  load_client.py URL CONNECTIONS SECONDS EVENTS STOP
"""
import http.client
import os
import ssl
import sys
import threading
import time
import traceback
import urllib.parse


def worker(url, deadline, stop, out, lock):
    parts = urllib.parse.urlsplit(url)
    context = ssl.create_default_context()
    conn = None
    while time.time() < deadline and not os.path.exists(stop):
        try:
            if conn is None:
                conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=2, context=context)
            conn.request("GET", parts.path or "/")
            answer = conn.getresponse()
            answer.read()
            outcome = "ok" if answer.status == 200 else f"fail status {answer.status}"
        except (OSError, http.client.HTTPException) as e:
            outcome = f"fail {type(e).__name__}"
        if outcome != "ok" and conn is not None:
            conn.close()
            conn = None
        with lock:
            out.write(f"{time.time():.3f} {outcome}\n")
        if outcome != "ok":
            time.sleep(0.2)
    if conn is not None:
        conn.close()


def guarded(errors, *args):
    """worker, whose own errors are kept for main to report."""
    try:
        worker(*args)
    except Exception:
        errors.append(traceback.format_exc())


def main():
    if len(sys.argv) != 6:
        sys.stderr.write(__doc__)
        return 2
    url, connections, seconds, events, stop = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4], sys.argv[5]
    deadline = time.time() + seconds
    lock = threading.Lock()
    errors = []
    with open(events, "a", buffering=1) as out:
        threads = [threading.Thread(target=guarded, args=(errors, url, deadline, stop, out, lock))
                   for _ in range(connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if errors:
        sys.stderr.write(f"load_client.py: {len(errors)} of {connections} connections ended on an error:\n{errors[0]}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
