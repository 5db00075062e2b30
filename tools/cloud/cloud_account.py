"""The local cloud's account in the fake AWS: the world's own session and
clients, the account as a new AWS account has it (seed), request
authentication when FAKE_CLOUD_AUTH=1 (authenticate), and the fake AWS's
loopback address made reachable from inside the world's namespaces (relay).
"""
import asyncio
import json
import os
import urllib.request

import boto3

from cloud_network import listener_in, splice


class Account:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.region = world.region
        with open(os.path.join(self.dir, "aws", "url")) as f:
            self.url = f.read().strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        self.session = boto3.session.Session(region_name=self.region, aws_access_key_id="AKIAFAKECLOUDWORLD01",
                                             aws_secret_access_key="fake/secret/for/the/world")
        self.auth = os.environ.get("FAKE_CLOUD_AUTH") == "1"
        self.instance_credentials = None  # the instances' role session when authentication is on

    def client(self, service):
        return self.session.client(service, endpoint_url=self.url)

    def seed(self):
        """The account as a new AWS account has it: the default VPC reaches
        the internet through a gateway; plus the public hosted zone of
        FAKE_CLOUD_ZONE (default example.test) that the hostnames live in,
        its registrar delegating it to the zone's name servers."""
        ec2 = self.client("ec2")
        vpc = next(v for v in ec2.describe_vpcs()["Vpcs"] if v.get("IsDefault"))
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc["VpcId"])
        main = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc["VpcId"]]},
                                                  {"Name": "association.main", "Values": ["true"]}])["RouteTables"][0]
        ec2.create_route(RouteTableId=main["RouteTableId"], DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
        zone = os.environ.get("FAKE_CLOUD_ZONE", "example.test")
        made = self.client("route53").create_hosted_zone(Name=zone, CallerReference=f"fake-cloud-{zone}")
        # Registered and delegated to the zone's name servers, as a domain
        # bought through Route 53 is.
        self.world.dns.delegate(zone, made["DelegationSet"]["NameServers"])
        self.world.log(f"account: default VPC {vpc['VpcId']} ({vpc['CidrBlock']}) public; hosted zone {zone}")

    def authenticate(self):
        """Request authentication on (FAKE_CLOUD_AUTH=1): the world's own key
        and the account's bootstrap key become administrators' keys, the
        instances get a role session, and the fake AWS starts checking."""
        iam = self.client("iam")
        everything = json.dumps({"Version": "2012-10-17",
                                 "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
        arns, keys = {}, {}
        for user in ("fake-cloud-world", "fake-cloud-admin"):
            arns[user] = iam.create_user(UserName=user)["User"]["Arn"]
            iam.put_user_policy(UserName=user, PolicyName="everything", PolicyDocument=everything)
            key = iam.create_access_key(UserName=user)["AccessKey"]
            keys[user] = key["AccessKeyId"], key["SecretAccessKey"]
        key_id, secret = keys["fake-cloud-world"]
        trust = json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Principal": {"AWS": arns["fake-cloud-world"]}, "Action": "sts:AssumeRole"}]})
        role = iam.create_role(RoleName="fake-cloud-instance", AssumeRolePolicyDocument=trust)["Role"]["Arn"]
        iam.put_role_policy(RoleName="fake-cloud-instance", PolicyName="everything", PolicyDocument=everything)
        self.session = boto3.session.Session(region_name=self.region, aws_access_key_id=key_id,
                                             aws_secret_access_key=secret)
        env = os.path.join(self.dir, "env")
        with open(env) as f:
            lines = [line for line in f.read().splitlines() if not line.startswith(("AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY="))]
        admin_id, admin_secret = keys["fake-cloud-admin"]
        with open(env + ".new", "w") as f:
            f.write("\n".join(lines + [f"AWS_ACCESS_KEY_ID={admin_id}", f"AWS_SECRET_ACCESS_KEY={admin_secret}"]) + "\n")
        os.chmod(env + ".new", 0o600)
        os.replace(env + ".new", env)
        request = urllib.request.Request(self.url + "/moto-api/reset-auth", data=b"0", method="POST",
                                         headers={"Content-Type": "text/plain"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
        # From here on every request is checked: the world's first one proves its key.
        self.instance_credentials = self.client("sts").assume_role(
            RoleArn=role, RoleSessionName="fake-cloud-instance", DurationSeconds=43200)["Credentials"]
        self.world.log("authentication on: the world, the instances and fake-cloud-admin (DIR/env) sign with IAM keys")

    # ---- the loopback fake AWS, reachable from inside namespaces ---------------
    async def relay(self, netns):
        sock = listener_in(netns, "127.0.0.1", self.port)

        async def handle(reader, writer):
            try:
                r2, w2 = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                writer.close()
                return
            await splice(reader, writer, r2, w2)
        return await asyncio.start_server(handle, sock=sock)

