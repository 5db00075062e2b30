#!/usr/bin/env python3
"""The gateway's peer sync, lifted from the stack template, against recording
stand-ins for aws, wg, wg-quick and date: which handshakes count as
connected, what a failing route write stops, and the forwarding filter
loaded first on every run. (The lab's peer_sync_test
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
    # Every call is logged. The route tables are files in $STATE/routes:
    # replace-route fails without one; create-route makes it, or (CREATE=race)
    # finds that another run made it first, or (CREATE=denied) is refused.
    # SLOW makes each route call last a while, to show runs do not overlap.
    # get-parameter answers PEERS, or ParameterNotFound when PEERS is empty;
    # GETPARAM=throttled or offline makes it fail as a busy account or a
    # network hiccup would.
    "aws": r'''#!/bin/bash
echo "aws $*" >> "$CALLS"
table=
prev=
for arg; do [ "$prev" = --route-table-id ] && table=$arg; prev=$arg; done
case "$2" in
  replace-route|create-route)
    echo "start $2 $table $PPID" >> "$STATE/timeline"; sleep "${SLOW:-0}"; echo "end $2 $table $PPID" >> "$STATE/timeline" ;;
esac
case "$2" in
  replace-route) [ -e "$STATE/routes/$table" ] || { echo "An error occurred (InvalidParameterValue) no route" >&2; exit 254; } ;;
  create-route)
    case "${CREATE:-ok}" in
      race) touch "$STATE/routes/$table"; echo "An error occurred (RouteAlreadyExists)" >&2; exit 254 ;;
      denied) echo "An error occurred (UnauthorizedOperation)" >&2; exit 254 ;;
      *) touch "$STATE/routes/$table" ;;
    esac ;;
  get-parameter)
    case "${GETPARAM:-ok}" in
      throttled) echo "An error occurred (ThrottlingException) when calling the GetParameter operation: Rate exceeded" >&2; exit 254 ;;
      offline) echo 'Could not connect to the endpoint URL: "https://ssm.eu-west-1.amazonaws.com/"' >&2; exit 255 ;;
    esac
    [ -n "${PEERS:-}" ] || { echo "An error occurred (ParameterNotFound) when calling the GetParameter operation" >&2; exit 254; }
    echo "$PEERS" ;;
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
    # NFT=fail: the forwarding filter does not load.
    "nft": '#!/bin/bash\necho "nft $*" >> "$CALLS"\n[ "${NFT:-ok}" != fail ]\n',
    "date": '#!/bin/bash\n[ "$1" = +%s ] && echo "$NOW"\n',
}


def lift(work):
    script = subprocess.run([sys.executable, str(ROOT / "tests" / "support" / "template_scripts.py"), "sync",
                             TEMPLATE], check=True, capture_output=True, text=True).stdout
    env_file = work / "gateway.env"
    env_file.write_text("REGION=eu-west-1\nSTACK=demo\nPEERS_PARAM=/demo/wireguard/peers\n"
                        "ROUTE_TABLES=\"rtb-1 rtb-2\"\nVPN_CIDR=10.100.0.0/24\nINSTANCE_ID=i-0abc\n")
    path = work / "sync"
    path.write_text(script.replace("/etc/ferrow-gateway.env", str(env_file))
                    .replace("/run/ferrow-gateway-sync.lock", str(work / "sync.lock"))
                    .replace("/etc/ferrow-gateway.nft", str(work / "filter.nft")))
    path.chmod(0o755)
    return path


def prepare(work, handshakes, routes):
    bin_dir = work / "bin"
    bin_dir.mkdir()
    for name, text in FAKES.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    (work / "routes").mkdir()
    for table in routes:
        (work / "routes" / table).touch()
    (work / "peers").write_text("".join(key + "\n" for key, _ in handshakes))
    (work / "handshakes").write_text("".join("%s\t%s\n" % pair for pair in handshakes))
    return lift(work)


def run_with_errors(handshakes, peers='[]', routes=("rtb-1", "rtb-2"), create="ok", nft="ok", getparam="ok"):
    """Runs the sync once; (status, calls, standard error). `routes`: the
    tables that already hold the tunnel route."""
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        script = prepare(work, handshakes, routes)
        env = dict(os.environ, PATH="%s:%s" % (work / "bin", os.environ["PATH"]), CALLS=str(work / "calls"),
                   STATE=str(work), NOW=str(NOW), PEERS=peers, CREATE=create, NFT=nft, GETPARAM=getparam)
        done = subprocess.run([str(script)], env=env, capture_output=True, text=True)
        calls = (work / "calls").read_text().splitlines() if (work / "calls").exists() else []
        return done.returncode, [c.replace(str(work), "$WORK") for c in calls], done.stderr


def run(*args, **kw):
    """Runs the sync once; (status, calls)."""
    return run_with_errors(*args, **kw)[:2]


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

# Routes: replace, else create; a create that finds the route made meanwhile
# replaces it; any other failing create ends the run before the peers.
def route_calls(calls):
    return [" ".join(c.split()[1:3] + [c.split()[c.split().index("--route-table-id") + 1]])
            for c in calls if "-route " in c]


for what, routes, create, want_status, want_routes in [
    ("existing routes are replaced", ("rtb-1", "rtb-2"), "ok", 0,
     ["ec2 replace-route rtb-1", "ec2 replace-route rtb-2"]),
    ("a missing route is created", ("rtb-1",), "ok", 0,
     ["ec2 replace-route rtb-1", "ec2 replace-route rtb-2", "ec2 create-route rtb-2"]),
    ("a route made meanwhile is taken over", (), "race", 0,
     ["ec2 replace-route rtb-1", "ec2 create-route rtb-1", "ec2 replace-route rtb-1",
      "ec2 replace-route rtb-2", "ec2 create-route rtb-2", "ec2 replace-route rtb-2"]),
    ("a refused create fails the run", (), "denied", 1, ["ec2 replace-route rtb-1", "ec2 create-route rtb-1"]),
]:
    status, calls = run([("stale=", 0)], '[{"publicKey":"new=","address":"10.100.0.9"}]', routes=routes,
                        create=create)
    expect("routes: " + what, (status != 0, route_calls(calls)), (want_status != 0, want_routes))
    expect("routes: " + what + ": pointing at the instance",
           all("--instance-id i-0abc" in c and "--destination-cidr-block 10.100.0.0/24" in c
               for c in calls if "-route " in c), True)
    touched = [c for c in calls if c.startswith(("wg ", "wg-quick", "aws cloudwatch", "aws ssm"))]
    if want_status:
        expect("routes: " + what + ": before any peer is touched or any metric sent", touched, [])
    else:
        expect("routes: " + what + ": then the peers are applied", [c for c in touched if c.startswith("wg ")],
               ["wg set wg0 peer stale= remove", "wg set wg0 peer new= allowed-ips 10.100.0.9/32"])

# The forwarding filter is loaded again on every run, before anything else; a
# filter that does not load stops the run there.
for what, nft, want_status, want_calls in [
    ("loaded first", "ok", 0, "nft -f $WORK/filter.nft"),
    ("one that does not load ends the run", "fail", 1, ["nft -f $WORK/filter.nft"]),
]:
    status, calls = run([("peer=", NOW)], '[{"publicKey":"peer=","address":"10.100.0.2"}]', nft=nft)
    expect("filter: " + what, (status != 0, calls[0] if want_status == 0 else calls), (want_status != 0, want_calls))

# The peer list: only a parameter that does not exist is an empty list. A
# read that fails otherwise (throttled, the network gone for a moment) keeps
# every peer as it is and says why; the metric is still sent.
for what, peers, getparam, want_wg, want_error in [
    ("a list replaces the peers", '[{"publicKey":"new=","address":"10.100.0.9"}]', "ok",
     ["wg set wg0 peer old= remove", "wg set wg0 peer new= allowed-ips 10.100.0.9/32"], ""),
    ("no parameter is no peer", "", "ok", ["wg set wg0 peer old= remove"], ""),
    ("an empty list is no peer", "[]", "ok", ["wg set wg0 peer old= remove"], ""),
    ("a throttled read keeps the peers", "[]", "throttled", [], "ThrottlingException"),
    ("a read that cannot connect keeps the peers", "[]", "offline", [], "Could not connect"),
    ("a list that is no JSON keeps the peers", "{not json", "ok", [], "not valid JSON"),
]:
    status, calls, errors = run_with_errors([("old=", NOW)], peers, getparam=getparam)
    expect("peer list: " + what, (status, [c for c in calls if c.startswith("wg ")]), (0, want_wg))
    expect("peer list: " + what + ": said why", want_error in errors and ("leaving peers unchanged" in errors) == bool(want_error),
           True)
    expect("peer list: " + what + ": the metric is still sent", metric(calls), 1)

# Runs started together (the timer firing while the boot script's own run is
# under way) take turns: no route call of one falls inside another's.
with tempfile.TemporaryDirectory() as tmp:
    work = pathlib.Path(tmp)
    script = prepare(work, [], ())
    env = dict(os.environ, PATH="%s:%s" % (work / "bin", os.environ["PATH"]), CALLS=str(work / "calls"),
               STATE=str(work), NOW=str(NOW), PEERS="[]", SLOW="0.3")
    runs = [subprocess.Popen([str(script)], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for _ in range(3)]
    statuses = [r.wait(timeout=60) for r in runs]
    expect("concurrent runs all succeed", statuses, [0, 0, 0])
    timeline = [line.split() for line in (work / "timeline").read_text().splitlines()]
    overlap = any(a[0] == "start" and (b[0] != "end" or b[1:] != a[1:]) for a, b in zip(timeline[::2], timeline[1::2]))
    expect("concurrent runs do not overlap", overlap, False)
    expect("one create per table, the rest replace", sorted(route_calls((work / "calls").read_text().splitlines())),
           sorted(["ec2 replace-route rtb-1", "ec2 create-route rtb-1", "ec2 replace-route rtb-2",
                   "ec2 create-route rtb-2"] + ["ec2 replace-route rtb-1", "ec2 replace-route rtb-2"] * 2))

print("%d failed" % failures)
sys.exit(1 if failures else 0)
