#!/usr/bin/env python3
"""The fake AWS's additions for the local cloud, in process (moto's mock):
the carried template reaches CREATE_COMPLETE for a table of parameter sets
with what each builds and reports, and DescribeTargetHealth reports what the
world's health checks wrote.

  fake_aws_patches_test.py TEMPLATE
"""
import json
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cloud"))
sys.path.insert(0, HERE)
import fake_aws_patches  # noqa: E402,F401  (patches moto on import)
import boto3  # noqa: E402
from moto import mock_aws  # noqa: E402

TEMPLATE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "infra", "gateway.yaml")
with open(TEMPLATE) as _f:
    TEXT = _f.read()
os.environ.update(AWS_ACCESS_KEY_ID="AKIATESTTESTTESTTEST", AWS_SECRET_ACCESS_KEY="secret", AWS_DEFAULT_REGION="eu-west-1")
os.environ.pop("AWS_ENDPOINT_URL", None)


IMAGE_PARAMETER = "/aws/service/ami-amazon-linux-latest/al2023-ami-kernel-6.1-arm64"


def prepare(text):
    return "\n".join(line for line in text.split("\n")
                     if not (line.lstrip(" ").startswith("#") and len(line) - len(line.lstrip(" ")) <= 9))


class Deploy(unittest.TestCase):
    def deploy(self, on_zone=None, **overrides):
        """on_zone, when given, is called with the new zone's name servers."""
        ec2, cfn, r53 = boto3.client("ec2"), boto3.client("cloudformation"), boto3.client("route53")
        vpc = next(v for v in ec2.describe_vpcs()["Vpcs"] if v.get("IsDefault"))
        subnets = [s["SubnetId"] for s in ec2.describe_subnets()["Subnets"] if s["VpcId"] == vpc["VpcId"]]
        rtb = ec2.describe_route_tables()["RouteTables"][0]["RouteTableId"]
        made = r53.create_hosted_zone(Name="example.test", CallerReference="t")
        zone = made["HostedZone"]["Id"].split("/")[-1]
        if on_zone:
            on_zone(made["DelegationSet"]["NameServers"])
        params = {"ServiceDomainName": "app.example.test", "HostedZoneId": zone, "VpcId": vpc["VpcId"],
                  "VpcCidr": vpc["CidrBlock"], "SubnetIds": ",".join(subnets), "GatewaySubnetIds": ",".join(subnets),
                  "RouteTableIds": rtb,
                  "GatewayImageId": boto3.client("ssm").get_parameter(Name=IMAGE_PARAMETER)["Parameter"]["Value"]}
        params.update(overrides)
        self.sent = params
        cfn.create_change_set(StackName="demo", ChangeSetName="ferrow-1", ChangeSetType="CREATE",
                              TemplateBody=prepare(getattr(self, "text", TEXT)), Capabilities=["CAPABILITY_IAM"],
                              Parameters=[{"ParameterKey": k, "ParameterValue": v} for k, v in sorted(params.items())])
        cfn.execute_change_set(StackName="demo", ChangeSetName="ferrow-1")
        stack = cfn.describe_stacks(StackName="demo")["Stacks"][0]
        events = cfn.describe_stack_events(StackName="demo")["StackEvents"]
        completed = {e["LogicalResourceId"] for e in events if e["ResourceStatus"] == "CREATE_COMPLETE"} - {"demo"}
        failed = [(e["LogicalResourceId"], e.get("ResourceStatusReason")) for e in events if "FAILED" in e["ResourceStatus"]]
        return stack, {o["OutputKey"]: o["OutputValue"] for o in stack.get("Outputs", [])}, completed, failed, zone

    def test_parameter_sets(self):
        cases = [
            # overrides, resources that must be reported, resources that must not
            ({}, {"Certificate", "LoadBalancer", "TlsListener", "GatewayGroup", "WakeRole"},
             {"ScaleToZeroPolicy", "IdleAlarm", "AlarmTopic", "TcpListener1"}),
            ({"IdleTimeoutMinutes": "30", "GatewayStartCapacity": "1", "AlarmEmail": "ops@example.test",
              "TcpPort1": "5432", "TcpTargetPort1": "5432"},
             {"ScaleToZeroPolicy", "IdleAlarm", "AlarmTopic", "GatewayShortAlarm", "TcpListener1", "TcpTargetGroup1"},
             {"GatewayDownAlarm", "TunnelDownAlarm", "TcpListener2"}),
        ]
        for overrides, built, absent in cases:
            with self.subTest(overrides=overrides), mock_aws():
                stack, outputs, completed, failed, zone = self.deploy(**overrides)
                self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", failed)
                self.assertEqual(failed, [])
                self.assertLessEqual(built, completed)
                self.assertEqual(absent & completed, set(), "a resource whose condition is false was reported")
                self.assertRegex(outputs["GatewayPublicIp"], r"^203\.0\.113\.\d+$")
                self.assertEqual(outputs["LoadBalancerHostedZoneId"], "Z2IFOLAFXWLO4F")
                lb = boto3.client("elbv2").describe_load_balancers()["LoadBalancers"][0]
                self.assertEqual(lb["Type"], "network")
                self.assertIn(":loadbalancer/net/", lb["LoadBalancerArn"])
                listener = next(ls for ls in boto3.client("elbv2").describe_listeners(
                    LoadBalancerArn=lb["LoadBalancerArn"])["Listeners"] if ls["Protocol"] == "TLS")
                cert = boto3.client("acm").describe_certificate(
                    CertificateArn=listener["Certificates"][0]["CertificateArn"])["Certificate"]
                self.assertEqual((cert["DomainName"], cert["Status"]), ("app.example.test", "ISSUED"))
                names = [r["Name"] for r in boto3.client("route53").list_resource_record_sets(
                    HostedZoneId=zone)["ResourceRecordSets"]]
                self.assertIn("_validation.app.example.test.", names)
                if "IdleTimeoutMinutes" in overrides:
                    alarm = boto3.client("cloudwatch").describe_alarms(AlarmNames=["demo-idle"])["MetricAlarms"][0]
                    policy = boto3.client("autoscaling").describe_policies()["ScalingPolicies"][0]
                    self.assertEqual(alarm["AlarmActions"], [policy["PolicyARN"]])
                    self.assertEqual((alarm["EvaluationPeriods"], alarm["TreatMissingData"]), (30, "notBreaching"))
                    flows = next(m for m in alarm["Metrics"] if m["Id"] == "flows")
                    self.assertEqual(flows["MetricStat"]["Metric"]["Dimensions"][0]["Value"],
                                     lb["LoadBalancerArn"].split(":loadbalancer/", 1)[1])
                    self.assertEqual((policy["AdjustmentType"], policy["ScalingAdjustment"]), ("ExactCapacity", 0))


    def test_a_create_with_an_idle_stop_names_its_groups_capacity(self):
        """With a minimum of none, the group starts empty unless the create
        names its capacity, and its creation policy's signal never comes."""
        cases = [({"IdleTimeoutMinutes": "30"}, "ROLLBACK_COMPLETE"),
                 ({"IdleTimeoutMinutes": "30", "GatewayStartCapacity": "1"}, "CREATE_COMPLETE"),
                 ({}, "CREATE_COMPLETE")]  # a minimum of one starts it
        for overrides, status in cases:
            with self.subTest(overrides=overrides), mock_aws():
                stack, _, _, failed, _ = self.deploy(**overrides)
                self.assertEqual(stack["StackStatus"], status, failed)
                if status == "ROLLBACK_COMPLETE":
                    self.assertEqual(failed, [("GatewayGroup", "Failed to receive 1 resource signal(s) within the "
                                                               "specified duration")])
                else:
                    group = boto3.client("autoscaling").describe_auto_scaling_groups()["AutoScalingGroups"][0]
                    self.assertEqual((group["DesiredCapacity"], len(group["Instances"])), (1, 1))


class DnsValidation(unittest.TestCase):
    """The certificate is issued only once the public DNS answers its
    validation record: the registrar (FAKE_CLOUD_REGISTRAR) must lead to the
    zone it was written in, directly or through an NS record of a parent
    zone; until then the stack stays in progress. Each zone has name servers
    of its own."""

    def registrar(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".registrar", delete=False)
        f.write(text)
        f.close()
        self.addCleanup(os.remove, f.name)
        os.environ["FAKE_CLOUD_REGISTRAR"] = f.name
        self.addCleanup(os.environ.pop, "FAKE_CLOUD_REGISTRAR", None)

    def servers(self, zone_id):
        return boto3.client("route53").get_hosted_zone(Id=zone_id)["DelegationSet"]["NameServers"]

    def test_each_zone_has_name_servers_of_its_own(self):
        with mock_aws():
            r53 = boto3.client("route53")
            first = r53.create_hosted_zone(Name="example.test", CallerReference="a")["HostedZone"]["Id"]
            before = self.servers(first)
            r53.delete_hosted_zone(Id=first)
            again = r53.create_hosted_zone(Name="example.test", CallerReference="b")["HostedZone"]["Id"]
            self.assertEqual(len(set(self.servers(again))), 4)
            self.assertNotEqual(set(before), set(self.servers(again)))
            apex = next(rs for rs in r53.list_resource_record_sets(HostedZoneId=again)["ResourceRecordSets"]
                        if rs["Type"] == "NS")
            self.assertEqual([r["Value"] for r in apex["ResourceRecords"]], self.servers(again))

    def test_the_certificate_waits_for_the_delegation(self):
        cases = [
            # what the registrar says about example.test ("ZONE": the zone's own servers), final status
            ("example.test ZONE", "CREATE_COMPLETE"),
            ("example.test ns1.elsewhere.test ns2.elsewhere.test", "CREATE_IN_PROGRESS"),
            ("", "CREATE_IN_PROGRESS"),
        ]
        for delegation, status in cases:
            with self.subTest(delegation=delegation), mock_aws():
                self.registrar("")

                def delegate(servers):
                    with open(os.environ["FAKE_CLOUD_REGISTRAR"], "w") as f:
                        f.write(delegation.replace("ZONE", " ".join(servers)) + "\n")
                stack, _, completed, failed, zone = Deploy.deploy(self, on_zone=delegate)
                self.assertEqual(stack["StackStatus"], status, failed)
                self.assertEqual(failed, [])
                events = boto3.client("cloudformation").describe_stack_events(StackName="demo")["StackEvents"]
                certificate = next(e for e in events if e["LogicalResourceId"] == "Certificate")
                pending = boto3.client("acm").list_certificates(CertificateStatuses=["PENDING_VALIDATION"])
                if status == "CREATE_COMPLETE":
                    self.assertEqual(certificate["ResourceStatus"], "CREATE_COMPLETE")
                    self.assertEqual(pending["CertificateSummaryList"], [])
                else:
                    self.assertEqual(certificate["ResourceStatus"], "CREATE_IN_PROGRESS")
                    self.assertIn("_validation.app.example.test.", certificate["ResourceStatusReason"])
                    self.assertNotIn("TlsListener", completed)
                    self.assertEqual(len(pending["CertificateSummaryList"]), 1)

    def test_a_subdomain_zone_is_reached_through_its_parents_ns_record(self):
        import cloud_dns
        parent = cloud_dns.Zone("example.test", ["ns-1.awsdns-00.com"], [
            {"Name": "dev.example.test.", "Type": "NS", "ResourceRecords": [{"Value": "ns-9.awsdns-01.com."}]}])
        child = cloud_dns.Zone("dev.example.test", ["ns-9.awsdns-01.com"], [
            {"Name": "dev.example.test.", "Type": "NS", "ResourceRecords": [{"Value": "ns-9.awsdns-01.com"}]},
            {"Name": "_v.app.dev.example.test.", "Type": "CNAME", "ResourceRecords": [{"Value": "x.acm.test."}]}])
        stale = cloud_dns.Zone("dev.example.test", ["ns-5.awsdns-02.com"], [])
        registrar = {"example.test.": ["ns-1.awsdns-00.com."]}
        cases = [
            # zones, name, type, answer
            ([parent, child], "_v.app.dev.example.test", "CNAME", (cloud_dns.NOERROR, "CNAME", ["x.acm.test."])),
            ([parent, child], "DEV.example.test.", "NS", (cloud_dns.NOERROR, "NS", ["ns-9.awsdns-01.com."])),
            ([parent, stale], "_v.app.dev.example.test", "CNAME", (cloud_dns.NXDOMAIN, "CNAME", [])),
            ([parent, stale], "dev.example.test", "NS", (cloud_dns.NOERROR, "NS", ["ns-9.awsdns-01.com."])),
            ([parent], "nothing.example.test", "NS", (cloud_dns.NXDOMAIN, "NS", [])),
            ([parent], "example.org", "NS", (cloud_dns.NXDOMAIN, "NS", [])),
        ]
        for zones, name, qtype, want in cases:
            with self.subTest(name=name, zones=len(zones)):
                self.assertEqual(cloud_dns.resolve(registrar, zones, name, qtype), want)


class Update(unittest.TestCase):
    """A second deployment as the installer sends it (every parameter as text,
    the image and instance type kept with UsePreviousValue)."""

    def change_set(self, name, params):
        cfn = boto3.client("cloudformation")
        sent = [{"ParameterKey": k, "ParameterValue": v} for k, v in sorted(params.items())]
        sent += [{"ParameterKey": k, "UsePreviousValue": True} for k in ("GatewayImageId", "GatewayInstanceType")]
        cfn.create_change_set(StackName="demo", ChangeSetName=name, ChangeSetType="UPDATE",
                              TemplateBody=prepare(getattr(self, "text", TEXT)), Capabilities=["CAPABILITY_IAM"], Parameters=sent)
        return cfn.describe_change_set(StackName="demo", ChangeSetName=name)

    def execute(self, name):
        """Runs the change set; the update must complete."""
        cfn = boto3.client("cloudformation")
        cfn.execute_change_set(StackName="demo", ChangeSetName=name)
        stack = cfn.describe_stacks(StackName="demo")["Stacks"][0]
        events = cfn.describe_stack_events(StackName="demo")["StackEvents"]
        failed = [(e["LogicalResourceId"], e.get("ResourceStatusReason")) for e in events if "FAILED" in e["ResourceStatus"]]
        self.assertEqual(stack["StackStatus"], "UPDATE_COMPLETE", failed)

    def test_same_values_are_no_change_and_a_new_value_updates(self):
        with mock_aws():
            stack, _, _, failed, _ = Deploy.deploy(self)
            self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", failed)
            params = self.sent
            same = self.change_set("ferrow-2", params)
            self.assertEqual(same["Status"], "FAILED")
            self.assertIn("didn't contain changes", same["StatusReason"])

            before = boto3.client("autoscaling").describe_auto_scaling_groups()["AutoScalingGroups"][0]["AutoScalingGroupName"]
            changed = self.change_set("ferrow-3", dict(params, IdleTimeoutMinutes="30"))
            self.assertEqual(changed["Status"], "CREATE_COMPLETE")
            self.execute("ferrow-3")
            self.assertEqual(len(boto3.client("cloudwatch").describe_alarms(AlarmNames=["demo-idle"])["MetricAlarms"]), 1)
            group = boto3.client("autoscaling").describe_auto_scaling_groups()["AutoScalingGroups"]
            self.assertEqual([(g["MinSize"], g["MaxSize"], g["DesiredCapacity"]) for g in group], [(0, 1, 1)],
                             "the group may now go to zero, and keeps its instance")
            self.assertEqual(group[0]["AutoScalingGroupName"], before, "the group was replaced")

    def test_a_new_hostname_replaces_the_certificate_the_listener_serves(self):
        with mock_aws():
            stack, _, _, failed, _ = Deploy.deploy(self)
            self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", failed)
            acm, elb = boto3.client("acm"), boto3.client("elbv2")

            def served():
                listeners = [ls for lb in elb.describe_load_balancers()["LoadBalancers"]
                             for ls in elb.describe_listeners(LoadBalancerArn=lb["LoadBalancerArn"])["Listeners"]
                             if ls["Protocol"] == "TLS"]
                self.assertEqual(len(listeners), 1)
                arn = listeners[0]["Certificates"][0]["CertificateArn"]
                return arn, acm.describe_certificate(CertificateArn=arn)["Certificate"]["DomainName"]

            first, domain = served()
            self.assertEqual(domain, "app.example.test")
            self.change_set("ferrow-2", dict(self.sent, ServiceDomainName="other.example.test"))
            self.execute("ferrow-2")
            second, domain = served()
            self.assertEqual(domain, "other.example.test", "the listener serves the new name's certificate")
            self.assertNotEqual(second, first)
            self.assertNotIn(first, [c["CertificateArn"] for c in acm.list_certificates()["CertificateSummaryList"]],
                             "the replaced certificate is deleted")

    def test_a_load_balancer_made_without_a_group_is_replaced_to_get_one(self):
        """A network load balancer made without a security group can never be
        given one: the update that names one replaces it, listeners and all,
        and the gateway's group (whose rules change) and instance stay."""
        lb_group = "      SecurityGroups:\n        - !Ref LoadBalancerSecurityGroup\n"
        self.assertIn(lb_group, TEXT)
        with mock_aws():
            ec2, elb, asg = boto3.client("ec2"), boto3.client("elbv2"), boto3.client("autoscaling")
            self.text = TEXT.replace(lb_group, "")
            stack, outputs, _, failed, _ = Deploy.deploy(self)
            self.assertEqual(stack["StackStatus"], "CREATE_COMPLETE", failed)
            [old] = elb.describe_load_balancers()["LoadBalancers"]
            self.assertFalse(old.get("SecurityGroups"))
            with self.assertRaises(elb.exceptions.ClientError) as refused:
                elb.set_security_groups(LoadBalancerArn=old["LoadBalancerArn"],
                                        SecurityGroups=[outputs["LoadBalancerSecurityGroup"]])
            self.assertEqual(refused.exception.response["Error"]["Code"], "InvalidConfigurationRequest")
            gateway_group = [g["GroupId"] for g in ec2.describe_security_groups()["SecurityGroups"]
                             if g["Description"] == "WireGuard gateway for demo"]
            instances = [i["InstanceId"] for i in asg.describe_auto_scaling_groups()["AutoScalingGroups"][0]["Instances"]]

            self.text = TEXT
            self.change_set("ferrow-2", self.sent)
            self.execute("ferrow-2")
            [new] = elb.describe_load_balancers()["LoadBalancers"]
            self.assertNotEqual(new["LoadBalancerArn"], old["LoadBalancerArn"], "the load balancer is replaced")
            self.assertEqual(new["SecurityGroups"], [outputs["LoadBalancerSecurityGroup"]])
            listeners = elb.describe_listeners(LoadBalancerArn=new["LoadBalancerArn"])["Listeners"]
            self.assertEqual([ls["Protocol"] for ls in listeners], ["TLS"], "its listener is on the new one")
            stack = boto3.client("cloudformation").describe_stacks(StackName="demo")["Stacks"][0]
            outputs = {o["OutputKey"]: o["OutputValue"] for o in stack["Outputs"]}
            self.assertEqual(outputs["LoadBalancerDnsName"], new["DNSName"])
            # A group with groups can change them.
            elb.set_security_groups(LoadBalancerArn=new["LoadBalancerArn"], SecurityGroups=new["SecurityGroups"])

            self.assertEqual([g["GroupId"] for g in ec2.describe_security_groups()["SecurityGroups"]
                              if g["Description"] == "WireGuard gateway for demo"], gateway_group,
                             "the gateway's group is updated in place")
            self.assertEqual([i["InstanceId"] for i in asg.describe_auto_scaling_groups()["AutoScalingGroups"][0][
                "Instances"]], instances, "the gateway instance stays")
            [lb_group] = ec2.describe_security_groups(GroupIds=new["SecurityGroups"])["SecurityGroups"]
            sources = sorted([r["CidrIp"] for p in lb_group["IpPermissions"] for r in p.get("IpRanges", [])]
                             + [r["CidrIpv6"] for p in lb_group["IpPermissions"] for r in p.get("Ipv6Ranges", [])])
            self.assertEqual(sources, ["0.0.0.0/0", "::/0"], "everyone, by default")
            [gateway] = ec2.describe_security_groups(GroupIds=gateway_group)["SecurityGroups"]
            tcp = [p for p in gateway["IpPermissions"] if p["IpProtocol"] == "tcp"]
            self.assertEqual([(p.get("IpRanges"), [g["GroupId"] for g in p["UserIdGroupPairs"]]) for p in tcp],
                             [([], new["SecurityGroups"])], "the gateway admits the load balancer's group alone")

            # Another allow-list: the group's rules become the new set, in
            # place, even where a network moves to another slot.
            for allow in ("198.51.100.0/24,,,,", "192.0.2.0/24,198.51.100.0/24,,,"):
                self.sent = dict(self.sent, AllowFrom=allow, AllowFromIpv6=",,,,")
                name = f"ferrow-{allow.count('/') + 2}"
                self.change_set(name, self.sent)
                self.execute(name)
                [lb_group] = ec2.describe_security_groups(GroupIds=new["SecurityGroups"])["SecurityGroups"]
                self.assertEqual(sorted(r["CidrIp"] for p in lb_group["IpPermissions"] for r in p.get("IpRanges", [])),
                                 sorted(filter(None, allow.split(","))))
                self.assertFalse([r for p in lb_group["IpPermissions"] for r in p.get("Ipv6Ranges", [])])
            self.assertEqual([lb["LoadBalancerArn"] for lb in elb.describe_load_balancers()["LoadBalancers"]],
                             [new["LoadBalancerArn"]], "an allow-list changes no load balancer")


FAILING_CREATE = """
Resources:
  GatewayKey:
    Type: AWS::KMS::Key
    Properties:
      PendingWindowInDays: 7
      KeyPolicy: '{"Version": "2012-10-17", "Statement": []}'
  GatewayKeyAlias:
    Type: AWS::KMS::Alias
    Properties: {AliasName: alias/ferrowick/demo, TargetKeyId: !Ref GatewayKey}
  Broken:
    Type: AWS::EC2::Subnet
    Properties:
      VpcId: vpc-doesnotexist
      CidrBlock: 10.0.0.0/24
      Tags: [{Key: key, Value: !Ref GatewayKeyAlias}]
"""


class FailedCreate(unittest.TestCase):
    """What a rolled-back create leaves, as on AWS: nothing of what it made
    (its KMS key pending deletion), a stack that can only be deleted, and
    secrets that the key made after it under the same alias cannot read."""

    @mock_aws()
    def test_a_rolled_back_create_can_only_be_deleted(self):
        cfn, kms = boto3.client("cloudformation"), boto3.client("kms")
        cfn.create_change_set(StackName="demo", ChangeSetName="c1", ChangeSetType="CREATE", TemplateBody=FAILING_CREATE)
        cfn.execute_change_set(StackName="demo", ChangeSetName="c1")
        self.assertEqual(cfn.describe_stacks(StackName="demo")["Stacks"][0]["StackStatus"], "ROLLBACK_COMPLETE")
        keys = [kms.describe_key(KeyId=k["KeyId"])["KeyMetadata"] for k in kms.list_keys()["Keys"]]
        self.assertEqual([k["KeyState"] for k in keys], ["PendingDeletion"], "the create's key is scheduled to go")
        self.assertNotIn("alias/ferrowick/demo", [a["AliasName"] for a in kms.list_aliases()["Aliases"]])
        with self.assertRaises(cfn.exceptions.ClientError) as refused:
            cfn.create_change_set(StackName="demo", ChangeSetName="c2", ChangeSetType="UPDATE",
                                  TemplateBody=FAILING_CREATE)
        self.assertEqual(refused.exception.response["Error"]["Code"], "ValidationError")
        self.assertIn("is in ROLLBACK_COMPLETE state and can not be updated", str(refused.exception))
        cfn.delete_stack(StackName="demo")
        with self.assertRaises(cfn.exceptions.ClientError):
            cfn.describe_stacks(StackName="demo")

    @mock_aws()
    def test_the_local_cloud_fails_the_next_create_where_it_is_told(self):
        cfn, kms = boto3.client("cloudformation"), boto3.client("kms")
        template = FAILING_CREATE.split("  Broken:")[0]
        with tempfile.TemporaryDirectory() as d:
            fault = os.path.join(d, "fail-create")
            with open(fault, "w") as f:
                f.write("GatewayKeyAlias\n")
            os.environ["FAKE_CLOUD_FAIL_CREATE"] = fault
            try:
                for n in (1, 2):
                    cfn.create_change_set(StackName=f"s{n}", ChangeSetName="c", ChangeSetType="CREATE", TemplateBody=template)
                    cfn.execute_change_set(StackName=f"s{n}", ChangeSetName="c")
            finally:
                del os.environ["FAKE_CLOUD_FAIL_CREATE"]
            self.assertFalse(os.path.exists(fault), "the fault is read once")
        self.assertEqual(cfn.describe_stacks(StackName="s1")["Stacks"][0]["StackStatus"], "ROLLBACK_COMPLETE")
        failed = [(e["LogicalResourceId"], e["ResourceStatusReason"]) for e in
                  cfn.describe_stack_events(StackName="s1")["StackEvents"] if e["ResourceStatus"] == "CREATE_FAILED"]
        self.assertEqual(failed, [("GatewayKeyAlias", "Failed to receive 1 resource signal(s) within the specified duration")])
        self.assertEqual(cfn.describe_stacks(StackName="s2")["Stacks"][0]["StackStatus"], "CREATE_COMPLETE")
        states = sorted(kms.describe_key(KeyId=k["KeyId"])["KeyMetadata"]["KeyState"] for k in kms.list_keys()["Keys"])
        self.assertEqual(states, ["Enabled", "PendingDeletion"])

    @mock_aws()
    def test_a_secret_stays_bound_to_the_key_that_encrypted_it(self):
        kms, ssm = boto3.client("kms"), boto3.client("ssm")
        old = kms.create_key()["KeyMetadata"]["KeyId"]
        kms.create_alias(AliasName="alias/ferrowick/demo", TargetKeyId=old)
        ssm.put_parameter(Name="/demo/wireguard/server-private-key", Type="SecureString", Value="secret-1",
                          KeyId="alias/ferrowick/demo")
        read = lambda: ssm.get_parameter(Name="/demo/wireguard/server-private-key",  # noqa: E731
                                         WithDecryption=True)["Parameter"]["Value"]
        self.assertEqual(read(), "secret-1")
        # The stack goes: its alias with it, its key pending deletion; the next stack makes a new key under the alias.
        kms.delete_alias(AliasName="alias/ferrowick/demo")
        kms.schedule_key_deletion(KeyId=old, PendingWindowInDays=7)
        new = kms.create_key()["KeyMetadata"]["KeyId"]
        kms.create_alias(AliasName="alias/ferrowick/demo", TargetKeyId=new)
        with self.assertRaises(ssm.exceptions.ClientError) as refused:
            read()
        self.assertEqual(refused.exception.response["Error"]["Code"], "InvalidKeyId")
        self.assertIn("pendingdeletion", str(refused.exception))
        # Not decrypted, the value is still listed (its name, as a reader of the path sees it).
        self.assertEqual(ssm.get_parameter(Name="/demo/wireguard/server-private-key")["Parameter"]["Type"],
                         "SecureString")
        # Written again through the alias, it is the new key's, and reads.
        ssm.put_parameter(Name="/demo/wireguard/server-private-key", Type="SecureString", Value="secret-2",
                          KeyId="alias/ferrowick/demo", Overwrite=True)
        self.assertEqual(read(), "secret-2")
        # A key pending deletion encrypts nothing.
        with self.assertRaises(ssm.exceptions.ClientError) as refused:
            ssm.put_parameter(Name="/other", Type="SecureString", Value="x", KeyId=old)
        self.assertEqual(refused.exception.response["Error"]["Code"], "InvalidKeyId")


IMAGE_AND_GROUP = """
Parameters:
  ImageId:
    Type: AWS::SSM::Parameter::Value<AWS::EC2::Image::Id>
    Default: %s
  Subnets:
    Type: List<AWS::EC2::Subnet::Id>
  StartOne:
    Type: String
    Default: 'true'
  Note:
    Type: String
    Default: ''
Conditions:
  Start: !Equals [!Ref StartOne, 'true']
Resources:
  Template:
    Type: AWS::EC2::LaunchTemplate
    Properties:
      LaunchTemplateData:
        ImageId: !Ref ImageId
        InstanceType: t4g.micro
        BlockDeviceMappings:
          - DeviceName: /dev/xvda
            Ebs: {Encrypted: true}
  Group:
    Type: AWS::AutoScaling::AutoScalingGroup
    Properties:
      MinSize: '0'
      MaxSize: '1'
      DesiredCapacity: !If [Start, '1', !Ref AWS::NoValue]
      VPCZoneIdentifier: !Ref Subnets
      LaunchTemplate:
        LaunchTemplateId: !Ref Template
        Version: !GetAtt Template.LatestVersionNumber
""" % IMAGE_PARAMETER
# The same with the image as a plain id, as a stack is updated to pin it (and
# the group's properties changed beside it, which keeps the group's instance).
PINNED_IMAGE_AND_GROUP = IMAGE_AND_GROUP.replace(
    "AWS::SSM::Parameter::Value<AWS::EC2::Image::Id>\n    Default: %s" % IMAGE_PARAMETER, "AWS::EC2::Image::Id").replace(
    "      MaxSize: '1'\n", "      MaxSize: '1'\n      HealthCheckGracePeriod: 300\n")


def release_image():
    """A new Amazon Linux release, as the local cloud publishes it."""
    from moto.moto_api._internal import urls

    class Request:
        method, data = "POST", b'{"region": "eu-west-1"}'
    status, _, body = urls.url_paths["{0}/moto-api/fake/release-image"](Request(), "", {})
    assert status == 200, body
    return json.loads(body)


class ImageAndCapacity(unittest.TestCase):
    """What an update does to the gateway's image and its group's capacity on
    AWS: an SSM-typed image is looked up again on every update, UsePreviousValue
    or not, and a new release replaces the instance; the same image given as a
    plain id changes nothing; DesiredCapacity in the template is applied again
    by every update, waking an idle group, and without it the capacity stays."""

    def setUp(self):
        self.mock = mock_aws()
        self.mock.start()
        self.addCleanup(self.mock.stop)
        self.cfn, self.asg, self.ec2 = boto3.client("cloudformation"), boto3.client("autoscaling"), boto3.client("ec2")
        vpc = next(v for v in self.ec2.describe_vpcs()["Vpcs"] if v.get("IsDefault"))
        self.subnets = ",".join(s["SubnetId"] for s in self.ec2.describe_subnets()["Subnets"] if s["VpcId"] == vpc["VpcId"])
        self.count = 0

    def change_set(self, template, kind="UPDATE", previous=("ImageId",), **values):
        self.count += 1
        name = f"c{self.count}"
        sent = [{"ParameterKey": k, "ParameterValue": v} for k, v in dict(Subnets=self.subnets, **values).items()]
        sent += [{"ParameterKey": k, "UsePreviousValue": True} for k in previous if k not in values]
        self.cfn.create_change_set(StackName="s", ChangeSetName=name, ChangeSetType=kind, TemplateBody=template,
                                   Parameters=sent)
        return name, self.cfn.describe_change_set(StackName="s", ChangeSetName=name)

    def execute(self, name):
        self.cfn.execute_change_set(StackName="s", ChangeSetName=name)
        status = self.cfn.describe_stacks(StackName="s")["Stacks"][0]["StackStatus"]
        self.assertIn(status, ("CREATE_COMPLETE", "UPDATE_COMPLETE"))

    def group(self):
        g = self.asg.describe_auto_scaling_groups()["AutoScalingGroups"][0]
        images = [self.ec2.describe_instances(InstanceIds=[i["InstanceId"]])["Reservations"][0]["Instances"][0]["ImageId"]
                  for i in g["Instances"]]
        return g["DesiredCapacity"], [i["InstanceId"] for i in g["Instances"]], images

    def image_parameter(self):
        return next(p for p in self.cfn.describe_stacks(StackName="s")["Stacks"][0]["Parameters"]
                    if p["ParameterKey"] == "ImageId")

    def test_an_ssm_typed_image_is_looked_up_again_on_every_update(self):
        self.execute(self.change_set(IMAGE_AND_GROUP, kind="CREATE", previous=())[0])
        first = boto3.client("ssm").get_parameter(Name=IMAGE_PARAMETER)["Parameter"]["Value"]
        _, instances, images = self.group()
        self.assertEqual(images, [first])
        self.assertEqual((self.image_parameter()["ParameterValue"], self.image_parameter()["ResolvedValue"]),
                         (IMAGE_PARAMETER, first), "DescribeStacks gives the name and what it stood for")
        _, same = self.change_set(IMAGE_AND_GROUP)
        self.assertEqual((same["Status"], same.get("Changes", [])), ("FAILED", []), "nothing moved: no changes")

        released = release_image()
        self.assertEqual(released["Previous"], first)
        name, moved = self.change_set(IMAGE_AND_GROUP)
        self.assertEqual(moved["Status"], "CREATE_COMPLETE", "UsePreviousValue keeps the name, whose value moved")
        self.assertIn(("Modify", "Template"),
                      [(c["ResourceChange"]["Action"], c["ResourceChange"]["LogicalResourceId"]) for c in moved["Changes"]])
        self.execute(name)
        _, replaced, images = self.group()
        self.assertNotEqual(replaced, instances, "the rolling update replaced the instance")
        self.assertEqual(images, [released["ImageId"]])
        self.assertEqual(self.image_parameter()["ResolvedValue"], released["ImageId"])

    def test_the_image_it_stood_for_given_as_an_id_changes_no_instance(self):
        self.execute(self.change_set(IMAGE_AND_GROUP, kind="CREATE", previous=())[0])
        resolved = self.image_parameter()["ResolvedValue"]
        _, instances, _ = self.group()
        release_image()
        name, pinned = self.change_set(PINNED_IMAGE_AND_GROUP, ImageId=resolved)
        self.assertNotIn("Template", [c["ResourceChange"]["LogicalResourceId"] for c in pinned.get("Changes", [])])
        self.execute(name)
        self.assertEqual(self.group()[1], instances, "the pinned image replaced the instance")
        self.assertNotIn("ResolvedValue", self.image_parameter())
        _, again = self.change_set(PINNED_IMAGE_AND_GROUP)
        self.assertEqual(again["Status"], "FAILED", "a later release is no change to a plain id")

    def test_an_update_applies_the_templates_desired_capacity_again(self):
        cases = [
            # capacity named on update, group before the update, after it
            ("true", 0, 1),   # an idle group is woken
            ("false", 0, 0),  # an idle group stays at zero
            ("false", 1, 1),  # a running one keeps its instance
        ]
        for start, before, after in cases:
            with self.subTest(start=start, before=before):
                self.cfn.delete_stack(StackName="s") if self.count else None
                self.execute(self.change_set(IMAGE_AND_GROUP, kind="CREATE", previous=())[0])
                group = self.asg.describe_auto_scaling_groups()["AutoScalingGroups"][0]["AutoScalingGroupName"]
                self.asg.set_desired_capacity(AutoScalingGroupName=group, DesiredCapacity=before)
                name, _ = self.change_set(IMAGE_AND_GROUP, StartOne=start, Note=f"update {start} {before}")
                self.execute(name)
                self.assertEqual((self.group()[0], len(self.group()[1])), (after, after))
                # A new image while idle launches nothing; a wake then starts the new image.
                if after == 0:
                    released = release_image()
                    self.execute(self.change_set(IMAGE_AND_GROUP, StartOne=start, previous=("ImageId", "Note"))[0])
                    self.assertEqual(self.group()[:2], (0, []), "the rolling update of an idle group launched one")
                    self.asg.set_desired_capacity(AutoScalingGroupName=group, DesiredCapacity=1)
                    self.assertEqual(self.group()[2], [released["ImageId"]])


class TargetHealth(unittest.TestCase):
    @mock_aws()
    def test_reports_what_the_world_wrote(self):
        elb, ec2 = boto3.client("elbv2"), boto3.client("ec2")
        vpc = ec2.describe_vpcs()["Vpcs"][0]["VpcId"]
        tg = elb.create_target_group(Name="t", Protocol="TCP", Port=3000, VpcId=vpc, TargetType="ip")[
            "TargetGroups"][0]["TargetGroupArn"]
        elb.register_targets(TargetGroupArn=tg, Targets=[{"Id": "10.100.0.2", "Port": 3000, "AvailabilityZone": "all"},
                                                         {"Id": "10.100.0.3", "Port": 3000, "AvailabilityZone": "all"}])
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump({tg: {"10.100.0.2:3000": {"State": "unhealthy", "Reason": "Target.FailedHealthChecks",
                                                "Description": "Health checks failed"}}}, f)
            f.flush()
            os.environ["FAKE_CLOUD_TARGET_HEALTH"] = f.name
            try:
                got = {d["Target"]["Id"]: d["TargetHealth"] for d in
                       elb.describe_target_health(TargetGroupArn=tg)["TargetHealthDescriptions"]}
            finally:
                del os.environ["FAKE_CLOUD_TARGET_HEALTH"]
        self.assertEqual(got["10.100.0.2"]["State"], "unhealthy")
        self.assertEqual(got["10.100.0.2"]["Description"], "Health checks failed")
        self.assertEqual(got["10.100.0.3"]["State"], "initial", "a target not checked yet is initial")
        # Without the world, moto's own answer stands.
        self.assertEqual(elb.describe_target_health(TargetGroupArn=tg)["TargetHealthDescriptions"][0][
            "TargetHealth"]["State"], "healthy")


class Pace(unittest.TestCase):
    """With a time factor, a stack takes the time AWS takes (here 200 times
    faster: the gateway stack in about a second): in progress, without
    outputs and refusing an update at first; its resources' events in the
    order their dependencies allow; then complete with its outputs. A deleted
    stack stays listed as DELETE_IN_PROGRESS for a while, then is gone."""

    def setUp(self):
        os.environ["FAKE_AWS_TIME_FACTOR"] = "200"
        self.addCleanup(os.environ.pop, "FAKE_AWS_TIME_FACTOR", None)

    def until(self, what, seconds=20):
        import time
        end = time.time() + seconds
        while time.time() < end:
            got = what()
            if got:
                return got
            time.sleep(0.05)
        self.fail("not within %ss" % seconds)

    @mock_aws()
    def test_create_then_delete_take_their_time(self):
        import time
        cfn = boto3.client("cloudformation")
        started = time.time()
        stack, outputs, completed, failed, _ = Deploy.deploy(self)
        self.assertEqual(stack["StackStatus"], "CREATE_IN_PROGRESS")
        self.assertEqual(outputs, {}, "no outputs before the stack is done")
        self.assertNotIn("LoadBalancer", completed)
        with self.assertRaises(cfn.exceptions.ClientError) as refused:
            cfn.create_change_set(StackName="demo", ChangeSetName="ferrow-2", ChangeSetType="UPDATE",
                                  TemplateBody=prepare(TEXT), Capabilities=["CAPABILITY_IAM"],
                                  Parameters=[{"ParameterKey": k, "ParameterValue": v} for k, v in sorted(self.sent.items())])
        self.assertEqual(refused.exception.response["Error"]["Code"], "ValidationError")
        self.assertIn("is in CREATE_IN_PROGRESS state and can not be updated", str(refused.exception))

        done = self.until(lambda: [s for s in cfn.describe_stacks(StackName="demo")["Stacks"]
                                   if s["StackStatus"] == "CREATE_COMPLETE"])[0]
        took = time.time() - started
        # The gateway group (150 s after its launch template, role and
        # profile) is the longest road: well over a second at 200 times.
        self.assertGreater(took, 0.9)
        self.assertIn("GatewayPublicIp", {o["OutputKey"] for o in done.get("Outputs", [])})
        events = list(reversed(cfn.describe_stack_events(StackName="demo")["StackEvents"]))
        order = [(e["LogicalResourceId"], e["ResourceStatus"]) for e in events]
        self.assertEqual(order[1], ("demo", "CREATE_IN_PROGRESS"), "after the change set's REVIEW_IN_PROGRESS")
        self.assertEqual(order[-1], ("demo", "CREATE_COMPLETE"))
        for a, b in [("GatewayLaunchTemplate", "GatewayGroup"), ("Certificate", "TlsListener"),
                     ("LoadBalancer", "TlsListener")]:
            with self.subTest(before=a, after=b):
                names = [lid for lid, _ in order]
                self.assertIn(a, names)
                self.assertLess(order.index((a, "CREATE_COMPLETE")), order.index((b, "CREATE_IN_PROGRESS")))

        cfn.delete_stack(StackName="demo")
        self.assertEqual(cfn.describe_stacks(StackName="demo")["Stacks"][0]["StackStatus"], "DELETE_IN_PROGRESS")
        cfn.delete_stack(StackName="demo")  # again, while it goes: accepted, nothing changes
        self.assertTrue(boto3.client("autoscaling").describe_auto_scaling_groups()["AutoScalingGroups"],
                        "the gateway group is there until its deletion's time")

        def gone():
            try:
                cfn.describe_stacks(StackName="demo")
            except cfn.exceptions.ClientError as e:
                return "does not exist" in str(e)
            return False
        self.until(gone)
        self.assertEqual(boto3.client("autoscaling").describe_auto_scaling_groups()["AutoScalingGroups"], [])


if __name__ == "__main__":
    unittest.main()
