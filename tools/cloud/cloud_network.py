"""The local cloud's network: the world's network namespaces and the links
between them, the mount namespaces bound to files under DIR/ns, and sockets
made inside a namespace (the world itself stays in the machine's own).

Namespaces of a world with prefix P:
- P-net, the internet: a router for the public addresses, the workstation's,
  the client's and the load balancer's;
- P-lb, the load balancer's node: public on the internet (LB_PUBLIC), and in
  the VPC (LB_VPC) on the bridge "vpc" that the instances' VPC sides join;
- P-ws and P-cl, the workstation and the outside client (their mount
  namespaces: tools/cloud/cloud_workstation.py);
- one per gateway instance (tools/cloud/cloud_gateways.py).
Every namespace made is listed in DIR/namespaces as it is made.
"""
import asyncio
import contextlib
import ctypes
import os
import signal
import socket
import subprocess
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
# Binds a new mount namespace to a file (with the kernel's quirks met).
MOUNT_NS = os.path.join(TOOLS, "..", "harness", "mount-ns")
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)
_host_net = os.open("/proc/self/ns/net", os.O_RDONLY)

# Addresses of the world (documentation ranges only).
NET_SIDE = "203.0.113.254"       # the internet's router, as seen from the public addresses
LB_PUBLIC = "203.0.113.250"      # the load balancer's public address
LB_VPC = "172.31.255.200"        # the load balancer node's address in the VPC
WS_NET, WS_ADDR = "198.51.100.1", "198.51.100.2"
CL_NET, CL_ADDR = "192.0.2.1", "192.0.2.2"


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


class Network:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.prefix = world.prefix
        self.namespaces = []

    def record_namespace(self, name):
        self.namespaces.append(name)
        with open(os.path.join(self.dir, "namespaces"), "a") as f:
            f.write(name + "\n")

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
        run(MOUNT_NS, path, "sh", "-euc", script, "sh", self.dir, *args)
        return path

    def build(self):
        """The internet, the load balancer's node, the workstation and the
        client, linked; DIR/ns made a private mount for the mount namespaces."""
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

    def teardown(self):
        for name in reversed(self.namespaces):
            self.kill_netns(name)
        ns_dir = os.path.join(self.dir, "ns")
        for name in sorted(os.listdir(ns_dir)) if os.path.isdir(ns_dir) else []:
            if name.endswith(".mnt"):
                run("umount", os.path.join(ns_dir, name), check=False)
        run("umount", ns_dir, check=False)
        self.world.log("torn down")
