#!/usr/bin/env python3
"""The deploy identity's policies judged by a real IAM policy evaluator.

infra/deploy-role.yaml is resolved for a sample account publishing under
example.com (tests/deploy_role_test.py's resolver), and every request below is
evaluated by @cloud-copilot/iam-simulate (identity policies, permission
boundaries, resource policies, every condition operator, as AWS documents
the evaluation), which tools/deps installs into third_party/test-tools: a
test tool, never part of what ships.

Allowed, for each user's key:
  * every request the program makes (the install, a second install with the
    key kept for the account, wake, peers, uninstall, --delete-stack), read
    from the program's sources and mapped to IAM actions by deploy_role_test's
    REQUESTS, the wake role's trust policy included for its AssumeRole;
and for the principals behind them:
  * everything CloudFormation does for the gateway stack, as the service role;
  * everything the gateway stack's roles do (their own policies, the gateway
    key's policy), within the permissions boundary.
Denied: the table DENIED (users, keys, policies, the boundary, stacks without
the service role or with another, imports, records outside the domains,
other stacks' parameters), and what a role under the boundary cannot do
whatever its own policy says.

Every row rests on a statement, and the suite shows it: for an allowed row
the one statement that allows it is removed, for a denied row the statements
it names are removed (a Deny) or widened (an Allow given its services' every
action on every resource, without conditions), and the evaluator must then
decide the other way. A denied row that also names a Deny must stay denied
with only the widening planted: the Deny is what holds.

Usage: deploy_role_simulate_test.py SOURCE_DIR [MODULE_DIR]
  MODULE_DIR: where @cloud-copilot/iam-simulate is installed (node_modules);
  by default SOURCE_DIR/third_party/test-tools/node_modules.
"""
import copy
import json
import os
import subprocess
import sys
import time

SOURCE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
MODULES = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else
                          os.path.join(SOURCE, "third_party", "test-tools", "node_modules"))
sys.argv[1:] = [SOURCE]
sys.path.insert(0, os.path.join(SOURCE, "tests"))
import deploy_role_test as rules  # noqa: E402
from cfn_yaml import Tagged, load  # noqa: E402

DRIVER = os.path.join(SOURCE, "tests", "iam", "simulate.mjs")
ACCOUNT, REGION, STACK = rules.ACCOUNT, rules.REGION, rules.STACK
INSTALLER, APP, INSTALL = rules.INSTALLER, rules.APP, rules.INSTALL
SERVICE, GATEWAY_ROLE, BOUNDED = "service", "gateway-role", "bounded"
ADMIN_POLICY = "arn:aws:iam::aws:policy/AdministratorAccess"
WITH_ROLE, WITH_BOUNDARY = rules.WITH_ROLE, {"iam:PermissionsBoundary": rules.BOUNDARY}
# Another key of the account, whose policy (KMS's default) leaves its use to
# the account's identity policies.
OTHER_KEY = rules.arn("kms", "key/9876abcd-12ab-34cd-56ef-1234567890ab")
DEFAULT_KEY_POLICY = {"Version": "2012-10-17", "Statement": [{
    "Effect": "Allow", "Principal": {"AWS": f"arn:aws:iam::{ACCOUNT}:root"}, "Action": "kms:*", "Resource": "*"}]}


def names(kind, value):
    return {"route53:ChangeResourceRecordSetsRecordTypes": [kind],
            "route53:ChangeResourceRecordSetsNormalizedRecordNames": [value]}


def remove(sid):
    return ("remove", sid)


def widen(sid):
    return ("widen", sid)


def open_(sid):
    return ("open", sid)


# (who, what, action, resource, context, plants). `who` is a user (INSTALL:
# both), the service role, or a role under the boundary whose own policy
# allows everything. Plants name the statements the denial rests on.
DENIED = [
    # IAM users and access keys, other than the installer's handling of
    # ferrowick-app's own keys.
    (INSTALLER, "create a user", "iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", {},
     [remove("NoOtherUsersOrKeys"), widen("AppUserKeys")]),
    (APP, "create a user", "iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", {},
     [remove("NoOtherUsersOrKeys"), widen("FindTheServiceRole")]),
    (INSTALLER, "create an access key for another user", "iam:CreateAccessKey", rules.INSTALLER_USER, {},
     [remove("NoOtherUsersOrKeys"), widen("AppUserKeys")]),
    (APP, "create an access key for another user", "iam:CreateAccessKey", rules.INSTALLER_USER, {},
     [remove("NoOtherUsersOrKeys"), widen("FindTheServiceRole")]),
    (APP, "create an access key for itself", "iam:CreateAccessKey", rules.APP_USER, {}, [widen("FindTheServiceRole")]),
    (SERVICE, "create a user through a stack", "iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", {},
     [remove("NoUsersOrKeys"), widen("RolesWithTheBoundary")]),
    (SERVICE, "create an access key through a stack", "iam:CreateAccessKey", rules.INSTALLER_USER, {},
     [remove("NoUsersOrKeys"), widen("RolesWithTheBoundary")]),
    # An administrator's policy, attached anywhere.
    (INSTALLER, "attach an administrator policy to itself", "iam:AttachUserPolicy", rules.INSTALLER_USER,
     {"iam:PolicyARN": ADMIN_POLICY}, [widen("AppUserKeys")]),
    (APP, "attach an administrator policy to itself", "iam:AttachUserPolicy", rules.APP_USER,
     {"iam:PolicyARN": ADMIN_POLICY}, [widen("FindTheServiceRole")]),
    (SERVICE, "attach an administrator policy to a gateway role", "iam:AttachRolePolicy", rules.GATEWAY_ROLE,
     {**WITH_BOUNDARY, "iam:PolicyARN": ADMIN_POLICY}, [widen("RolesWithTheBoundary")]),
    (SERVICE, "attach a policy to a role outside the prefix", "iam:AttachRolePolicy", rules.ADMIN_ROLE,
     {**WITH_BOUNDARY, "iam:PolicyARN": ADMIN_POLICY}, [remove("NoPoliciesOutsideThePrefix"), widen("RolesWithTheBoundary")]),
    (SERVICE, "attach an administrator policy to a user", "iam:AttachUserPolicy", rules.INSTALLER_USER,
     {"iam:PolicyARN": ADMIN_POLICY}, [remove("NoPoliciesOutsideThePrefix"), widen("RolesWithTheBoundary")]),
    # Roles without the boundary.
    (INSTALL, "create a role itself", "iam:CreateRole", rules.GATEWAY_ROLE, WITH_BOUNDARY, [widen("FindTheServiceRole")]),
    (SERVICE, "create a role without the boundary", "iam:CreateRole", rules.GATEWAY_ROLE, {},
     [widen("RolesWithTheBoundary")]),
    (SERVICE, "create a role with another boundary", "iam:CreateRole", rules.GATEWAY_ROLE,
     {"iam:PermissionsBoundary": ADMIN_POLICY}, [widen("RolesWithTheBoundary")]),
    (SERVICE, "create a role outside the prefix", "iam:CreateRole", rules.ADMIN_ROLE, WITH_BOUNDARY,
     [widen("RolesWithTheBoundary")]),
    (SERVICE, "give itself a policy (it has no boundary)", "iam:PutRolePolicy", rules.SERVICE_ROLE, {},
     [widen("RolesWithTheBoundary")]),
    # The boundary, deleted or changed.
    (SERVICE, "delete a role's boundary", "iam:DeleteRolePermissionsBoundary", rules.GATEWAY_ROLE, WITH_BOUNDARY,
     [remove("KeepTheBoundary"), widen("RolesWithTheBoundary")]),
    (SERVICE, "change a role's boundary", "iam:PutRolePermissionsBoundary", rules.GATEWAY_ROLE,
     {"iam:PermissionsBoundary": ADMIN_POLICY}, [widen("RolesWithTheBoundary")]),
    (SERVICE, "rewrite the boundary policy", "iam:CreatePolicyVersion", rules.BOUNDARY, {},
     [remove("KeepTheBoundary"), widen("RolesWithTheBoundary")]),
    (SERVICE, "delete the boundary policy", "iam:DeletePolicy", rules.BOUNDARY, {},
     [remove("KeepTheBoundary"), widen("RolesWithTheBoundary")]),
    # Stacks only with the service role.
    (INSTALL, "create a change set without the service role", "cloudformation:CreateChangeSet", rules.STACK_ARN, {},
     [widen("ChangeSetsWithTheServiceRole")]),
    (INSTALL, "create a change set with another role", "cloudformation:CreateChangeSet", rules.STACK_ARN,
     {"cloudformation:RoleArn": rules.ADMIN_ROLE}, [widen("ChangeSetsWithTheServiceRole")]),
    (INSTALL, "create a stack directly", "cloudformation:CreateStack", rules.STACK_ARN, WITH_ROLE,
     [widen("ChangeSetsWithTheServiceRole")]),
    (INSTALL, "pass another role to CloudFormation", "iam:PassRole", rules.ADMIN_ROLE,
     {"iam:PassedToService": "cloudformation.amazonaws.com"}, [widen("PassTheServiceRole")]),
    (INSTALL, "pass the service role to another service", "iam:PassRole", rules.SERVICE_ROLE,
     {"iam:PassedToService": "ec2.amazonaws.com"}, [widen("PassTheServiceRole")]),
    (INSTALLER, "delete a stack without the service role", "cloudformation:DeleteStack", rules.STACK_ARN, {},
     [widen("DeleteTheGatewayStacks")]),
    (APP, "delete a stack", "cloudformation:DeleteStack", rules.STACK_ARN, WITH_ROLE, [widen("RunTheGatewayStacks")]),
    (INSTALL, "create a change set for a stack outside the prefix", "cloudformation:CreateChangeSet",
     rules.OTHER_STACK_ARN, WITH_ROLE, [widen("ChangeSetsWithTheServiceRole")]),
    # Imports.
    (INSTALL, "create an import change set", "cloudformation:CreateChangeSet", rules.STACK_ARN,
     {**WITH_ROLE, "cloudformation:ImportResourceTypes": ["AWS::IAM::Role"]}, [remove("NoImports")]),
    # Records outside the domains the identity stack was given.
    (INSTALL, "point a name under another domain", "route53:ChangeResourceRecordSets", rules.ZONE,
     names("A", "www.example.org"), [widen("PointTheHostname")]),
    (INSTALL, "point a name that only ends like the domain", "route53:ChangeResourceRecordSets", rules.ZONE,
     names("A", f"not{rules.DOMAIN}"), [widen("PointTheHostname")]),
    (INSTALL, "write a record of another type", "route53:ChangeResourceRecordSets", rules.ZONE,
     names("TXT", rules.HOSTNAME), [widen("PointTheHostname")]),
    (SERVICE, "validate a certificate under another domain", "route53:ChangeResourceRecordSets", rules.ZONE,
     names("CNAME", "_0a1b2c3d.www.example.org"), [widen("CertificateValidationRecord")]),
    (SERVICE, "write the apex through a stack", "route53:ChangeResourceRecordSets", rules.ZONE,
     names("CNAME", rules.DOMAIN), [widen("CertificateValidationRecord")]),
    # Another stack's parameters.
    (INSTALL, "read another deployment's peer list", "ssm:GetParameter", rules.param("/payroll/wireguard/peers"), {},
     [widen("PeerList")]),
    (INSTALL, "read another stack's parameters", "cloudformation:DescribeStacks", rules.OTHER_STACK_ARN, {},
     [widen("RunTheGatewayStacks")]),
    (INSTALL, "read the identity stack", "cloudformation:DescribeStacks", rules.IDENTITY_STACK_ARN, {},
     [remove("NotThisStack")]),
    (INSTALL, "read a gateway's private key", "ssm:GetParameter", rules.SERVER_PRIVATE, {}, [widen("PeerList")]),
    # A role under the boundary, whatever its own policy: no IAM, no other
    # stack's data or instances.
    (BOUNDED, "create a user", "iam:CreateUser", f"arn:aws:iam::{ACCOUNT}:user/ferrowick-x", {}, [open_("GatewayReads")]),
    (BOUNDED, "pass a role", "iam:PassRole", rules.ADMIN_ROLE, {"iam:PassedToService": "ec2.amazonaws.com"},
     [open_("GatewayReads")]),
    (BOUNDED, "read another stack's parameter", "ssm:GetParameter", rules.param("/payroll/db-password"), {},
     [widen("GatewayParameters")]),
    (BOUNDED, "start another stack's instance", "ec2:StartInstances", rules.INSTANCE, rules.THEIRS,
     [widen("GatewayInstances")]),
    (BOUNDED, "raise another group", "autoscaling:SetDesiredCapacity", rules.OTHER_GROUP, {}, [widen("WakeTheGroup")]),
    (BOUNDED, "decrypt outside Parameter Store", "kms:Decrypt", OTHER_KEY, {}, [widen("GatewayPrivateKey")]),
    (BOUNDED, "run an instance", "ec2:RunInstances", rules.INSTANCE, {}, [widen("GatewayInstances")]),
]


# Where the evaluator's own data falls short of AWS's service authorization
# reference, a request is evaluated without its validation of the resource.
EVALUATOR_GAPS = {
    # Its data has Classic Load Balancing's AddTags and RemoveTags only;
    # ELBv2's tag target groups and listeners too.
    ("elasticloadbalancing:AddTags", "targetgroup/"), ("elasticloadbalancing:RemoveTags", "targetgroup/"),
    ("elasticloadbalancing:AddTags", "listener/"),
    # Its subscription actions take a topic; CloudFormation names the
    # subscription (the topic's ARN and an id).
    ("sns:Unsubscribe", ":0a1b2c3d-"), ("sns:GetSubscriptionAttributes", ":0a1b2c3d-"),
    ("sns:SetSubscriptionAttributes", ":0a1b2c3d-"),
    # A public parameter's ARN has no account, which its ARN patterns require.
    ("ssm:GetParameters", "::parameter/aws/service/"),
}


def unchecked(action, resource):
    return any(action == a and part in resource for a, part in EVALUATOR_GAPS)


# ---- The gateway stack's roles, resolved for the sample stack ----------------------

class GatewayResolver(rules.Resolver):
    """infra/gateway.yaml's intrinsic functions for the sample stack, its
    wake role trusting the two users."""

    def __init__(self, template, users):
        self.users = users
        super().__init__({"Parameters": {}, "Resources": {}, "Conditions": {}})
        self.t = template
        self.pseudo.update({"AWS::Region": REGION, "AWS::StackName": STACK})
        self.params.update({"VpcId": "vpc-0123456789abcdef0", "RouteTableIds": ["rtb-0123456789abcdef0"],
                            "AppPrincipalArn": " ".join(users), "PermissionsBoundary": rules.BOUNDARY})
        self.conditions = {"HasAppPrincipal": True, "HasBoundary": True}

    def ref(self, name):
        if name in self.pseudo or name in self.params:
            return super().ref(name)
        if name == "GatewayGroup":
            return rules.GROUP.rsplit("/", 1)[1]
        return name

    def getatt(self, name, attr):
        return {("GatewayEip", "AllocationId"): "eipalloc-0123456789abcdef0",
                ("GatewayRole", "Arn"): rules.GATEWAY_ROLE,
                ("WakeRole", "Arn"): rules.WAKE_ROLE}[(name, attr)]


def sample(resource):
    """A resource a request of the statement would name: the statement's
    pattern with its wildcards filled in."""
    if resource == "*":
        return "*"
    parts = resource.split(":", 5)
    fill = {1: "aws", 3: REGION, 4: ACCOUNT}
    for i, v in fill.items():
        if len(parts) > i and parts[i] == "*":
            parts[i] = v
    rest = parts[5].replace("*", "0123456789abcdef0")
    if rest.startswith("instance/"):
        rest = "instance/i-0123456789abcdef0"
    elif rest.startswith("network-interface/"):
        rest = "network-interface/eni-0123456789abcdef0"
    elif rest.startswith("key/"):
        rest = "key/1234abcd-12ab-34cd-56ef-1234567890ab"
    parts[5] = rest
    return ":".join(parts)


def request_context(statement):
    """The values a request meets the statement's conditions with."""
    out = {}
    for _, keys in statement.get("Condition", {}).items():
        for key, wanted in keys.items():
            value = rules.as_list(wanted)[0]
            out[key] = value.replace("*", REGION) if key == "kms:ViaService" else value
    return out


def gateway_rows(gateway, users):
    """(principal, what, action, resource, context, identity, resource policy)
    for everything the gateway stack's roles do."""
    r = GatewayResolver(gateway, users)
    rows = []
    for name, res in gateway["Resources"].items():
        props = res.get("Properties", {})
        if res["Type"] == "AWS::IAM::Role":
            check(f"the gateway stack's {name} carries the boundary",
                  r.value(props.get("PermissionsBoundary")) == rules.BOUNDARY, str(props.get("PermissionsBoundary")))
            principal = rules.GATEWAY_ROLE if name == "GatewayRole" else rules.WAKE_ROLE
            docs = [r.value(p["PolicyDocument"]) for p in props.get("Policies", [])]
            for doc in docs:
                for st in rules.as_list(doc["Statement"]):
                    for action in rules.as_list(st["Action"]):
                        for resource in rules.as_list(st["Resource"]):
                            rows.append((principal, f"{name} {action}", action, sample(resource), request_context(st),
                                         docs, None))
        if res["Type"] == "AWS::KMS::Key":
            policy = r.value(props["KeyPolicy"])
            for st in rules.as_list(policy["Statement"]):
                if st["Principal"].get("AWS") != rules.GATEWAY_ROLE:
                    continue
                for action in rules.as_list(st["Action"]):
                    rows.append((rules.GATEWAY_ROLE, f"GatewayRole {action} with its key", action, rules.KEY,
                                 request_context(st), [], policy))
    return rows, r


# ---- Evaluation ----------------------------------------------------------------------

failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what}{': ' + detail if detail else ''}")


def simulate(cases):
    """The evaluator's verdict for each case, in order."""
    payload = json.dumps({"cases": [dict(c, id=i) for i, c in enumerate(cases)]})
    run = subprocess.run(["node", DRIVER, MODULES], input=payload, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"the evaluator failed (exit {run.returncode}):\n{run.stderr}")
    verdicts = json.loads(run.stdout)
    if len(verdicts) != len(cases):
        sys.exit(f"the evaluator answered {len(verdicts)} of {len(cases)} requests")
    return verdicts


def statements(docs):
    return [st for doc in docs for st in rules.as_list(doc["Statement"])]


def plant(docs, changes):
    """The documents with the changes made: a statement removed, or widened
    (every action of its services, every resource, no condition), or opened
    (every action)."""
    docs = copy.deepcopy(docs)
    found = set()
    for doc in docs:
        kept = []
        for st in rules.as_list(doc["Statement"]):
            op = next((o for o, sid in changes if sid == st.get("Sid")), None)
            if op is None:
                kept.append(st)
                continue
            found.add(st["Sid"])
            if op == "remove":
                continue
            actions = sorted({a.split(":")[0] + ":*" for a in rules.as_list(st.get("Action", []))})
            st = {k: v for k, v in st.items() if k not in ("Condition", "NotResource", "Resource", "Action")}
            st.update(Action="*" if op == "open" else actions, Resource="*")
            kept.append(st)
        doc["Statement"] = kept
    return docs, {sid for _, sid in changes} - found


def main():
    if not os.path.isfile(os.path.join(MODULES, "@cloud-copilot", "iam-simulate", "package.json")):
        sys.exit(f"@cloud-copilot/iam-simulate is not installed in {MODULES}: run tools/deps")
    started = time.monotonic()
    identity = load(rules.TEMPLATE)
    gateway = load(rules.GATEWAY)
    principals, docs = rules.policies_by_principal(identity)
    users, _ = rules.policies_by_user(identity)
    app = rules.re.search(r'kAppUser\[\]\s*=\s*"([^"]+)"', rules._IDENTITY_HEADER).group(1)
    installer = next(u for u in users if u != app)
    arns = {INSTALLER: rules.INSTALLER_USER.replace("ferrowick-installer", installer), APP: rules.APP_USER}
    who = {INSTALLER: installer, APP: app}
    service_docs = principals[rules.SERVICE_ROLE_NAME]
    boundary = docs[rules.BOUNDARY]
    service_session = f"arn:aws:sts::{ACCOUNT}:assumed-role/{rules.SERVICE_ROLE_NAME}/AWSCloudFormation"
    anything = [{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]}]
    g_rows, g_resolver = gateway_rows(gateway, [arns[INSTALLER], arns[APP]])
    wake_trust = g_resolver.value(gateway["Resources"]["WakeRole"]["Properties"]["AssumeRolePolicyDocument"])

    # Each row: (label, case, expected, the documents it plants into and how).
    rows = []

    key_policy = g_resolver.value(gateway["Resources"]["GatewayKey"]["Properties"]["KeyPolicy"])

    def user_case(user, action, resource, context):
        # The evaluator fills in no global key itself: the caller's ARN is given.
        case = {"principal": arns[user], "action": action, "resource": resource, "account": ACCOUNT,
                "context": {"aws:PrincipalArn": arns[user], **context}, "identity": users[who[user]],
                "unchecked": unchecked(action, resource)}
        if action == "sts:AssumeRole" and resource == rules.WAKE_ROLE:
            case["resourcePolicy"] = wake_trust
        return case

    def service_case(action, resource, context):
        # A KMS key is reached only as far as its key policy lets the
        # account's identity policies reach it.
        case = {"principal": service_session, "action": action, "resource": resource, "account": ACCOUNT,
                "context": {"aws:PrincipalArn": rules.SERVICE_ROLE, **context}, "identity": service_docs,
                "unchecked": unchecked(action, resource)}
        if resource == rules.KEY:
            case["resourcePolicy"] = key_policy
        return case

    # Allowed: the program's requests, by whoever makes them.
    found = rules.program_requests()
    for key in sorted(found):
        for role, action, resource, ctx in rules.REQUESTS.get(key) or []:
            for user in rules.WHO[role]:
                rows.append((f"{who[user]}: {key[1]} needs {action} on {resource}",
                             user_case(user, action, resource, ctx), "Allowed", "identity"))
    for action, resource, ctx in rules.parameter_requirements(gateway):
        for user in rules.WHO[INSTALL]:
            rows.append((f"{who[user]}: a change set's parameter check needs {action} on {resource}",
                         user_case(user, action, resource, ctx), "Allowed", "identity"))
    # Allowed: what CloudFormation does for the gateway stack, as the service role.
    for action, resource, ctx in rules.stack_requirements(gateway):
        ctx = {k: v for k, v in ctx.items() if k != "aws:CalledVia"}
        rows.append((f"the service role: {action} on {resource}", service_case(action, resource, ctx), "Allowed",
                     "identity"))
    # Allowed: what the gateway's roles do, within the boundary.
    for principal, what, action, resource, ctx, identity_docs, resource_policy in g_rows:
        case = {"principal": principal, "action": action, "resource": resource, "account": ACCOUNT,
                "context": {"aws:PrincipalArn": principal, **ctx}, "identity": identity_docs, "boundary": [boundary]}
        if resource_policy:
            case["resourcePolicy"] = resource_policy
        rows.append((f"within the boundary, {what} on {resource}", case, "Allowed", "boundary"))
    # Denied: the table.
    for user, what, action, resource, ctx, plants in DENIED:
        for one in (rules.WHO[user] if user in rules.WHO else (user,)):
            if one in who:
                case, label = user_case(one, action, resource, ctx), f"{who[one]} may not {what}"
            elif one == SERVICE:
                case, label = service_case(action, resource, ctx), f"the service role may not {what}"
            else:
                case = {"principal": rules.GATEWAY_ROLE, "action": action, "resource": resource, "account": ACCOUNT,
                        "context": {"aws:PrincipalArn": rules.GATEWAY_ROLE, **ctx}, "identity": anything,
                        "boundary": [boundary]}
                label = f"a role under the boundary may not {what}"
                if resource == OTHER_KEY:
                    case["resourcePolicy"] = DEFAULT_KEY_POLICY
            rows.append((label, case, "denied", ("boundary" if one == BOUNDED else "identity", plants)))

    verdicts = simulate([c for _, c, _, _ in rows])
    table = []
    for (label, case, want, _), v in zip(rows, verdicts):
        got = v["result"]
        ok = got == "Allowed" if want == "Allowed" else got in ("ExplicitlyDenied", "ImplicitlyDenied")
        table.append((label, got))
        check(label, ok and got != "Error", f"{got} {v['detail']}".strip())

    # The planted changes: each row must turn.
    planted, expectations = [], []
    for (label, case, want, how), v in zip(rows, verdicts):
        if v["result"] == "Error":
            continue
        if want == "Allowed":
            field = "boundary" if how == "boundary" else "identity"
            # The one statement that allows it, found by deploy_role_test's
            # evaluator and removed.
            ctx = {k.lower(): rules.as_list(x) for k, x in case["context"].items()}
            allowing = [st for st in statements(case.get(field) or [])
                        if st["Effect"] == "Allow" and rules.statement_applies(st, case["action"], case["resource"], ctx)]
            if field == "boundary" and not allowing:
                check(f"{label}: no statement of the boundary allows it", False)
                continue
            if field == "identity" and not case.get("identity"):
                continue  # granted by a resource policy alone
            sids = sorted({st.get("Sid", "?") for st in allowing})
            if len(allowing) != 1:
                check(f"{label}: one statement should allow it, not {len(allowing)} ({', '.join(sids)})", False)
                continue
            changed, missing = plant(case[field], [remove(sids[0])])
            planted.append(dict(case, **{field: changed}))
            expectations.append((f"{label}, with {sids[0]} removed", "denied"))
        else:
            field, plants = how
            changed, missing = plant(case[field], plants)
            check(f"{label}: the statements it rests on exist", not missing, ", ".join(sorted(missing)))
            planted.append(dict(case, **{field: changed}))
            expectations.append((f"{label}, with {', '.join(f'{o} {s}' for o, s in plants)}", "Allowed"))
            denies = [p for p in plants if p[0] == "remove"]
            if denies and len(denies) < len(plants):
                rest, _ = plant(case[field], [p for p in plants if p[0] != "remove"])
                planted.append(dict(case, **{field: rest}))
                expectations.append((f"{label}, with only {', '.join(f'{o} {s}' for o, s in plants if o != 'remove')}"
                                     f" (the Deny holds)", "denied"))
    for (label, want), v in zip(expectations, simulate(planted)):
        got = v["result"]
        ok = got == "Allowed" if want == "Allowed" else got in ("ExplicitlyDenied", "ImplicitlyDenied")
        check(f"planted: {label} should be {want}", ok, got)

    width = max(len(label) for label, _ in table)
    for label, got in table:
        print(f"{label:<{width}}  {got}")
    allowed = sum(1 for _, got in table if got == "Allowed")
    print(f"measure: {len(table)} requests evaluated ({allowed} allowed, {len(table) - allowed} denied), "
          f"{len(planted)} planted changes, in {time.monotonic() - started:.1f} s")


if __name__ == "__main__":
    main()
    for f in failures:
        print("FAIL", f)
    if failures:
        sys.exit(1)
    print("ok")
