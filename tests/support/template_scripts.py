#!/usr/bin/env python3
"""Lifts the gateway's scripts out of the stack template, as the instance
would receive them: the boot script from the launch template's user data
(its !Sub placeholders filled with the given values, ${!NAME} turned back into
the shell's ${NAME}), or the peer-sync script that the boot script installs.

  template_scripts.py boot|sync TEMPLATE [NAME=VALUE ...]
"""
import re
import sys

kind, path = sys.argv[1], sys.argv[2]
values = {"AWS::StackName": "demo", "AWS::Region": "eu-west-1", "GatewayEip.AllocationId": "eipalloc-0",
          "RouteTables": "rtb-0", "VpnCidr": "10.100.0.0/24", "GatewayVpnAddress": "10.100.0.1",
          "VpcCidr": "172.31.0.0/16", "ServicePort": "3000"}
# The extra TCP slots, unused unless given: published port 0, target port 1.
for slot in range(1, 11):
    values["TcpPort%d" % slot] = "0"
    values["TcpTargetPort%d" % slot] = "1"
for arg in sys.argv[3:]:
    name, _, value = arg.partition("=")
    values[name] = value

lines = open(path).read().split("\n")
start = lines.index("              #!/bin/bash")
end = next(i for i in range(start, len(lines)) if lines[i].startswith("            - RouteTables"))
script = "\n".join(line[14:] for line in lines[start:end]) + "\n"


def fill(match):
    name = match.group(1)
    return "${" + name[1:] + "}" if name.startswith("!") else values[name]


script = re.sub(r"\$\{([^}]*)\}", fill, script)
if kind == "sync":
    script = script[script.index("<<'SYNC'\n") + len("<<'SYNC'\n"):script.index("\nSYNC\n")] + "\n"
sys.stdout.write(script)
