"""The local cloud's public DNS: what a resolver on the internet answers, from
the registrars' delegations (DIR/registrar) and the Route 53 zones they lead
to, and the resolver itself, on the internet at DNS_ADDR (the workstation's
and the client's /etc/resolv.conf name it).

DIR/registrar holds one line per registered domain: its name, then the name
servers its registrar delegates it to ("example.test ns-1.awsdns-01.com ...").
The world writes it when it seeds the account's zone, delegated to that
zone's name servers; a test rewrites it to point a domain elsewhere. The fake
AWS reads the same file (FAKE_CLOUD_REGISTRAR) when ACM validates a
certificate by DNS: both follow the delegations with resolve() below.

A name is looked up as a recursive resolver would: the registrar's
delegation first; name servers that serve a Route 53 zone of that name (its
delegation set names them) lead into the zone, and an NS record in the zone
below its apex delegates further down; name servers that serve no zone here
(another DNS host's) answer only their own NS record for the domain.
"""
import os
import socket
import struct

from cloud_network import socket_in

# The internet's resolver (a documentation address, on the internet's router).
DNS_ADDR = "203.0.113.53"

NOERROR, SERVFAIL, NXDOMAIN = 0, 2, 3
TYPES = {"A": 1, "NS": 2, "CNAME": 5, "SOA": 6, "TXT": 16, "AAAA": 28}
TYPE_NAMES = {v: k for k, v in TYPES.items()}


def norm(name):
    """A domain name compared as DNS does: lower case, one trailing dot."""
    return name.strip().rstrip(".").lower() + "."


def within(name, domain):
    return name == domain or name.endswith("." + domain)


def read_registrar(path):
    """{domain: [name server, ...]} from a registrar file; empty when there is none."""
    delegations = {}
    try:
        with open(path) as f:
            for line in f:
                words = line.split("#", 1)[0].split()
                if words:
                    delegations[norm(words[0])] = [norm(w) for w in words[1:]]
    except FileNotFoundError:
        pass
    return delegations


def write_registrar(path, delegations):
    with open(path + ".new", "w") as f:
        for domain, servers in delegations.items():
            f.write(" ".join([domain.rstrip(".")] + [s.rstrip(".") for s in servers]) + "\n")
    os.replace(path + ".new", path)


class Zone:
    """A hosted zone as its name servers serve it."""

    def __init__(self, name, servers, record_sets):
        self.name = norm(name)
        self.servers = {norm(s) for s in servers}
        self.records = {}
        for rs in record_sets:
            values = [r["Value"] for r in rs.get("ResourceRecords") or []]
            if values:
                self.records[(norm(rs["Name"]), rs["Type"])] = values


def resolve(registrar, zones, name, qtype):
    """(rcode, record type, values) for a question, as the internet answers it."""
    name = norm(name)
    registered = [d for d in registrar if within(name, d)]
    if not registered:
        return NXDOMAIN, qtype, []
    cut = max(registered, key=len)
    servers = set(registrar[cut])
    while True:
        zone = next((z for z in zones if z.name == cut and z.servers & servers), None)
        if zone is None:
            # Another DNS host (or a deleted zone's servers): it names itself
            # for the domain and holds nothing else this world knows of.
            if name == cut and qtype == "NS" and servers:
                return NOERROR, "NS", sorted(servers)
            return NXDOMAIN, qtype, []
        below = [n for (n, t) in zone.records if t == "NS" and n != zone.name and within(name, n)]
        if below:
            cut = max(below, key=len)
            servers = {norm(s) for s in zone.records[(cut, "NS")]}
            continue
        if (name, qtype) in zone.records:
            values = zone.records[(name, qtype)]
            return NOERROR, qtype, [norm(v) for v in values] if qtype in ("NS", "CNAME") else values
        if (name, "CNAME") in zone.records:
            return NOERROR, "CNAME", [norm(v) for v in zone.records[(name, "CNAME")]]
        if any(within(n, name) for (n, _) in zone.records):
            return NOERROR, qtype, []
        return NXDOMAIN, qtype, []


# ---- the wire format, as much of it as a stub resolver's question needs ------
def _read_name(packet, at):
    labels = []
    while True:
        length = packet[at]
        if length & 0xC0:
            raise ValueError("a compressed name in a question")
        at += 1
        if length == 0:
            return ".".join(labels) + ".", at
        labels.append(packet[at:at + length].decode("ascii", "replace"))
        at += length


def _name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def _rdata(rtype, value):
    if rtype in ("NS", "CNAME"):
        return _name(value)
    if rtype == "A":
        return socket.inet_aton(value)
    if rtype == "AAAA":
        return socket.inet_pton(socket.AF_INET6, value)
    if rtype == "TXT":
        text = value.strip('"').encode()
        return bytes([len(text)]) + text
    return None


def answer(packet, registrar, zones):
    """The reply to one query packet; None for what is no query."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    try:
        qname, at = _read_name(packet, 12)
        qtype_code, qclass = struct.unpack("!HH", packet[at:at + 4])
    except (ValueError, IndexError, struct.error):
        return None
    question = packet[12:at + 4]
    qtype = TYPE_NAMES.get(qtype_code, str(qtype_code))
    rcode, rtype, values = resolve(registrar, zones, qname, qtype)
    records = b""
    count = 0
    for value in values:
        data = _rdata(rtype, value)
        if data is None:
            continue
        records += b"\xc0\x0c" + struct.pack("!HHIH", TYPES[rtype], 1, 300, len(data)) + data
        count += 1
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    return struct.pack("!HHHHHH", ident, reply_flags, 1, count, 0, 0) + question + records


class Resolver:
    """The internet's resolver, answering over UDP at DNS_ADDR in the
    internet's namespace from the registrar file and the zones last seen."""

    def __init__(self, world):
        self.world = world
        self.registrar_path = os.path.join(world.dir, "registrar")
        self.zones = []
        self.transport = None

    def build(self):
        """DNS_ADDR on the internet's router, and DIR/resolv.conf naming it."""
        self.world.network.ns(f"{self.world.prefix}-net", "ip", "address", "add", f"{DNS_ADDR}/32", "dev", "lo")
        with open(os.path.join(self.world.dir, "resolv.conf"), "w") as f:
            f.write(f"nameserver {DNS_ADDR}\noptions timeout:2 attempts:2\n")
        if not os.path.exists(self.registrar_path):
            write_registrar(self.registrar_path, {})

    async def start(self):
        import asyncio
        sock = socket_in(f"{self.world.prefix}-net", socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((DNS_ADDR, 53))
        sock.setblocking(False)
        resolver = self

        class Protocol(asyncio.DatagramProtocol):
            def connection_made(self, transport):
                self.transport = transport

            def datagram_received(self, data, addr):
                reply = answer(data, read_registrar(resolver.registrar_path), resolver.zones)
                if reply is not None:
                    self.transport.sendto(reply, addr)

        self.transport, _ = await asyncio.get_running_loop().create_datagram_endpoint(Protocol, sock=sock)

    def delegate(self, domain, servers):
        """The registrar's delegation of domain, as when the world seeds it."""
        delegations = read_registrar(self.registrar_path)
        delegations[norm(domain)] = [norm(s) for s in servers]
        write_registrar(self.registrar_path, delegations)

    def update(self, seen):
        self.zones = [Zone(z["Name"], z["NameServers"], z["RecordSets"]) for z in seen["zones"]]

    def close(self):
        if self.transport is not None:
            self.transport.close()
