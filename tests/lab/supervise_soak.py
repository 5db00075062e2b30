#!/usr/bin/env python3
"""A soak of the supervisor: four supervised profiles, their tunnels to four
real wireguard-go engines on the lab's gateway, run for WORLD_HOURS of the
supervisor's time, while engines are killed outright (SIGKILL) and the
workstation's address moves, at random moments from a seeded schedule.

Time is compressed through the supervisor's clock (tests/supervise_soak.cpp):
its waits are FACTOR times shorter, so a pass, 15 s of the supervisor's time,
comes FACTOR times as often. World time is counted as passes x 15 s. The
engines, the handshakes and the 180 s staleness threshold stay real.

After each event it checks, from the supervisor's own record of which pass
logged what:
  - a killed engine is raised again ("bringing wgN up") no later than the
    first pass that begins after the kill, and its tunnel then runs one
    engine with its configuration (the gateway's key, endpoint, networks,
    keepalive) and shakes hands with the gateway, and carries a ping;
  - after a move every tunnel tells its gateway no later than in the wait of
    the first pass that begins after it, the gateway then sends to the new
    address, and every tunnel carries a ping;
and over the whole run that passes keep coming (none takes over STUCK s),
that nothing else was logged (no failure, no re-pin), that the supervisor's
resident memory at the end is within 10% of that at the start, and that its
log, begun just below its 10 MiB cap as after months of use, stayed within
it, whole lines after a time stamp.

  tests/lab/supervise_soak.py PATH/TO/supervise_soak [--world-hours H]
      [--factor F] [--events-per-hour E] [--seed S]

Prints the figures at the end. Needs root; exits 77 (skipped) otherwise.
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAB = os.path.join(ROOT, "tools", "lab", "netlab")
FRESH_DIR = os.path.join(ROOT, "tools", "harness", "fresh-dir")
PERIOD = 15  # the supervisor's pass, seconds
TUNNELS = 4
GW_IP = "198.51.100.1"
WS_IP = "198.51.100.2"
LOG = "/var/log/ferrowick-supervisor.log"
CAP = 10 << 20  # the supervisor's log cap
STUCK = 25.0  # real seconds: a pass raising four engines, each allowed 15 s to start, on a busy machine
SETTLE = 20.0  # real seconds for a handshake, an endpoint or a ping after the supervisor acted
# An engine killed; one killed and then its successor as soon as the
# supervisor starts it, while the raise goes on; the workstation moving.
KINDS = ["kill", "kill-raising", "move"]
STAMP = r"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})"


class Stop(Exception):
    """A step the rest depends on failed."""


passed = failed = 0


def check(what, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok: " + what, flush=True)
    else:
        failed += 1
        print("FAILED: " + what + (": " + detail if detail else ""), flush=True)
    return ok


def run(args, input=None, timeout=60):
    """Runs a command to its end; its output, or Stop when it fails."""
    try:
        r = subprocess.run(args, input=input, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise Stop("%s took over %d s" % (" ".join(args), timeout))
    if r.returncode != 0:
        raise Stop("%s exited %d: %s" % (" ".join(args), r.returncode, (r.stderr + r.stdout).strip()))
    return r.stdout


def succeeds(args, timeout=30):
    """Whether a command exits 0 (its failure being the answer, not an error)."""
    try:
        return subprocess.run(args, capture_output=True, timeout=timeout).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def ws(*args, **kw):
    return run([LAB, "exec", "ws", *args], **kw)


def gw(*args, **kw):
    return run([LAB, "exec", "gw", *args], **kw)


def now_ms():
    return int(time.time() * 1000)


class Record:
    """The supervisor's record (tests/supervise_soak.cpp), read as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.rest = ""
        self.pid = None
        self.passes = []  # (pass, ms)
        self.logs = []  # (ms, pass, message)

    def read(self):
        with open(self.path) as f:
            f.seek(self.offset)
            data = f.read()
            self.offset = f.tell()
        lines = (self.rest + data).split("\n")
        self.rest = lines.pop()
        for line in lines:
            word = line.split(" ", 3)
            if word[0] == "pid":
                self.pid = int(word[1])
            elif word[1] == "pass":
                self.passes.append((int(word[2]), int(word[0])))
            elif word[1] == "log":
                message = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), word[3])
                self.logs.append((int(word[0]), int(word[2]), message))
            else:
                raise Stop("an unknown line in the record: %r" % line)

    def count(self):
        return self.passes[-1][0] if self.passes else 0

    def pass_at(self, ms):
        """The pass under way at `ms` (0 before the first)."""
        n = 0
        for p, t in self.passes:
            if t > ms:
                break
            n = p
        return n

    def wait_pass(self, n):
        """Waits until pass n has begun; Stop when passes stop coming."""
        last, seen = self.count(), time.monotonic()
        while True:
            self.read()
            if self.count() >= n:
                return
            if self.count() != last:
                last, seen = self.count(), time.monotonic()
            elif time.monotonic() - seen > STUCK:
                raise Stop("no pass began for %.0f s after pass %d" % (STUCK, last))
            time.sleep(0.02)

    def logged_since(self, ms, message):
        """The pass that first logged `message` at or after `ms`, or None."""
        for t, p, m in self.logs:
            if t >= ms and m == message:
                return p
        return None


def engines():
    """The workstation's wireguard-go processes: {interface: [pid, ...]}."""
    out = {}
    name = os.environ["NETLAB_NAME"] + "-ws"
    for pid in run(["ip", "netns", "pids", name]).split():
        try:
            with open("/proc/%s/comm" % pid) as f:
                if f.read().strip() != "wireguard-go":
                    continue
            with open("/proc/%s/cmdline" % pid) as f:
                iface = f.read().rstrip("\0").split("\0")[-1]
        except FileNotFoundError:
            continue  # ended meanwhile
        out.setdefault(iface, []).append(int(pid))
    return out


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise Stop("no VmRSS for %d" % pid)


def until(deadline_s, probe):
    """Polls probe() until it answers truthily or deadline_s real seconds pass."""
    end = time.monotonic() + deadline_s
    while True:
        got = probe()
        if got or time.monotonic() > end:
            return got
        time.sleep(0.1)


def iface(n):
    return "wg%d" % n


def build_lab(store, keys):
    """Four tunnels: gateway wgN at 10.10N.0.1 on port 5182N, the workstation's
    /etc/wireguard/wgN.conf and key as the installer writes them, and a
    supervised profile pN for each, desired up."""
    for n in range(TUNNELS):
        gw_key = run(["wg", "genkey"]).strip()
        ws_key = run(["wg", "genkey"]).strip()
        gw_pub = run(["wg", "pubkey"], input=gw_key + "\n").strip()
        ws_pub = run(["wg", "pubkey"], input=ws_key + "\n").strip()
        keys.append((gw_pub, ws_pub))
        engine = os.environ["WIREGUARD_GO"]
        # Its daemon keeps the output it was given: nothing to wait on.
        gw("sh", "-c", 'LOG_LEVEL=error "$0" "$1" >/dev/null 2>&1', engine, iface(n))
        gw("sh", "-c", "umask 077; cat > /etc/wireguard/gateway%d.key" % n, input=gw_key + "\n")
        gw("wg", "set", iface(n), "listen-port", str(51820 + n), "private-key", "/etc/wireguard/gateway%d.key" % n,
           "peer", ws_pub, "allowed-ips", "10.10%d.0.2/32" % n)
        gw("ip", "address", "add", "10.10%d.0.1/24" % n, "dev", iface(n))
        gw("ip", "link", "set", iface(n), "up")
        ws("sh", "-c", "umask 077; cat > /etc/wireguard/%s.key" % iface(n), input=ws_key + "\n")
        conf = ("[Interface]\nAddress = 10.10%d.0.2/32\nMTU = 1380\n"
                "PostUp = wg set %%i private-key /etc/wireguard/%s.key\n\n"
                "[Peer]\nPublicKey = %s\nAllowedIPs = 10.10%d.0.0/24\nEndpoint = %s:%d\nPersistentKeepalive = 25\n"
                % (n, iface(n), gw_pub, n, GW_IP, 51820 + n))
        ws("sh", "-c", "umask 077; cat > /etc/wireguard/%s.conf" % iface(n), input=conf)
        d = os.path.join(store, "p%d" % n)
        os.makedirs(d)
        with open(os.path.join(d, "settings.json"), "w") as f:
            f.write('{"profileName":"p%d","interfaceName":"%s","supervise":true}\n' % (n, iface(n)))
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write("{}\n")
        with open(os.path.join(d, "desired-state"), "w") as f:
            f.write("up\n")


def old_log(size):
    """Lines as months of the supervisor's use leave them, `size` bytes."""
    line = "2026-03-01T08:00:00Z this machine's addresses changed; wg1 tells its gateway\n"
    return line * (size // len(line))


def schedule(rng, passes, per_hour, warmup, tail):
    """Events at random moments: (pass, fraction of its wait, kind, interfaces)."""
    count = max(2, round(passes * PERIOD / 3600 * per_hour))
    slot = (passes - warmup - tail) / count
    if slot < 40:
        raise SystemExit("too many events for the passes: at most one every 40 passes")
    kinds = [rng.choice(KINDS) for _ in range(count)]
    for kind in KINDS:  # at least one of each
        spare = [i for i, k in enumerate(kinds) if kinds.count(k) > 1]
        if kind not in kinds and spare:
            kinds[rng.choice(spare)] = kind
    out = []
    for i, kind in enumerate(kinds):
        at = warmup + int(i * slot + rng.uniform(0, slot / 2))
        victims = {"kill": sorted(rng.sample(range(TUNNELS), rng.choice([1, 1, 1, 1, 1, 1, 2, 2, 2, 4]))),
                   "kill-raising": [rng.randrange(TUNNELS)], "move": []}[kind]
        out.append((at, rng.random(), kind, victims))
    return out


def tunnel_right(n, keys):
    """The workstation's wgN runs with its configuration; the handshake time."""
    try:
        dump = ws("wg", "show", iface(n), "dump").strip().split("\n")
    except Stop:
        return None
    mine = dump[0].split("\t")
    peers = [line.split("\t") for line in dump[1:]]
    gw_pub, ws_pub = keys[n]
    if mine[1] != ws_pub or len(peers) != 1:
        return None
    p = peers[0]
    if p[0] != gw_pub or p[2] != "%s:%d" % (GW_IP, 51820 + n) or p[3] != "10.10%d.0.0/24" % n or p[7] != "25":
        return None
    return int(p[4])


def pings(n):
    return succeeds([LAB, "exec", "ws", "ping", "-q", "-c", "1", "-W", "4", "10.10%d.0.1" % n])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("driver")
    ap.add_argument("--world-hours", type=float, default=24)
    ap.add_argument("--factor", type=int, default=96)
    ap.add_argument("--events-per-hour", type=float, default=3)
    ap.add_argument("--seed", type=int, default=20261218)
    a = ap.parse_args()
    if os.getuid() != 0:
        print("skipped: needs root for the network lab")
        return 77
    if subprocess.run(["sh", "-c", "command -v wg"], capture_output=True).returncode != 0:
        print("wg (wireguard-tools) is missing")
        return 1
    engine = os.path.join(ROOT, "third_party", "wireguard-go")
    os.environ["WIREGUARD_GO"] = engine if os.access(engine, os.X_OK) else "wireguard-go"
    os.environ["NETLAB_NAME"] = "fsk%d" % os.getpid()
    driver = os.path.realpath(a.driver)

    passes = round(a.world_hours * 3600 / PERIOD)
    rng = random.Random(a.seed)
    warmup, tail = 40, 40
    events = schedule(rng, passes, a.events_per_hour, warmup, tail)
    print("%g world hours (%d passes of %d s) at %dx, seed %d: %d kills (%d engines), %d kills during a raise, %d moves" % (
        a.world_hours, passes, PERIOD, a.factor, a.seed, sum(e[2] == "kill" for e in events),
        sum(len(e[3]) for e in events if e[2] == "kill"), sum(e[2] == "kill-raising" for e in events),
        sum(e[2] == "move" for e in events)), flush=True)

    work = tempfile.mkdtemp(prefix="supervise-soak-")
    store = os.path.join(work, "profiles")
    record_path = os.path.join(work, "record")
    sup = None
    lab_up = False
    try:
        run([LAB, "up"], timeout=120)
        lab_up = True
        keys = []
        build_lab(store, keys)
        ws(FRESH_DIR, "/var/log")
        start_size = CAP - 512
        ws("sh", "-c", "cat > " + LOG, input=old_log(start_size), timeout=120)
        start_size = int(ws("stat", "-c", "%s", LOG))
        dev = os.environ["NETLAB_NAME"] + "-ws0"
        ws("sysctl", "-qw", "net.ipv4.conf.%s.promote_secondaries=1" % dev)

        begun = time.monotonic()
        sup = subprocess.Popen([LAB, "exec", "ws", "sh", "-c", 'exec "$0" "$@" >> %s 2>&1' % LOG,
                                driver, str(a.factor), record_path, store])
        rec = Record(record_path)
        until(10, lambda: os.path.exists(record_path) and (rec.read() or rec.pid))
        if rec.pid is None:
            raise Stop("the supervisor did not start")

        rec.wait_pass(warmup)
        for n in range(TUNNELS):
            check("%s is up after the warm-up" % iface(n), until(SETTLE, lambda: tunnel_right(n, keys)))
        rss_start = rss_kb(rec.pid)
        address = WS_IP
        worst_passes, worst_settle = 0, 0.0
        excused = []  # (ms, start of a message): failures a kill during a raise may cause
        killed = moved = 0
        for at, fraction, kind, victims in events:
            rec.wait_pass(at)
            time.sleep(fraction * PERIOD / a.factor)
            before = engines()
            t = now_ms()
            gone = {n: set(before.get(iface(n), [])) for n in victims}
            if kind.startswith("kill"):
                for n in victims:
                    for pid in gone[n]:
                        os.kill(pid, signal.SIGKILL)
                killed += len(victims)
                expect = {n: "bringing %s up" % iface(n) for n in victims}
                what = "killing the engines of %s" % ", ".join(iface(n) for n in victims)
            if kind == "kill-raising":
                n = victims[0]
                end = time.monotonic() + STUCK
                while not (fresh := set(engines().get(iface(n), [])) - gone[n]) and time.monotonic() < end:
                    time.sleep(0.005)
                if not fresh:
                    raise Stop("no new engine for %s after its kill" % iface(n))
                for pid in fresh:
                    os.kill(pid, signal.SIGKILL)
                excused.append((t, "could not raise %s: " % iface(n)))
                gone[n] |= fresh
                t = now_ms()
                killed += 1
                what = "killing the engine of %s again as it is raised" % iface(n)
            if kind == "move":
                new = "198.51.100.%d" % rng.choice([h for h in range(10, 250) if "198.51.100.%d" % h != address])
                ws("sh", "-c", "ip address add %s/24 dev %s && ip address del %s/24 dev %s" % (new, dev, address, dev))
                address = new
                moved += 1
                expect = {n: "this machine's addresses changed; %s tells its gateway" % iface(n) for n in range(TUNNELS)}
                what = "moving to %s" % new
            rec.read()
            p_event = rec.pass_at(t)
            # Acted on by the end of the first pass that begins after the event.
            rec.wait_pass(p_event + 2)
            rec.read()
            for n, message in expect.items():
                p = rec.logged_since(t, message)
                check("after %s (pass %d), %s: %r within one pass" % (what, p_event, iface(n), message),
                      p is not None and p <= p_event + 1, "logged in pass %s" % p)
                if p is not None:
                    worst_passes = max(worst_passes, p - p_event)
            for n in sorted(expect):
                def settled():
                    if kind != "move":
                        hs = tunnel_right(n, keys)
                        now = set(engines().get(iface(n), []))
                        return hs is not None and hs * 1000 >= t - 1000 and now and not now & gone[n]
                    got = gw("wg", "show", iface(n), "endpoints").split()
                    return len(got) == 2 and got[1].startswith(address + ":")
                ok = until(SETTLE, settled)
                worst_settle = max(worst_settle, (now_ms() - t) / 1000 if ok else SETTLE)
                check("  %s %s" % (iface(n), "shook hands again with its configuration" if kind != "move"
                                   else "is known at %s by the gateway" % address), ok)
                check("  %s carries a ping" % iface(n), pings(n))
            counts = {k: len(v) for k, v in engines().items()}
            check("  one engine a tunnel", counts == {iface(n): 1 for n in range(TUNNELS)}, str(counts))
        rec.wait_pass(passes)
        rss_end = rss_kb(rec.pid)
        real = time.monotonic() - begun
        rec.read()

        gaps = [(b[1] - a_[1]) / 1000 for a_, b in zip(rec.passes, rec.passes[1:])]
        check("passes kept coming: none took over %g s" % STUCK, max(gaps) <= STUCK, "longest %.2f s" % max(gaps))
        allowed = re.compile(r"supervisor started for every profile under .*|bringing wg[0-3] up|"
                             r"this machine's addresses changed; wg[0-3] tells its gateway")
        odd = [m for t, _, m in rec.logs if not allowed.fullmatch(m)
               and not any(t0 <= t <= t0 + 60000 and m.startswith(start) for t0, start in excused)]
        check("nothing else was logged (no failure, no re-pin)", not odd, "; ".join(odd[:10]))
        raised = sum(m.startswith("bringing") for _, _, m in rec.logs)
        check("each tunnel raised once at start and once a killed engine", raised == TUNNELS + killed,
              "%d raises for %d kills" % (raised, killed))
        check("resident memory at the end within 10%% of the start (%d kB, %d kB)" % (rss_start, rss_end),
              abs(rss_end - rss_start) <= rss_start / 10)
        # The engines' own output, which they keep writing after their start.
        held = {}
        for pids in engines().values():
            for pid in pids:
                for fd in ("1", "2"):
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                    if target != "/dev/null":
                        held[target] = os.stat("/proc/%d/fd/%s" % (pid, fd)).st_size
        text = ws("cat", LOG, timeout=120)
        size = len(text.encode())
        check("the log stays within its cap (%d bytes)" % size, size <= CAP)
        check("it says where older lines were removed",
              " the log passed %d bytes: its older lines were removed\n" % CAP in text)
        # A message of several lines (an engine's output behind a failure) goes on without a stamp.
        more = {line for _, _, m in rec.logs for line in m.split("\n")[1:]}
        bad = [line for line in text.split("\n")[:-1] if not re.match(STAMP + " ", line) and line not in more]
        check("every line of the log is whole and time-stamped, or goes on a logged message", not bad and text.endswith("\n") and "\0" not in text,
              repr(bad[:3]))
        logged = sum(len(m) + 26 for _, _, m in rec.logs)
        world_h = rec.count() * PERIOD / 3600
        print("\nsupervisor soak: %d passes = %.1f world hours in %.0f real s (%dx)" % (rec.count(), world_h, real, a.factor))
        mid = sum(m.startswith("could not raise") for _, _, m in rec.logs)
        print("  events: %d engines killed (%d of them during their raise, %d raises failed so), %d moves" % (
            killed, len(excused), mid, moved))
        print("  worst restore %d pass(es); worst settle (handshake, endpoint) %.1f real s" % (worst_passes, worst_settle))
        print("  passes: longest gap %.2f real s, mean %.3f real s" % (max(gaps), sum(gaps) / len(gaps)))
        print("  resident memory: %d kB at pass %d, %d kB at pass %d (%+.1f%%)" % (
            rss_start, warmup, rss_end, rec.count(), 100 * (rss_end - rss_start) / rss_start))
        print("  log: %d bytes at start, %d at end (cap %d); %d bytes logged, %.0f a world hour" % (
            start_size, size, CAP, logged, logged / world_h))
        print("  the engines' output: %d bytes in %s" % (sum(held.values()), ", ".join(sorted(held)) or "nothing"))
    except Stop as e:
        check("the soak went on", False, str(e))
    finally:
        if sup is not None:
            rec = Record(record_path)
            try:
                rec.read()
            except (OSError, Stop):
                pass
            if rec.pid is not None:
                try:
                    os.kill(rec.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                check("the supervisor ends when told", sup.wait(timeout=30) == 128 + signal.SIGTERM,
                      "exit status %s" % sup.returncode)
            except subprocess.TimeoutExpired:
                check("the supervisor ends when told", False, "still running after 30 s")
        if lab_up:
            check("the lab comes down", succeeds([LAB, "down"], timeout=120))
        subprocess.run(["rm", "-rf", work], check=True)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
