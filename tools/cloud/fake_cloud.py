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
  hosts file of the workstation and the client.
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
import base64
import contextlib
import ctypes
import datetime
import importlib.util
import ipaddress
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.request

import boto3

TOOLS = os.path.dirname(os.path.abspath(__file__))
NETLAB = os.path.join(TOOLS, "..", "lab", "netlab")
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_host_net = os.open("/proc/self/ns/net", os.O_RDONLY)

# Addresses of the world (documentation ranges only).
NET_SIDE = "203.0.113.254"       # the internet's router, as seen from the public addresses
LB_PUBLIC = "203.0.113.250"      # the load balancer's public address
LB_VPC = "172.31.255.200"        # the load balancer node's address in the VPC
WS_NET, WS_ADDR = "198.51.100.1", "198.51.100.2"
CL_NET, CL_ADDR = "192.0.2.1", "192.0.2.2"
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
# The workstation's ordinary user and the secret of its AWS profile (a test
# looks for the secret where it must never appear).
DESKTOP_USER = "dev"
# The machine's own name resolves in the world, as on any machine (sudo looks it up).
LOCAL_HOSTS = f"127.0.0.1 localhost\n127.0.1.1 {socket.gethostname()}\n"
DESKTOP_SECRET = "fake/secret/of/the/desktop/user/4n8Q"


def run(*args, check=True, **kw):
    r = subprocess.run(list(args), capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(args)}: {r.stderr.strip() or r.stdout.strip()} (status {r.returncode})")
    return r


def socket_in(netns, family=socket.AF_INET, kind=socket.SOCK_STREAM):
    """A socket made inside the named network namespace; it stays there
    whichever namespace later uses it."""
    fd = os.open(f"/run/netns/{netns}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"entering {netns}")
        try:
            return socket.socket(family, kind)
        finally:
            if _libc.setns(_host_net, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "back to the machine's namespace")
    finally:
        os.close(fd)


def listener_in(netns, address, port):
    s = socket_in(netns)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, port))
    s.listen(64)
    s.setblocking(False)
    return s


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError, asyncio.IncompleteReadError):
        pass
    finally:
        with contextlib.suppress(Exception):
            if writer.can_write_eof():
                writer.write_eof()
            else:
                writer.close()


async def splice(r1, w1, r2, w2):
    await asyncio.gather(pipe(r1, w2), pipe(r2, w1))
    for w in (w1, w2):
        with contextlib.suppress(Exception):
            w.close()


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


class World:
    def __init__(self, directory):
        self.dir = os.path.abspath(directory)
        self.prefix = "fc" + format(os.getpid() % 0xFFFF, "04x")
        self.time_factor = float(os.environ.get("FAKE_CLOUD_TIME_FACTOR", "1"))
        self.start_real = time.time()
        self.region = os.environ.get("AWS_DEFAULT_REGION", "eu-west-1")
        with open(os.path.join(self.dir, "aws", "url")) as f:
            self.url = f.read().strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        self.session = boto3.session.Session(region_name=self.region, aws_access_key_id="AKIAFAKECLOUDWORLD01",
                                             aws_secret_access_key="fake/secret/for/the/world")
        self.auth = os.environ.get("FAKE_CLOUD_AUTH") == "1"
        self.instance_credentials = None  # the instances' role session when authentication is on
        self.instances = {}
        self.count = 0
        self.namespaces = []
        self.listeners = {}  # listener ARN -> server
        self.health = {}     # target group ARN -> {"id:port": {...}}
        self.checkers = {}   # (tg, id, port) -> task
        self.flows = {}      # load balancer ARN -> active flows
        self.flow_max = {}   # load balancer ARN -> maximum this minute
        self.hosts = ""
        self.lb_addresses = {}  # load balancer ARN -> its public address
        self.certs = {}
        self.stopping = asyncio.Event()
        self.logf = open(os.path.join(self.dir, "world.log"), "a", buffering=1)

    # ---- bookkeeping ---------------------------------------------------------
    def log(self, text):
        self.logf.write(time.strftime("%H:%M:%S ") + f"{time.time() - self.start_real:7.1f}s {text}\n")

    def now(self):
        return self.start_real + (time.time() - self.start_real) * self.time_factor

    def client(self, service):
        return self.session.client(service, endpoint_url=self.url)

    def record_namespace(self, name):
        self.namespaces.append(name)
        with open(os.path.join(self.dir, "namespaces"), "a") as f:
            f.write(name + "\n")

    # ---- namespaces ------------------------------------------------------------
    def add_netns(self, name):
        run("ip", "netns", "add", name)
        self.record_namespace(name)
        self.ns(name, "ip", "link", "set", "lo", "up")

    def ns(self, name, *args, check=True):
        return run("ip", "netns", "exec", name, *args, check=check)

    def veth(self, a_ns, a_name, b_ns, b_name, tmp):
        run("ip", "link", "add", tmp + "a", "type", "veth", "peer", "name", tmp + "b")
        run("ip", "link", "set", tmp + "a", "netns", a_ns)
        run("ip", "link", "set", tmp + "b", "netns", b_ns)
        self.ns(a_ns, "ip", "link", "set", tmp + "a", "name", a_name)
        self.ns(b_ns, "ip", "link", "set", tmp + "b", "name", b_name)
        self.ns(a_ns, "ip", "link", "set", a_name, "up")
        self.ns(b_ns, "ip", "link", "set", b_name, "up")

    def mount_ns(self, name, script, *args):
        """A persistent mount namespace for host `name`, bound to a file, set
        up by the shell script ($1 is DIR, then args)."""
        path = os.path.join(self.dir, "ns", name + ".mnt")
        open(path, "w").close()
        run("unshare", f"--mount={path}", "--propagation", "private", "sh", "-euc", script, "sh", self.dir, *args)
        return path

    def build(self):
        os.makedirs(os.path.join(self.dir, "ns"), exist_ok=True)
        os.makedirs(os.path.join(self.dir, "instances"), exist_ok=True)
        # Mount namespaces can only be bound to files on a private mount.
        run("mount", "--bind", os.path.join(self.dir, "ns"), os.path.join(self.dir, "ns"))
        run("mount", "--make-private", os.path.join(self.dir, "ns"))
        with open(os.path.join(self.dir, "mounted"), "w") as f:
            f.write(os.path.join(self.dir, "ns") + "\n")
        p = self.prefix
        for host in ("net", "lb", "ws", "cl"):
            self.add_netns(f"{p}-{host}")
        self.ns(f"{p}-net", "sysctl", "-qw", "net.ipv4.ip_forward=1")
        self.ns(f"{p}-lb", "sysctl", "-qw", "net.ipv4.ip_forward=1")
        # The workstation and the client on the internet.
        for host, net_ip, ip, tag in (("ws", WS_NET, WS_ADDR, "w"), ("cl", CL_NET, CL_ADDR, "c")):
            self.veth(f"{p}-net", f"to-{host}", f"{p}-{host}", "eth0", f"{p}{tag}")
            self.ns(f"{p}-net", "ip", "address", "add", f"{net_ip}/24", "dev", f"to-{host}")
            self.ns(f"{p}-{host}", "ip", "address", "add", f"{ip}/24", "dev", "eth0")
            self.ns(f"{p}-{host}", "ip", "route", "add", "default", "via", net_ip)
        # The load balancer: public on the internet, a node in the VPC.
        self.veth(f"{p}-net", "to-lb", f"{p}-lb", "eth0", f"{p}l")
        self.ns(f"{p}-net", "ip", "address", "add", f"{NET_SIDE}/32", "dev", "to-lb")
        self.ns(f"{p}-net", "ip", "route", "add", f"{LB_PUBLIC}/32", "dev", "to-lb")
        self.ns(f"{p}-lb", "ip", "address", "add", f"{LB_PUBLIC}/32", "dev", "eth0")
        self.ns(f"{p}-lb", "ip", "route", "add", "default", "via", NET_SIDE, "dev", "eth0", "onlink")
        self.ns(f"{p}-lb", "ip", "link", "add", "vpc", "type", "bridge")
        self.ns(f"{p}-lb", "ip", "address", "add", f"{LB_VPC}/16", "dev", "vpc")
        self.ns(f"{p}-lb", "ip", "link", "set", "vpc", "up")
        # Trust and names: a throw-away CA, and the hosts file; both reach the
        # workstation and the client through their own mount namespaces only.
        self.make_ca()
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(LOCAL_HOSTS)
        binds = ('mount --bind "$1/hosts" /etc/hosts\n'
                 'mount --bind "$1/ca-bundle.crt" ' + SYSTEM_BUNDLE + '\n')
        self.mount_ns(f"{p}-cl", binds)
        ws = os.path.join(self.dir, "ws")
        for sub in ("usr-local", "usr-local.work", "var", "var.work", "home", "users", "tmp"):
            os.makedirs(os.path.join(ws, sub), exist_ok=True)
        os.chmod(os.path.join(ws, "tmp"), 0o1777)
        uid = self.desktop_user(ws)
        # The workstation's own, empty directories first: one the machine
        # lacks is made over a cover of its parent, which would hide binds
        # made before it.
        self.mount_ns(f"{p}-ws", '''
fresh="$(dirname "$3")/../harness/fresh-dir"
"$fresh" /run
"$fresh" -m 0700 /etc/wireguard
"$fresh" -m 0750 /etc/sudoers.d
"$fresh" /opt
# Its own unit directory and service manager (the machine runs no systemd).
"$fresh" /etc/systemd/system
mkdir -m 0700 /run/wireguard
''' + binds + '''
mount --bind "$1/ws/passwd" /etc/passwd
mount --bind "$1/ws/group" /etc/group
mount --bind "$1/ws/shadow" /etc/shadow
mount --bind "$1/ws/users" /home
[ ! -e /usr/bin/systemctl ] || mount --bind "$3" /usr/bin/systemctl
# The fake AWS's address reaches what the service manager starts and what
# sudo runs, as the real endpoints would reach them without any setting.
mkdir -p /run/fake-systemd
grep '^AWS_ENDPOINT_URL=' "$1/env" > /run/fake-systemd/environment
printf 'Defaults env_keep += "AWS_ENDPOINT_URL"\n' > /etc/sudoers.d/aws-endpoint
chmod 0440 /etc/sudoers.d/aws-endpoint
mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$1/ws/usr-local,workdir=$1/ws/usr-local.work" /usr/local
mount -t overlay overlay -o "lowerdir=/var,upperdir=$1/ws/var,workdir=$1/ws/var.work" /var
mount --bind "$1/ws/home" /root
chmod 0700 /root
mkdir -p /root/.aws
printf '%s ALL=(ALL:ALL) NOPASSWD: ALL\\n' "$2" > /etc/sudoers.d/desktop-admin
chmod 0440 /etc/sudoers.d/desktop-admin
# Its own /tmp, through which the world's directory, this repository and
# what the caller shares (FAKE_CLOUD_SHARE, colon-separated) stay in view
# where they live under the machine's /tmp.
mkdir /run/machine-tmp
mount --bind /tmp /run/machine-tmp
mount --bind "$1/ws/tmp" /tmp
shift 3
for shared in "$@"; do
  case "$shared" in
    /tmp/?*) rel=${shared#/tmp/}
             [ -e "/run/machine-tmp/$rel" ] || continue
             if [ -d "/run/machine-tmp/$rel" ]; then mkdir -p "/tmp/$rel"
             else mkdir -p "$(dirname "/tmp/$rel")"; : > "/tmp/$rel"; fi
             mount --bind "/run/machine-tmp/$rel" "/tmp/$rel" ;;
  esac
done
umount /run/machine-tmp
rmdir /run/machine-tmp
''', DESKTOP_USER, os.path.join(TOOLS, "fake-cloud-systemctl"), *self.shared_paths())
        with open(os.path.join(ws, "home", ".aws", "config"), "w") as f:
            f.write(f"[default]\nregion = {self.region}\n")
        with open(os.path.join(ws, "home", ".aws", "credentials"), "w") as f:
            f.write("[default]\naws_access_key_id = AKIAFAKECLOUDWORKST1\n"
                    "aws_secret_access_key = fake/secret/for/the/workstation\n")
        os.chmod(os.path.join(ws, "home", ".aws", "credentials"), 0o600)
        self.log(f"namespaces {p}-net {p}-lb {p}-ws {p}-cl built; desktop user {DESKTOP_USER} ({uid})")

    def shared_paths(self):
        """What the workstation must see of the machine's /tmp: the world's
        directory, this repository and FAKE_CLOUD_SHARE's paths."""
        repo = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
        extra = [p for p in os.environ.get("FAKE_CLOUD_SHARE", "").split(":") if p]
        return [os.path.realpath(p) for p in [self.dir, repo] + extra]

    def desktop_user(self, ws):
        """The workstation's ordinary user, as on a desktop: an account of the
        workstation's own passwd, group and shadow files (copies of the
        machine's, bound over them in its mount namespace only), a home under
        DIR/ws/users with an AWS profile "default", and sudo rights as a
        desktop's administrator has them once the password is given (NOPASSWD,
        in /etc/sudoers.d/desktop-admin, which a test may remove)."""
        def entries(path):
            with open(path) as f:
                return [line for line in f.read().splitlines() if line and line.split(":")[0] != DESKTOP_USER]
        passwd, group, shadow = entries("/etc/passwd"), entries("/etc/group"), entries("/etc/shadow")
        taken = {int(line.split(":")[2]) for line in passwd + group if line.split(":")[2].isdigit()}
        uid = next(n for n in range(1000, 60000) if n not in taken)
        home = os.path.join(ws, "users", DESKTOP_USER)
        for path, lines in ((os.path.join(ws, "passwd"), passwd + [f"{DESKTOP_USER}:x:{uid}:{uid}:Desktop user:/home/{DESKTOP_USER}:/bin/bash"]),
                            (os.path.join(ws, "group"), group + [f"{DESKTOP_USER}:x:{uid}:"]),
                            (os.path.join(ws, "shadow"), shadow + [f"{DESKTOP_USER}:*:20000:0:99999:7:::"])):
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
        shutil.copystat("/etc/shadow", os.path.join(ws, "shadow"))
        st = os.stat("/etc/shadow")
        os.chown(os.path.join(ws, "shadow"), st.st_uid, st.st_gid)
        os.makedirs(os.path.join(home, ".aws"), exist_ok=True)
        with open(os.path.join(home, ".aws", "config"), "w") as f:
            f.write(f"[default]\nregion = {self.region}\n")
        with open(os.path.join(home, ".aws", "credentials"), "w") as f:
            f.write(f"[default]\naws_access_key_id = AKIAFAKECLOUDDESKTOP\naws_secret_access_key = {DESKTOP_SECRET}\n")
        os.chmod(os.path.join(home, ".aws", "credentials"), 0o600)
        for d, _, files in os.walk(home):
            for name in [d] + [os.path.join(d, f) for f in files]:
                os.chown(name, uid, uid)
        os.chmod(home, 0o750)
        return uid

    def make_ca(self):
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

    def seed(self):
        """The account as a new AWS account has it: the default VPC reaches
        the internet through a gateway; plus the public hosted zone of
        FAKE_CLOUD_ZONE (default example.test) that the hostnames live in."""
        ec2 = self.client("ec2")
        vpc = next(v for v in ec2.describe_vpcs()["Vpcs"] if v.get("IsDefault"))
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc["VpcId"])
        main = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc["VpcId"]]},
                                                  {"Name": "association.main", "Values": ["true"]}])["RouteTables"][0]
        ec2.create_route(RouteTableId=main["RouteTableId"], DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
        zone = os.environ.get("FAKE_CLOUD_ZONE", "example.test")
        self.client("route53").create_hosted_zone(Name=zone, CallerReference=f"fake-cloud-{zone}")
        self.log(f"account: default VPC {vpc['VpcId']} ({vpc['CidrBlock']}) public; hosted zone {zone}")

    def authenticate(self):
        """Request authentication on (FAKE_CLOUD_AUTH=1): the world's own key
        and the account's bootstrap key become administrators' keys, the
        instances get a role session, and the fake AWS starts checking."""
        iam = self.client("iam")
        everything = json.dumps({"Version": "2012-10-17",
                                 "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
        arns, keys = {}, {}
        for user in ("fake-cloud-world", "fake-cloud-admin"):
            arns[user] = iam.create_user(UserName=user)["User"]["Arn"]
            iam.put_user_policy(UserName=user, PolicyName="everything", PolicyDocument=everything)
            key = iam.create_access_key(UserName=user)["AccessKey"]
            keys[user] = key["AccessKeyId"], key["SecretAccessKey"]
        key_id, secret = keys["fake-cloud-world"]
        trust = json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Principal": {"AWS": arns["fake-cloud-world"]}, "Action": "sts:AssumeRole"}]})
        role = iam.create_role(RoleName="fake-cloud-instance", AssumeRolePolicyDocument=trust)["Role"]["Arn"]
        iam.put_role_policy(RoleName="fake-cloud-instance", PolicyName="everything", PolicyDocument=everything)
        self.session = boto3.session.Session(region_name=self.region, aws_access_key_id=key_id,
                                             aws_secret_access_key=secret)
        env = os.path.join(self.dir, "env")
        with open(env) as f:
            lines = [line for line in f.read().splitlines() if not line.startswith(("AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY="))]
        admin_id, admin_secret = keys["fake-cloud-admin"]
        with open(env + ".new", "w") as f:
            f.write("\n".join(lines + [f"AWS_ACCESS_KEY_ID={admin_id}", f"AWS_SECRET_ACCESS_KEY={admin_secret}"]) + "\n")
        os.chmod(env + ".new", 0o600)
        os.replace(env + ".new", env)
        request = urllib.request.Request(self.url + "/moto-api/reset-auth", data=b"0", method="POST",
                                         headers={"Content-Type": "text/plain"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
        # From here on every request is checked: the world's first one proves its key.
        self.instance_credentials = self.client("sts").assume_role(
            RoleArn=role, RoleSessionName="fake-cloud-instance", DurationSeconds=43200)["Credentials"]
        self.log("authentication on: the world, the instances and fake-cloud-admin (DIR/env) sign with IAM keys")

    # ---- the loopback fake AWS, reachable from inside namespaces ---------------
    async def relay_aws(self, netns):
        sock = listener_in(netns, "127.0.0.1", self.port)

        async def handle(reader, writer):
            try:
                r2, w2 = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                writer.close()
                return
            await splice(reader, writer, r2, w2)
        return await asyncio.start_server(handle, sock=sock)

    # ---- instances -------------------------------------------------------------
    async def imds(self, inst):
        self.ns(inst.netns, "ip", "address", "add", "169.254.169.254/32", "dev", "lo")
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
                    session = self.instance_credentials or {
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
                               "/latest/meta-data/placement/region": self.region,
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
        inst.az = described.get("Placement", {}).get("AvailabilityZone", self.region + "a")
        profile = (described.get("IamInstanceProfile") or {}).get("Arn", "")
        inst.role = profile.rsplit("/", 1)[-1] or "gateway"
        os.makedirs(inst.state, exist_ok=True)
        self.add_netns(inst.netns)
        mnt = os.path.join(inst.state, "gw.mnt")
        open(mnt, "w").close()
        run("unshare", f"--mount={mnt}", "--propagation", "private", "true")
        p = self.prefix
        n = inst.prefix.rsplit("-i", 1)[1]
        # Public side: no address until the Elastic IP is associated.
        self.veth(f"{p}-net", inst.pub, inst.netns, "pub", f"{p}P{n}")
        self.ns(inst.netns, "ip", "route", "add", "default", "via", NET_SIDE, "dev", "pub", "onlink")
        # VPC side: its private address, on the VPC's bridge.
        self.veth(f"{p}-lb", inst.vpc, inst.netns, "eth0", f"{p}V{n}")
        self.ns(f"{p}-lb", "ip", "link", "set", inst.vpc, "master", "vpc")
        self.ns(inst.netns, "ip", "address", "add", f"{inst.private_ip}/16", "dev", "eth0")

    def user_data(self, group):
        ec2 = self.client("ec2")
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
        played: wg-quick now, the timer by the world)."""
        upper = os.path.join(inst.dir, "upper")
        for d in ("stand-in", "opt/aws/bin", "var/log"):
            os.makedirs(os.path.join(upper, d), exist_ok=True)
        record = 'echo "$(basename "$0") $*" >> /var/log/stand-in.log'
        scripts = {
            "opt/aws/bin/cfn-signal": record,
            "stand-in/swapon": record,
            "stand-in/dnf": record,
            "stand-in/sysctl": record + '\n[ "$*" = --system ] && exec /usr/sbin/sysctl -p /etc/sysctl.d/99-wireguard.conf\n'
                                        'exec /usr/sbin/sysctl "$@"',
            "stand-in/systemctl": record + '\n[ "$*" = "enable --now wg-quick@wg0" ] && exec wg-quick up wg0\ntrue',
            # The instance's clock is the machine's; a metric it publishes
            # without a time of its own is stamped with the world's clock, so
            # that compressed world minutes find it.
            "stand-in/aws": f'''PATH=${{PATH#/stand-in:}}
if [ "$1 $2" = "cloudwatch put-metric-data" ] && ! printf '%s\\n' "$@" | grep -qx -- --timestamp; then
  t=$(awk -v t0={self.start_real} -v f={self.time_factor} -v now="$(date +%s.%N)" 'BEGIN {{ printf "%.0f", t0 + (now - t0) * f }}')
  set -- "$@" --timestamp "$(date -u -d "@$t" +%Y-%m-%dT%H:%M:%SZ)"
fi
exec aws "$@"''',
        }
        # The image's one difference from AWS: its AWS tools are pointed at the
        # fake AWS. Credentials come from the metadata service, as on EC2.
        os.makedirs(os.path.join(upper, "root", ".aws"), mode=0o700, exist_ok=True)
        with open(os.path.join(upper, "root", ".aws", "config"), "w") as f:
            f.write(f"[default]\nendpoint_url = {self.url}\n")
        for path, body in scripts.items():
            full = os.path.join(upper, path)
            with open(full, "w") as f:
                f.write("#!/bin/bash\n" + body + "\n")
            os.chmod(full, 0o755)

    async def boot(self, inst, described, group):
        t0 = time.time()
        self.log(f"{inst.id}: wanted by {group['AutoScalingGroupName']}")
        try:
            await asyncio.to_thread(self.instance_setup, inst, described)
            inst.servers.append(await self.relay_aws(inst.netns))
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
            self.log(f"{inst.id}: could not boot: {e}")
            inst.booted = -1
            return
        self.log(f"{inst.id}: boot script ended with status {inst.booted} after {time.time() - t0:.1f}s")
        if inst.booted == 0:
            inst.tasks.append(asyncio.create_task(self.timer(inst)))

    async def timer(self, inst):
        """ferrow-gateway-sync.timer: OnBootSec=30, OnUnitActiveSec=60."""
        await asyncio.sleep(30 / self.time_factor)
        while inst.id in self.instances:
            proc = await asyncio.create_subprocess_exec(
                NETLAB, "on", inst.dir, *self.instance_env(), "/usr/local/sbin/ferrow-gateway-sync", env=inst.env(),
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(inst.dir, "sync.log"), "ab"))
            started = time.time()
            status = await proc.wait()
            if status != 0:
                self.log(f"{inst.id}: the peer sync failed with status {status}")
            took = time.time() - started
            if took > 60 / self.time_factor:
                self.log(f"{inst.id}: the peer sync took {took:.0f}s, longer than a world minute ({60 / self.time_factor:.0f}s): "
                         "the gateway's metrics have gaps; use a smaller FAKE_CLOUD_TIME_FACTOR")
            await asyncio.sleep(60 / self.time_factor)

    async def terminate(self, inst):
        self.log(f"{inst.id}: terminating")
        for t in inst.tasks:
            t.cancel()
        for s in inst.servers:
            s.close()
        await asyncio.to_thread(self.remove_instance, inst)
        self.log(f"{inst.id}: terminated")

    def remove_instance(self, inst):
        run(NETLAB, "terminate", inst.dir, env=inst.env(), check=False)
        self.kill_netns(inst.netns)
        with contextlib.suppress(OSError):
            run("umount", os.path.join(inst.state, "gw.mnt"), check=False)
            os.unlink(os.path.join(inst.state, "gw.mnt"))
        if inst.eip:
            self.ns(f"{self.prefix}-net", "ip", "route", "del", f"{inst.eip}/32", check=False)

    def kill_netns(self, name):
        if not os.path.exists(f"/run/netns/{name}"):
            return
        for sig in (signal.SIGTERM, signal.SIGKILL):
            pids = run("ip", "netns", "pids", name, check=False).stdout.split()
            for pid in pids:
                with contextlib.suppress(ProcessLookupError, ValueError):
                    os.kill(int(pid), sig)
            if pids:
                time.sleep(0.3)
        run("ip", "netns", "del", name, check=False)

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
        seen["listeners"] = [ls for lb in seen["lbs"] for ls in elb.describe_listeners(
            LoadBalancerArn=lb["LoadBalancerArn"])["Listeners"]]
        seen["groups_tg"] = {}
        for tg in elb.describe_target_groups()["TargetGroups"]:
            targets = [d["Target"] for d in elb.describe_target_health(TargetGroupArn=tg["TargetGroupArn"])[
                "TargetHealthDescriptions"] if d["TargetHealth"]["State"] not in ("unused", "unavailable")]
            seen["groups_tg"][tg["TargetGroupArn"]] = (tg, targets)
        records = []
        for zone in r53.list_hosted_zones()["HostedZones"]:
            records += r53.list_resource_record_sets(HostedZoneId=zone["Id"])["ResourceRecordSets"]
        seen["records"] = records
        seen["certs"] = {}
        for ls in seen["listeners"]:
            for c in ls.get("Certificates") or []:
                arn = c["CertificateArn"]
                if arn not in seen["certs"]:
                    seen["certs"][arn] = self.client("acm").describe_certificate(CertificateArn=arn)[
                        "Certificate"]["DomainName"]
        return seen

    async def reconcile(self, seen):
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
                inst = Instance(self, iid, self.count)
                self.instances[iid] = inst
                inst.tasks.append(asyncio.create_task(self.boot(inst, seen["instances"][iid], group)))
        # The Elastic IP goes where it is associated.
        for a in seen["addresses"]:
            holder = a.get("InstanceId")
            for inst in self.instances.values():
                if inst.id == holder and inst.eip != a["PublicIp"] and os.path.exists(f"/run/netns/{inst.netns}"):
                    for other in self.instances.values():
                        if other.eip == a["PublicIp"] and other is not inst:
                            self.ns(other.netns, "ip", "address", "del", f"{other.eip}/32", "dev", "pub", check=False)
                            other.eip = None
                    self.ns(inst.netns, "ip", "address", "add", f"{a['PublicIp']}/32", "dev", "pub", check=False)
                    self.ns(f"{self.prefix}-net", "ip", "route", "replace", f"{a['PublicIp']}/32", "dev", inst.pub)
                    inst.eip = a["PublicIp"]
                    self.log(f"{inst.id}: holds the Elastic IP {inst.eip}")
        # Routes to instances, as the VPC's route table says.
        for r in seen["routes"]:
            inst = self.instances.get(r.get("InstanceId", ""))
            if inst and inst.private_ip and os.path.exists(f"/run/netns/{inst.netns}"):
                key = (r["DestinationCidrBlock"], inst.private_ip)
                if key not in getattr(self, "_routes", set()):
                    self.ns(f"{self.prefix}-lb", "ip", "route", "replace", r["DestinationCidrBlock"], "via",
                            inst.private_ip, check=False)
                    self._routes = {k for k in getattr(self, "_routes", set()) if k[0] != key[0]} | {key}
                    self.log(f"route {key[0]} via {inst.id} ({inst.private_ip})")
        self.update_hosts(seen)
        await self.update_listeners(seen)
        self.update_health_checks(seen)

    def update_hosts(self, seen):
        by_dns = {lb["DNSName"].rstrip(".").lower(): lb for lb in seen["lbs"]}
        lines = LOCAL_HOSTS.splitlines()
        for rec in seen["records"]:
            alias = rec.get("AliasTarget")
            if rec["Type"] == "A" and alias and alias["DNSName"].rstrip(".").lower() in by_dns:
                lb = by_dns[alias["DNSName"].rstrip(".").lower()]
                lines.append(f"{self.lb_address(lb['LoadBalancerArn'])} {rec['Name'].rstrip('.')}")
        text = "\n".join(lines) + "\n"
        if text != self.hosts:
            # Rewritten in place: the namespaces see this file through a bind mount.
            with open(os.path.join(self.dir, "hosts"), "r+") as f:
                f.truncate(0)
                f.write(text)
            self.hosts = text
            self.log("hosts: " + " ".join(lines[len(LOCAL_HOSTS.splitlines()):]))

    def lb_address(self, arn):
        """The public address of a load balancer: the first one has
        LB_PUBLIC, each further one the next address below it, on the load
        balancer's namespace and routed there by the internet."""
        if arn not in self.lb_addresses:
            n = len(self.lb_addresses)
            address = str(ipaddress.ip_address(LB_PUBLIC) - n)
            if n > 0:
                p = self.prefix
                self.ns(f"{p}-lb", "ip", "address", "add", f"{address}/32", "dev", "eth0")
                self.ns(f"{p}-net", "ip", "route", "add", f"{address}/32", "dev", "to-lb")
                self.log(f"load balancer {arn.rsplit('/', 2)[-2]}: public address {address}")
            self.lb_addresses[arn] = address
        return self.lb_addresses[arn]

    async def update_listeners(self, seen):
        current = {ls["ListenerArn"]: ls for ls in seen["listeners"]}
        self.targets = seen["groups_tg"]
        for arn in list(self.listeners):
            if arn not in current:
                self.listeners.pop(arn).close()
        for arn, ls in current.items():
            if arn in self.listeners or ls["Protocol"] not in ("TLS", "TCP"):
                continue
            ctx = None
            if ls["Protocol"] == "TLS":
                certs = ls.get("Certificates") or []
                if not certs:
                    continue
                ctx = await asyncio.to_thread(self.certificate, seen["certs"][certs[0]["CertificateArn"]])
            tg = ls["DefaultActions"][0].get("TargetGroupArn")
            address = await asyncio.to_thread(self.lb_address, ls["LoadBalancerArn"])
            sock = listener_in(f"{self.prefix}-lb", address, ls["Port"])
            self.listeners[arn] = await asyncio.start_server(
                lambda r, w, tg=tg, lb=ls["LoadBalancerArn"]: self.forward(r, w, tg, lb), sock=sock, ssl=ctx)
            self.log(f"load balancer: {ls['Protocol']} listener on {address}:{ls['Port']}")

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
        interval = tg.get("HealthCheckIntervalSeconds", 30) / self.time_factor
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
                    self.log(f"target {key} in {tg['TargetGroupName']}: {state}")
            await asyncio.sleep(interval)

    def write_health(self):
        path = os.path.join(self.dir, "target-health.json")
        with open(path + ".new", "w") as f:
            json.dump(self.health, f)
        os.replace(path + ".new", path)

    # ---- metrics and alarms --------------------------------------------------------
    async def minutes(self, seen_ref):
        """Once a (compressed) minute: the load balancer's and the group's
        metrics, then the alarm evaluator when there is one."""
        evaluator = None
        path = os.path.join(TOOLS, "cloudwatch_alarms.py")
        if os.path.exists(path):
            spec = importlib.util.spec_from_file_location("cloudwatch_alarms", path)
            evaluator = importlib.util.module_from_spec(spec)
            # Registered first: its dataclasses look their module up by name.
            sys.modules[spec.name] = evaluator
            try:
                spec.loader.exec_module(evaluator)
                self.log("alarm evaluation: tools/cloud/cloudwatch_alarms.py")
            except Exception as e:  # noqa: BLE001 - the metrics go on without the alarms; the log says why
                evaluator = None
                self.log(f"alarm evaluation off: tools/cloud/cloudwatch_alarms.py did not load: {type(e).__name__}: {e}")
        while True:
            await asyncio.sleep(60 / self.time_factor)
            stamp = datetime.datetime.fromtimestamp(self.now(), datetime.timezone.utc)
            seen = seen_ref.get("seen")
            try:
                await asyncio.to_thread(self.publish, seen, stamp)
            except Exception as e:  # noqa: BLE001 - a metric that did not go out is only logged
                self.log(f"metrics: {e}")
            if evaluator and not os.path.exists(os.path.join(self.dir, "alarms-paused")):
                try:
                    await asyncio.to_thread(evaluator.evaluate, self)
                except Exception as e:  # noqa: BLE001
                    self.log(f"alarm evaluation failed: {e}")

    def publish(self, seen, stamp):
        cw = self.client("cloudwatch")
        for lb in (seen or {}).get("lbs", []):
            arn = lb["LoadBalancerArn"]
            peak = self.flow_max.get(arn, 0)
            self.flow_max[arn] = self.flows.get(arn, 0)
            if peak > 0:  # silence publishes nothing, as on AWS
                cw.put_metric_data(Namespace="AWS/NetworkELB", MetricData=[{
                    "MetricName": "ActiveFlowCount", "Timestamp": stamp, "Value": peak,
                    "Dimensions": [{"Name": "LoadBalancer", "Value": arn.split(":loadbalancer/", 1)[1]}]}])
        for g in (seen or {}).get("groups", []):
            in_service = sum(1 for i in g["Instances"] if i["LifecycleState"] == "InService")
            dims = [{"Name": "AutoScalingGroupName", "Value": g["AutoScalingGroupName"]}]
            cw.put_metric_data(Namespace="AWS/AutoScaling", MetricData=[
                {"MetricName": "GroupDesiredCapacity", "Timestamp": stamp, "Value": g["DesiredCapacity"],
                 "Dimensions": dims},
                {"MetricName": "GroupInServiceInstances", "Timestamp": stamp, "Value": in_service,
                 "Dimensions": dims}])

    # ---- the workstation's service ---------------------------------------------------
    async def service(self, port=3000):
        """A small HTTP service on the workstation: 200 for every GET, each
        request's source address and port appended to DIR/ws/service.log.
        DIR/ws/status, when it exists, holds "STATUS" (answer that status to
        every request) or "STATUS HOST" (only to requests for that Host, as a
        service with a virtual host for the public name would)."""
        sock = listener_in(f"{self.prefix}-ws", "0.0.0.0", port)
        log = open(os.path.join(self.dir, "ws", "service.log"), "a", buffering=1)
        override = os.path.join(self.dir, "ws", "status")

        def status_for(host):
            try:
                with open(override) as f:
                    words = f.read().split()
            except OSError:
                return 200
            if words and words[0].isdigit() and (len(words) == 1 or words[1] == host):
                return int(words[0])
            return 200

        async def handle(reader, writer):
            try:
                line = (await reader.readline()).decode("latin-1").strip()
                host = ""
                while (header := await reader.readline()) not in (b"\r\n", b"\n", b""):
                    name, _, value = header.decode("latin-1").partition(":")
                    if name.strip().lower() == "host":
                        host = value.strip()
                peer = writer.get_extra_info("peername")
                log.write(f"{peer[0]} {line} (port {port})\n")
                status = status_for(host)
                body = b"hello from the workstation\n" if status == 200 else f"status {status}\n".encode()
                writer.write(f"HTTP/1.1 {status} {'OK' if status == 200 else 'Not OK'}\r\n".encode()
                             + b"Content-Type: text/plain\r\nContent-Length: "
                             + str(len(body)).encode() + b"\r\nConnection: close\r\n\r\n" + body)
                await writer.drain()
            except (ConnectionError, asyncio.IncompleteReadError):
                pass
            finally:
                writer.close()
        return await asyncio.start_server(handle, sock=sock)

    # ---- running ------------------------------------------------------------------------
    async def serve(self):
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGTERM, signal.SIGINT):
            loop.add_signal_handler(sig, self.stopping.set)
        await asyncio.to_thread(self.build)
        await asyncio.to_thread(self.seed)
        if self.auth:
            await asyncio.to_thread(self.authenticate)
        servers = [await self.relay_aws(f"{self.prefix}-ws")]
        for port in os.environ.get("FAKE_CLOUD_SERVICE_PORTS", "3000").split():
            servers.append(await self.service(int(port)))
        seen_ref = {}
        minutes = asyncio.create_task(self.minutes(seen_ref))
        with open(os.path.join(self.dir, "prefix"), "w") as f:
            f.write(self.prefix + "\n")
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
        for s in servers + list(self.listeners.values()):
            s.close()
        for t in self.checkers.values():
            t.cancel()
        for inst in list(self.instances.values()):
            await self.terminate(inst)
        self.instances.clear()
        await asyncio.to_thread(self.teardown)

    def teardown(self):
        for name in reversed(self.namespaces):
            self.kill_netns(name)
        ns_dir = os.path.join(self.dir, "ns")
        for name in sorted(os.listdir(ns_dir)) if os.path.isdir(ns_dir) else []:
            if name.endswith(".mnt"):
                run("umount", os.path.join(ns_dir, name), check=False)
        run("umount", ns_dir, check=False)
        self.log("torn down")


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.stderr.write(__doc__)
        return 2
    asyncio.run(World(sys.argv[2]).serve())
    return 0


if __name__ == "__main__":
    sys.exit(main())
