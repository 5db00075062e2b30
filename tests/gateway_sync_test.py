#!/usr/bin/env python3
"""The gateway's peer sync, lifted from the stack template, against recording
stand-ins for aws, wg, wg-quick and date: which handshakes count as
connected, and what a failing route write stops. (The lab's peer_sync_test
runs the same script against the real engine and the fake AWS; these are the
cases that need a clock or a failure chosen by the test.)

  gateway_sync_test.py TEMPLATE
"""
import os
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TEMPLATE = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "infra" / "gateway.yaml")
NOW = 1_800_000_000

FAKES = {
    # Every call is logged; replace-route, create-route and get-parameter
    # answer as the case says.
    "aws": r'''#!/bin/bash
echo "aws $*" >> "$CALLS"
case "$2" in
  replace-route) [ -z "${FAIL_REPLACE:-}" ] || { echo "An error occurred (InvalidRoute.NotFound)" >&2; exit 254; } ;;
  create-route) [ -z "${FAIL_CREATE:-}" ] || { echo "An error occurred (RouteAlreadyExists)" >&2; exit 254; } ;;
  get-parameter) [ -n "${PEERS:-}" ] || { echo "An error occurred (ParameterNotFound)" >&2; exit 254; }; echo "$PEERS" ;;
esac
''',
    "wg": r'''#!/bin/bash
case "$*" in
  "show wg0 peers") cat "$STATE/peers" ;;
  "show wg0 latest-handshakes") cat "$STATE/handshakes" ;;
  *) echo "wg $*" >> "$CALLS" ;;
esac
''',
    "wg-quick": '#!/bin/bash\necho "wg-quick $*" >> "$CALLS"\n',
    "date": '#!/bin/bash\n[ "$1" = +%s ] && echo "$NOW"\n',
}


def lift(work):
    script = subprocess.run([sys.executable, str(ROOT / "tests" / "support" / "template_scripts.py"), "sync",
                             TEMPLATE], check=True, capture_output=True, text=True).stdout
    env_file = work / "gateway.env"
    env_file.write_text("REGION=eu-west-1\nSTACK=demo\nPEERS_PARAM=/demo/wireguard/peers\n"
                        "ROUTE_TABLES=\"rtb-1 rtb-2\"\nVPN_CIDR=10.100.0.0/24\nINSTANCE_ID=i-0abc\n")
    path = work / "sync"
    path.write_text(script.replace("/etc/ferrow-gateway.env", str(env_file)))
    path.chmod(0o755)
    return path


def run(handshakes, peers='[]', fail_replace=False, fail_create=False):
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        bin_dir = work / "bin"
        bin_dir.mkdir()
        for name, text in FAKES.items():
            (bin_dir / name).write_text(text)
            (bin_dir / name).chmod(0o755)
        (work / "peers").write_text("".join(key + "\n" for key, _ in handshakes))
        (work / "handshakes").write_text("".join("%s\t%s\n" % pair for pair in handshakes))
        env = dict(os.environ, PATH="%s:%s" % (bin_dir, os.environ["PATH"]), CALLS=str(work / "calls"),
                   STATE=str(work), NOW=str(NOW), PEERS=peers)
        if fail_replace:
            env["FAIL_REPLACE"] = "1"
        if fail_create:
            env["FAIL_CREATE"] = "1"
        done = subprocess.run([str(lift(work))], env=env, capture_output=True, text=True)
        calls = (work / "calls").read_text().splitlines() if (work / "calls").exists() else []
        return done.returncode, calls


def metric(calls):
    sent = [c for c in calls if c.startswith("aws cloudwatch put-metric-data")]
    assert len(sent) == 1, sent
    words = sent[0].split()
    assert words[words.index("--dimensions") + 1] == "StackName=demo", sent[0]
    return int(words[words.index("--value") + 1])


failures = 0


def expect(what, got, want):
    global failures
    if got == want:
        print("ok: %s" % what)
    else:
        failures += 1
        print("FAILED: %s: got %r, want %r" % (what, got, want))


# Connected means a handshake less than 180 seconds old.
for what, stamps, want in [
    ("179 s ago counts", [NOW - 179], 1),
    ("180 s ago does not", [NOW - 180], 0),
    ("never shook hands does not", [0], 0),
    ("a mix", [NOW - 5, NOW - 179, NOW - 180, NOW - 3600, 0], 2),
    ("no peers at all", [], 0),
]:
    keys = [("peer%d=" % i, s) for i, s in enumerate(stamps)]
    peers = "[" + ",".join('{"publicKey":"%s","address":"10.100.0.%d"}' % (k, i + 2)
                           for i, (k, _) in enumerate(keys)) + "]"
    status, calls = run(keys, peers)
    expect("connected peers, " + what, (status, metric(calls)), (0, want))

# Routes: replace, else create; a failing create ends the run before the peers.
status, calls = run([], fail_replace=True)
creates = [c for c in calls if " create-route " in c]
expect("a missing route is created in every table", (status, len(creates)), (0, 2))
expect("pointing at the instance", all("--instance-id i-0abc" in c and "--destination-cidr-block 10.100.0.0/24" in c
                                       for c in creates), True)
status, calls = run([("stale=", 0)], '[{"publicKey":"new=","address":"10.100.0.9"}]', fail_replace=True,
                    fail_create=True)
expect("a failing route creation fails the run", status != 0, True)
expect("before any peer is touched or any metric sent",
       [c for c in calls if c.startswith(("wg ", "wg-quick", "aws cloudwatch", "aws ssm"))], [])
status, calls = run([("stale=", 0)], '[{"publicKey":"new=","address":"10.100.0.9"}]')
expect("otherwise the peers are applied", [c for c in calls if c.startswith("wg ")],
       ["wg set wg0 peer stale= remove", "wg set wg0 peer new= allowed-ips 10.100.0.9/32"])

print("%d failed" % failures)
sys.exit(1 if failures else 0)
