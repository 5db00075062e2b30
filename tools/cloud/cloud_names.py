"""The local cloud's names: the Route 53 alias records that point at a load
balancer become DIR/hosts, the hosts file of the workstation and the client
(bound over their /etc/hosts)."""
import os
import socket

# The machine's own name resolves in the world, as on any machine (sudo looks it up).
LOCAL_HOSTS = f"127.0.0.1 localhost\n127.0.1.1 {socket.gethostname()}\n"


class Names:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.hosts = ""

    def build(self):
        with open(os.path.join(self.dir, "hosts"), "w") as f:
            f.write(LOCAL_HOSTS)

    def update(self, seen):
        by_dns = {lb["DNSName"].rstrip(".").lower(): lb for lb in seen["lbs"]}
        lines = LOCAL_HOSTS.splitlines()
        for rec in seen["records"]:
            alias = rec.get("AliasTarget")
            if rec["Type"] == "A" and alias and alias["DNSName"].rstrip(".").lower() in by_dns:
                lb = by_dns[alias["DNSName"].rstrip(".").lower()]
                lines.append(f"{self.world.balancer.lb_address(lb['LoadBalancerArn'])} {rec['Name'].rstrip('.')}")
        text = "\n".join(lines) + "\n"
        if text != self.hosts:
            # Rewritten in place: the namespaces see this file through a bind mount.
            with open(os.path.join(self.dir, "hosts"), "r+") as f:
                f.truncate(0)
                f.write(text)
            self.hosts = text
            self.world.log("hosts: " + " ".join(lines[len(LOCAL_HOSTS.splitlines()):]))

