#!/usr/bin/env python3
"""The account's side of the least-privilege suite, made with boto3 through
AWS_ENDPOINT_URL: the deploy identity stack deployed with the key in the
environment (the account's bootstrap key), access keys for its users, and
single requests made with a user's key to see whether the fake AWS lets
them through. Keys are read from and written to files in the AWS credentials
format, never taken or printed on a command line.

  identity_client.py deploy TEMPLATE STACK [KEY=VALUE...]
                                                  create the stack with those parameters; prints its
                                                  outputs (JSON)
  identity_client.py access-key USER FILE         a new key of USER, written to FILE (mode 0600)
  identity_client.py try FILE ACTION [ARG...]     one request with FILE's key; exit 0 when it got
                                                  past authorisation, 3 when refused for lack of
                                                  permission, 4 when the key is unknown, 1 else
      ACTION: create-stack NAME | delete-stack NAME | describe-vpcs | change-set NAME [ROLE_ARN]
              | point ZONE NAME (an A record for NAME in the hosted zone named ZONE)
  identity_client.py build FILE NAME ROLE_ARN KIND  a stack of one resource (KIND: topic, user, or role,
                                                  a role without a boundary) made through a change
                                                  set with FILE's key and the role; exit 0 when it
                                                  was built, 5 when CloudFormation rolled it back
                                                  (the reason printed), 3 when refused
  identity_client.py stack-status STACK           the stack's status (with the environment's key)
  identity_client.py role-boundaries STACK        "ROLE BOUNDARY" for each role whose name starts
                                                  with STACK- (BOUNDARY "none" for a role without)
"""
import configparser
import json
import os
import sys
import time

import boto3
from botocore.exceptions import ClientError

REFUSED = ("AccessDenied", "AccessDeniedException", "UnauthorizedOperation")
UNKNOWN = ("InvalidClientTokenId", "AuthFailure", "UnrecognizedClientException")
TOPIC = json.dumps({"AWSTemplateFormatVersion": "2010-09-09", "Resources": {"Topic": {"Type": "AWS::SNS::Topic"}}})
ONE = {
    "topic": {"Type": "AWS::SNS::Topic"},
    "user": {"Type": "AWS::IAM::User"},
    "role": {"Type": "AWS::IAM::Role", "Properties": {"AssumeRolePolicyDocument": {
        "Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": "ec2.amazonaws.com"},
                                                "Action": "sts:AssumeRole"}]}}},
}


def deploy(template, stack, *parameters):
    cfn = boto3.client("cloudformation")
    with open(template) as f:
        body = f.read()
    given = [dict(zip(("ParameterKey", "ParameterValue"), p.split("=", 1))) for p in parameters]
    cfn.create_stack(StackName=stack, TemplateBody=body, Capabilities=["CAPABILITY_NAMED_IAM"], Parameters=given)
    described = cfn.describe_stacks(StackName=stack)["Stacks"][0]
    if described["StackStatus"] != "CREATE_COMPLETE":
        sys.exit(f"{stack}: {described['StackStatus']} {described.get('StackStatusReason', '')}")
    print(json.dumps({o["OutputKey"]: o["OutputValue"] for o in described.get("Outputs", [])}))


def access_key(user, path):
    key = boto3.client("iam").create_access_key(UserName=user)["AccessKey"]
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(f"[default]\naws_access_key_id = {key['AccessKeyId']}\n"
                f"aws_secret_access_key = {key['SecretAccessKey']}\n")


def session_of(path):
    config = configparser.ConfigParser()
    if not config.read(path) or "default" not in config:
        sys.exit(f"{path}: no [default] key")
    return boto3.session.Session(aws_access_key_id=config["default"]["aws_access_key_id"],
                                 aws_secret_access_key=config["default"]["aws_secret_access_key"])


def change_set(session, name, role=None, body=TOPIC):
    extra = {"RoleARN": role} if role else {}
    session.client("cloudformation").create_change_set(StackName=name, ChangeSetName="try", TemplateBody=body,
                                                       ChangeSetType="CREATE", Capabilities=["CAPABILITY_IAM"],
                                                       **extra)


def point(session, zone, name):
    route53 = session.client("route53")
    zone_id = next(z["Id"] for z in route53.list_hosted_zones()["HostedZones"] if z["Name"].rstrip(".") == zone)
    route53.change_resource_record_sets(HostedZoneId=zone_id, ChangeBatch={"Changes": [{
        "Action": "UPSERT", "ResourceRecordSet": {"Name": name, "Type": "A", "TTL": 60,
                                                  "ResourceRecords": [{"Value": "192.0.2.1"}]}}]})


def build(path, name, role, kind):
    session = session_of(path)
    cfn = session.client("cloudformation")
    body = json.dumps({"AWSTemplateFormatVersion": "2010-09-09", "Resources": {"It": ONE[kind]}})
    try:
        change_set(session, name, role, body)
        cfn.execute_change_set(StackName=name, ChangeSetName="try")
        # The stack takes the time its resources take: its outcome is the
        # status it ends in (a stack still only reviewed was built nothing).
        deadline = time.monotonic() + 300
        stack = cfn.describe_stacks(StackName=name)["Stacks"][0]
        while (stack["StackStatus"].endswith("_IN_PROGRESS") and stack["StackStatus"] != "REVIEW_IN_PROGRESS"
               and time.monotonic() < deadline):
            time.sleep(1)
            stack = cfn.describe_stacks(StackName=name)["Stacks"][0]
    except ClientError as e:
        print(f"build {kind}: {e.response['Error']['Code']}: {e}")
        return 3 if e.response["Error"]["Code"] in REFUSED or "is not authorized to perform" in str(e) else 1
    if stack["StackStatus"] == "CREATE_COMPLETE":
        print(f"build {kind}: built")
        return 0
    reasons = [e.get("ResourceStatusReason", "") for e in cfn.describe_stack_events(StackName=name)["StackEvents"]
               if e["ResourceStatus"].endswith("_FAILED")]
    print(f"build {kind}: {stack['StackStatus']}: {'; '.join(reasons)}")
    return 5


def attempt(path, action, args):
    session = session_of(path)
    calls = {
        "change-set": lambda: change_set(session, args[0], args[1] if len(args) > 1 else None),
        "point": lambda: point(session, args[0], args[1]),
        "create-stack": lambda: session.client("cloudformation").create_stack(StackName=args[0], TemplateBody=TOPIC),
        "delete-stack": lambda: session.client("cloudformation").delete_stack(StackName=args[0]),
        "describe-vpcs": lambda: session.client("ec2").describe_vpcs(),
    }
    try:
        calls[action]()
    except ClientError as e:
        code = e.response["Error"]["Code"]
        print(f"{action}: {code}: {e}")
        # A JSON service's refusal reaches the client as a body it cannot
        # parse: then only the message says what it was.
        if code in REFUSED or "is not authorized to perform" in str(e):
            return 3
        if code in UNKNOWN:
            return 4
        return 1
    print(f"{action}: allowed")
    return 0


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "deploy":
        deploy(*args)
    elif command == "access-key":
        access_key(*args)
    elif command == "try":
        return attempt(args[0], args[1], args[2:])
    elif command == "build":
        return build(*args)
    elif command == "role-boundaries":
        iam = boto3.client("iam")
        for role in iam.list_roles()["Roles"]:
            if role["RoleName"].startswith(args[0] + "-"):
                got = iam.get_role(RoleName=role["RoleName"])["Role"].get("PermissionsBoundary", {})
                print(role["RoleName"], got.get("PermissionsBoundaryArn", "none"))
    elif command == "stack-status":
        try:
            print(boto3.client("cloudformation").describe_stacks(StackName=args[0])["Stacks"][0]["StackStatus"])
        except ClientError as e:
            print(e.response["Error"]["Code"])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main())
