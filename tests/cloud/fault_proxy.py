#!/usr/bin/env python3
"""A proxy in front of the fake AWS that answers a share of the requests with
the faults AWS and the network between give a client, and logs every request.

  fault_proxy.py serve PORT TARGET_URL LOG [--rate R] [--seed N] [--kinds K,K] [--hold S] [--plan ACTION=KIND,...]
      listens on 127.0.0.1:PORT and relays to TARGET_URL. Each request is
      faulted with probability R (from a random generator seeded with N, so a
      run of the same commands meets the same faults) with one of the kinds:
        throttle     a throttling error in the service's own form (EC2's
                     RequestLimitExceeded with 503, Systems Manager's
                     ThrottlingException, the others' Throttling with 400)
        500, 503     InternalError / ServiceUnavailable in the service's form
        reset        the connection reset before the request is relayed
        lost         the request relayed (the fake AWS acts on it), then the
                     connection reset instead of the answer
        slow         the request relayed, then no answer for S seconds (more
                     than the client waits), then the connection closed
      --plan faults the first request of each ACTION (the name the log shows)
      with KIND, whatever the rate. The rate can be changed while it runs: a file LOG.rate holding a number
      replaces R from the next request on.
  fault_proxy.py report LOG
      sums the log up: requests, faults by kind, retries (a request repeating
      one that was faulted), calls given up (a faulted request never repeated,
      or faulted at each of a client's three attempts),
      and the worst added time of a call (from its first faulted attempt to
      the start of the attempt that was answered), and how many requests
      could not be relayed to the fake AWS.

A log line: START_SECONDS OUTCOME SERVICE ACTION KEY, OUTCOME "ok" or a kind;
KEY identifies the request (method, path, query and body) across attempts.
A request the proxy could not relay to the fake AWS adds a line
"SECONDS relay-failed SERVICE ACTION KEY WHY", and the report counts those
as relay-failures.
"""
import hashlib
import http.client
import http.server
import os
import random
import re
import select
import socket
import struct
import sys
import threading
import time
import urllib.parse

HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade"}
KINDS = ("throttle", "500", "503", "reset", "lost", "slow")
ATTEMPTS = 3  # a client's attempts at one call, as in AWS's SDKs' standard retry mode


def error_answer(kind, service, target):
    """The status, content type and body AWS answers a throttled or failing
    request with, in the service's protocol."""
    json_protocol = target != ""
    if json_protocol:
        code = {"throttle": "ThrottlingException", "500": "InternalServerError", "503": "ServiceUnavailable"}[kind]
        status = 400 if kind == "throttle" else int(kind)
        return status, "application/x-amz-json-1.1", f'{{"__type":"{code}","message":"fault injected"}}'
    rid = "fault-" + hashlib.sha1(os.urandom(8)).hexdigest()[:12]
    if service == "ec2":
        code, status = {"throttle": ("RequestLimitExceeded", 503), "500": ("InternalError", 500),
                        "503": ("Unavailable", 503)}[kind]
        return status, "text/xml", (f"<Response><Errors><Error><Code>{code}</Code><Message>fault injected</Message>"
                                    f"</Error></Errors><RequestID>{rid}</RequestID></Response>")
    code, status = {"throttle": ("Throttling", 400), "500": ("InternalError", 500),
                    "503": ("ServiceUnavailable", 503)}[kind]
    kind_word = "Sender" if status < 500 else "Receiver"
    return status, "text/xml", (f"<ErrorResponse><Error><Type>{kind_word}</Type><Code>{code}</Code>"
                                f"<Message>fault injected</Message></Error><RequestId>{rid}</RequestId></ErrorResponse>")


def serve(args):
    port, target, log_path = int(args[0]), urllib.parse.urlsplit(args[1]), args[2]
    opts = {"--rate": "0.1", "--seed": "1", "--kinds": ",".join(KINDS), "--hold": "75", "--plan": ""}
    rest = args[3:]
    while rest:
        if rest[0] not in opts or len(rest) < 2:
            sys.exit(f"fault_proxy.py: unknown option {rest[0]}")
        opts[rest[0]] = rest[1]
        rest = rest[2:]
    kinds = opts["--kinds"].split(",")
    if any(k not in KINDS for k in kinds):
        sys.exit(f"fault_proxy.py: kinds are {','.join(KINDS)}")
    hold = float(opts["--hold"])
    plan = dict(item.split("=", 1) for item in opts["--plan"].split(",") if item)
    if any(k not in KINDS for k in plan.values()):
        sys.exit(f"fault_proxy.py: kinds are {','.join(KINDS)}")
    state = {"rate": float(opts["--rate"])}
    rng = random.Random(int(opts["--seed"]))
    lock = threading.Lock()
    log = open(log_path, "a", buffering=1)

    def draw(action):
        with lock:
            if action in plan:
                return plan.pop(action)
            try:
                with open(log_path + ".rate") as f:
                    state["rate"] = float(f.read().strip())
            except (OSError, ValueError):
                pass
            faulted = rng.random() < state["rate"]
            kind = rng.choice(kinds)  # drawn every time, so the rate does not shift which kind comes next
            return kind if faulted else "ok"

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def reset(self):
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True

        def relay(self):
            started = time.time()
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            scope = re.search(r"Credential=[^/]+/[^/]+/[^/]+/([^/]+)/", self.headers.get("Authorization", ""))
            service = scope.group(1) if scope else "?"
            target_header = self.headers.get("X-Amz-Target", "")
            action = target_header
            if not action:
                form = urllib.parse.parse_qs(body.decode("latin-1")) if body else {}
                query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                action = (form.get("Action") or query.get("Action") or [f"{self.command}:{self.path.split('?')[0]}"])[0]
            key = hashlib.sha1(f"{self.command} {self.path} {target_header} ".encode() + body).hexdigest()[:16]
            outcome = draw(action)
            log.write(f"{started:.3f} {outcome} {service} {action} {key}\n")
            if outcome in ("throttle", "500", "503"):
                status, ctype, text = error_answer(outcome, service, target_header)
                data = text.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            if outcome == "reset":
                self.reset()
                return
            try:
                conn = http.client.HTTPConnection(target.hostname, target.port, timeout=120)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP}
                conn.request(self.command, self.path, body=body, headers=headers)
                resp = conn.getresponse()
                data = resp.read()
                conn.close()
            except (OSError, http.client.HTTPException) as e:
                # Not a fault of ours: the client sees a reset it was not
                # dealt, and the log says so.
                why = f"{type(e).__name__}: {e}".replace("\n", " ")
                log.write(f"{time.time():.3f} relay-failed {service} {action} {key} {why}\n")
                sys.stderr.write(f"fault_proxy.py: relaying {service} {action} to the fake AWS failed: {why}\n")
                self.reset()
                return
            if outcome == "lost":
                self.reset()
                return
            if outcome == "slow":
                # No answer until the client hangs up or the hold ends.
                select.select([self.connection], [], [], hold)
                self.reset()
                return
            self.send_response(resp.status, resp.reason)
            for k, v in resp.getheaders():
                if k.lower() not in HOP and k.lower() != "content-length":
                    self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = relay

    http.server.ThreadingHTTPServer.daemon_threads = True
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def report(log_path):
    """The summary of a log, as `name value` lines."""
    requests, faults, retries, gave_up, relay_failures = 0, {}, 0, [], 0
    pending = {}  # key -> (first faulted attempt's start, service action)
    worst, worst_call = 0.0, ""
    attempts = {}  # key -> the outcomes of its attempts so far, since its last answered one
    for line in open(log_path):
        parts = line.split()
        if len(parts) > 1 and parts[1] == "relay-failed":
            relay_failures += 1
            continue
        if len(parts) != 5:
            continue
        start, outcome, service, action, key = float(parts[0]), parts[1], parts[2], parts[3], parts[4]
        requests += 1
        if key in pending:
            retries += 1
        attempts.setdefault(key, []).append(f"{outcome}@{start:.1f}")
        if outcome != "ok":
            faults[outcome] = faults.get(outcome, 0) + 1
            pending.setdefault(key, (start, f"{service} {action}"))
            if sum(1 for a in attempts[key] if not a.startswith("ok")) >= ATTEMPTS:
                # The client has given this call up; the next such request is a call of its own.
                gave_up.append(pending.pop(key)[1])
                attempts[key] = []
        else:
            if key in pending:
                first, call = pending.pop(key)
                if start - first > worst:
                    worst, worst_call = start - first, f"{call} ({' '.join(attempts[key])})"
            attempts[key] = []
    gave_up = sorted(gave_up + [call for _, call in pending.values()])
    print(f"requests {requests}")
    print(f"faults {sum(faults.values())} " + " ".join(f"{k}={faults[k]}" for k in sorted(faults)))
    print(f"retries {retries}")
    print(f"relay-failures {relay_failures}")
    print(f"given-up {len(gave_up)} {'; '.join(gave_up)}".rstrip())
    print(f"worst-added-seconds {worst:.1f} {worst_call}".rstrip())


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "serve":
        serve(sys.argv[2:])
    elif len(sys.argv) == 3 and sys.argv[1] == "report":
        report(sys.argv[2])
    else:
        sys.exit(__doc__)
