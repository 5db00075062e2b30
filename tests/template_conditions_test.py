#!/usr/bin/env python3
"""Which resources, conditions and outputs the stack template builds for a
table of parameter combinations, with the template's conditions evaluated by
a small evaluator of our own (not by searching the text)."""
import fnmatch
import re
import sys

from cfn_yaml import Tagged, load

TEMPLATE = sys.argv[1] if len(sys.argv) > 1 else "infra/gateway.yaml"
template = load(TEMPLATE)
defaults = {k: v.get("Default") for k, v in template["Parameters"].items()}


def value(x, params, conditions):
    if isinstance(x, Tagged):
        if x.tag == "Ref":
            if template["Parameters"].get(x.value, {}).get("Type") == "CommaDelimitedList":
                return str(params[x.value]).split(",")
            return params[x.value]
        if x.tag == "Select":
            index, items = x.value
            return value(items, params, conditions)[int(index)]
        if x.tag == "Equals":
            a, b = (value(v, params, conditions) for v in x.value)
            return str(a) == str(b)
        if x.tag == "Not":
            return not value(x.value[0], params, conditions)
        if x.tag == "And":
            return all(value(v, params, conditions) for v in x.value)
        if x.tag == "Or":
            return any(value(v, params, conditions) for v in x.value)
        if x.tag == "Condition":
            return conditions[x.value]
        raise ValueError(x.tag)
    return x


def evaluate(overrides):
    params = dict(defaults)
    params.update(overrides)
    conditions = {}
    pending = dict(template["Conditions"])
    while pending:
        for name, expr in list(pending.items()):
            try:
                conditions[name] = value(expr, params, conditions)
                del pending[name]
            except KeyError:
                pass  # depends on a condition not yet evaluated
    resources = {n for n, r in template["Resources"].items() if "Condition" not in r or conditions[r["Condition"]]}
    outputs = {n for n, o in template["Outputs"].items() if "Condition" not in o or conditions[o["Condition"]]}
    return conditions, resources, outputs


def tls_url(overrides):
    conditions, _, _ = evaluate(overrides)
    sub = template["Outputs"]["ServiceUrl"]["Value"].value
    return sub[1].value if conditions[sub[0]] else sub[2].value


ALWAYS = {"GatewaySecurityGroup", "LoadBalancerSecurityGroup", "GatewayRole", "GatewayInstanceProfile", "GatewayEip", "GatewayLaunchTemplate",
          "GatewayGroup", "WakeRole", "Certificate", "LoadBalancer", "TargetGroup", "TlsListener"}
passed = failed = 0


def check(what, ok):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAILED:", what)


# Idle timeout off and on, with and without alarms.
c, r, o = evaluate({"IdleTimeoutMinutes": 0})
check("idle 0: no idle resources", not {"ScaleToZeroPolicy", "IdleAlarm"} & r)
check("no alarm destination: no topic or alarms", not {"AlarmTopic", "GatewayDownAlarm", "GatewayShortAlarm", "TunnelDownAlarm"} & r)
check("the resources every deployment has", ALWAYS <= r)
check("no AlarmTopicArn output without alarms", "AlarmTopicArn" not in o)
c, r, o = evaluate({"IdleTimeoutMinutes": 30})
check("idle 30: policy and alarm", {"ScaleToZeroPolicy", "IdleAlarm"} <= r)
check("idle 30: the group may go to zero", c["IdleStop"])

# The group's desired capacity is named only while a stack with an idle stop
# is created: CloudFormation sets a named one again on every update.
check("the group's capacity follows StartOne",
      template["Resources"]["GatewayGroup"]["Properties"]["DesiredCapacity"].tag == "If"
      and template["Resources"]["GatewayGroup"]["Properties"]["DesiredCapacity"].value[0] == "StartOne")
check("an update names no capacity", not evaluate({"IdleTimeoutMinutes": 30})[0]["StartOne"])
check("a create with an idle stop names one", evaluate({"IdleTimeoutMinutes": 30, "GatewayStartCapacity": "1"})[0]["StartOne"])

c, r, o = evaluate({"AlarmEmail": "ops@example.com"})
check("e-mail only: topic, e-mail subscription, gateway-down alarm",
      {"AlarmTopic", "EmailSubscription", "GatewayDownAlarm"} <= r and "WebhookSubscription" not in r
      and "GatewayShortAlarm" not in r and "AlarmTopicArn" in o)
c, r, o = evaluate({"AlarmWebhook": "https://hooks.example.com/x", "IdleTimeoutMinutes": 30})
check("webhook only with idle stop: the short alarm instead",
      {"AlarmTopic", "WebhookSubscription", "GatewayShortAlarm"} <= r and "EmailSubscription" not in r
      and "GatewayDownAlarm" not in r)
c, r, o = evaluate({"AlarmOnTunnelDown": "true", "AlarmEmail": "ops@example.com"})
check("tunnel-down alarm with a destination", "TunnelDownAlarm" in r)
c, r, o = evaluate({"AlarmOnTunnelDown": "true"})
check("tunnel-down alarm without a destination builds nothing", "TunnelDownAlarm" not in r and "AlarmTopic" not in r)

# The alarms that read the gateway's group: every combination of idle stop,
# destinations and the tunnel alarm builds a consistent set, and every
# reference of a resource that is built names a parameter, a pseudo parameter
# or a resource that is built too (an alarm reading a group metric or a
# policy that does not exist fails the stack).
def references(x):
    if isinstance(x, Tagged):
        if x.tag == "Ref":
            yield x.value
        elif x.tag == "GetAtt":
            yield (x.value if isinstance(x.value, str) else x.value[0]).split(".")[0]
        elif x.tag == "Sub":
            text = x.value if isinstance(x.value, str) else x.value[0]
            local = {} if isinstance(x.value, str) else x.value[1]
            for name in re.findall(r"\$\{([^!}][^}]*)\}", text):
                if name.split(".")[0] not in local:
                    yield name.split(".")[0]
            yield from references(local)
        else:
            yield from references(x.value)
    elif isinstance(x, dict):
        for v in x.values():
            yield from references(v)
    elif isinstance(x, list):
        for v in x:
            yield from references(v)


for idle in (0, 30):
    for email in ("", "ops@example.com"):
        for tunnel in ("false", "true"):
            case = {"IdleTimeoutMinutes": idle, "AlarmEmail": email, "AlarmOnTunnelDown": tunnel}
            c, r, o = evaluate(case)
            want = set()
            if idle:
                want |= {"ScaleToZeroPolicy", "IdleAlarm"}
            if email:
                want |= {"GatewayShortAlarm" if idle else "GatewayDownAlarm"}
                if tunnel == "true":
                    want.add("TunnelDownAlarm")
            alarm_like = {"ScaleToZeroPolicy", "IdleAlarm", "GatewayShortAlarm", "GatewayDownAlarm", "TunnelDownAlarm"}
            check(f"alarms for {case}", alarm_like & r == want)
            known = set(template["Parameters"]) | r | {"AWS::StackName", "AWS::Region", "AWS::AccountId",
                                                       "AWS::Partition", "AWS::URLSuffix", "AWS::NoValue"}
            dangling = {(n, ref) for n in r for ref in references(template["Resources"][n]) if ref not in known}
            dangling |= {(n, ref) for n in o for ref in references(template["Outputs"][n]) if ref not in known}
            check(f"no reference to a resource that is not built, {case}: {sorted(dangling)}", not dangling)

# The gateway has a way out before it claims the Elastic IP: its launch
# template asks for a public address on the primary interface, which carries
# the gateway's security group.
data = template["Resources"]["GatewayLaunchTemplate"]["Properties"]["LaunchTemplateData"]
primary = [n for n in data.get("NetworkInterfaces", []) if n.get("DeviceIndex") == 0]
check("a public address on the gateway's primary interface",
      len(primary) == 1 and primary[0].get("AssociatePublicIpAddress") is True
      and [g.value for g in primary[0].get("Groups", [])] == ["GatewaySecurityGroup"]
      and "SecurityGroupIds" not in data)

# Its root volume, the image's own /dev/xvda, is encrypted.
check("the gateway's root volume is encrypted",
      [(m.get("DeviceName"), m.get("Ebs", {}).get("Encrypted")) for m in data.get("BlockDeviceMappings", [])]
      == [("/dev/xvda", True)])
# Its type is one the arm64 image runs on.
pattern = re.compile(template["Parameters"]["GatewayInstanceType"]["AllowedPattern"])
for itype, runs in [("t4g.micro", True), ("t4g.nano", True), ("c7g.large", True), ("m6gd.xlarge", True),
                    ("c6gn.medium", True), ("t3.micro", False), ("m5.large", False), ("c7i.large", False),
                    ("t4g", False), ("x.t4g.micro", False)]:
    check(f"instance type {itype} {'is' if runs else 'is not'} accepted", bool(pattern.fullmatch(itype)) == runs)

# The gateway's own policy, resolved for a stack "demo" and evaluated the way
# IAM matches actions, resources (wildcards) and StringEquals conditions: the
# gateway's calls on its own address, route tables and instance are allowed,
# the same calls on another stack's are not.
def resolve(x, refs):
    if isinstance(x, Tagged):
        v = x.value
        if x.tag == "Ref":
            return refs[v]
        if x.tag == "GetAtt":
            return refs[v if isinstance(v, str) else ".".join(v)]
        if x.tag == "Sub":
            text, local = (v, {}) if isinstance(v, str) else (v[0], resolve(v[1], refs))
            return re.sub(r"\$\{([^}]+)\}", lambda m: str(local.get(m.group(1), refs.get(m.group(1)))), text)
        if x.tag == "Join":
            return v[0].join(resolve(v[1], refs))
        if x.tag == "Split":
            return resolve(v[1], refs).split(v[0])
        raise ValueError(x.tag)
    if isinstance(x, dict):
        return {k: resolve(w, refs) for k, w in x.items()}
    if isinstance(x, list):
        return [resolve(w, refs) for w in x]
    return x


def as_list(x):
    return x if isinstance(x, list) else [x]


def allowed(statements, action, arn, context):
    for st in statements:
        if st["Effect"] != "Allow" or not any(fnmatch.fnmatchcase(action, a) for a in as_list(st["Action"])):
            continue
        if not any(fnmatch.fnmatchcase(arn, r) for r in as_list(st["Resource"])):
            continue
        conditions = st.get("Condition", {})
        if all(context.get(key) in as_list(want) for op, keys in conditions.items() if op == "StringEquals"
               for key, want in keys.items()) and set(conditions) <= {"StringEquals"}:
            return True
    return False


ARN = "arn:aws:ec2:eu-west-1:123456789012:"
PARAM = "arn:aws:ssm:eu-west-1:123456789012:parameter/"
refs = {"AWS::Partition": "aws", "AWS::Region": "eu-west-1", "AWS::AccountId": "123456789012",
        "AWS::StackName": "demo", "GatewayEip.AllocationId": "eipalloc-0own", "RouteTableIds": ["rtb-1", "rtb-2"],
        "VpcId": "vpc-0own"}
policy = next(p for p in template["Resources"]["GatewayRole"]["Properties"]["Policies"]
              if p["PolicyName"] == "gateway-self-configuration")
statements = resolve(policy["PolicyDocument"]["Statement"], refs)
own = {"aws:ResourceTag/aws:cloudformation:stack-name": "demo", "ec2:Vpc": ARN + "vpc/vpc-0own"}
other = {"aws:ResourceTag/aws:cloudformation:stack-name": "other", "ec2:Vpc": ARN + "vpc/vpc-0other"}
for what, action, arn, context, want in [
    ("claim its own address", "ec2:AssociateAddress", ARN + "elastic-ip/eipalloc-0own", {}, True),
    ("for its own instance", "ec2:AssociateAddress", ARN + "instance/i-0own", own, True),
    ("through an interface of its VPC", "ec2:AssociateAddress", ARN + "network-interface/eni-0own", own, True),
    ("its source/destination check", "ec2:ModifyInstanceAttribute", ARN + "instance/i-0own", own, True),
    ("the route in its first table", "ec2:CreateRoute", ARN + "route-table/rtb-1", {}, True),
    ("the route in its second table", "ec2:ReplaceRoute", ARN + "route-table/rtb-2", {}, True),
    ("publish its metric", "cloudwatch:PutMetricData", "*", {"cloudwatch:namespace": "Ferrowick"}, True),
    ("another stack's address", "ec2:AssociateAddress", ARN + "elastic-ip/eipalloc-0other", {}, False),
    ("for another stack's instance", "ec2:AssociateAddress", ARN + "instance/i-0other", other, False),
    ("an interface of another VPC", "ec2:AssociateAddress", ARN + "network-interface/eni-0other", other, False),
    ("another stack's instance", "ec2:ModifyInstanceAttribute", ARN + "instance/i-0other", other, False),
    ("an untagged instance", "ec2:ModifyInstanceAttribute", ARN + "instance/i-0bare", {}, False),
    ("another route table", "ec2:ReplaceRoute", ARN + "route-table/rtb-9", {}, False),
    ("a table whose id begins like its own", "ec2:CreateRoute", ARN + "route-table/rtb-10", {}, False),
    ("delete a route", "ec2:DeleteRoute", ARN + "route-table/rtb-1", {}, False),
    ("another namespace's metric", "cloudwatch:PutMetricData", "*", {"cloudwatch:namespace": "AWS/EC2"}, False),
    ("read its peer list", "ssm:GetParameter", PARAM + "demo/wireguard/peers", {}, True),
    ("publish its public key", "ssm:PutParameter", PARAM + "demo/wireguard/server-public-key", {}, True),
    ("open a Session Manager channel", "ssmmessages:OpenControlChannel", "*", {}, True),
    ("report to Systems Manager", "ssm:UpdateInstanceInformation", ARN + "instance/i-0own", {}, True),
    ("read another stack's parameter", "ssm:GetParameter", PARAM + "other/wireguard/peers", {}, False),
    ("read a parameter outside any stack", "ssm:GetParameter", PARAM + "prod/database-password", {}, False),
    ("read several parameters", "ssm:GetParameters", PARAM + "prod/database-password", {}, False),
    ("read parameters by path", "ssm:GetParametersByPath", PARAM + "prod", {}, False),
    ("read a stack's parameter outside its key's folder", "ssm:GetParameter", PARAM + "demo-other/x", {}, False),
]:
    check(f"gateway role: {what}: {'allowed' if want else 'refused'}", allowed(statements, action, arn, context) == want)
# Every policy the role holds is its own inline one: a managed policy (the
# usual one for Session Manager reads every parameter of the account) would
# reach past the stack's own.
gateway_role = template["Resources"]["GatewayRole"]["Properties"]
check("gateway role: no managed policy", not gateway_role.get("ManagedPolicyArns"))
check("gateway role: one inline policy, the one evaluated above", [p["PolicyName"] for p in gateway_role["Policies"]]
      == ["gateway-self-configuration"])

# The private key's encryption key: only the gateway's role may use it, and
# only through Parameter Store; the account administers it but cannot decrypt
# with it, so no IAM policy of the account (the common SSM policy on "*"
# included) can read the key. The boot stores the key under it.
key_refs = dict(refs, **{"GatewayRole.Arn": "arn:aws:iam::123456789012:role/demo-GatewayRole-1"})
key_policy = resolve(template["Resources"]["GatewayKey"]["Properties"]["KeyPolicy"], key_refs)["Statement"]
USE = ("kms:Decrypt", "kms:Encrypt", "kms:GenerateDataKey", "kms:ReEncryptFrom", "kms:CreateGrant")


def may(principal, action, via):
    return any(st["Effect"] == "Allow" and st["Principal"]["AWS"] == principal
               and any(fnmatch.fnmatchcase(action, a) for a in as_list(st["Action"]))
               and all(via == v for v in st.get("Condition", {}).get("StringEquals", {}).values())
               for st in key_policy)


for what, principal, action, via, want in [
    ("the gateway decrypts through Parameter Store", key_refs["GatewayRole.Arn"], "kms:Decrypt",
     "ssm.eu-west-1.amazonaws.com", True),
    ("the gateway encrypts through Parameter Store", key_refs["GatewayRole.Arn"], "kms:Encrypt",
     "ssm.eu-west-1.amazonaws.com", True),
    ("the gateway's credentials used directly", key_refs["GatewayRole.Arn"], "kms:Decrypt", None, False),
    ("the account schedules the key's deletion", "arn:aws:iam::123456789012:root", "kms:ScheduleKeyDeletion",
     None, True),
] + [(f"the account cannot {a}", "arn:aws:iam::123456789012:root", a, "ssm.eu-west-1.amazonaws.com", False)
     for a in USE]:
    check(f"key policy: {what}", may(principal, action, via) == want)
boot_text = template["Resources"]["GatewayLaunchTemplate"]["Properties"]["LaunchTemplateData"]["UserData"]["Fn::Base64"].value[0]
check("the private key is stored under the stack's key",
      '--type SecureString --key-id "alias/ferrowick/${AWS::StackName}"' in boot_text
      and template["Resources"]["GatewayKeyAlias"]["Properties"]["AliasName"].value
      == "alias/ferrowick/${AWS::StackName}")

# TCP slots.
c, r, o = evaluate({})
slot_resources = {f"{k}{n}" for n in range(1, 11) for k in ("TcpTargetGroup", "TcpListener")}
check("unused slots build nothing", not slot_resources & r and not {f"TcpTarget{n}" for n in range(1, 11)} & o)
c, r, o = evaluate({"TcpPort3": 5432, "TcpTargetPort3": 5432, "TcpTargetPort4": 22})
check("slot 3 used: its two resources and output", {"TcpTargetGroup3", "TcpListener3"} <= r and "TcpTarget3" in o)
check("only slot 3", len(slot_resources & r) == 2 and "TcpListener4" not in r)

# The load balancer has its own security group from the start (a network load
# balancer made without one can never be given one), and the gateway admits
# that group alone: no rule of the gateway's names an address range for TCP.
lb = template["Resources"]["LoadBalancer"]["Properties"]
check("the load balancer is made with its own group",
      [g.value for g in lb["SecurityGroups"]] == ["LoadBalancerSecurityGroup"])
gateway_rules = template["Resources"]["GatewaySecurityGroup"]["Properties"]["SecurityGroupIngress"]
tcp_rules = [rule for rule in gateway_rules if rule["IpProtocol"] == "tcp"]
check("the gateway admits TCP from the load balancer's group only",
      len(tcp_rules) == 1 and tcp_rules[0]["SourceSecurityGroupId"].value == "LoadBalancerSecurityGroup"
      and not any("CidrIp" in rule or "CidrIpv6" in rule for rule in tcp_rules))
check("no resource adds rules to a group on the side", not [
    n for n, res in template["Resources"].items() if res["Type"] == "AWS::EC2::SecurityGroupIngress"])

# The allow-list: one inline rule of the load balancer's group per given
# network, by family; an empty entry builds none. Inline, so that an update
# replaces the set as a whole.
lb_rules = template["Resources"]["LoadBalancerSecurityGroup"]["Properties"]["SecurityGroupIngress"]


def allowed(params):
    c, _, _ = evaluate(params)
    params = dict(defaults, **params)
    out = []
    for rule in lb_rules:
        condition, kept, dropped = rule.value
        check(f"allow-list rule under {condition} drops out otherwise", dropped.value == "AWS::NoValue")
        if c[condition]:
            (key, cidr), = ((k, v) for k, v in kept.items() if k.startswith("Cidr"))
            out.append((key, value(cidr, params, c)))
    return out


for what, params, want in [
    ("the default: everyone, both families", {}, [("CidrIp", "0.0.0.0/0"), ("CidrIpv6", "::/0")]),
    ("two IPv4 networks, no IPv6", {"AllowFrom": "198.51.100.0/24,192.0.2.7/32,,,", "AllowFromIpv6": ",,,,"},
     [("CidrIp", "198.51.100.0/24"), ("CidrIp", "192.0.2.7/32")]),
    ("IPv6 only", {"AllowFrom": ",,,,", "AllowFromIpv6": "2001:db8::/32,,,,"}, [("CidrIpv6", "2001:db8::/32")]),
    ("every slot", {"AllowFrom": "10.0.0.1/32,10.0.0.2/32,10.0.0.3/32,10.0.0.4/32,10.0.0.5/32",
                    "AllowFromIpv6": "2001:db8::1/128,2001:db8::2/128,2001:db8::3/128,2001:db8::4/128,2001:db8::5/128"},
     [("CidrIp", f"10.0.0.{n}/32") for n in range(1, 6)] + [("CidrIpv6", f"2001:db8::{n}/128") for n in range(1, 6)]),
]:
    check(f"allow-list, {what}: its rules", allowed(params) == want)

# The TLS port and the service address.
check("443 has no port in the address", tls_url({"TlsListenerPort": 443}) == "https://${ServiceDomainName}")
check("8443 appends the port", tls_url({"TlsListenerPort": 8443}) == "https://${ServiceDomainName}:${TlsListenerPort}")

# The wake role trusts the account when no principal is given.
c, _, _ = evaluate({"AppPrincipalArn": ""})
check("no principal: the account", not c["HasAppPrincipal"])
c, _, _ = evaluate({"AppPrincipalArn": "arn:aws:iam::1:user/app"})
check("a principal is trusted", c["HasAppPrincipal"])
# Every role of the stack carries the deploy identity's boundary when the
# installer gives one, and none (an administrator's account) when it does not.
def boundaries(given):
    c, _, _ = evaluate({"PermissionsBoundary": given})
    out = {}
    for name, res in template["Resources"].items():
        if res["Type"] != "AWS::IAM::Role":
            continue
        b = res["Properties"].get("PermissionsBoundary")
        chosen = b if not (isinstance(b, Tagged) and b.tag == "If") else (b.value[1] if c[b.value[0]] else b.value[2])
        out[name] = None if chosen is None or (isinstance(chosen, Tagged) and chosen.value == "AWS::NoValue") else \
            value(chosen, {**defaults, "PermissionsBoundary": given}, c)
    return out


check("with a boundary, both roles carry it",
      boundaries("arn:aws:iam::1:policy/b") == {"GatewayRole": "arn:aws:iam::1:policy/b", "WakeRole": "arn:aws:iam::1:policy/b"})
check("without one, neither role has a boundary", boundaries("") == {"GatewayRole": None, "WakeRole": None})


# The installer records the deploying identity and the application user,
# separated by a blank. The trust policy, resolved for a parameter value and
# evaluated as STS does for a caller of the same account: the account is the
# principal, and a condition on aws:PrincipalArn names whom it trusts, so a
# principal deleted and made again under its ARN is trusted still.
def trusts(principal_arn, recorded):
    refs = {"AWS::Partition": "aws", "AWS::AccountId": "123456789012", "AppPrincipalArn": recorded}
    c, _, _ = evaluate({"AppPrincipalArn": recorded})
    for st in template["Resources"]["WakeRole"]["Properties"]["AssumeRolePolicyDocument"]["Statement"]:
        if st["Effect"] != "Allow" or st["Action"] != "sts:AssumeRole":
            continue
        account = resolve(st["Principal"]["AWS"], refs)
        if account != "arn:aws:iam::123456789012:root" or principal_arn.split(":")[4] != "123456789012":
            continue
        condition = st.get("Condition")
        if isinstance(condition, Tagged) and condition.tag == "If":
            condition = condition.value[1] if c[condition.value[0]] else condition.value[2]
        if isinstance(condition, Tagged) and condition.tag == "Ref" and condition.value == "AWS::NoValue":
            condition = None
        if condition is None:
            return True
        condition = resolve(condition, refs)
        if set(condition) == {"ArnEquals"} and set(condition["ArnEquals"]) == {"aws:PrincipalArn"}:
            if principal_arn in as_list(condition["ArnEquals"]["aws:PrincipalArn"]):
                return True
    return False


RECORDED = "arn:aws:iam::123456789012:role/Admin arn:aws:iam::123456789012:user/ferrowick-app"
for what, principal, recorded, want in [
    ("the recorded role", "arn:aws:iam::123456789012:role/Admin", RECORDED, True),
    ("the recorded application user", "arn:aws:iam::123456789012:user/ferrowick-app", RECORDED, True),
    ("another user of the account", "arn:aws:iam::123456789012:user/someone", RECORDED, False),
    ("a role whose name begins like the recorded one", "arn:aws:iam::123456789012:role/AdminX", RECORDED, False),
    ("the recorded name in another account", "arn:aws:iam::999999999999:role/Admin", RECORDED, False),
    ("nothing recorded: any principal of the account", "arn:aws:iam::123456789012:user/someone", "", True),
    ("nothing recorded: not another account", "arn:aws:iam::999999999999:user/someone", "", False),
]:
    check(f"wake role trust: {what}: {'trusted' if want else 'refused'}", trusts(principal, recorded) == want)
statement = template["Resources"]["WakeRole"]["Properties"]["AssumeRolePolicyDocument"]["Statement"][0]
check("wake role trust: the account is the principal, never a recorded ARN, which a re-made principal would not match",
      resolve(statement["Principal"]["AWS"], {"AWS::Partition": "aws", "AWS::AccountId": "1"})
      == "arn:aws:iam::1:root")

print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
