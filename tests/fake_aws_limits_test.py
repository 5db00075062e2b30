#!/usr/bin/env python3
"""The fake AWS refuses what Parameter Store refuses: a Standard-tier value
longer than 4,096 characters (Advanced: 8,192). And how many workstations the
peer list holds before it reaches that limit, written the way the installer
writes it (compact JSON, one object per workstation). And it launches what
EC2 launches: a root volume mapped without a size."""
import json
import os
import pathlib
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "cloud"))
os.environ.update(AWS_ACCESS_KEY_ID="AKIAFAKEAWSTESTS0001", AWS_SECRET_ACCESS_KEY="fake/secret/for/tests",
                  AWS_DEFAULT_REGION="eu-west-1")
os.environ.pop("AWS_ENDPOINT_URL", None)
import fake_aws_patches  # noqa: E402,F401  (patches moto as tools/cloud/fake-aws does)
import boto3  # noqa: E402
from botocore.exceptions import ClientError  # noqa: E402
from moto import mock_aws  # noqa: E402


def peer_list(n, label="laptop-of-alice"):
    """n workstations: 44-character keys, tunnel addresses from .2 up, the
    label a host name of 15 characters."""
    entries = [{"publicKey": ("k%03d" % i).ljust(43, "A") + "=", "address": "10.100.%d.%d" % divmod(i + 2, 256)}
               for i in range(n)]
    for e in entries:
        if label:
            e["label"] = label
    return json.dumps(entries, separators=(",", ":"))


class ValueLimit(unittest.TestCase):
    def setUp(self):
        self.mock = mock_aws()
        self.mock.start()
        self.ssm = boto3.client("ssm")

    def tearDown(self):
        self.mock.stop()

    def put(self, value, **kwargs):
        try:
            self.ssm.put_parameter(Name="/demo/wireguard/peers", Type="String", Overwrite=True, Value=value, **kwargs)
            return "stored"
        except ClientError as e:
            return e.response["Error"]["Code"] + ": " + e.response["Error"]["Message"]

    def test_limits_by_tier(self):
        for what, length, tier, want in [
            ("standard at the limit", 4096, None, "stored"),
            ("standard over it", 4097, None, "ValidationException"),
            ("explicitly standard over it", 4097, "Standard", "ValidationException"),
            ("advanced above the standard limit", 8192, "Advanced", "stored"),
            ("advanced over its own", 8193, "Advanced", "ValidationException"),
            ("intelligent tiering moves up", 5000, "Intelligent-Tiering", "stored"),
        ]:
            with self.subTest(what):
                got = self.put("x" * length, **({"Tier": tier} if tier else {}))
                self.assertEqual(got.split(":")[0], want)
                if want != "stored" and (tier or "Standard") == "Standard":
                    self.assertIn("maximum parameter value of 4096 characters", got)
        got = self.ssm.get_parameter(Name="/demo/wireguard/peers")["Parameter"]["Value"]
        self.assertEqual(len(got), 5000, "a refused write leaves the stored value")

    def test_an_advanced_parameter_stays_advanced_on_overwrite(self):
        self.assertEqual(self.put("x" * 5000, Tier="Advanced"), "stored")
        self.assertEqual(self.put("y" * 6000), "stored")

    def test_how_many_workstations_fit(self):
        fit = max(n for n in range(1, 100) if len(peer_list(n)) <= 4096)
        print(f"\nworkstations that fit in a standard peer list (15-character labels): {fit}; "
              f"without labels: {max(n for n in range(1, 100) if len(peer_list(n, '')) <= 4096)}",
              file=sys.stderr)
        self.assertEqual(self.put(peer_list(fit)), "stored")
        self.assertTrue(self.put(peer_list(fit + 1)).startswith("ValidationException"))


class RootVolume(unittest.TestCase):
    """A mapping for the image's own root device with neither size nor
    snapshot takes the image's root snapshot (EC2 documents it; the gateway
    encrypts its root volume that way); another device without either is
    refused, as EC2 refuses it."""

    def test_mappings(self):
        with mock_aws():
            ssm, ec2 = boto3.client("ssm"), boto3.client("ec2")
            image = ssm.get_parameter(Name="/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64")
            image = image["Parameter"]["Value"]
            root = ec2.describe_images(ImageIds=[image])["Images"][0]["RootDeviceName"]
            # Through a launch template, as the gateway's group launches.
            for what, device, want in [("the root device", root, "launched"),
                                       ("another device", "/dev/sdf", "MissingParameter")]:
                with self.subTest(what):
                    name = "lt-" + device.replace("/", "-")
                    ec2.create_launch_template(LaunchTemplateName=name, LaunchTemplateData={
                        "ImageId": image, "InstanceType": "t4g.micro",
                        "BlockDeviceMappings": [{"DeviceName": device, "Ebs": {"Encrypted": True}}]})
                    try:
                        ec2.run_instances(LaunchTemplate={"LaunchTemplateName": name}, MinCount=1, MaxCount=1)
                        got = "launched"
                    except ClientError as e:
                        got = e.response["Error"]["Code"]
                    self.assertEqual(got, want)


class StackParameters(unittest.TestCase):
    """DescribeStacks gives a list parameter's value as it was submitted, as
    AWS does: uninstall reads the route tables from it."""

    def test_a_list_parameter_reads_as_submitted(self):
        with mock_aws():
            cfn = boto3.client("cloudformation")
            template = {"AWSTemplateFormatVersion": "2010-09-09",
                        "Parameters": {"RouteTableIds": {"Type": "CommaDelimitedList"}, "VpnCidr": {"Type": "String"}},
                        "Resources": {"Marker": {"Type": "AWS::SSM::Parameter",
                                                 "Properties": {"Name": "/lists/marker", "Type": "String", "Value": "m"}}}}
            cfn.create_stack(StackName="lists", TemplateBody=json.dumps(template),
                             Parameters=[{"ParameterKey": "RouteTableIds", "ParameterValue": "rtb-1,rtb-2"},
                                         {"ParameterKey": "VpnCidr", "ParameterValue": "10.100.0.0/24"}])
            got = {p["ParameterKey"]: p["ParameterValue"]
                   for p in cfn.describe_stacks(StackName="lists")["Stacks"][0]["Parameters"]}
            self.assertEqual(got, {"RouteTableIds": "rtb-1,rtb-2", "VpnCidr": "10.100.0.0/24"})


class RecordDeletion(unittest.TestCase):
    """Route 53 deletes a record only when the values given are its current
    ones: a name pointed elsewhere since is not deleted by its old values."""

    def test_a_delete_must_match_the_current_record(self):
        with mock_aws():
            r53 = boto3.client("route53")
            zone = r53.create_hosted_zone(Name="example.test", CallerReference="z")["HostedZone"]["Id"]

            def change(action, target):
                rrset = {"Name": "old.example.test", "Type": "A",
                         "AliasTarget": {"HostedZoneId": "ZLB", "DNSName": target, "EvaluateTargetHealth": False}}
                try:
                    r53.change_resource_record_sets(HostedZoneId=zone, ChangeBatch={
                        "Changes": [{"Action": action, "ResourceRecordSet": rrset}]})
                    return "done"
                except ClientError as e:
                    return e.response["Error"]["Code"] + ": " + e.response["Error"]["Message"]

            self.assertEqual(change("UPSERT", "lb.example.net"), "done")
            self.assertEqual(change("UPSERT", "elsewhere.example.net"), "done")
            self.assertIn("do not match the current values", change("DELETE", "lb.example.net"))
            self.assertEqual(change("DELETE", "elsewhere.example.net."), "done")
            self.assertIn("but it was not found", change("DELETE", "elsewhere.example.net"))


if __name__ == "__main__":
    unittest.main(verbosity=1)
