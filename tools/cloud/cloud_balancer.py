"""The local cloud's network load balancer, in the namespace P-lb: a public
address for each load balancer (the first LB_PUBLIC, the next ones below
it), a TLS listener for each TLS listener (its certificate for the ACM
certificate's domain, signed by the world's throw-away CA) and a plain TCP
one for each TCP listener; each connection goes to a healthy registered
target of the listener's target group, or to every registered one when none
is healthy (a network load balancer fails open). Health checks run at the
group's interval, HTTP or TCP, with its thresholds; the states go to
DIR/target-health.json, which the fake AWS answers DescribeTargetHealth from.
It counts the active flows for the ActiveFlowCount metric.

A load balancer with security groups admits a client only as their ingress
rules allow (the load balancer's public address, the client's source, the
listener's port); one without admits everyone, as on AWS. The rules are an
nftables table in P-lb, so a refused client's connection gets no answer at
all, as behind a security group; connections already admitted go on.
"""
import asyncio
import ipaddress
import json
import os
import ssl
import time

from cloud_network import LB_PUBLIC, listener_in, run, socket_in, splice

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


class Balancer:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.prefix = world.prefix
        self.listeners = {}  # listener ARN -> server
        self.served = {}     # listener ARN -> the certificate ARN it serves
        self.targets = {}    # target group ARN -> (group, registered targets), as last seen
        self.health = {}     # target group ARN -> {"id:port": {...}}
        self.checkers = {}   # (tg, id, port) -> task
        self.flows = {}      # load balancer ARN -> active flows
        self.flow_max = {}   # load balancer ARN -> maximum this minute
        self.lb_addresses = {}  # load balancer ARN -> its public address
        self.certs = {}
        self.applied_rules = None  # the security groups' nftables table last applied

    # ---- trust ---------------------------------------------------------------------
    def make_ca(self):
        """The throw-away CA of this run (DIR/ca.pem) and DIR/ca-bundle.crt,
        the machine's bundle with it, which the workstation and the client
        trust."""
        ca_key, ca = os.path.join(self.dir, "ca.key"), os.path.join(self.dir, "ca.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Ferrowick local cloud throw-away CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(self.dir, "ca-bundle.crt"), "w") as out:
            with open(SYSTEM_BUNDLE) as f:
                out.write(f.read())
            with open(ca) as f:
                out.write(f.read())

    def certificate(self, domain):
        """An ssl context serving a certificate for domain signed by the CA."""
        if domain in self.certs:
            return self.certs[domain]
        base = os.path.join(self.dir, "certs", domain)
        os.makedirs(os.path.dirname(base), exist_ok=True)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", base + ".key", "-out", base + ".csr", "-subj", f"/CN={domain}")
        with open(base + ".ext", "w") as f:
            f.write(f"subjectAltName=DNS:{domain}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
        run("openssl", "x509", "-req", "-in", base + ".csr", "-CA", os.path.join(self.dir, "ca.pem"),
            "-CAkey", os.path.join(self.dir, "ca.key"), "-CAcreateserial", "-days", "2", "-out", base + ".pem",
            "-extfile", base + ".ext")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2  # ELBSecurityPolicy-TLS13-1-2-2021-06
        ctx.load_cert_chain(base + ".pem", base + ".key")
        self.certs[domain] = ctx
        return ctx

    # ---- listeners and forwarding -------------------------------------------------
    def lb_address(self, arn):
        """The public address of a load balancer: the first one has
        LB_PUBLIC, each further one the next address below it, on the load
        balancer's namespace and routed there by the internet."""
        if arn not in self.lb_addresses:
            n = len(self.lb_addresses)
            address = str(ipaddress.ip_address(LB_PUBLIC) - n)
            if n > 0:
                p = self.prefix
                self.world.network.ns(f"{p}-lb", "ip", "address", "add", f"{address}/32", "dev", "eth0")
                self.world.network.ns(f"{p}-net", "ip", "route", "add", f"{address}/32", "dev", "to-lb")
                self.world.log(f"load balancer {arn.rsplit('/', 2)[-2]}: public address {address}")
            self.lb_addresses[arn] = address
        return self.lb_addresses[arn]

    async def update_listeners(self, seen):
        current = {ls["ListenerArn"]: ls for ls in seen["listeners"]}
        self.targets = seen["groups_tg"]
        def served(ls):
            certs = ls.get("Certificates") or []
            return certs[0]["CertificateArn"] if certs else None

        for arn in list(self.listeners):
            # A listener whose certificate changed is served anew with the new one.
            if arn not in current or served(current[arn]) != self.served.get(arn):
                self.listeners.pop(arn).close()
        for arn, ls in current.items():
            if arn in self.listeners or ls["Protocol"] not in ("TLS", "TCP"):
                continue
            ctx = None
            if ls["Protocol"] == "TLS":
                if served(ls) is None or served(ls) not in seen["certs"]:
                    continue
                ctx = await asyncio.to_thread(self.certificate, seen["certs"][served(ls)])
            tg = ls["DefaultActions"][0].get("TargetGroupArn")
            address = await asyncio.to_thread(self.lb_address, ls["LoadBalancerArn"])
            sock = listener_in(f"{self.prefix}-lb", address, ls["Port"])
            self.listeners[arn] = await asyncio.start_server(
                lambda r, w, tg=tg, lb=ls["LoadBalancerArn"]: self.forward(r, w, tg, lb), sock=sock, ssl=ctx)
            self.served[arn] = served(ls)
            self.world.log(f"load balancer: {ls['Protocol']} listener on {address}:{ls['Port']}")

    async def forward(self, reader, writer, tg_arn, lb_arn):
        _, targets = self.targets.get(tg_arn, (None, []))
        states = self.health.get(tg_arn, {})
        healthy = [t for t in targets if states.get(f"{t['Id']}:{t['Port']}", {}).get("State") == "healthy"]
        choice = (healthy or targets)
        if not choice:
            writer.close()
            return
        target = choice[int(time.time() * 1000) % len(choice)]
        self.flows[lb_arn] = self.flows.get(lb_arn, 0) + 1
        self.flow_max[lb_arn] = max(self.flow_max.get(lb_arn, 0), self.flows[lb_arn])
        try:
            sock = socket_in(f"{self.prefix}-lb")
            sock.setblocking(False)
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (target["Id"], target["Port"])), 10)
            r2, w2 = await asyncio.open_connection(sock=sock)
            await splice(reader, writer, r2, w2)
        except (OSError, asyncio.TimeoutError):
            writer.close()
        finally:
            self.flows[lb_arn] -= 1

    # ---- security groups ----------------------------------------------------------
    def group_rules(self, seen):
        """The nftables table that enforces each load balancer's groups at
        its public address (IPv4: the local cloud's load balancers have no
        IPv6 address, so IPv6 rules admit nothing here)."""
        lines = ["table inet lb_groups", "delete table inet lb_groups", "table inet lb_groups {",
                 "  chain input {", "    type filter hook input priority 0; policy accept;",
                 "    ct state established,related accept"]
        by_arn = {lb["LoadBalancerArn"]: lb for lb in seen.get("lbs", [])}
        for arn, address in sorted(self.lb_addresses.items()):
            groups = (by_arn.get(arn) or {}).get("SecurityGroups") or []
            if not groups:
                continue  # no security group: every client reaches the listeners
            for group_id in groups:
                for perm in (seen.get("lb_groups", {}).get(group_id) or {}).get("IpPermissions", []):
                    protocol = perm.get("IpProtocol")
                    if protocol == "-1":
                        ports = ""
                    elif protocol in ("tcp", "6"):
                        ports = f" tcp dport {perm['FromPort']}-{perm['ToPort']}"
                    else:
                        continue
                    for r in perm.get("IpRanges", []):
                        lines.append(f"    ip daddr {address} ip saddr {r['CidrIp']}{ports} accept")
            lines.append(f"    ip daddr {address} drop")
        lines += ["  }", "}"]
        return "\n".join(lines) + "\n"

    def update_groups(self, seen):
        rules = self.group_rules(seen)
        if rules == self.applied_rules:
            return
        path = os.path.join(self.dir, "lb-groups.nft")
        with open(path, "w") as f:
            f.write(rules)
        self.world.network.ns(f"{self.prefix}-lb", "nft", "-f", path)
        self.applied_rules = rules
        self.world.log("load balancer: security groups applied")

    # ---- health checks ------------------------------------------------------------
    def update_health_checks(self, seen):
        live = set()
        for tg_arn, (tg, targets) in seen["groups_tg"].items():
            for t in targets:
                key = (tg_arn, t["Id"], t["Port"])
                live.add(key)
                if key not in self.checkers:
                    self.checkers[key] = asyncio.create_task(self.health_check(tg, t))
        for key in list(self.checkers):
            if key not in live:
                self.checkers.pop(key).cancel()
                self.health.get(key[0], {}).pop(f"{key[1]}:{key[2]}", None)
                self.write_health()

    async def probe(self, tg, target):
        port = tg.get("HealthCheckPort", "traffic-port")
        port = target["Port"] if port == "traffic-port" else int(port)
        sock = socket_in(f"{self.prefix}-lb")
        sock.setblocking(False)
        timeout = min(tg.get("HealthCheckTimeoutSeconds") or 6, tg.get("HealthCheckIntervalSeconds", 30))
        try:
            await asyncio.wait_for(asyncio.get_running_loop().sock_connect(sock, (target["Id"], port)), timeout)
            if tg.get("HealthCheckProtocol", "TCP") == "TCP":
                return True, ""
            r, w = await asyncio.open_connection(sock=sock)
            w.write(f"GET {tg.get('HealthCheckPath', '/')} HTTP/1.1\r\nHost: {target['Id']}:{port}\r\n"
                    "User-Agent: ELB-HealthChecker/2.0\r\nConnection: close\r\n\r\n".encode())
            await w.drain()
            line = await asyncio.wait_for(r.readline(), timeout)
            w.close()
            code = int(line.split()[1]) if len(line.split()) > 1 else 0
            return 200 <= code < 400, f"Health checks failed with these codes: [{code}]"
        except (OSError, asyncio.TimeoutError, ValueError):
            sock.close()
            return False, "Health checks failed"

    async def health_check(self, tg, target):
        arn, key = tg["TargetGroupArn"], f"{target['Id']}:{target['Port']}"
        interval = tg.get("HealthCheckIntervalSeconds", 30) / self.world.clock.time_factor
        ok_run = bad_run = 0
        while True:
            ok, why = await self.probe(tg, target)
            ok_run, bad_run = (ok_run + 1, 0) if ok else (0, bad_run + 1)
            states = self.health.setdefault(arn, {})
            before = states.get(key, {}).get("State", "initial")
            state = before
            if ok_run >= tg.get("HealthyThresholdCount", 3):
                state = "healthy"
            elif bad_run >= tg.get("UnhealthyThresholdCount", 3):
                state = "unhealthy"
            if state != before or key not in states:
                if state == "initial":
                    states[key] = {"State": "initial", "Reason": "Elb.InitialHealthChecking",
                                   "Description": "Initial health checks in progress"}
                elif state == "healthy":
                    states[key] = {"State": "healthy"}
                else:
                    states[key] = {"State": "unhealthy", "Reason": "Target.FailedHealthChecks", "Description": why}
                self.write_health()
                if state != before:
                    self.world.log(f"target {key} in {tg['TargetGroupName']}: {state}")
            await asyncio.sleep(interval)

    def write_health(self):
        path = os.path.join(self.dir, "target-health.json")
        with open(path + ".new", "w") as f:
            json.dump(self.health, f)
        os.replace(path + ".new", path)

    # ---- metrics and shutdown -------------------------------------------------------
    def publish(self, cw, seen, stamp):
        """ActiveFlowCount of each network load balancer: the most flows it
        had at once since the last minute."""
        for lb in (seen or {}).get("lbs", []):
            arn = lb["LoadBalancerArn"]
            peak = self.flow_max.get(arn, 0)
            self.flow_max[arn] = self.flows.get(arn, 0)
            if peak > 0:  # silence publishes nothing, as on AWS
                cw.put_metric_data(Namespace="AWS/NetworkELB", MetricData=[{
                    "MetricName": "ActiveFlowCount", "Timestamp": stamp, "Value": peak,
                    "Dimensions": [{"Name": "LoadBalancer", "Value": arn.split(":loadbalancer/", 1)[1]}]}])

    def close(self):
        for s in self.listeners.values():
            s.close()
        for t in self.checkers.values():
            t.cancel()
