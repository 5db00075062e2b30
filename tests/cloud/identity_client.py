#!/usr/bin/env python3
"""The account's side of the least-privilege suite, made with boto3 through
AWS_ENDPOINT_URL: the deploy identity stack deployed with the key in the
environment (the account's bootstrap key), access keys for its users, and
single requests made with a user's key to see whether the fake AWS lets
them through. Keys are read from and written to files in the AWS credentials
format, never taken or printed on a command line.

  identity_client.py deploy TEMPLATE STACK        create the stack; prints its outputs (JSON)
  identity_client.py access-key USER FILE         a new key of USER, written to FILE (mode 0600)
  identity_client.py try FILE ACTION [ARG...]     one request with FILE's key; exit 0 when it got
                                                  past authorisation, 3 when refused for lack of
                                                  permission, 4 when the key is unknown, 1 else
      ACTION: create-stack NAME | delete-stack NAME | describe-vpcs
  identity_client.py stack-status STACK           the stack's status (with the environment's key)
"""
import configparser
import json
import os
import sys

import boto3
from botocore.exceptions import ClientError

REFUSED = ("AccessDenied", "AccessDeniedException", "UnauthorizedOperation")
UNKNOWN = ("InvalidClientTokenId", "AuthFailure", "UnrecognizedClientException")
TOPIC = json.dumps({"AWSTemplateFormatVersion": "2010-09-09", "Resources": {"Topic": {"Type": "AWS::SNS::Topic"}}})


def deploy(template, stack):
    cfn = boto3.client("cloudformation")
    with open(template) as f:
        body = f.read()
    cfn.create_stack(StackName=stack, TemplateBody=body, Capabilities=["CAPABILITY_NAMED_IAM"])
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


def attempt(path, action, args):
    config = configparser.ConfigParser()
    if not config.read(path) or "default" not in config:
        sys.exit(f"{path}: no [default] key")
    session = boto3.session.Session(aws_access_key_id=config["default"]["aws_access_key_id"],
                                    aws_secret_access_key=config["default"]["aws_secret_access_key"])
    calls = {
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
