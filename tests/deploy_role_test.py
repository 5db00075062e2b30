#!/usr/bin/env python3
"""The deploy identity template (infra/deploy-role.yaml) against what the
program and the gateway stack really need.

The AWS operations are read from the program's sources (every request a
service client sends, by service and operation name), the resource types and
parameter types from the gateway stack's template. Each operation is mapped
to the IAM action and resource it is authorised as, and to the identity that
makes it; each gateway resource type to the actions CloudFormation performs
with the identity's service role. The template's policies are then evaluated
by a small IAM evaluator of our own (Allow/Deny, wildcards, the condition
operators the template uses), and:

  * every request the program makes is allowed to the identity that makes it:
    the install path's to both users (the first install runs as the installing
    user's profile; a later one on a machine that keeps ferrowick-app's key
    for the account runs as ferrowick-app throughout), the rest to the user
    whose client makes it;
  * every action CloudFormation needs for the gateway stack is allowed to
    the service role, and refused to both users;
  * tables of requests outside the program's needs are refused, to the users
    and to the service role;
  * the boundary allows exactly the actions the gateway's roles use;
  * no statement grants an action that nothing above needs;
  * each policy fits IAM's size limit, and cfn-lint accepts the template.

tests/deploy_role_simulate_test.py evaluates the same policies with a real
IAM policy evaluator.

Usage: deploy_role_test.py SOURCE_DIR
"""
import json
import os
import re
import subprocess
import sys

from cfn_yaml import Tagged, load

SOURCE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
TEMPLATE = os.path.join(SOURCE, "infra", "deploy-role.yaml")
GATEWAY = os.path.join(SOURCE, "infra", "gateway.yaml")

ACCOUNT = "123456789012"
REGION = "eu-west-1"
IDENTITY_STACK = "ferrowick-deploy-role"
STACK = f"ferrowick-{ACCOUNT}-{REGION}"  # the installer's default stack name
INSTALLER, APP = "installer", "app"
# The identity stack as an account makes it, publishing under DOMAIN.
DOMAIN = "example.com"
HOSTNAME = f"app.{DOMAIN}"
SAMPLE_PARAMETERS = {"PublishDomains": DOMAIN}
# The install path: whichever of the two the credential resolution hands back.
INSTALL = "install"
WHO = {INSTALLER: (INSTALLER,), APP: (APP,), INSTALL: (INSTALLER, APP)}

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}{': ' + detail if detail else ''}")


# ---- Evaluating CloudFormation YAML ---------------------------------------------

NO_VALUE = object()


class Resolver:
    """Evaluates the intrinsic functions the identity template uses, for one
    set of parameter values, as CloudFormation would in ACCOUNT."""

    def __init__(self, template, overrides=None):
        self.t = template
        self.params = {k: str(v.get("Default", "")) for k, v in template.get("Parameters", {}).items()}
        self.params.update(SAMPLE_PARAMETERS)
        self.params.update(overrides or {})
        for k, v in template.get("Parameters", {}).items():
            if v.get("Type") == "CommaDelimitedList" and isinstance(self.params.get(k), str):
                self.params[k] = self.params[k].split(",")
        self.pseudo = {"AWS::Partition": "aws", "AWS::AccountId": ACCOUNT, "AWS::Region": "us-east-1",
                       "AWS::StackName": IDENTITY_STACK, "AWS::NoValue": NO_VALUE}
        self.conditions = {}
        for name, expr in template.get("Conditions", {}).items():
            self.conditions[name] = self.value(expr)

    def ref(self, name):
        if name in self.pseudo:
            return self.pseudo[name]
        if name in self.params:
            return self.params[name]
        res = self.t["Resources"][name]
        if res["Type"] == "AWS::IAM::User":
            return self.value(res["Properties"]["UserName"])
        if res["Type"] == "AWS::IAM::ManagedPolicy":
            named = res["Properties"].get("ManagedPolicyName")
            return f"arn:aws:iam::{ACCOUNT}:policy/{self.value(named) if named else IDENTITY_STACK + '-' + name}"
        if res["Type"] == "AWS::IAM::Role":
            named = res["Properties"].get("RoleName")
            return self.value(named) if named else f"{IDENTITY_STACK}-{name}-ABCDEF123456"
        raise ValueError(f"Ref to {res['Type']} is not modelled")

    def getatt(self, name, attr):
        res = self.t["Resources"][name]
        if res["Type"] == "AWS::IAM::User" and attr == "Arn":
            return f"arn:aws:iam::{ACCOUNT}:user/{self.ref(name)}"
        if res["Type"] == "AWS::IAM::Role" and attr == "Arn":
            return f"arn:aws:iam::{ACCOUNT}:role/{self.ref(name)}"
        raise ValueError(f"GetAtt {name}.{attr} is not modelled")

    def sub(self, text, names):
        def one(m):
            key = m.group(1)
            if key.startswith("!"):
                return "${" + key[1:] + "}"
            if key in names:
                return str(names[key])
            if "." in key:
                return self.getatt(*key.split(".", 1))
            return str(self.ref(key))
        return re.sub(r"\$\{([^}]+)\}", one, text)

    def value(self, x):
        if isinstance(x, Tagged):
            v = x.value
            if x.tag == "Ref":
                return self.ref(v)
            if x.tag == "Sub":
                if isinstance(v, list):
                    return self.sub(v[0], {k: self.value(e) for k, e in v[1].items()})
                return self.sub(v, {})
            if x.tag == "GetAtt":
                return self.getatt(*(v.split(".", 1) if isinstance(v, str) else v))
            if x.tag == "If":
                return self.value(v[1] if self.conditions[v[0]] else v[2])
            if x.tag == "Equals":
                a, b = (self.value(e) for e in v)
                return str(a) == str(b)
            if x.tag == "Not":
                return not self.value(v[0])
            if x.tag == "Join":
                return v[0].join(str(e) for e in self.value(v[1]))
            if x.tag == "Split":
                return str(self.value(v[1])).split(v[0])
            raise ValueError(f"!{x.tag} is not modelled")
        if isinstance(x, dict):
            out = {}
            for k, e in x.items():
                if k in ("Fn::If", "Ref", "Fn::Sub", "Fn::GetAtt"):
                    return self.value(Tagged(k.replace("Fn::", ""), e))
                r = self.value(e)
                if r is not NO_VALUE:
                    out[k] = r
            return out
        if isinstance(x, list):
            return [r for r in (self.value(e) for e in x) if r is not NO_VALUE]
        return x


def policies_by_principal(template, overrides=None):
    """User or role name -> list of resolved policy documents, from every way
    the template can give a user or a role a policy; and every managed
    policy's document by ARN (the boundary among them)."""
    r = Resolver(template, overrides)
    resources = template["Resources"]
    names, docs = {}, {}
    for name, res in resources.items():
        if res["Type"] in ("AWS::IAM::User", "AWS::IAM::Role"):
            names[name] = r.ref(name)
    out = {u: [] for u in names.values()}
    for name, res in resources.items():
        props = res.get("Properties", {})
        kind = res["Type"]
        if kind == "AWS::IAM::ManagedPolicy":
            docs[r.ref(name)] = r.value(props["PolicyDocument"])
            for u in props.get("Users", []) + props.get("Roles", []):
                out[r.value(u)].append(docs[r.ref(name)])
        elif kind == "AWS::IAM::Policy":
            for u in props.get("Users", []) + props.get("Roles", []):
                out[r.value(u)].append(r.value(props["PolicyDocument"]))
        elif kind.startswith("AWS::IAM::") and kind not in ("AWS::IAM::User", "AWS::IAM::Role"):
            failures.append(f"{name}: {kind} is not modelled by this test")
    for name, res in resources.items():
        if res["Type"] not in ("AWS::IAM::User", "AWS::IAM::Role"):
            continue
        props = res["Properties"]
        for arn in r.value(props.get("ManagedPolicyArns", [])):
            out[names[name]].append(docs[arn])
        for inline in r.value(props.get("Policies", [])):
            out[names[name]].append(inline["PolicyDocument"])
    return out, docs


def policies_by_user(template, overrides=None):
    """User name -> list of resolved policy documents."""
    out, docs = policies_by_principal(template, overrides)
    users = {Resolver(template, overrides).ref(n) for n, res in template["Resources"].items()
             if res["Type"] == "AWS::IAM::User"}
    return {u: d for u, d in out.items() if u in users}, docs


# ---- A small IAM policy evaluator ----------------------------------------------

def wildcard(pattern, value, fold):
    rx = "".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in pattern)
    return re.fullmatch(rx, value, re.IGNORECASE if fold else 0) is not None


def as_list(x):
    return x if isinstance(x, list) else [x]


def condition_holds(operator, key, wanted, context):
    """AWS's semantics for the operators the template uses; an operator this
    evaluator does not know fails the test rather than guessing."""
    have = context.get(key.lower())
    wanted = [str(w) for w in as_list(wanted)]
    op = operator
    if_exists = op.endswith("IfExists")
    if if_exists:
        op = op[: -len("IfExists")]
    if op.startswith("ForAllValues:"):
        # True when the key is absent or every value it carries is wanted.
        base = op.split(":", 1)[1]
        return all(condition_holds(base, key, wanted, {key.lower(): [v]}) for v in (have or []))
    if op.startswith("ForAnyValue:"):
        base = op.split(":", 1)[1]
        return any(condition_holds(base, key, wanted, {key.lower(): [v]}) for v in (have or []))
    if op == "Null":
        return (have is None) == (wanted[0].lower() == "true")
    if have is None:
        return if_exists
    if op == "StringEquals" or op == "ArnEquals":
        return any(h == w for h in have for w in wanted)
    if op == "StringLike" or op == "ArnLike":
        return any(wildcard(w, h, False) for h in have for w in wanted)
    raise ValueError(f"condition operator {operator} is not modelled")


def statement_applies(st, action, resource, context):
    if "Action" in st:
        if not any(wildcard(a, action, True) for a in as_list(st["Action"])):
            return False
    elif any(wildcard(a, action, True) for a in as_list(st["NotAction"])):
        return False
    if "Resource" in st:
        if not any(wildcard(r, resource, False) for r in as_list(st["Resource"])):
            return False
    elif any(wildcard(r, resource, False) for r in as_list(st["NotResource"])):
        return False
    for operator, keys in st.get("Condition", {}).items():
        for key, wanted in keys.items():
            if not condition_holds(operator, key, wanted, context):
                return False
    return True


def decide(docs, action, resource, context=None):
    """'allow', or why not: an explicit deny wins, no allow is an implicit deny."""
    ctx = {k.lower(): as_list(v) for k, v in (context or {}).items()}
    allowed = False
    for doc in docs:
        for st in as_list(doc["Statement"]):
            if statement_applies(st, action, resource, ctx):
                if st["Effect"] == "Deny":
                    return f"denied by {st.get('Sid', '?')}"
                allowed = True
    return "allow" if allowed else "no statement allows it"


# ---- Sample resources (as AWS names them for the default stack) -----------------

def arn(service, rest, region=REGION, account=ACCOUNT):
    return f"arn:aws:{service}:{region}:{account}:{rest}"


STACK_ARN = arn("cloudformation", f"stack/{STACK}/0f6e1a40-0000-11ef-9c9a-0a1b2c3d4e5f")
IDENTITY_STACK_ARN = arn("cloudformation", f"stack/{IDENTITY_STACK}/1a2b3c40-0000-11ef-9c9a-0a1b2c3d4e5f", "us-east-1")
OTHER_STACK_ARN = arn("cloudformation", "stack/payroll/77aa0000-0000-11ef-9c9a-0a1b2c3d4e5f")
ZONE = "arn:aws:route53:::hostedzone/Z0123456789ABCDEFGHIJ"
CHANGE = "arn:aws:route53:::change/C0123456789ABCDEFGHIJ"


def param(name):
    return arn("ssm", "parameter" + name)


PEERS = param(f"/{STACK}/wireguard/peers")
SERVER_PUBLIC = param(f"/{STACK}/wireguard/server-public-key")
SERVER_PRIVATE = param(f"/{STACK}/wireguard/server-private-key")
WIREGUARD_PATH = param(f"/{STACK}/wireguard")
# Target group names are generated and short; the stack tag says whose it is.
TARGET_GROUP = arn("elasticloadbalancing", "targetgroup/ferrow-Targe-1X2Y3Z4W5V6U/0123456789abcdef")
OURS = {"aws:ResourceTag/aws:cloudformation:stack-name": STACK}
THEIRS = {"aws:ResourceTag/aws:cloudformation:stack-name": "payroll"}
GROUP = arn("autoscaling", f"autoScalingGroup:9d8c7b6a-0000-4000-8000-000000000000:autoScalingGroupName/{STACK}-GatewayGroup-ABCDEF123456")
OTHER_GROUP = arn("autoscaling", "autoScalingGroup:1d8c7b6a-0000-4000-8000-000000000000:autoScalingGroupName/payroll-web")
WAKE_ROLE = f"arn:aws:iam::{ACCOUNT}:role/{STACK}-WakeRole-ABCDEF123456"
GATEWAY_ROLE = f"arn:aws:iam::{ACCOUNT}:role/{STACK}-GatewayRole-ABCDEF123456"
INSTANCE_PROFILE = f"arn:aws:iam::{ACCOUNT}:instance-profile/{STACK}-GatewayInstanceProfile-ABCDEF123456"
ADMIN_ROLE = f"arn:aws:iam::{ACCOUNT}:role/Admin"
APP_USER = f"arn:aws:iam::{ACCOUNT}:user/ferrowick-app"
INSTALLER_USER = f"arn:aws:iam::{ACCOUNT}:user/ferrowick-installer"
KEY = arn("kms", "key/1234abcd-12ab-34cd-56ef-1234567890ab")
ALIAS = arn("kms", f"alias/ferrowick/{STACK}")
ALARM = arn("cloudwatch", f"alarm:{STACK}-idle")
TOPIC = arn("sns", f"{STACK}-AlarmTopic-ABCDEF123456")
SUBSCRIPTION = TOPIC + ":0a1b2c3d-0000-4000-8000-000000000000"
CERTIFICATE = arn("acm", "certificate/0a1b2c3d-0000-4000-8000-000000000000")
LOAD_BALANCER = arn("elasticloadbalancing", "loadbalancer/net/ferrow-LoadB-1X2Y3Z4W5V6U/0123456789abcdef")
LISTENER = arn("elasticloadbalancing", "listener/net/ferrow-LoadB-1X2Y3Z4W5V6U/0123456789abcdef/fedcba9876543210")
SECURITY_GROUP = arn("ec2", "security-group/sg-0123456789abcdef0")
RULE = arn("ec2", "security-group-rule/sgr-0123456789abcdef0")
VPC = arn("ec2", "vpc/vpc-0123456789abcdef0")
EIP = arn("ec2", "elastic-ip/eipalloc-0123456789abcdef0")
LAUNCH_TEMPLATE = arn("ec2", "launch-template/lt-0123456789abcdef0")
INSTANCE = arn("ec2", "instance/i-0123456789abcdef0")
VOLUME = arn("ec2", "volume/vol-0123456789abcdef0")
INTERFACE = arn("ec2", "network-interface/eni-0123456789abcdef0")
SUBNET = arn("ec2", "subnet/subnet-0123456789abcdef0")
IMAGE = arn("ec2", "image/ami-0123456789abcdef0", account="")
SSM_CORE = "arn:aws:iam::aws:policy/AmazonSSMManagedInstanceCore"
# The deploy identity's service role and the boundary of the gateway's roles,
# by the names the program looks for (src/awsops/appidentity.h).
_IDENTITY_HEADER = open(os.path.join(SOURCE, "src", "awsops", "appidentity.h")).read()
SERVICE_ROLE_NAME = re.search(r'kServiceRole\[\]\s*=\s*"([^"]+)"', _IDENTITY_HEADER).group(1)
BOUNDARY_NAME = re.search(r'kGatewayBoundary\[\]\s*=\s*"([^"]+)"', _IDENTITY_HEADER).group(1)
SERVICE_ROLE = f"arn:aws:iam::{ACCOUNT}:role/{SERVICE_ROLE_NAME}"
BOUNDARY = f"arn:aws:iam::{ACCOUNT}:policy/{BOUNDARY_NAME}"
WITH_ROLE = {"cloudformation:RoleArn": [SERVICE_ROLE]}
TO_CLOUDFORMATION = {"iam:PassedToService": ["cloudformation.amazonaws.com"]}
LATEST_IMAGE = arn("ssm", "parameter/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64", account="")
VIA_CFN = {"aws:CalledVia": ["cloudformation.amazonaws.com"]}

# ---- The program's requests, from its sources -----------------------------------

# How the sources name a service client, and the IAM prefix of its service.
CLIENTS = {"CFN": "cloudformation", "SSM": "ssm", "ELB": "elasticloadbalancing", "EC2": "ec2",
           "Route53": "route53", "STS": "sts", "sts": "sts", "iam": "iam", "IAM": "iam",
           "asg": "autoscaling", "AutoScaling": "autoscaling", "portal": "sso-portal"}

CALL = re.compile(r'(?:Make\(aws::services::k(\w+)\)|\b(\w+)\)?)\s*(?:->|\.)\s*(?:Query|Json|RestXml|RestJsonUnsigned)'
                  r'\(\s*ctx\s*,\s*"(\w+)"')
ANY_CALL = re.compile(r"(?:->|\.)\s*(?:Query|Json|RestXml|RestJsonUnsigned)\s*\(")


def program_requests():
    found = {}
    for top in ("src", "cmd"):
        for dirpath, _, files in os.walk(os.path.join(SOURCE, top)):
            for f in files:
                if not f.endswith(".cpp") or f.endswith(("_test.cpp", "_fuzz.cpp")):
                    continue
                path = os.path.join(dirpath, f)
                text = open(path).read()
                calls = CALL.findall(text)
                rel = os.path.relpath(path, SOURCE)
                check(f"{rel}: every request names its operation as a literal",
                      len(calls) == len(ANY_CALL.findall(text)),
                      f"{len(ANY_CALL.findall(text))} request calls, {len(calls)} understood")
                for made, receiver, op in calls:
                    client = made or receiver
                    if client not in CLIENTS:
                        failures.append(f"{rel}: a request through '{client}' ({op}): add the client to CLIENTS")
                        continue
                    found.setdefault((CLIENTS[client], op), set()).add(rel)
    return found


# Each request: the checks that authorise it, as (who, IAM action, resource,
# request context). None: no IAM permission is involved.
#   install:   `ferrowick install`, deployment and finish stages. The first
#              install's deployment stage runs as the AWS profile (the
#              installing user); once the account is known and ferrowick-app's
#              key is kept for it, the credentials resolve to that key, so the
#              first install's finish stage and every stage of a later install
#              run as ferrowick-app (discovery, the change set, the stack
#              update, the hostname, registration, the wake, the target check);
#   installer: what only ever runs with the AWS profile: the region list,
#              making and deleting ferrowick-app's keys, and uninstall's
#              deletion of the stack and its parameters;
#   app:       besides the install path, leaving the deployment's target
#              groups as uninstall does, which the app's key may also do.
REQUESTS = {
    # AWS answers it for every identity, whatever its policies say.
    ("sts", "GetCallerIdentity"): None,
    # The Identity Center portal authenticates by its session's bearer token.
    ("sso-portal", "GetRoleCredentials"): None,
    ("sts", "AssumeRole"): [(INSTALL, "sts:AssumeRole", WAKE_ROLE, {})],
    ("ec2", "DescribeRegions"): [(INSTALLER, "ec2:DescribeRegions", "*", {})],
    # Discovery: the network, the route tables, the hosted zone.
    ("ec2", "DescribeVpcs"): [(INSTALL, "ec2:DescribeVpcs", "*", {})],
    ("ec2", "DescribeRouteTables"): [(INSTALL, "ec2:DescribeRouteTables", "*", {})],
    # Whose instance a route into the tunnel subnet leads to.
    ("ec2", "DescribeInstances"): [(INSTALL, "ec2:DescribeInstances", "*", {})],
    # Uninstall's removal of the gateway's routes, with the named profile.
    ("ec2", "DeleteRoute"): [(INSTALLER, "ec2:DeleteRoute", arn("ec2", "route-table/rtb-0123456789abcdef0"), {})],
    ("ec2", "DescribeSubnets"): [(INSTALL, "ec2:DescribeSubnets", "*", {})],
    ("ec2", "DescribeInstanceTypeOfferings"): [(INSTALL, "ec2:DescribeInstanceTypeOfferings", "*", {})],
    ("route53", "ListHostedZones"): [(INSTALL, "route53:ListHostedZones", "*", {})],
    # The zone's name servers, compared with the delegation the DNS shows.
    ("route53", "GetHostedZone"): [(INSTALL, "route53:GetHostedZone", ZONE, {})],
    # The alias is written on every install and removed on uninstall.
    ("route53", "ChangeResourceRecordSets"): [
        (INSTALL, "route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["A"],
                                                             "route53:ChangeResourceRecordSetsNormalizedRecordNames": [HOSTNAME]})],
    # The change set, on a new stack or an existing one, and the stack's
    # progress and outputs.
    ("cloudformation", "DescribeStacks"): [(INSTALL, "cloudformation:DescribeStacks", STACK_ARN, {})],
    ("cloudformation", "GetTemplateSummary"): [(INSTALL, "cloudformation:GetTemplateSummary", "*", {})],
    ("cloudformation", "DescribeStackEvents"): [(INSTALL, "cloudformation:DescribeStackEvents", STACK_ARN, {})],
    # Always with the service role, which the caller hands to CloudFormation.
    ("cloudformation", "CreateChangeSet"): [(INSTALL, "cloudformation:CreateChangeSet", STACK_ARN, WITH_ROLE),
                                            (INSTALL, "iam:PassRole", SERVICE_ROLE, TO_CLOUDFORMATION)],
    ("cloudformation", "DescribeChangeSet"): [(INSTALL, "cloudformation:DescribeChangeSet", STACK_ARN, {})],
    ("cloudformation", "DeleteChangeSet"): [(INSTALL, "cloudformation:DeleteChangeSet", STACK_ARN, {})],
    ("cloudformation", "ExecuteChangeSet"): [(INSTALL, "cloudformation:ExecuteChangeSet", STACK_ARN, {})],
    ("cloudformation", "DeleteStack"): [(INSTALLER, "cloudformation:DeleteStack", STACK_ARN, WITH_ROLE),
                                        (INSTALLER, "iam:PassRole", SERVICE_ROLE, TO_CLOUDFORMATION)],
    # The gateway's published key, and the peer list.
    ("ssm", "GetParameter"): [(INSTALL, "ssm:GetParameter", PEERS, {}), (INSTALL, "ssm:GetParameter", SERVER_PUBLIC, {})],
    # The latest Amazon Linux image, looked up by the installer itself.
    ("ssm", "GetParameters"): [(INSTALL, "ssm:GetParameters", LATEST_IMAGE, {})],
    ("ssm", "PutParameter"): [(INSTALL, "ssm:PutParameter", PEERS, {})],
    ("ssm", "GetParametersByPath"): [(INSTALLER, "ssm:GetParametersByPath", WIREGUARD_PATH, {})],
    ("ssm", "DeleteParameters"): [(INSTALLER, "ssm:DeleteParameters", p, {}) for p in (PEERS, SERVER_PUBLIC, SERVER_PRIVATE)],
    ("elasticloadbalancing", "RegisterTargets"): [(INSTALL, "elasticloadbalancing:RegisterTargets", TARGET_GROUP, OURS)],
    ("elasticloadbalancing", "DeregisterTargets"): [
        (INSTALLER, "elasticloadbalancing:DeregisterTargets", TARGET_GROUP, OURS),
        (APP, "elasticloadbalancing:DeregisterTargets", TARGET_GROUP, OURS)],
    # The finish stage's check of this machine's target.
    ("elasticloadbalancing", "DescribeTargetHealth"): [(INSTALL, "elasticloadbalancing:DescribeTargetHealth", "*", {})],
    # The finish stage's wake: normally under the stack's wake role; with no
    # wake role recorded, the caller's own rights.
    ("autoscaling", "DescribeAutoScalingGroups"): [(INSTALL, "autoscaling:DescribeAutoScalingGroups", "*", {})],
    ("autoscaling", "SetDesiredCapacity"): [(INSTALL, "autoscaling:SetDesiredCapacity", GROUP, {})],
    ("iam", "GetUser"): [(INSTALLER, "iam:GetUser", APP_USER, {})],
    # The deploy identity's service role, before a change set and before a
    # stack's deletion. (A caller signed in through a role also asks for that
    # role's path; both users here are IAM users.)
    ("iam", "GetRole"): [(INSTALL, "iam:GetRole", SERVICE_ROLE, {})],
    ("iam", "ListAccessKeys"): [(INSTALLER, "iam:ListAccessKeys", APP_USER, {})],
    ("iam", "CreateAccessKey"): [(INSTALLER, "iam:CreateAccessKey", APP_USER, {})],
    ("iam", "DeleteAccessKey"): [(INSTALLER, "iam:DeleteAccessKey", APP_USER, {})],
}

# ---- What CloudFormation does with the installing user's rights -----------------

EC2_DESCRIBE = [("ec2:DescribeSecurityGroups", "*"), ("ec2:DescribeAddresses", "*"), ("ec2:DescribeLaunchTemplates", "*"),
                ("ec2:DescribeLaunchTemplateVersions", "*"), ("ec2:DescribeSubnets", "*"), ("ec2:DescribeVpcs", "*"),
                ("ec2:DescribeInternetGateways", "*"), ("ec2:DescribeAccountAttributes", "*"),
                ("ec2:DescribeInstances", "*"), ("ec2:DescribeImages", "*"), ("ec2:DescribeNetworkInterfaces", "*")]

# Per gateway resource type: the actions its create, update and delete make,
# and the resource each is authorised on.
RESOURCE_TYPES = {
    "AWS::EC2::SecurityGroup": [
        ("ec2:CreateSecurityGroup", SECURITY_GROUP), ("ec2:CreateSecurityGroup", VPC),
        ("ec2:DeleteSecurityGroup", SECURITY_GROUP), ("ec2:AuthorizeSecurityGroupIngress", SECURITY_GROUP),
        ("ec2:RevokeSecurityGroupIngress", SECURITY_GROUP), ("ec2:AuthorizeSecurityGroupEgress", SECURITY_GROUP),
        ("ec2:RevokeSecurityGroupEgress", SECURITY_GROUP), ("ec2:ModifySecurityGroupRules", RULE),
        ("ec2:UpdateSecurityGroupRuleDescriptionsIngress", SECURITY_GROUP),
        ("ec2:CreateTags", SECURITY_GROUP), ("ec2:DeleteTags", SECURITY_GROUP)] + EC2_DESCRIBE,
    "AWS::EC2::SecurityGroupIngress": [
        ("ec2:AuthorizeSecurityGroupIngress", SECURITY_GROUP), ("ec2:RevokeSecurityGroupIngress", SECURITY_GROUP),
        ("ec2:UpdateSecurityGroupRuleDescriptionsIngress", SECURITY_GROUP),
        ("ec2:DescribeSecurityGroupRules", "*")],
    # An older stack's roles take the boundary on their next update.
    "AWS::IAM::Role": [(a, GATEWAY_ROLE) for a in (
        "iam:CreateRole", "iam:DeleteRole", "iam:GetRole", "iam:UpdateRole", "iam:UpdateRoleDescription",
        "iam:UpdateAssumeRolePolicy", "iam:PutRolePolicy", "iam:GetRolePolicy", "iam:DeleteRolePolicy",
        "iam:ListRolePolicies", "iam:ListAttachedRolePolicies", "iam:ListInstanceProfilesForRole",
        "iam:TagRole", "iam:UntagRole", "iam:PutRolePermissionsBoundary")],
    "AWS::IAM::InstanceProfile": [(a, INSTANCE_PROFILE) for a in (
        "iam:CreateInstanceProfile", "iam:DeleteInstanceProfile", "iam:GetInstanceProfile",
        "iam:AddRoleToInstanceProfile", "iam:RemoveRoleFromInstanceProfile")] + [
        ("iam:PassRole", GATEWAY_ROLE)],
    "AWS::KMS::Key": [("kms:CreateKey", "*")] + [(a, KEY) for a in (
        "kms:DescribeKey", "kms:GetKeyPolicy", "kms:PutKeyPolicy", "kms:GetKeyRotationStatus",
        "kms:ListResourceTags", "kms:TagResource", "kms:UntagResource", "kms:UpdateKeyDescription",
        "kms:EnableKey", "kms:DisableKey", "kms:EnableKeyRotation", "kms:DisableKeyRotation",
        "kms:ScheduleKeyDeletion")],
    "AWS::KMS::Alias": [("kms:ListAliases", "*")] + [(a, r) for a in ("kms:CreateAlias", "kms:UpdateAlias", "kms:DeleteAlias")
                                                   for r in (ALIAS, KEY)],
    "AWS::EC2::EIP": [("ec2:AllocateAddress", EIP), ("ec2:ReleaseAddress", EIP), ("ec2:DisassociateAddress", EIP),
                      ("ec2:CreateTags", EIP), ("ec2:DeleteTags", EIP), ("ec2:DescribeAddresses", "*")],
    "AWS::EC2::LaunchTemplate": [(a, LAUNCH_TEMPLATE) for a in (
        "ec2:CreateLaunchTemplate", "ec2:CreateLaunchTemplateVersion", "ec2:ModifyLaunchTemplate",
        "ec2:DeleteLaunchTemplate", "ec2:DeleteLaunchTemplateVersions", "ec2:CreateTags")] + [
        ("iam:PassRole", GATEWAY_ROLE), ("ec2:DescribeLaunchTemplates", "*"), ("ec2:DescribeLaunchTemplateVersions", "*")],
    # The group checks that the caller may run what the launch template launches.
    "AWS::AutoScaling::AutoScalingGroup": [(a, GROUP) for a in (
        "autoscaling:CreateAutoScalingGroup", "autoscaling:UpdateAutoScalingGroup", "autoscaling:DeleteAutoScalingGroup",
        "autoscaling:SetDesiredCapacity", "autoscaling:CreateOrUpdateTags", "autoscaling:DeleteTags",
        "autoscaling:EnableMetricsCollection", "autoscaling:DisableMetricsCollection", "autoscaling:SuspendProcesses",
        "autoscaling:ResumeProcesses", "autoscaling:TerminateInstanceInAutoScalingGroup")] + [
        ("autoscaling:DescribeAutoScalingGroups", "*"), ("autoscaling:DescribeScalingActivities", "*"),
        ("autoscaling:DescribeAutoScalingInstances", "*")] + [
        ("ec2:RunInstances", r) for r in (INSTANCE, VOLUME, INTERFACE, SUBNET, SECURITY_GROUP, LAUNCH_TEMPLATE, IMAGE)] + [
        ("ec2:CreateTags", INSTANCE), ("ec2:CreateTags", VOLUME), ("iam:PassRole", GATEWAY_ROLE)] + EC2_DESCRIBE,
    "AWS::AutoScaling::ScalingPolicy": [("autoscaling:PutScalingPolicy", GROUP), ("autoscaling:DeletePolicy", GROUP),
                                        ("autoscaling:DescribePolicies", "*")],
    "AWS::CloudWatch::Alarm": [(a, ALARM) for a in (
        "cloudwatch:PutMetricAlarm", "cloudwatch:DeleteAlarms", "cloudwatch:TagResource", "cloudwatch:UntagResource",
        "cloudwatch:ListTagsForResource")] + [("cloudwatch:DescribeAlarms", "*")],
    "AWS::CertificateManager::Certificate": [("acm:RequestCertificate", "*")] + [(a, CERTIFICATE) for a in (
        "acm:DescribeCertificate", "acm:DeleteCertificate", "acm:AddTagsToCertificate", "acm:RemoveTagsFromCertificate",
        "acm:ListTagsForCertificate")] + [("route53:GetChange", CHANGE)],
    "AWS::ElasticLoadBalancingV2::LoadBalancer": [(a, LOAD_BALANCER) for a in (
        "elasticloadbalancing:CreateLoadBalancer", "elasticloadbalancing:DeleteLoadBalancer",
        "elasticloadbalancing:ModifyLoadBalancerAttributes", "elasticloadbalancing:SetSubnets",
        "elasticloadbalancing:SetSecurityGroups", "elasticloadbalancing:AddTags", "elasticloadbalancing:RemoveTags")] + [
        ("elasticloadbalancing:DescribeLoadBalancers", "*"), ("elasticloadbalancing:DescribeLoadBalancerAttributes", "*"),
        ("elasticloadbalancing:DescribeTags", "*")] + EC2_DESCRIBE,
    "AWS::ElasticLoadBalancingV2::TargetGroup": [(a, TARGET_GROUP) for a in (
        "elasticloadbalancing:CreateTargetGroup", "elasticloadbalancing:DeleteTargetGroup",
        "elasticloadbalancing:ModifyTargetGroup", "elasticloadbalancing:ModifyTargetGroupAttributes",
        "elasticloadbalancing:AddTags", "elasticloadbalancing:RemoveTags")] + [
        ("elasticloadbalancing:DescribeTargetGroups", "*"), ("elasticloadbalancing:DescribeTargetGroupAttributes", "*")],
    # A listener is created on its load balancer (the service authorization
    # reference's resource for CreateListener).
    "AWS::ElasticLoadBalancingV2::Listener": [("elasticloadbalancing:CreateListener", LOAD_BALANCER)] + [
        (a, LISTENER) for a in (
            "elasticloadbalancing:DeleteListener", "elasticloadbalancing:ModifyListener", "elasticloadbalancing:AddTags")] + [
        ("elasticloadbalancing:DescribeListeners", "*")],
    "AWS::SNS::Topic": [(a, TOPIC) for a in (
        "sns:CreateTopic", "sns:DeleteTopic", "sns:GetTopicAttributes", "sns:SetTopicAttributes", "sns:TagResource",
        "sns:UntagResource", "sns:ListTagsForResource", "sns:ListSubscriptionsByTopic")],
    "AWS::SNS::Subscription": [("sns:Subscribe", TOPIC), ("sns:Unsubscribe", SUBSCRIPTION),
                               ("sns:GetSubscriptionAttributes", SUBSCRIPTION),
                               ("sns:SetSubscriptionAttributes", SUBSCRIPTION), ("sns:ListSubscriptionsByTopic", TOPIC)],
}

# What CloudFormation reads to check a parameter of an AWS-specific type.
PARAMETER_TYPES = {
    "AWS::EC2::Image::Id": [("ec2:DescribeImages", "*")],
    "AWS::EC2::VPC::Id": [("ec2:DescribeVpcs", "*")],
    "AWS::EC2::Subnet::Id": [("ec2:DescribeSubnets", "*")],
    "AWS::Route53::HostedZone::Id": [("route53:GetHostedZone", ZONE), ("route53:ListHostedZones", "*")],
}

# Extra request context for actions whose rights depend on it.
ACTION_CONTEXT = {
    "iam:PassRole": {"iam:PassedToService": ["ec2.amazonaws.com"]},
    # A gateway role is created and changed carrying the boundary.
    **{a: {"iam:PermissionsBoundary": [BOUNDARY]} for a in (
        "iam:CreateRole", "iam:DeleteRole", "iam:UpdateAssumeRolePolicy", "iam:PutRolePolicy", "iam:DeleteRolePolicy",
        "iam:PutRolePermissionsBoundary")},
}


def stack_requirements(gateway):
    """(action, resource, context) that CloudFormation needs for the gateway
    stack, read from its resource types and parameter types."""
    needs = []
    resolve = Resolver({"Parameters": {}, "Resources": {}})
    for name, res in gateway["Resources"].items():
        kind = res["Type"]
        if kind not in RESOURCE_TYPES:
            failures.append(f"gateway resource {name}: {kind} has no entry in RESOURCE_TYPES (and maybe none in the identity)")
            continue
        for action, resource in RESOURCE_TYPES[kind]:
            needs.append((action, resource, {**VIA_CFN, **ACTION_CONTEXT.get(action, {})}))
        props = res.get("Properties", {})
        for policy in props.get("ManagedPolicyArns", []):
            policy_arn = resolve.value(policy)
            for action in ("iam:AttachRolePolicy", "iam:DetachRolePolicy"):
                needs.append((action, GATEWAY_ROLE, {**VIA_CFN, "iam:PolicyARN": [policy_arn]}))
        if name == "GatewayRole":
            # Stacks made when the role carried the Session Manager managed
            # policy lose it on their next update.
            needs.append(("iam:DetachRolePolicy", GATEWAY_ROLE, {**VIA_CFN, "iam:PolicyARN": [SSM_CORE]}))
        if kind == "AWS::CertificateManager::Certificate" and props.get("DomainValidationOptions"):
            needs.append(("route53:ChangeResourceRecordSets", ZONE,
                          {**VIA_CFN, "route53:ChangeResourceRecordSetsRecordTypes": ["CNAME"],
                           "route53:ChangeResourceRecordSetsNormalizedRecordNames": [f"_0a1b2c3d4e5f.{HOSTNAME}"]}))
        if kind in ("AWS::ElasticLoadBalancingV2::LoadBalancer", "AWS::AutoScaling::AutoScalingGroup"):
            service = "elasticloadbalancing" if "Elastic" in kind else "autoscaling"
            needs.append(("iam:CreateServiceLinkedRole",
                          f"arn:aws:iam::{ACCOUNT}:role/aws-service-role/{service}.amazonaws.com/AWSServiceRole",
                          {**VIA_CFN, "iam:AWSServiceName": [f"{service}.amazonaws.com"]}))
    return needs + parameter_requirements(gateway)


def parameter_requirements(gateway):
    """What CloudFormation reads to resolve or check the gateway stack's
    parameters: from Parameter Store, or against what the account holds."""
    needs = []
    for name, p in gateway["Parameters"].items():
        kind = str(p["Type"])
        if kind.startswith("AWS::SSM::Parameter::Value<"):
            needs.append(("ssm:GetParameters", f"arn:aws:ssm:{REGION}::parameter{p['Default']}", VIA_CFN))
            continue
        kind = kind[len("List<"):-1] if kind.startswith("List<") else kind
        if kind.startswith("AWS::"):
            if kind not in PARAMETER_TYPES:
                failures.append(f"gateway parameter {name}: {kind} has no entry in PARAMETER_TYPES")
                continue
            needs += [(action, resource, VIA_CFN) for action, resource in PARAMETER_TYPES[kind]]
    return needs


# ---- What must stay out of reach ------------------------------------------------

REFUSED = [
    # The app's key lives on a laptop: it installs on a deployment, it does not
    # delete one, and it cannot make itself more keys.
    (APP, "cloudformation:DeleteStack", STACK_ARN, WITH_ROLE),
    (APP, "ssm:DeleteParameters", PEERS, {}),
    (APP, "ec2:DeleteRoute", arn("ec2", "route-table/rtb-0123456789abcdef0"), {}),
    (APP, "ssm:GetParametersByPath", WIREGUARD_PATH, {}),
    (APP, "iam:CreateAccessKey", APP_USER, {}),
    (APP, "iam:DeleteAccessKey", APP_USER, {}),
    (APP, "iam:ListAccessKeys", APP_USER, {}),
    (APP, "iam:CreateAccessKey", INSTALLER_USER, {}),
    (APP, "ec2:DescribeRegions", "*", {}),
    # Neither user deploys the account's other stacks, nor this identity
    # stack itself (whose name carries the prefix).
    (INSTALL, "cloudformation:CreateChangeSet", OTHER_STACK_ARN, WITH_ROLE),
    (INSTALL, "cloudformation:ExecuteChangeSet", OTHER_STACK_ARN, {}),
    (INSTALLER, "cloudformation:DeleteStack", OTHER_STACK_ARN, WITH_ROLE),
    (INSTALL, "cloudformation:CreateChangeSet", IDENTITY_STACK_ARN, WITH_ROLE),
    (INSTALL, "cloudformation:ExecuteChangeSet", IDENTITY_STACK_ARN, {}),
    (INSTALL, "cloudformation:DeleteStack", IDENTITY_STACK_ARN, WITH_ROLE),
    # A stack of the prefix only with the service role: not with the
    # caller's own rights, not with another role, not importing resources.
    (INSTALL, "cloudformation:CreateChangeSet", STACK_ARN, {}),
    (INSTALL, "cloudformation:CreateChangeSet", STACK_ARN, {"cloudformation:RoleArn": [ADMIN_ROLE]}),
    (INSTALL, "cloudformation:CreateChangeSet", STACK_ARN, {**WITH_ROLE, "cloudformation:ImportResourceTypes": ["AWS::IAM::Role"]}),
    (INSTALL, "cloudformation:CreateStack", STACK_ARN, WITH_ROLE),
    (INSTALLER, "cloudformation:DeleteStack", STACK_ARN, {}),
    (INSTALL, "iam:PassRole", ADMIN_ROLE, TO_CLOUDFORMATION),
    (INSTALL, "iam:PassRole", SERVICE_ROLE, {"iam:PassedToService": ["ec2.amazonaws.com"]}),
    (INSTALL, "iam:UpdateAssumeRolePolicy", SERVICE_ROLE, {}),
    # The stack's resources only through CloudFormation.
    (INSTALL, "iam:CreateRole", GATEWAY_ROLE, {}),
    (INSTALL, "iam:PutRolePolicy", GATEWAY_ROLE, {}),
    (INSTALL, "ec2:RunInstances", INSTANCE, {}),
    (INSTALL, "ec2:AuthorizeSecurityGroupIngress", SECURITY_GROUP, {}),
    (INSTALL, "elasticloadbalancing:CreateLoadBalancer", LOAD_BALANCER, {}),
    (INSTALL, "kms:CreateKey", "*", {}),
    (INSTALL, "route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["CNAME"]}),
    # Even through CloudFormation: nothing outside the prefix, no other managed
    # policy, no code of the user's choosing, no users.
    (INSTALL, "iam:CreateRole", ADMIN_ROLE, VIA_CFN),
    (INSTALL, "iam:AttachRolePolicy", GATEWAY_ROLE, {**VIA_CFN, "iam:PolicyARN": ["arn:aws:iam::aws:policy/AdministratorAccess"]}),
    (INSTALL, "iam:AttachRolePolicy", ADMIN_ROLE, {**VIA_CFN, "iam:PolicyARN": [SSM_CORE]}),
    (INSTALL, "iam:AttachRolePolicy", GATEWAY_ROLE, {**VIA_CFN, "iam:PolicyARN": [SSM_CORE]}),
    (INSTALL, "iam:PassRole", ADMIN_ROLE, {"iam:PassedToService": ["ec2.amazonaws.com"]}),
    (INSTALL, "iam:PassRole", GATEWAY_ROLE, {"iam:PassedToService": ["lambda.amazonaws.com"]}),
    (INSTALL, "iam:CreateServiceLinkedRole", f"arn:aws:iam::{ACCOUNT}:role/aws-service-role/rds.amazonaws.com/R",
     {**VIA_CFN, "iam:AWSServiceName": ["rds.amazonaws.com"]}),
    (INSTALL, "iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", VIA_CFN),
    (INSTALL, "iam:CreateAccessKey", INSTALLER_USER, {}),
    (INSTALL, "iam:PutUserPolicy", APP_USER, VIA_CFN),
    (INSTALL, "lambda:CreateFunction", arn("lambda", "function:ferrowick-x"), VIA_CFN),
    (INSTALL, "autoscaling:CreateAutoScalingGroup", OTHER_GROUP, VIA_CFN),
    (INSTALL, "cloudwatch:PutMetricAlarm", arn("cloudwatch", "alarm:payroll-cpu"), VIA_CFN),
    # The deployment's own data, nobody else's; not the gateway's private key,
    # and nothing but the peer list written.
    (INSTALL, "ssm:GetParameter", param("/payroll/db-password"), {}),
    (INSTALL, "ssm:GetParameter", param("/payroll/wireguard/peers"), {}),
    (INSTALL, "ssm:PutParameter", param("/payroll/wireguard/peers"), {}),
    (INSTALL, "ssm:GetParameter", SERVER_PRIVATE, {}),
    (INSTALL, "ssm:PutParameter", SERVER_PUBLIC, {}),
    (INSTALL, "route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["A", "MX"],
                                                         "route53:ChangeResourceRecordSetsNormalizedRecordNames": [HOSTNAME]}),
    (INSTALL, "route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["A"],
                                                         "route53:ChangeResourceRecordSetsNormalizedRecordNames": ["www.example.org"]}),
    (INSTALL, "route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["A"],
                                                         "route53:ChangeResourceRecordSetsNormalizedRecordNames": [f"not{DOMAIN}"]}),
    (INSTALL, "elasticloadbalancing:RegisterTargets", TARGET_GROUP, THEIRS),
    (INSTALL, "elasticloadbalancing:DeregisterTargets", TARGET_GROUP, THEIRS),
    (INSTALL, "autoscaling:SetDesiredCapacity", OTHER_GROUP, {}),
    (INSTALL, "sts:AssumeRole", ADMIN_ROLE, {}),
]


# ---- The checks --------------------------------------------------------------

# What the service role may not do, even for a stack of the prefix: a role
# without the boundary or with another, the boundary removed or rewritten,
# policies outside the prefix, users and keys, records outside the domains.
ADMIN_POLICY = "arn:aws:iam::aws:policy/AdministratorAccess"
WITH_BOUNDARY = {"iam:PermissionsBoundary": [BOUNDARY]}
SERVICE_REFUSED = [
    ("iam:CreateRole", GATEWAY_ROLE, {}),
    ("iam:CreateRole", GATEWAY_ROLE, {"iam:PermissionsBoundary": [ADMIN_POLICY]}),
    ("iam:CreateRole", ADMIN_ROLE, WITH_BOUNDARY),
    ("iam:PutRolePolicy", SERVICE_ROLE, {}),
    ("iam:PutRolePolicy", ADMIN_ROLE, {}),
    ("iam:PutRolePermissionsBoundary", GATEWAY_ROLE, {"iam:PermissionsBoundary": [ADMIN_POLICY]}),
    ("iam:DeleteRolePermissionsBoundary", GATEWAY_ROLE, WITH_BOUNDARY),
    ("iam:CreatePolicyVersion", BOUNDARY, {}),
    ("iam:DeletePolicy", BOUNDARY, {}),
    ("iam:AttachRolePolicy", GATEWAY_ROLE, {**WITH_BOUNDARY, "iam:PolicyARN": [ADMIN_POLICY]}),
    ("iam:AttachUserPolicy", INSTALLER_USER, {"iam:PolicyARN": [ADMIN_POLICY]}),
    ("iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", {}),
    ("iam:CreateAccessKey", INSTALLER_USER, {}),
    ("iam:PassRole", ADMIN_ROLE, {"iam:PassedToService": ["ec2.amazonaws.com"]}),
    ("lambda:CreateFunction", arn("lambda", "function:ferrowick-x"), {}),
    ("autoscaling:CreateAutoScalingGroup", OTHER_GROUP, {}),
    ("route53:ChangeResourceRecordSets", ZONE, {"route53:ChangeResourceRecordSetsRecordTypes": ["CNAME"],
                                                "route53:ChangeResourceRecordSetsNormalizedRecordNames": ["_x.example.org"]}),
    ("ssm:GetParameter", SERVER_PRIVATE, {}),
]


def gateway_role_actions(gateway):
    """Every action the gateway stack's roles are given: their inline
    policies, and what its key's policy lets the gateway's role do."""
    actions = set()
    for name, res in gateway["Resources"].items():
        props = res.get("Properties", {})
        if res["Type"] == "AWS::IAM::Role":
            for policy in props.get("Policies", []):
                for st in as_list(policy["PolicyDocument"]["Statement"]):
                    actions.update(as_list(st["Action"]))
        if res["Type"] == "AWS::KMS::Key":
            for st in as_list(props["KeyPolicy"]["Statement"]):
                principal = st.get("Principal", {}).get("AWS")
                if isinstance(principal, Tagged) and principal.tag == "GetAtt" and "GatewayRole" in str(principal.value):
                    actions.update(as_list(st["Action"]))
    return actions


def main():
    identity = load(TEMPLATE)
    gateway = load(GATEWAY)
    principals, docs = policies_by_principal(identity)
    users, _ = policies_by_user(identity)

    # The users and the role the program relies on exist under the names it uses.
    header = open(os.path.join(SOURCE, "src", "awsops", "appidentity.h")).read()
    app_name = re.search(r'kAppUser\[\]\s*=\s*"([^"]+)"', header).group(1)
    check("the template creates the user the installer looks for", app_name in users, f"{app_name} not in {sorted(users)}")
    installer_name = next((u for u in users if u != app_name), None)
    check("the template creates an installing user besides the app user", installer_name is not None)
    check("the template creates the service role the installer looks for", SERVICE_ROLE_NAME in principals,
          f"{SERVICE_ROLE_NAME} not in {sorted(principals)}")
    check("the template creates the boundary the installer names", BOUNDARY in docs, f"{BOUNDARY} not in {sorted(docs)}")
    if failures:
        return
    who = {INSTALLER: installer_name, APP: app_name}
    service = principals[SERVICE_ROLE_NAME]
    boundary = docs[BOUNDARY]

    # Every request the program makes, allowed to whoever makes it.
    found = program_requests()
    required = {INSTALLER: [], APP: []}
    for key in sorted(found):
        if key not in REQUESTS:
            failures.append(f"{key[0]} {key[1]} (made in {', '.join(sorted(found[key]))}): map it in REQUESTS")
            continue
        for role, action, resource, ctx in REQUESTS[key] or []:
            for user in WHO[role]:
                required[user].append((action, resource, ctx))
                verdict = decide(users[who[user]], action, resource, ctx)
                path = " (a later install, with the key kept for the account)" if role == INSTALL and user == APP else ""
                check(f"{who[user]} may {action} on {resource} for {key[1]}{path}", verdict == "allow", verdict)
    for key in sorted(set(REQUESTS) - set(found)):
        failures.append(f"REQUESTS maps {key[0]} {key[1]}, which the sources no longer make (or the scan missed)")

    # What CloudFormation checks with the caller's rights when a change set
    # is made: the stack's parameters.
    for action, resource, ctx in parameter_requirements(gateway):
        for user in WHO[INSTALL]:
            required[user].append((action, resource, ctx))
            verdict = decide(users[who[user]], action, resource, ctx)
            check(f"making a change set, {who[user]} may {action} on {resource}", verdict == "allow", verdict)

    # What CloudFormation builds for the gateway stack, with the service role
    # on a first install or a later one; refused to both users.
    needs = stack_requirements(gateway)
    for action, resource, ctx in needs:
        verdict = decide(service, action, resource, ctx)
        check(f"the service role may {action} on {resource}", verdict == "allow", verdict)
        for user in WHO[INSTALL]:
            if any((action, resource) == (a, r) for a, r, _ in required[user]):
                continue  # what the user asks for itself (a read of the account)
            verdict = decide(users[who[user]], action, resource, ctx)
            check(f"{who[user]} may not {action} on {resource} itself", verdict != "allow", verdict)

    for role, action, resource, ctx in REFUSED:
        for user in WHO[role]:
            verdict = decide(users[who[user]], action, resource, ctx)
            check(f"{who[user]} may not {action} on {resource} {ctx or ''}", verdict != "allow")
    for action, resource, ctx in SERVICE_REFUSED:
        verdict = decide(service, action, resource, ctx)
        check(f"the service role may not {action} on {resource} {ctx or ''}", verdict != "allow")

    # The boundary: every action the gateway's roles use, and nothing else.
    used = gateway_role_actions(gateway)
    bounded = {a for st in as_list(boundary["Statement"]) if st["Effect"] == "Allow" for a in as_list(st["Action"])}
    for action in sorted(used - bounded):
        failures.append(f"the gateway's roles use {action}, which the boundary does not allow")
    for action in sorted(bounded - used):
        failures.append(f"the boundary allows {action}, which no gateway role uses")

    # Least privilege: each action a statement allows is one something needs.
    grants = [(who[u], users[who[u]], required[u]) for u in who] + [(SERVICE_ROLE_NAME, service, needs)]
    for name, policies, needed in grants:
        for doc in policies:
            for st in as_list(doc["Statement"]):
                if st["Effect"] != "Allow":
                    continue
                for pattern in as_list(st["Action"]):
                    single = dict(st, Action=[pattern])
                    used = any(statement_applies(single, a, r, {k.lower(): as_list(v) for k, v in c.items()})
                               for a, r, c in needed)
                    check(f"{name}'s statement {st.get('Sid', '?')} grants {pattern}, which nothing needs", used)

    # IAM's limits: 6144 characters of policy (white space not counted), ten
    # managed policies per user or role.
    for arn_, doc in docs.items():
        size = len(re.sub(r"\s", "", json.dumps(doc)))
        check(f"{arn_} fits a managed policy", size <= 6144, f"{size} characters")
    for name, policies in principals.items():
        check(f"{name} has at most ten managed policies", len(policies) <= 10, str(len(policies)))

    lint = subprocess.run(["cfn-lint", TEMPLATE], capture_output=True, text=True)
    check("cfn-lint accepts the template", lint.returncode == 0, lint.stdout + lint.stderr)


if __name__ == "__main__":
    main()
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("ok")
