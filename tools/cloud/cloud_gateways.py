"""The local cloud's gateway instances. Every instance that an Auto Scaling
group of the fake AWS holds is booted for real: a network namespace of its
own, joined to the internet side and to the VPC side, the instance metadata
service on 169.254.169.254 answering its id, region and role credentials,
and the launch template's user data (read back from the fake AWS) run by
`tools/lab/netlab instance`. An instance that leaves its group is
terminated: every process of it stops and its namespace goes. The boot
script's systemd timer is played here: the peer sync runs 30 s after the
boot and every 60 s after that. The Elastic IP is put on the public side of
the instance it is associated with, and the VPC route table's routes to
instances are applied on the VPC side.
"""
import asyncio
import base64
import contextlib
import datetime
import json
import os
import subprocess
import time

from cloud_network import MOUNT_NS, NET_SIDE, TOOLS, listener_in, run

NETLAB = os.path.join(TOOLS, "..", "lab", "netlab")


class Instance:
    def __init__(self, world, instance_id, n):
        self.id = instance_id
        self.prefix = f"{world.prefix}-i{n}"
        self.netns = f"{self.prefix}-gw"
        self.dir = os.path.join(world.dir, "instances", instance_id)
        self.state = os.path.join(world.dir, "ns", self.prefix)
        self.pub = f"{world.prefix}p{n}"
        self.vpc = f"{world.prefix}v{n}"
        self.private_ip = None
        self.eip = None
        self.servers = []
        self.tasks = []
        self.booted = None  # None while booting, else the boot script's status
        self.az = None
        self.role = "gateway"

    def env(self):
        return dict(os.environ, NETLAB_NAME=self.prefix, NETLAB_STATE=self.state)


class Gateways:
    def __init__(self, world):
        self.world = world
        self.prefix = world.prefix
        self.instances = {}
        self.count = 0
        self.routes = set()  # (destination, private address) applied on the VPC side

    # ---- following the groups -------------------------------------------------------
    async def reconcile(self, seen):
        """Boots the instances the groups hold and terminates the others;
        then the Elastic IP and the VPC routes follow."""
        wanted = {}
        for g in seen["groups"]:
            for i in g["Instances"]:
                if i["LifecycleState"] in ("Pending", "InService") and i["InstanceId"] in seen["instances"]:
                    wanted[i["InstanceId"]] = g
        for iid in list(self.instances):
            if iid not in wanted:
                inst = self.instances.pop(iid)
                await self.terminate(inst)
        for iid, group in wanted.items():
            if iid not in self.instances:
                self.count += 1
                inst = Instance(self.world, iid, self.count)
                self.instances[iid] = inst
                inst.tasks.append(asyncio.create_task(self.boot(inst, seen["instances"][iid], group)))
        self.place_elastic_ips(seen)
        self.apply_routes(seen)

    def place_elastic_ips(self, seen):
        """The Elastic IP goes where it is associated."""
        ns = self.world.network.ns
        for a in seen["addresses"]:
            holder = a.get("InstanceId")
            for inst in self.instances.values():
                if inst.id == holder and inst.eip != a["PublicIp"] and os.path.exists(f"/run/netns/{inst.netns}"):
                    for other in self.instances.values():
                        if other.eip == a["PublicIp"] and other is not inst:
                            ns(other.netns, "ip", "address", "del", f"{other.eip}/32", "dev", "pub", check=False)
                            other.eip = None
                    ns(inst.netns, "ip", "address", "add", f"{a['PublicIp']}/32", "dev", "pub", check=False)
                    ns(f"{self.prefix}-net", "ip", "route", "replace", f"{a['PublicIp']}/32", "dev", inst.pub)
                    inst.eip = a["PublicIp"]
                    self.world.log(f"{inst.id}: holds the Elastic IP {inst.eip}")

    def apply_routes(self, seen):
        """Routes to instances, as the VPC's route table says."""
        for r in seen["routes"]:
            inst = self.instances.get(r.get("InstanceId", ""))
            if inst and inst.private_ip and os.path.exists(f"/run/netns/{inst.netns}"):
                key = (r["DestinationCidrBlock"], inst.private_ip)
                if key not in self.routes:
                    self.world.network.ns(f"{self.prefix}-lb", "ip", "route", "replace", r["DestinationCidrBlock"],
                                          "via", inst.private_ip, check=False)
                    self.routes = {k for k in self.routes if k[0] != key[0]} | {key}
                    self.world.log(f"route {key[0]} via {inst.id} ({inst.private_ip})")

    # ---- booting ----------------------------------------------------------------------
    async def imds(self, inst):
        self.world.network.ns(inst.netns, "ip", "address", "add", "169.254.169.254/32", "dev", "lo")
        sock = listener_in(inst.netns, "169.254.169.254", 80)
        tokens = set()
        az = inst.az

        async def handle(reader, writer):
            try:
                head = (await reader.readuntil(b"\r\n\r\n")).decode("latin-1").split("\r\n")
                method, path = head[0].split(" ")[:2]
                headers = {k.strip().lower(): v.strip() for k, _, v in (h.partition(":") for h in head[1:] if h)}
                status, body = 404, ""
                if method == "PUT" and path == "/latest/api/token":
                    if headers.get("x-aws-ec2-metadata-token-ttl-seconds", "").isdigit():
                        token = base64.b64encode(os.urandom(24)).decode()
                        tokens.add(token)
                        status, body = 200, token
                    else:
                        status = 400
                elif method == "GET" and headers.get("x-aws-ec2-metadata-token") not in tokens:
                    status = 401  # session tokens are required
                elif method == "GET":
                    role = inst.role
                    expires = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=6)
                    session = self.world.account.instance_credentials or {
                        "AccessKeyId": "ASIAFAKEINSTANCEROLE", "SecretAccessKey": "fake/secret/for/the/instance/role",
                        "SessionToken": "fake-session-token"}
                    credentials = json.dumps({
                        "Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": session["AccessKeyId"],
                        "SecretAccessKey": session["SecretAccessKey"], "Token": session["SessionToken"],
                        "LastUpdated": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                        "Expiration": expires.strftime("%Y-%m-%dT%H:%M:%SZ")})
                    answers = {"/latest/meta-data/instance-id": inst.id,
                               "/latest/meta-data/iam/security-credentials/": role,
                               f"/latest/meta-data/iam/security-credentials/{role}": credentials,
                               "/latest/meta-data/placement/region": self.world.region,
                               "/latest/meta-data/placement/availability-zone": az,
                               "/latest/meta-data/local-ipv4": inst.private_ip or ""}
                    if path in answers:
                        status, body = 200, answers[path]
                data = body.encode()
                writer.write(f"HTTP/1.1 {status} X\r\nContent-Length: {len(data)}\r\nContent-Type: text/plain\r\n"
                             "Connection: close\r\n\r\n".encode() + data)
                await writer.drain()
            except (ConnectionError, asyncio.IncompleteReadError, ValueError):
                pass
            finally:
                writer.close()
        return await asyncio.start_server(handle, sock=sock)

    def instance_setup(self, inst, described):
        inst.private_ip = described["PrivateIpAddress"]
        inst.az = described.get("Placement", {}).get("AvailabilityZone", self.world.region + "a")
        profile = (described.get("IamInstanceProfile") or {}).get("Arn", "")
        inst.role = profile.rsplit("/", 1)[-1] or "gateway"
        net = self.world.network
        os.makedirs(inst.state, exist_ok=True)
        net.add_netns(inst.netns)
        mnt = os.path.join(inst.state, "gw.mnt")
        run(MOUNT_NS, mnt)
        p = self.prefix
        n = inst.prefix.rsplit("-i", 1)[1]
        # Public side: no address until the Elastic IP is associated.
        net.veth(f"{p}-net", inst.pub, inst.netns, "pub", f"{p}P{n}")
        net.ns(inst.netns, "ip", "route", "add", "default", "via", NET_SIDE, "dev", "pub", "onlink")
        # VPC side: its private address, on the VPC's bridge.
        net.veth(f"{p}-lb", inst.vpc, inst.netns, "eth0", f"{p}V{n}")
        net.ns(f"{p}-lb", "ip", "link", "set", inst.vpc, "master", "vpc")
        net.ns(inst.netns, "ip", "address", "add", f"{inst.private_ip}/16", "dev", "eth0")

    def user_data(self, group):
        ec2 = self.world.client("ec2")
        lt = group.get("LaunchTemplate") or {}
        version = lt.get("Version") or "$Default"
        answer = ec2.describe_launch_template_versions(LaunchTemplateId=lt["LaunchTemplateId"], Versions=[version])
        return base64.b64decode(answer["LaunchTemplateVersions"][0]["LaunchTemplateData"]["UserData"])

    def instance_env(self):
        """What a process on an instance starts with: nothing of this
        machine's environment (its AWS settings least of all), and the
        stand-ins first on PATH."""
        return ["env", "-i", "PATH=/stand-in:" + os.environ["PATH"], "HOME=/root", "LANG=C.UTF-8"]

    def stand_ins(self, inst):
        """What this machine cannot be: the package manager, swap, systemd and
        the CloudFormation signal are recorded (and systemd's two units are
        played: wg-quick now, its hooks loading the filter and switching
        forwarding on; the timer by the world). sysctl reaches the instance's
        own network namespace, but not with --system, which would apply this
        machine's own settings."""
        upper = os.path.join(inst.dir, "upper")
        for d in ("stand-in", "opt/aws/bin", "var/log"):
            os.makedirs(os.path.join(upper, d), exist_ok=True)
        record = 'echo "$(basename "$0") $*" >> /var/log/stand-in.log'
        scripts = {
            "opt/aws/bin/cfn-signal": record,
            "stand-in/swapon": record,
            "stand-in/dnf": record,
            "stand-in/sysctl": record + '\n[ "$1" != --system ] || { echo "sysctl --system: not on this machine" >&2; exit 1; }\n'
                                        'exec /usr/sbin/sysctl "$@"',
            "stand-in/systemctl": record + '\n[ "$*" = "enable --now wg-quick@wg0" ] && exec wg-quick up wg0\ntrue',
            # The instance's clock is the machine's; a metric it publishes
            # without a time of its own is stamped with the world's clock, so
            # that compressed world minutes find it.
            "stand-in/aws": f'''PATH=${{PATH#/stand-in:}}
if [ "$1 $2" = "cloudwatch put-metric-data" ] && ! printf '%s\\n' "$@" | grep -qx -- --timestamp; then
  t=$(awk -v t0={self.world.clock.start_real} -v f={self.world.clock.time_factor} -v now="$(date +%s.%N)" 'BEGIN {{ printf "%.0f", t0 + (now - t0) * f }}')
  set -- "$@" --timestamp "$(date -u -d "@$t" +%Y-%m-%dT%H:%M:%SZ)"
fi
exec aws "$@"''',
        }
        # The image's one difference from AWS: its AWS tools are pointed at the
        # fake AWS. Credentials come from the metadata service, as on EC2.
        os.makedirs(os.path.join(upper, "root", ".aws"), mode=0o700, exist_ok=True)
        with open(os.path.join(upper, "root", ".aws", "config"), "w") as f:
            f.write(f"[default]\nendpoint_url = {self.world.account.url}\n")
        for path, body in scripts.items():
            full = os.path.join(upper, path)
            with open(full, "w") as f:
                f.write("#!/bin/bash\n" + body + "\n")
            os.chmod(full, 0o755)

    async def boot(self, inst, described, group):
        t0 = time.time()
        self.world.log(f"{inst.id}: wanted by {group['AutoScalingGroupName']}")
        try:
            await asyncio.to_thread(self.instance_setup, inst, described)
            inst.servers.append(await self.world.account.relay(inst.netns))
            inst.servers.append(await self.imds(inst))
            data = await asyncio.to_thread(self.user_data, group)
            self.stand_ins(inst)
            with open(os.path.join(inst.dir, "upper", "user-data"), "wb") as f:
                f.write(data)
            env = inst.env()
            command = [NETLAB, "instance", inst.dir] + self.instance_env() + ["bash", "/user-data"]
            with open(os.path.join(inst.dir, "boot.log"), "wb") as log:
                proc = await asyncio.create_subprocess_exec(*command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                                            stdin=subprocess.DEVNULL)
                inst.booted = await proc.wait()
        except Exception as e:  # noqa: BLE001 - a boot that cannot start counts as a failed boot
            self.world.log(f"{inst.id}: could not boot: {e}")
            inst.booted = -1
            return
        self.world.log(f"{inst.id}: boot script ended with status {inst.booted} after {time.time() - t0:.1f}s")
        if inst.booted == 0:
            inst.tasks.append(asyncio.create_task(self.timer(inst)))

    async def timer(self, inst):
        """ferrow-gateway-sync.timer: OnBootSec=30, OnUnitActiveSec=60."""
        await asyncio.sleep(30 / self.world.clock.time_factor)
        while inst.id in self.instances:
            proc = await asyncio.create_subprocess_exec(
                NETLAB, "on", inst.dir, *self.instance_env(), "/usr/local/sbin/ferrow-gateway-sync", env=inst.env(),
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(inst.dir, "sync.log"), "ab"))
            started = time.time()
            status = await proc.wait()
            if status != 0:
                self.world.log(f"{inst.id}: the peer sync failed with status {status}")
            took = time.time() - started
            if took > 60 / self.world.clock.time_factor:
                self.world.log(f"{inst.id}: the peer sync took {took:.0f}s, longer than a world minute ({60 / self.world.clock.time_factor:.0f}s): "
                         "the gateway's metrics have gaps; use a smaller FAKE_CLOUD_TIME_FACTOR")
            await asyncio.sleep(60 / self.world.clock.time_factor)


    # ---- terminating ------------------------------------------------------------------
    async def terminate(self, inst):
        self.world.log(f"{inst.id}: terminating")
        for t in inst.tasks:
            t.cancel()
        for s in inst.servers:
            s.close()
        await asyncio.to_thread(self.remove_instance, inst)
        self.world.log(f"{inst.id}: terminated")

    def remove_instance(self, inst):
        run(NETLAB, "terminate", inst.dir, env=inst.env(), check=False)
        self.world.network.kill_netns(inst.netns)
        with contextlib.suppress(OSError):
            run("umount", os.path.join(inst.state, "gw.mnt"), check=False)
            os.unlink(os.path.join(inst.state, "gw.mnt"))
        if inst.eip:
            self.world.network.ns(f"{self.prefix}-net", "ip", "route", "del", f"{inst.eip}/32", check=False)

    async def terminate_all(self):
        for inst in list(self.instances.values()):
            await self.terminate(inst)
        self.instances.clear()

    # ---- metrics --------------------------------------------------------------------
    def publish(self, cw, seen, stamp):
        """Each group's GroupDesiredCapacity and GroupInServiceInstances."""
        for g in (seen or {}).get("groups", []):
            in_service = sum(1 for i in g["Instances"] if i["LifecycleState"] == "InService")
            dims = [{"Name": "AutoScalingGroupName", "Value": g["AutoScalingGroupName"]}]
            cw.put_metric_data(Namespace="AWS/AutoScaling", MetricData=[
                {"MetricName": "GroupDesiredCapacity", "Timestamp": stamp, "Value": g["DesiredCapacity"],
                 "Dimensions": dims},
                {"MetricName": "GroupInServiceInstances", "Timestamp": stamp, "Value": in_service,
                 "Dimensions": dims}])

