#!/usr/bin/env python3
"""The local cloud's world: what AWS would run for a deployed gateway stack,
built from what the fake AWS holds. Started and stopped by tools/cloud/fake-cloud;
runs as root, in the machine's own network namespace, and reaches into the
world's namespaces only through sockets made inside them.

  fake_cloud.py serve DIR   build the world in DIR, run it until SIGTERM,
                            then take it all down

What it does while it runs (each pass about once a second):
- Gateway instances. Every instance that an Auto Scaling group of the fake
  AWS holds is booted for real: a network namespace of its own, joined to the
  internet side and to the VPC side, the instance metadata service on
  169.254.169.254 answering its id and region, and the launch template's user
  data (read back from the fake AWS) run by `tools/lab/netlab instance`. An
  instance that leaves its group is terminated: every process of it stops and
  its namespace goes. The boot script's systemd timer is played here: the
  peer sync runs 30 s after the boot and every 60 s after that.
- The Elastic IP: the address is put on the public side of the instance it
  is associated with, and the internet routes it there.
- The VPC route table: the route the gateway's sync writes (the tunnel subnet
  to an instance) is applied on the VPC side.
- The load balancer stand-in, in the namespace "lb": each network load
  balancer has a public address of its own (the first 203.0.113.250, the
  next ones below it); a TLS listener for each TLS listener of it
  (certificate for the ACM certificate's domain from a throw-away CA of this
  run), a plain TCP one for each TCP listener; each connection goes to a healthy registered target of
  the listener's target group (to every registered one when none is healthy,
  as a network load balancer fails open). Health checks at the group's
  interval, HTTP or TCP, with its thresholds; the states reach
  DescribeTargetHealth through the file the fake AWS reads.
- Names: the Route 53 alias records that point at a load balancer become the
  hosts file of the workstation and the client. A resolver on the internet
  (tools/cloud/cloud_dns.py) answers their DNS questions as the public DNS
  would: from the registrars' delegations (DIR/registrar) into the Route 53
  zones whose name servers they name.
- Metrics: AWS/NetworkELB ActiveFlowCount (Maximum of each minute with a
  flow) and the group's GroupDesiredCapacity and GroupInServiceInstances.
- Alarms: the world imports tools/cloud/cloudwatch_alarms.py when it is there and
  calls its evaluate(world) once a (compressed) minute, unless DIR/alarms-paused
  exists. `world` offers session (boto3, the fake AWS), now() (the
  compressed clock, seconds since the epoch), time_factor and log(text).

FAKE_CLOUD_AUTH=1 turns the fake AWS's request authentication on once the
account is seeded: every request must then be signed with a key of an IAM
user (or of a role's session) and is authorised by its identity policies'
actions (tools/cloud/fake_aws_patches.py). The world makes itself an administrator
user for its own calls, a role for the instances' metadata credentials (so
the gateway role's own policy is not what they are checked against), and an
administrator "fake-cloud-admin" whose key, the account's bootstrap key,
replaces the throw-away keys in DIR/env. Off by default.

FAKE_CLOUD_TIME_FACTOR (default 1) divides every interval of the world: the
timer, the health checks, the metric and alarm minute; a metric an instance
publishes without a timestamp is stamped with the world's clock.
"""
import asyncio
import contextlib
import os
import signal
import sys
import time

from botocore.exceptions import ClientError

# The world's parts, each in a module of its own beside this one:
#   cloud_network.py      namespaces, links, sockets made inside a namespace
#   cloud_account.py      the world's session in the fake AWS, the account's
#                         seed, request authentication, the relay to the fake AWS
#   cloud_gateways.py     gateway instances: boot, metadata service, timer,
#                         termination; the Elastic IP and the VPC routes
#   cloud_balancer.py     the load balancer: CA and certificates, listeners,
#                         forwarding, health checks, flow counts
#   cloud_names.py        Route 53 alias records -> DIR/hosts
#   cloud_workstation.py  the workstation's and the client's mount namespaces,
#                         the desktop user, the workstation's service
#   cloud_clock.py        the compressed clock; metrics and alarms each minute
# This file ties them together: one read of the fake AWS a second, each part
# brought in line with it, until SIGTERM.
from cloud_account import Account
from cloud_balancer import Balancer
from cloud_clock import Clock
from cloud_dns import Resolver
from cloud_gateways import Gateways
from cloud_names import Names
from cloud_network import Network
from cloud_workstation import DESKTOP_USER, Workstation

# The world's constants, where the tools and tests that import this module find them.
from cloud_balancer import SYSTEM_BUNDLE  # noqa: F401
from cloud_gateways import NETLAB  # noqa: F401
from cloud_names import LOCAL_HOSTS  # noqa: F401
from cloud_network import CL_ADDR, CL_NET, LB_PUBLIC, LB_VPC, NET_SIDE, TOOLS, WS_ADDR, WS_NET  # noqa: F401
from cloud_workstation import DESKTOP_SECRET  # noqa: F401


class World:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.prefix = "fc" + format(os.getpid() % 0xFFFF, "04x")
        self.region = os.environ.get("AWS_DEFAULT_REGION", "eu-west-1")
        self.clock = Clock(self)
        self.account = Account(self)
        self.network = Network(self)
        self.balancer = Balancer(self)
        self.names = Names(self)
        self.dns = Resolver(self)
        self.gateways = Gateways(self)
        self.workstation = Workstation(self)
        self.stopping = asyncio.Event()
        self.logf = open(os.path.join(self.dir, "world.log"), "a", buffering=1)

    # ---- what every part, and the alarm evaluator, uses --------------------------
    def log(self, text):
        self.logf.write(time.strftime("%H:%M:%S ") + f"{time.time() - self.clock.start_real:7.1f}s {text}\n")

    def now(self):
        return self.clock.now()

    @property
    def time_factor(self):
        return self.clock.time_factor

    @property
    def session(self):
        return self.account.session

    def client(self, service):
        return self.account.client(service)

    # ---- building -------------------------------------------------------------------
    def build(self):
        self.network.build()
        # Trust and names: a throw-away CA, and the hosts file; both reach the
        # workstation and the client through their own mount namespaces only.
        self.balancer.make_ca()
        self.names.build()
        self.dns.build()
        uid = self.workstation.build()
        p = self.prefix
        self.log(f"namespaces {p}-net {p}-lb {p}-ws {p}-cl built; desktop user {DESKTOP_USER} ({uid})")

    # ---- reconciling with the fake AWS ------------------------------------------
    def look(self):
        """One read of everything the world follows."""
        asg, ec2, elb, r53 = self.client("autoscaling"), self.client("ec2"), self.client("elbv2"), self.client("route53")
        seen = {"groups": asg.describe_auto_scaling_groups()["AutoScalingGroups"]}
        ids = [i["InstanceId"] for g in seen["groups"] for i in g["Instances"]]
        seen["instances"] = {}
        if ids:
            for r in ec2.describe_instances(InstanceIds=ids)["Reservations"]:
                for i in r["Instances"]:
                    seen["instances"][i["InstanceId"]] = i
        seen["addresses"] = ec2.describe_addresses()["Addresses"]
        seen["routes"] = [r for t in ec2.describe_route_tables()["RouteTables"] for r in t["Routes"]]
        seen["lbs"] = [lb for lb in elb.describe_load_balancers()["LoadBalancers"] if lb.get("Type") == "network"]
        # The load balancers' security groups, whose ingress the load balancer enforces.
        group_ids = sorted({g for lb in seen["lbs"] for g in lb.get("SecurityGroups") or []})
        seen["lb_groups"] = {g["GroupId"]: g for g in ec2.describe_security_groups(GroupIds=group_ids)[
            "SecurityGroups"]} if group_ids else {}
        seen["listeners"] = [ls for lb in seen["lbs"] for ls in elb.describe_listeners(
            LoadBalancerArn=lb["LoadBalancerArn"])["Listeners"]]
        seen["groups_tg"] = {}
        for tg in elb.describe_target_groups()["TargetGroups"]:
            targets = [d["Target"] for d in elb.describe_target_health(TargetGroupArn=tg["TargetGroupArn"])[
                "TargetHealthDescriptions"] if d["TargetHealth"]["State"] not in ("unused", "unavailable")]
            seen["groups_tg"][tg["TargetGroupArn"]] = (tg, targets)
        records, seen["zones"] = [], []
        for zone in r53.list_hosted_zones()["HostedZones"]:
            sets = r53.list_resource_record_sets(HostedZoneId=zone["Id"])["ResourceRecordSets"]
            records += sets
            if not zone.get("Config", {}).get("PrivateZone"):
                servers = r53.get_hosted_zone(Id=zone["Id"]).get("DelegationSet", {}).get("NameServers", [])
                seen["zones"].append({"Name": zone["Name"], "NameServers": servers, "RecordSets": sets})
        seen["records"] = records
        seen["certs"] = {}
        for ls in seen["listeners"]:
            for c in ls.get("Certificates") or []:
                arn = c["CertificateArn"]
                if arn in seen["certs"]:
                    continue
                try:
                    seen["certs"][arn] = self.client("acm").describe_certificate(CertificateArn=arn)[
                        "Certificate"]["DomainName"]
                except ClientError:
                    pass  # replaced by a stack update under way: its listener is seen with the new one next
        return seen

    async def reconcile(self, seen):
        await self.gateways.reconcile(seen)
        self.names.update(seen)
        self.dns.update(seen)
        await self.balancer.update_listeners(seen)
        await asyncio.to_thread(self.balancer.update_groups, seen)
        self.balancer.update_health_checks(seen)

    # ---- running ------------------------------------------------------------------------
    async def serve(self):
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopping.set)
        await asyncio.to_thread(self.build)
        await asyncio.to_thread(self.account.seed)
        if self.account.auth:
            await asyncio.to_thread(self.account.authenticate)
        await self.dns.start()
        servers = [await self.account.relay(f"{self.prefix}-ws")]
        for port in os.environ.get("FAKE_CLOUD_SERVICE_PORTS", "3000").split():
            servers.append(await self.workstation.service(int(port)))
        seen_ref = {}
        minutes = asyncio.create_task(self.clock.minutes(seen_ref))
        with open(os.path.join(self.dir, "prefix"), "w") as f:
            f.write(self.prefix + "\n")
        # The world's clock, for a caller that reads world.log's times (seconds
        # since this start, in the machine's time): the start and the factor.
        with open(os.path.join(self.dir, "clock"), "w") as f:
            f.write(f"{self.clock.start_real:.3f} {self.clock.time_factor:g}\n")
        with open(os.path.join(self.dir, "ready"), "w") as f:
            f.write("ready\n")
        self.log("ready")
        while not self.stopping.is_set():
            try:
                seen_ref["seen"] = await asyncio.to_thread(self.look)
                await self.reconcile(seen_ref["seen"])
            except Exception as e:  # noqa: BLE001 - the world keeps going; the log says why
                self.log(f"reconcile: {type(e).__name__}: {e}")
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.stopping.wait(), 1)
        minutes.cancel()
        for s in servers:
            s.close()
        self.balancer.close()
        self.dns.close()
        await self.gateways.terminate_all()
        await asyncio.to_thread(self.network.teardown)


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.stderr.write(__doc__)
        return 2
    asyncio.run(World(sys.argv[2]).serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
