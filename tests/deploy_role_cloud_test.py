#!/usr/bin/env python3
"""The deploy identity template deployed into the fake AWS (moto, patched as
tools/cloud/fake-aws patches it): the stack creates both users with their
policies, the policy documents CloudFormation produced are the ones
tests/deploy_role_test.py evaluates, and, with the fake AWS's request
authentication on, the users' own keys get what they need and are refused
what they must not do.

The fake AWS evaluates an identity policy's actions but not its resources or
conditions: it authorises most requests against the resource "*", so a
statement scoped to ferrowick stacks, parameters, groups or target groups
never matches there, and a statement given only through CloudFormation
counts as a direct one. Only sts:AssumeRole is checked against its role's ARN
and trust policy. So this file checks, under authentication, the requests
whose statements are unscoped (the account reads), AssumeRole, and actions
a user has no statement for at all; the scoped requests are checked by the
evaluator in tests/deploy_role_test.py.

Usage: deploy_role_cloud_test.py SOURCE_DIR
"""
import json
import os
import pathlib
import sys
import unittest
import urllib.parse

SOURCE = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
sys.argv[1:] = []  # the rest is unittest's
sys.path.insert(0, str(SOURCE / "tools" / "cloud"))
sys.path.insert(0, str(SOURCE / "tests"))
os.environ.update(AWS_ACCESS_KEY_ID="AKIAFAKEAWSTESTS0001", AWS_SECRET_ACCESS_KEY="fake/secret/for/tests",
                  AWS_DEFAULT_REGION="us-east-1")
os.environ.pop("AWS_ENDPOINT_URL", None)
import fake_aws_patches  # noqa: E402,F401  (patches moto as tools/cloud/fake-aws does)
import boto3  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402
from moto import mock_aws  # noqa: E402
from moto.core.authorization import enable_iam_authentication  # noqa: E402

import deploy_role_test as rules  # noqa: E402

TEMPLATE = (SOURCE / "infra" / "deploy-role.yaml").read_text()
STACK = rules.STACK
ACCOUNT = rules.ACCOUNT  # the fake AWS's account


def refusal(call):
    """The error code when the request is refused for lack of permission,
    None when it got past authorisation (whatever the service then said)."""
    try:
        call()
    except ClientError as e:
        code = e.response["Error"]["Code"]
        # A JSON service's refusal comes back from the fake AWS as an XML body
        # that the client cannot parse: then only the message says it.
        if code in ("AccessDenied", "AccessDeniedException", "UnauthorizedOperation") or "is not authorized to perform" in str(e):
            return code
    return None


class DeployIdentity(unittest.TestCase):
    def setUp(self):
        self.mock = mock_aws()
        self.mock.start()
        self.cfn = boto3.client("cloudformation")
        self.iam = boto3.client("iam")
        self.cfn.create_stack(StackName=rules.IDENTITY_STACK, TemplateBody=TEMPLATE, Capabilities=["CAPABILITY_NAMED_IAM"],
                              Parameters=[{"ParameterKey": k, "ParameterValue": v}
                                          for k, v in rules.SAMPLE_PARAMETERS.items()])
        stack = self.cfn.describe_stacks(StackName=rules.IDENTITY_STACK)["Stacks"][0]
        self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", stack.get("StackStatusReason"))
        self.outputs = {o["OutputKey"]: o["OutputValue"] for o in stack["Outputs"]}

    def tearDown(self):
        self.mock.stop()

    def documents(self, user=None, role=None):
        docs = []
        attached_policies = (self.iam.list_attached_user_policies(UserName=user) if user else
                             self.iam.list_attached_role_policies(RoleName=role))["AttachedPolicies"]
        for attached in attached_policies:
            policy = self.iam.get_policy(PolicyArn=attached["PolicyArn"])["Policy"]
            doc = self.iam.get_policy_version(PolicyArn=attached["PolicyArn"],
                                              VersionId=policy["DefaultVersionId"])["PolicyVersion"]["Document"]
            docs.append(json.loads(urllib.parse.unquote(doc)) if isinstance(doc, str) else doc)
        return docs

    def keys(self, user):
        key = self.iam.create_access_key(UserName=user)["AccessKey"]
        return {"aws_access_key_id": key["AccessKeyId"], "aws_secret_access_key": key["SecretAccessKey"]}

    def test_creates_both_users_with_the_evaluated_policies(self):
        self.assertEqual(self.outputs["AppUserName"], "ferrowick-app")
        self.assertEqual(self.outputs["AppUserArn"], f"arn:aws:iam::{ACCOUNT}:user/ferrowick-app")
        installer = self.outputs["InstallerUserName"]
        self.assertIn(installer, self.outputs["CreateAccessKeyUrl"])
        # No key is made by the stack: a secret would be readable in it.
        for user in (installer, "ferrowick-app"):
            self.assertEqual(self.iam.list_access_keys(UserName=user)["AccessKeyMetadata"], [], user)
        expected, docs = rules.policies_by_principal(rules.load(rules.TEMPLATE))
        for user in (installer, "ferrowick-app"):
            with self.subTest(user):
                got = sorted(json.dumps(d, sort_keys=True) for d in self.documents(user=user))
                want = sorted(json.dumps(d, sort_keys=True) for d in expected[user])
                self.assertEqual(got, want)
        # The service role, which only CloudFormation may assume, with its
        # policies; and the boundary, under the name the installer gives.
        self.assertEqual(self.outputs["ServiceRoleArn"], rules.SERVICE_ROLE)
        self.assertEqual(self.outputs["PermissionsBoundaryArn"], rules.BOUNDARY)
        role = self.iam.get_role(RoleName=rules.SERVICE_ROLE_NAME)["Role"]
        trust = role["AssumeRolePolicyDocument"]
        trust = json.loads(urllib.parse.unquote(trust)) if isinstance(trust, str) else trust
        self.assertEqual([st["Principal"] for st in trust["Statement"]], [{"Service": "cloudformation.amazonaws.com"}])
        got = sorted(json.dumps(d, sort_keys=True) for d in self.documents(role=rules.SERVICE_ROLE_NAME))
        want = sorted(json.dumps(d, sort_keys=True) for d in expected[rules.SERVICE_ROLE_NAME])
        self.assertEqual(got, want)
        boundary = self.iam.get_policy(PolicyArn=rules.BOUNDARY)["Policy"]
        doc = self.iam.get_policy_version(PolicyArn=rules.BOUNDARY, VersionId=boundary["DefaultVersionId"])
        doc = doc["PolicyVersion"]["Document"]
        doc = json.loads(urllib.parse.unquote(doc)) if isinstance(doc, str) else doc
        self.assertEqual(json.dumps(doc, sort_keys=True), json.dumps(docs[rules.BOUNDARY], sort_keys=True))

    def test_authenticated_requests(self):
        installer = self.outputs["InstallerUserName"]
        # A wake role as the gateway stack makes it: the account trusted, with
        # the principals the installer recorded named in a condition; allowed
        # to read and raise its group.
        recorded = [f"arn:aws:iam::{ACCOUNT}:user/ferrowick-app", f"arn:aws:iam::{ACCOUNT}:user/{installer}"]
        trust = {"Version": "2012-10-17", "Statement": [{
            "Effect": "Allow", "Action": "sts:AssumeRole",
            "Principal": {"AWS": f"arn:aws:iam::{ACCOUNT}:root"},
            "Condition": {"ArnEquals": {"aws:PrincipalArn": recorded}}}]}
        wake = self.iam.create_role(RoleName=f"{STACK}-WakeRole-ABCDEF123456",
                                    AssumeRolePolicyDocument=json.dumps(trust))["Role"]["Arn"]
        # Someone else of the account, whose own policy would let them assume
        # any role: the trust's condition keeps them out.
        self.iam.create_user(UserName="someone")
        self.iam.put_user_policy(UserName="someone", PolicyName="assume-anything", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": "sts:AssumeRole", "Resource": "*"}]}))
        self.iam.put_role_policy(RoleName=f"{STACK}-WakeRole-ABCDEF123456", PolicyName="wake-the-gateway",
                                 PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [
                                     {"Effect": "Allow", "Action": "autoscaling:DescribeAutoScalingGroups", "Resource": "*"}]}))
        admin = self.iam.create_role(RoleName="Admin", AssumeRolePolicyDocument=json.dumps(trust))["Role"]["Arn"]
        app_keys, installer_keys, someone_keys = self.keys("ferrowick-app"), self.keys(installer), self.keys("someone")
        body = json.dumps({"AWSTemplateFormatVersion": "2010-09-09", "Resources": {"Topic": {"Type": "AWS::SNS::Topic"}}})

        with enable_iam_authentication():
            app = boto3.Session(region_name=rules.REGION, **app_keys)
            inst = boto3.Session(region_name=rules.REGION, **installer_keys)
            someone = boto3.Session(region_name=rules.REGION, **someone_keys)
            change = dict(StackName=STACK, ChangeSetName="ferrow-1", TemplateBody=body, ChangeSetType="CREATE")
            for who, session, what, call, refused in [
                # A later install runs with the app's key: its account reads and
                # the wake. The change set and the other scoped requests are the
                # evaluator's (the fake AWS matches no scoped statement).
                ("app", app, "list the VPCs", lambda s: s.client("ec2").describe_vpcs(), False),
                ("app", app, "list the subnets", lambda s: s.client("ec2").describe_subnets(), False),
                ("app", app, "list the route tables", lambda s: s.client("ec2").describe_route_tables(), False),
                ("app", app, "list the hosted zones", lambda s: s.client("route53").list_hosted_zones(), False),
                ("app", app, "read a template's parameters",
                 lambda s: s.client("cloudformation").get_template_summary(TemplateBody=body), False),
                ("app", app, "read a group",
                 lambda s: s.client("autoscaling").describe_auto_scaling_groups(AutoScalingGroupNames=["g"]), False),
                ("app", app, "assume the wake role",
                 lambda s: s.client("sts").assume_role(RoleArn=wake, RoleSessionName="ferrowick-wake"), False),
                ("app", app, "assume another role",
                 lambda s: s.client("sts").assume_role(RoleArn=admin, RoleSessionName="ferrowick-wake"), True),
                ("app", app, "see its target's health",
                 lambda s: s.client("elbv2").describe_target_health(TargetGroupArn=rules.TARGET_GROUP), False),
                # What only the installing user's profile does: deleting a
                # deployment, ferrowick-app's keys. (The region list is the
                # evaluator's: the fake AWS takes the CloudFormation-only
                # ec2:Describe* both users share as a direct right.)
                ("app", app, "delete the stack", lambda s: s.client("cloudformation").delete_stack(StackName=STACK), True),
                ("app", app, "delete the parameters",
                 lambda s: s.client("ssm").delete_parameters(Names=[f"/{STACK}/wireguard/peers"]), True),
                ("app", app, "list the parameters",
                 lambda s: s.client("ssm").get_parameters_by_path(Path=f"/{STACK}/wireguard", Recursive=True), True),
                ("app", app, "create an access key", lambda s: s.client("iam").create_access_key(UserName="ferrowick-app"), True),
                ("app", app, "list its access keys", lambda s: s.client("iam").list_access_keys(UserName="ferrowick-app"), True),
                ("app", app, "create a user", lambda s: s.client("iam").create_user(UserName="ferrowick-x"), True),
                # The installer's account reads, and what it has no right to at all.
                ("installer", inst, "list the regions", lambda s: s.client("ec2").describe_regions(), False),
                ("installer", inst, "list the VPCs", lambda s: s.client("ec2").describe_vpcs(), False),
                ("installer", inst, "list the subnets", lambda s: s.client("ec2").describe_subnets(), False),
                ("installer", inst, "list the route tables", lambda s: s.client("ec2").describe_route_tables(), False),
                ("installer", inst, "list the hosted zones", lambda s: s.client("route53").list_hosted_zones(), False),
                ("installer", inst, "read a template's parameters",
                 lambda s: s.client("cloudformation").get_template_summary(TemplateBody=body), False),
                ("installer", inst, "read a group",
                 lambda s: s.client("autoscaling").describe_auto_scaling_groups(AutoScalingGroupNames=["g"]), False),
                ("installer", inst, "assume the wake role",
                 lambda s: s.client("sts").assume_role(RoleArn=wake, RoleSessionName="ferrowick-wake"), False),
                ("installer", inst, "assume another role",
                 lambda s: s.client("sts").assume_role(RoleArn=admin, RoleSessionName="ferrowick-x"), True),
                ("installer", inst, "create a user", lambda s: s.client("iam").create_user(UserName="ferrowick-x"), True),
                ("installer", inst, "attach a policy to itself",
                 lambda s: s.client("iam").attach_user_policy(UserName=installer,
                                                              PolicyArn="arn:aws:iam::aws:policy/AdministratorAccess"), True),
                ("installer", inst, "read an object", lambda s: s.client("s3").list_buckets(), True),
                # The wake role's trust admits only whom the installer recorded.
                ("someone", someone, "assume the wake role",
                 lambda s: s.client("sts").assume_role(RoleArn=wake, RoleSessionName="ferrowick-wake"), True),
            ]:
                with self.subTest(f"{who} may {'not ' if refused else ''}{what}"):
                    got = refusal(lambda: call(session))
                    if refused:
                        self.assertIsNotNone(got)
                    else:
                        self.assertIsNone(got, got)

            # Waking through the role: the assumed session reads the group.
            creds = app.client("sts").assume_role(RoleArn=wake, RoleSessionName="ferrowick-wake")["Credentials"]
            woken = boto3.Session(region_name=rules.REGION, aws_access_key_id=creds["AccessKeyId"],
                                  aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])
            self.assertIsNone(refusal(lambda: woken.client("autoscaling").describe_auto_scaling_groups(
                AutoScalingGroupNames=[f"{STACK}-GatewayGroup-ABCDEF123456"])))


if __name__ == "__main__":
    unittest.main(verbosity=2)
