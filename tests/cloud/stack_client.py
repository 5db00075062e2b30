#!/usr/bin/env python3
"""The installer's AWS calls for the local-cloud test, made with boto3 through
AWS_ENDPOINT_URL until the install command drives them itself: the network
discovery, the change-set deployment of the carried template with the
parameters the installer sends, the alias record, and the workstation's
registration (peer list and target). Each command prints its result on
standard output and exits non-zero on failure.

  stack_client.py deploy TEMPLATE STACK DOMAIN [LOCAL:PUBLIC]
                                                  deploy, with one extra TCP slot when given;
                                                  prints the outputs (JSON)
  stack_client.py wait-parameter NAME SECONDS     prints the value once it exists
  stack_client.py register STACK KEY ADDRESS LABEL TARGET_GROUP PORT [TARGET_GROUP PORT]...
  stack_client.py health TARGET_GROUP ID          the target's state
  stack_client.py instances GROUP                 the group's instance ids, in service
  stack_client.py desired GROUP N                 the scaling policy's act
  stack_client.py parameter NAME                  a parameter's value as stored
  stack_client.py targets TARGET_GROUP            the registered targets, one "ID:PORT" a line
  stack_client.py stack-status STACK              the stack's status
"""
import json
import sys
import time

import boto3

session = boto3.session.Session()


def prepare(text):
    """The carried template as the program uploads it: comment lines at most
    nine blanks deep are dropped."""
    def kept(line):
        body = line.lstrip(" ")
        return not (body.startswith("#") and len(line) - len(body) <= 9)
    return "\n".join(line for line in text.split("\n") if kept(line))


def discover(domain):
    ec2, r53 = session.client("ec2"), session.client("route53")
    vpc = next(v for v in ec2.describe_vpcs()["Vpcs"] if v.get("IsDefault"))
    tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc["VpcId"]]}])["RouteTables"]
    main = next(t for t in tables if any(a.get("Main") for a in t.get("Associations", [])))
    explicit = {a["SubnetId"]: t for t in tables for a in t.get("Associations", []) if a.get("SubnetId")}
    by_zone = {}
    for s in ec2.describe_subnets(Filters=[{"Name": "vpc-id", "Values": [vpc["VpcId"]]}])["Subnets"]:
        table = explicit.get(s["SubnetId"], main)
        public = any(r.get("DestinationCidrBlock") == "0.0.0.0/0" and r.get("GatewayId", "").startswith("igw-")
                     for r in table["Routes"])
        if public and s["AvailabilityZone"] not in by_zone:
            by_zone[s["AvailabilityZone"]] = (s["SubnetId"], table["RouteTableId"])
    subnets = [by_zone[z][0] for z in sorted(by_zone)]
    tables = list(dict.fromkeys(by_zone[z][1] for z in sorted(by_zone)))
    zones = [z for z in r53.list_hosted_zones()["HostedZones"]
             if not z.get("Config", {}).get("PrivateZone") and (domain + ".").endswith("." + z["Name"])]
    zone = max(zones, key=lambda z: len(z["Name"]))["Id"].split("/")[-1]
    return vpc, subnets, tables, zone


def deploy(template, stack, domain, tcp=""):
    cfn = session.client("cloudformation")
    vpc, subnets, tables, zone = discover(domain)
    params = {"ServiceDomainName": domain, "HostedZoneId": zone, "VpcId": vpc["VpcId"], "VpcCidr": vpc["CidrBlock"],
              "SubnetIds": ",".join(subnets), "GatewaySubnetIds": ",".join(subnets), "RouteTableIds": ",".join(tables),
              "VpnCidr": "10.100.0.0/24", "GatewayVpnAddress": "10.100.0.1", "ServicePort": "3000",
              "TlsListenerPort": "443", "HealthCheckPath": "/hc", "AlarmEmail": "", "AlarmWebhook": "",
              "AlarmOnTunnelDown": "false", "IdleTimeoutMinutes": "0", "AppPrincipalArn": ""}
    for i in range(1, 11):
        params[f"TcpPort{i}"], params[f"TcpTargetPort{i}"] = "0", "1"
    # The latest Amazon Linux image, looked up as the installer looks it up.
    params["GatewayImageId"] = session.client("ssm").get_parameters(
        Names=["/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64"])["Parameters"][0]["Value"]
    if tcp:
        local, _, published = tcp.partition(":")
        params["TcpPort1"], params["TcpTargetPort1"] = published or local, local
    body = prepare(open(template).read())
    name = f"ferrow-{int(time.time())}"
    cfn.create_change_set(StackName=stack, ChangeSetName=name, ChangeSetType="CREATE", TemplateBody=body,
                          Parameters=[{"ParameterKey": k, "ParameterValue": v} for k, v in sorted(params.items())],
                          Capabilities=["CAPABILITY_IAM"])
    for _ in range(120):
        cs = cfn.describe_change_set(StackName=stack, ChangeSetName=name)
        if cs["Status"] == "FAILED":
            sys.exit(f"the change set failed: {cs.get('StatusReason')}")
        if cs["Status"] == "CREATE_COMPLETE":
            break
        time.sleep(1)
    cfn.execute_change_set(StackName=stack, ChangeSetName=name)
    for _ in range(360):
        st = cfn.describe_stacks(StackName=stack)["Stacks"][0]
        if not st["StackStatus"].endswith("_IN_PROGRESS"):
            break
        time.sleep(1)
    if st["StackStatus"] != "CREATE_COMPLETE":
        reasons = [f"  {e['LogicalResourceId']}: {e.get('ResourceStatusReason', '')}"
                   for e in cfn.describe_stack_events(StackName=stack)["StackEvents"] if "FAILED" in e["ResourceStatus"]]
        sys.exit(f"the stack ended in {st['StackStatus']}:\n" + "\n".join(reasons[:5]))
    outputs = {o["OutputKey"]: o["OutputValue"] for o in st.get("Outputs", [])}
    session.client("route53").change_resource_record_sets(HostedZoneId=zone, ChangeBatch={"Changes": [{
        "Action": "UPSERT", "ResourceRecordSet": {"Name": domain, "Type": "A", "AliasTarget": {
            "HostedZoneId": outputs["LoadBalancerHostedZoneId"], "DNSName": outputs["LoadBalancerDnsName"],
            "EvaluateTargetHealth": False}}}]})
    outputs["_HostedZoneId"] = zone
    print(json.dumps(outputs, indent=1, sort_keys=True))


def wait_parameter(name, seconds):
    ssm = session.client("ssm")
    deadline = time.time() + float(seconds)
    while time.time() < deadline:
        try:
            print(ssm.get_parameter(Name=name)["Parameter"]["Value"])
            return
        except ssm.exceptions.ParameterNotFound:
            time.sleep(2)
    sys.exit(f"the gateway never published {name}")


def register(stack, key, address, label, *groups):
    """UpsertPeer (an entry with the same address or key is replaced; the
    list sorted by address, compact JSON) and RegisterTarget."""
    ssm, name = session.client("ssm"), f"/{stack}/wireguard/peers"
    try:
        peers = json.loads(ssm.get_parameter(Name=name)["Parameter"]["Value"] or "[]")
    except ssm.exceptions.ParameterNotFound:
        peers = []
    peers = [p for p in peers if p.get("address") != address and p.get("publicKey") != key]
    peers.append({"publicKey": key, "address": address, "label": label})
    peers.sort(key=lambda p: p["address"].encode())
    ssm.put_parameter(Name=name, Type="String", Overwrite=True, Value=json.dumps(peers, separators=(",", ":")),
                      Description="WireGuard peers reconciled by the gateway. Managed by ferrowick.")
    for group, port in zip(groups[::2], groups[1::2]):
        session.client("elbv2").register_targets(TargetGroupArn=group, Targets=[
            {"Id": address, "Port": int(port), "AvailabilityZone": "all"}])
    print(len(peers))


def health(group, target):
    for d in session.client("elbv2").describe_target_health(TargetGroupArn=group)["TargetHealthDescriptions"]:
        if d["Target"]["Id"] == target:
            print(d["TargetHealth"]["State"])
            return
    print("not registered")


def instances(group):
    g = session.client("autoscaling").describe_auto_scaling_groups(AutoScalingGroupNames=[group])["AutoScalingGroups"][0]
    print(" ".join(i["InstanceId"] for i in g["Instances"] if i["LifecycleState"] == "InService"))


def desired(group, n):
    session.client("autoscaling").set_desired_capacity(AutoScalingGroupName=group, DesiredCapacity=int(n),
                                                       HonorCooldown=False)


def parameter(name):
    print(session.client("ssm").get_parameter(Name=name)["Parameter"]["Value"])


def targets(group):
    for d in session.client("elbv2").describe_target_health(TargetGroupArn=group)["TargetHealthDescriptions"]:
        print(f"{d['Target']['Id']}:{d['Target']['Port']}")


def stack_status(stack):
    print(session.client("cloudformation").describe_stacks(StackName=stack)["Stacks"][0]["StackStatus"])


commands = {"parameter": parameter, "targets": targets, "stack-status": stack_status, "deploy": deploy, "wait-parameter": wait_parameter, "register": register, "health": health,
            "instances": instances, "desired": desired}
if len(sys.argv) < 2 or sys.argv[1] not in commands:
    sys.exit(__doc__)
commands[sys.argv[1]](*sys.argv[2:])
