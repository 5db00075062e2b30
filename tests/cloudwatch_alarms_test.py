#!/usr/bin/env python3
"""The local cloud's CloudWatch alarm evaluator against the cases AWS
documents (missing data, M of N, metric math, which actions repeat), the
stack template's own alarms, and the idle stop undoing a wake.

  cloudwatch_alarms_test.py [TEMPLATE]
"""
import os
import pathlib
import sys
import threading
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools" / "cloud"))
import cloudwatch_alarms as cw  # noqa: E402

TEMPLATE = str(ROOT / "infra" / "gateway.yaml")
T0 = 1_800_000_000 // 3600 * 3600  # a whole hour, so every period starts on it
TOPIC = "arn:aws:sns:eu-west-1:123456789012:alarms"
POLICY = ("arn:aws:autoscaling:eu-west-1:123456789012:scalingPolicy:1111:"
          "autoScalingGroupName/gw:policyName/zero")


def single_metric_alarm(**overrides):
    spec = {"AlarmName": "a", "Namespace": "Test", "MetricName": "m", "Dimensions": [{"Name": "D", "Value": "1"}],
            "Statistic": "Maximum", "Period": 300, "EvaluationPeriods": 3, "DatapointsToAlarm": 3,
            "Threshold": 1, "ComparisonOperator": "GreaterThanOrEqualToThreshold"}
    spec.update(overrides)
    return spec


def store_pattern(store, pattern, period, end, name="m"):
    """'0 - X - X', oldest first, as the periods that end at `end`: X a
    breaching point (5), 0 a good one (0), - nothing published."""
    marks = pattern.split()
    for i, mark in enumerate(marks):
        start = end - (len(marks) - i) * period
        if mark != "-":
            store.put("Test", name, 5 if mark == "X" else 0, start + 10, {"D": "1"})


class MissingData(unittest.TestCase):
    """The two tables of "Configuring how CloudWatch alarms treat missing
    data": N=3, a five-period evaluation range, M=3 and then M=2."""

    RETAIN = "retain"
    TABLES = {
        3: [("0 - X - X", "OK", "OK", "OK", "OK"),
            ("0 - - - -", "OK", "OK", "OK", "OK"),
            ("- - - - -", "INSUFFICIENT_DATA", RETAIN, "ALARM", "OK"),
            ("0 X X - X", "ALARM", "ALARM", "ALARM", "ALARM"),
            ("- - X - -", "ALARM", RETAIN, "ALARM", "OK")],
        2: [("0 - X - X", "ALARM", "ALARM", "ALARM", "ALARM"),
            ("0 0 X 0 X", "ALARM", "ALARM", "ALARM", "ALARM"),
            ("0 - X - -", "OK", "OK", "ALARM", "OK"),
            ("- - - - 0", "OK", "OK", "ALARM", "OK"),
            ("- - - X -", "ALARM", RETAIN, "ALARM", "OK")],
    }

    def state_after(self, pattern, m, treatment, prior):
        store = cw.MetricStore()
        end = T0 + 3600
        store_pattern(store, pattern, 300, end)
        alarm = cw.Alarm(single_metric_alarm(DatapointsToAlarm=m, TreatMissingData=treatment))
        alarm.state = prior
        alarm.evaluate(store, end + 30)
        return alarm.state

    def test_documented_tables(self):
        for m, rows in self.TABLES.items():
            for pattern, *expected in rows:
                for treatment, want in zip(("missing", "ignore", "breaching", "notBreaching"), expected):
                    for prior in (cw.OK, cw.ALARM):
                        with self.subTest(m=m, data=pattern, treat=treatment, prior=prior):
                            self.assertEqual(self.state_after(pattern, m, treatment, prior),
                                             prior if want == self.RETAIN else want)

    def test_premature_alarm_waits_for_an_old_enough_breach(self):
        # A lone breaching point alarms only once it is M periods old.
        for pattern, want in (("- - - - X", "OK"), ("- - - X -", "OK"), ("- - X - -", "ALARM")):
            with self.subTest(data=pattern):
                self.assertEqual(self.state_after(pattern, 3, "missing", cw.OK), want)

    def test_a_good_point_leaving_the_range_lets_breaching_fill_alarm(self):
        # Row 2 of the first table: OK now, ALARM one period later when the
        # one good point is no longer in the five-period range.
        store = cw.MetricStore()
        end = T0 + 3600
        store_pattern(store, "0 - - - -", 300, end)
        alarm = cw.Alarm(single_metric_alarm(TreatMissingData="breaching"))
        alarm.evaluate(store, end)
        self.assertEqual(alarm.state, cw.OK)
        alarm.evaluate(store, end + 300)
        self.assertEqual(alarm.state, cw.ALARM)

    def test_missing_is_the_default_and_a_new_alarm_has_insufficient_data(self):
        alarm = cw.Alarm(single_metric_alarm())
        self.assertEqual(alarm.state, cw.INSUFFICIENT_DATA)
        alarm.evaluate(cw.MetricStore(), T0)
        self.assertEqual(alarm.state, cw.INSUFFICIENT_DATA)

    def test_only_ended_periods_count(self):
        # A breaching point in the period still running is not evaluated yet.
        store = cw.MetricStore()
        alarm = cw.Alarm(single_metric_alarm(Period=60, EvaluationPeriods=1, DatapointsToAlarm=1))
        store.put("Test", "m", 0, T0 - 30, {"D": "1"})
        store.put("Test", "m", 5, T0 + 10, {"D": "1"})
        alarm.evaluate(store, T0 + 50)
        self.assertEqual(alarm.state, cw.OK)
        alarm.evaluate(store, T0 + 60)
        self.assertEqual(alarm.state, cw.ALARM)


class Statistics(unittest.TestCase):
    def test_statistic_and_dimensions_select_the_data(self):
        store = cw.MetricStore()
        for v in (1, 2, 9):
            store.put("Test", "m", v, T0 + 5, {"D": "1"})
        store.put("Test", "m", 100, T0 + 5, {"D": "2"})
        store.put("Test", "m", 100, T0 + 5, {"D": "1", "E": "x"})
        store.put_metric_data(Namespace="Test", MetricData=[
            {"MetricName": "m", "Dimensions": [{"Name": "D", "Value": "1"}], "Timestamp": T0 + 6,
             "StatisticValues": {"SampleCount": 2, "Sum": 8, "Minimum": 3, "Maximum": 5}}])
        want = {"Maximum": 9, "Minimum": 1, "Sum": 20, "SampleCount": 5, "Average": 4}
        for stat, value in want.items():
            with self.subTest(stat=stat):
                self.assertEqual(store.series("Test", "m", {"D": "1"}, stat, 60, T0, T0 + 60), {T0: value})

    def test_a_point_without_timestamp_is_refused(self):
        with self.assertRaises(cw.AlarmError):
            cw.MetricStore().put_metric_data(Namespace="Test", MetricData=[{"MetricName": "m", "Value": 1}])


class MetricMath(unittest.TestCase):
    """The examples of "Using metric math": comparisons, logical operators and
    IF with gaps, plus FILL and arithmetic."""

    BINS = [T0 + 60 * i for i in range(5)]

    def ts(self, *values):
        return cw._Series((t, float(v)) for t, v in zip(self.BINS, values) if v is not None)

    def run_expr(self, text, **series):
        result = cw.evaluate_expression(text, series, self.BINS)
        return [result.get(t) for t in self.BINS]

    def test_documented_examples(self):
        m1 = self.ts(30, 20, 0, 0)
        m2 = self.ts(20, None, 20, None)
        c1, c2, c3 = self.ts(1, 1, 0, 0, None), self.ts(30, None, 0, 0, 30), self.ts(0, 0, 20, None, 20)
        cases = [
            ("metric1 < metric2", dict(metric1=m1, metric2=m2), [0, 0, 1, 0, None]),
            ("metric1 >= 30", dict(metric1=m1), [1, 0, 0, 0, None]),
            ("metric1 > 15 AND metric2 > 15", dict(metric1=m1, metric2=m2), [1, 0, 0, 0, None]),
            ("IF(metric1, metric2, metric3)", dict(metric1=c1, metric2=c2, metric3=c3), [30, 0, 20, None, None]),
            ("IF(metric1, 5, metric3)", dict(metric1=c1, metric3=c3), [5, 5, 20, None, None]),
            ("IF(metric1, metric2, 5)", dict(metric1=c1, metric2=c2), [30, 0, 5, 5, None]),
            ("IF(metric1 < 25, 1)", dict(metric1=m1), [None, 1, 1, 1, None]),
            ("FILL(metric2, 0)", dict(metric2=m2), [20, 0, 20, 0, 0]),
            ("FILL(metric2, REPEAT)", dict(metric2=m2), [20, 20, 20, 20, 20]),
            ("FILL(m, LINEAR)", dict(m=self.ts(0, None, 10, None, None)), [0, 5, 10, 10, 10]),
            ("metric1 - metric2", dict(metric1=m1, metric2=m2), [10, 20, -20, 0, None]),
            ("(metric1 + 10) * 2 / 4", dict(metric1=m1), [20, 15, 5, 5, None]),
            ("metric1 / metric2", dict(metric1=m1, metric2=m2), [1.5, None, 0, None, None]),
            ("-metric1 + 2 ^ 3", dict(metric1=m1), [-22, -12, 8, 8, None]),
            ("NOT metric1 || metric2", dict(metric1=m1, metric2=m2), [1, 0, 1, 1, None]),
        ]
        for text, series, want in cases:
            with self.subTest(expr=text):
                self.assertEqual(self.run_expr(text, **series), want)

    def test_unreadable_or_unknown_expressions_fail(self):
        for text in ("m1 +", "FILL(m1)", "UNKNOWN(m1)", "m2 * 2", "IF(m1)", "(m1"):
            with self.subTest(expr=text), self.assertRaises(cw.AlarmError):
                cw.evaluate_expression(text, {"m1": self.ts(1)}, self.BINS)


class Actions(unittest.TestCase):
    """Notifications on state changes only; Auto Scaling actions again at
    every minute the alarm stays in the state that lists them."""

    def setUp(self):
        self.store = cw.MetricStore()
        self.alarms = cw.Evaluator(self.store)
        self.alarms.load_dicts([single_metric_alarm(
            Period=60, EvaluationPeriods=2, DatapointsToAlarm=2, TreatMissingData="notBreaching",
            AlarmActions=[TOPIC, POLICY], OKActions=[TOPIC])])

    def publish(self, minute, value):
        self.store.put("Test", "m", value, T0 + 60 * minute + 1, {"D": "1"})

    def actions_at(self, minute):
        return [(a.kind, a.state, a.transition) for a in self.alarms.step(T0 + 60 * minute + 5)]

    def test_notification_once_per_transition_scaling_every_minute(self):
        values = [0, 0, 5, 5, 5, 5, 5, 0, 0, 0]
        for minute, value in enumerate(values):
            self.publish(minute, value)
        got = {minute: self.actions_at(minute) for minute in range(1, len(values) + 1)}
        alarm_in = [("notification", "ALARM", True), ("autoscaling", "ALARM", True)]
        stays = [("autoscaling", "ALARM", False)]
        self.assertEqual(got, {
            1: [("notification", "OK", True)],   # out of INSUFFICIENT_DATA
            2: [], 3: [],
            4: alarm_in, 5: stays, 6: stays, 7: stays,
            8: [("notification", "OK", True)],
            9: [], 10: []})

    def test_a_late_step_catches_up_every_minute(self):
        for minute in range(8):
            self.publish(minute, 5)
        self.assertEqual(len(self.actions_at(3)), 2)
        self.assertEqual(self.actions_at(6), [("autoscaling", "ALARM", False)] * 3)

    def test_paused_minutes_are_skipped_not_caught_up(self):
        for minute in range(10):
            self.publish(minute, 5)
        self.actions_at(3)
        self.alarms.pause()
        self.assertEqual(self.actions_at(4), [])
        self.assertEqual(self.actions_at(7), [])
        self.alarms.resume()
        self.assertEqual(self.actions_at(8), [("autoscaling", "ALARM", False)])

    def test_disabled_actions_do_nothing(self):
        alarms = cw.Evaluator(self.store)
        alarms.load_dicts([single_metric_alarm(Period=60, EvaluationPeriods=1, ActionsEnabled=False,
                                               DatapointsToAlarm=1, AlarmActions=[POLICY])])
        self.publish(0, 5)
        self.assertEqual(alarms.step(T0 + 65), [])
        self.assertEqual(alarms.alarms["a"].state, cw.ALARM)

    def test_run_steps_at_each_world_minute(self):
        # Time compressed 30 times: a world minute is two real seconds.
        real = [0.0]
        clock = cw.WorldClock(30, start=T0 + 30, monotonic=lambda: real[0])
        stop, naps, steps = threading.Event(), [], []
        for minute in range(5):
            self.publish(minute, 5)

        def sleep(seconds):
            naps.append(round(seconds, 6))
            real[0] += seconds
            if len(naps) == 4:
                stop.set()
        self.alarms.run(clock, steps.append, stop, sleep=sleep)
        self.assertEqual(naps, [1.0, 2.0, 2.0, 2.0])
        # OK out of INSUFFICIENT_DATA, one breaching minute, ALARM, repeat.
        self.assertEqual([len(s) for s in steps], [1, 0, 2, 1])


class InvalidAlarms(unittest.TestCase):
    def test_refused(self):
        math_metric = {"Id": "m1", "ReturnData": False, "MetricStat": {
            "Metric": {"Namespace": "N", "MetricName": "m"}, "Period": 60, "Stat": "Sum"}}
        cases = {
            "anomaly band comparison": single_metric_alarm(ComparisonOperator="LessThanLowerThreshold"),
            "M above N": single_metric_alarm(DatapointsToAlarm=4),
            "no period": single_metric_alarm(Period=None),
            "unknown treatment": single_metric_alarm(TreatMissingData="sometimes"),
            "nothing returned": {**single_metric_alarm(), "Metrics": [math_metric]},
            "two periods": {**single_metric_alarm(), "Metrics": [
                math_metric, {**math_metric, "Id": "m2", "MetricStat": {**math_metric["MetricStat"], "Period": 300}},
                {"Id": "e", "Expression": "m1 + m2", "ReturnData": True}]},
        }
        for what, spec in cases.items():
            with self.subTest(what), self.assertRaises(cw.AlarmError):
                cw.Alarm(spec)

    def test_expression_naming_an_unknown_id_fails_at_evaluation(self):
        broken = {**single_metric_alarm(AlarmName="broken"), "Metrics": [
            {"Id": "m1", "ReturnData": False, "MetricStat": {"Metric": {"Namespace": "N", "MetricName": "m"},
                                                            "Period": 60, "Stat": "Sum"}},
            {"Id": "e", "Expression": "m1 + flows", "ReturnData": True}]}
        with self.assertRaises(cw.AlarmError):
            cw.Alarm(broken).evaluate(cw.MetricStore(), T0)
        # In the world's loop it is reported on the alarm; the others go on.
        alarms = cw.Evaluator(cw.MetricStore())
        alarms.load_dicts([broken, single_metric_alarm(TreatMissingData="breaching")])
        alarms.step(T0)
        self.assertIn("flows", alarms.alarms["broken"].evaluation_error)
        self.assertEqual(alarms.alarms["broken"].state, cw.INSUFFICIENT_DATA)
        self.assertEqual(alarms.alarms["a"].state, cw.ALARM)


class ScalingPolicies(unittest.TestCase):
    GROUP = {"AutoScalingGroupName": "gw", "MinSize": 0, "MaxSize": 5, "DesiredCapacity": 3}
    STEP = {"PolicyType": "StepScaling", "AdjustmentType": "ChangeInCapacity", "StepAdjustments": [
        {"MetricIntervalLowerBound": 0, "MetricIntervalUpperBound": 10, "ScalingAdjustment": 1},
        {"MetricIntervalLowerBound": 10, "ScalingAdjustment": 2}]}

    def test_desired_capacity(self):
        simple = {"PolicyType": "SimpleScaling"}
        cases = [
            ("exact zero", {**simple, "AdjustmentType": "ExactCapacity", "ScalingAdjustment": 0}, None, 0),
            ("exact above max", {**simple, "AdjustmentType": "ExactCapacity", "ScalingAdjustment": 9}, None, 5),
            ("change", {**simple, "AdjustmentType": "ChangeInCapacity", "ScalingAdjustment": -1}, None, 2),
            ("change below min", {**simple, "AdjustmentType": "ChangeInCapacity", "ScalingAdjustment": -7}, None, 0),
            ("percent rounds down", {**simple, "AdjustmentType": "PercentChangeInCapacity",
                                     "ScalingAdjustment": 50}, None, 4),
            ("small percent is one", {**simple, "AdjustmentType": "PercentChangeInCapacity",
                                      "ScalingAdjustment": 10}, None, 4),
            ("negative percent toward zero", {**simple, "AdjustmentType": "PercentChangeInCapacity",
                                              "ScalingAdjustment": -50}, None, 2),
            ("minimum magnitude", {**simple, "AdjustmentType": "PercentChangeInCapacity",
                                   "ScalingAdjustment": 10, "MinAdjustmentMagnitude": 2}, None, 5),
            ("first step", self.STEP, 15, 4),
            ("second step", self.STEP, 25, 5),
        ]
        for what, policy, value, want in cases:
            with self.subTest(what):
                self.assertEqual(cw.desired_after(policy, self.GROUP, value, 10), want)

    def test_target_tracking_is_not_an_alarm_action(self):
        with self.assertRaises(cw.AlarmError):
            cw.desired_after({"PolicyType": "TargetTrackingScaling"}, self.GROUP)


class FakeAws:
    """The fake AWS in this process (moto), with the gateway group and the
    template's scale-to-zero policy."""

    def __enter__(self):
        os.environ.update(AWS_ACCESS_KEY_ID="AKIAFAKEAWSTESTS0001", AWS_SECRET_ACCESS_KEY="fake/secret/for/tests",
                          AWS_DEFAULT_REGION="eu-west-1")
        os.environ.pop("AWS_ENDPOINT_URL", None)
        import boto3
        from moto import mock_aws
        self.mock = mock_aws()
        self.mock.start()
        ec2 = boto3.client("ec2")
        ec2.create_launch_template(LaunchTemplateName="gateway",
                                   LaunchTemplateData={"ImageId": "ami-0123456789abcdef0"})
        self.autoscaling = boto3.client("autoscaling")
        self.cloudwatch = boto3.client("cloudwatch")
        self.autoscaling.create_auto_scaling_group(
            AutoScalingGroupName="demo-GatewayGroup", MinSize=0, MaxSize=1, DesiredCapacity=1,
            LaunchTemplate={"LaunchTemplateName": "gateway"}, AvailabilityZones=["eu-west-1a"])
        return self

    def __exit__(self, *exc):
        self.mock.stop()

    def desired(self):
        return self.autoscaling.describe_auto_scaling_groups(
            AutoScalingGroupNames=["demo-GatewayGroup"])["AutoScalingGroups"][0]["DesiredCapacity"]


def template_refs(policy_arn="arn:aws:autoscaling:eu-west-1:123456789012:scalingPolicy:x"):
    return {"AWS::StackName": "demo", "AWS::Region": "eu-west-1", "AWS::Partition": "aws",
            "AWS::AccountId": "123456789012", "GatewayGroup": "demo-GatewayGroup",
            "LoadBalancer.LoadBalancerFullName": "net/demo-nlb/0123456789abcdef",
            "ScaleToZeroPolicy": policy_arn, "AlarmTopic": TOPIC}


class TemplateAlarms(unittest.TestCase):
    """The four alarms of the real template, evaluated with no data and with
    a healthy running gateway's data."""

    def setUp(self):
        self.template = cw.load_template(TEMPLATE)

    def healthy(self, store, minutes):
        for minute in range(minutes):
            t = T0 + 60 * minute + 5
            store.put("AWS/NetworkELB", "ActiveFlowCount", 2, t, {"LoadBalancer": "net/demo-nlb/0123456789abcdef"})
            for name in ("GroupInServiceInstances", "GroupDesiredCapacity"):
                store.put("AWS/AutoScaling", name, 1, t, {"AutoScalingGroupName": "demo-GatewayGroup"})
            store.put("Ferrowick", "ConnectedPeers", 1, t, {"StackName": "demo"})

    def test_all_four_alarms_evaluate(self):
        seen = {}
        for idle in (0, 5):
            specs, _ = cw.template_alarms(self.template, template_refs(), {
                "IdleTimeoutMinutes": idle, "AlarmEmail": "ops@example.com", "AlarmOnTunnelDown": "true"})
            for spec in specs:
                seen.setdefault(spec["AlarmName"] + f"/idle{idle}", spec)
        self.assertEqual(sorted(seen), ["demo-gateway-down/idle0", "demo-gateway-down/idle5", "demo-idle/idle5",
                                        "demo-no-workstation-connected/idle0", "demo-no-workstation-connected/idle5"])
        self.assertEqual(seen["demo-gateway-down/idle5"]["Metrics"][2]["Expression"], "desired - inservice")
        # With no data at all only the gateway-down alarm of a deployment
        # without idle stop fires: the idle alarm needs a running gateway, the
        # tunnel alarm a group that is meant to run.
        silent = {"demo-gateway-down/idle0": cw.ALARM, "demo-gateway-down/idle5": cw.OK,
                  "demo-idle/idle5": cw.OK, "demo-no-workstation-connected/idle0": cw.OK,
                  "demo-no-workstation-connected/idle5": cw.OK}
        healthy_store = cw.MetricStore()
        self.healthy(healthy_store, 40)
        for key, spec in seen.items():
            for store, want in ((cw.MetricStore(), silent[key]), (healthy_store, cw.OK)):
                with self.subTest(alarm=key, data="healthy" if store is healthy_store else "none"):
                    alarm = cw.Alarm(spec)
                    alarm.evaluate(store, T0 + 40 * 60)
                    self.assertEqual(alarm.state, want)


LB = {"LoadBalancer": "net/demo-nlb/0123456789abcdef"}
GROUP = {"AutoScalingGroupName": "demo-GatewayGroup"}
STACK = {"StackName": "demo"}


def former_idle_alarm(policy_arn, timeout):
    """The idle alarm as it was: silence filled with zero flows, missing data
    breaching. Kept to show that the world below reproduces its fault."""
    return {"AlarmName": "demo-idle", "EvaluationPeriods": timeout, "Threshold": 0,
            "ComparisonOperator": "LessThanOrEqualToThreshold", "TreatMissingData": "breaching",
            "AlarmActions": [policy_arn], "Metrics": [
                {"Id": "flows", "ReturnData": False, "MetricStat": {"Metric": {
                    "Namespace": "AWS/NetworkELB", "MetricName": "ActiveFlowCount",
                    "Dimensions": [{"Name": "LoadBalancer", "Value": LB["LoadBalancer"]}]},
                    "Period": 60, "Stat": "Maximum"}},
                {"Id": "idle", "Expression": "FILL(flows, 0)", "ReturnData": True}]}


class IdleStop(unittest.TestCase):
    """The idle stop in a small world on the fake AWS: the load balancer
    reports its flow count every minute whether or not the gateway runs, a
    running gateway publishes its connected-peer count every minute, a woken
    group's instance starts publishing two minutes after the wake, and the
    alarm's scaling actions run against the group, again every minute while
    the alarm stays in ALARM."""

    TIMEOUT = 5
    BOOT = 2

    def setUp(self):
        self.template = cw.load_template(TEMPLATE)

    def install(self, aws):
        _, policies = cw.template_alarms(self.template, template_refs(), {"IdleTimeoutMinutes": self.TIMEOUT})
        p = policies["ScaleToZeroPolicy"]
        aws.autoscaling.put_scaling_policy(
            AutoScalingGroupName=p["AutoScalingGroupName"], PolicyName="demo-ScaleToZero", PolicyType=p["PolicyType"],
            AdjustmentType=p["AdjustmentType"], ScalingAdjustment=p["ScalingAdjustment"], Cooldown=int(p["Cooldown"]))
        arn = aws.autoscaling.describe_policies()["ScalingPolicies"][0]["PolicyARN"]
        specs, _ = cw.template_alarms(self.template, template_refs(arn), {"IdleTimeoutMinutes": self.TIMEOUT})
        return arn, next(s for s in specs if s["AlarmName"] == "demo-idle")

    def world(self, aws, spec, minutes=40, traffic=range(3), wakes=(), report_activities=False):
        """Runs the world; {minute: (actions, scaling outcomes, desired
        capacity after the minute, alarm state)}."""
        aws.cloudwatch.put_metric_alarm(**spec)
        store = cw.MetricStore()
        alarms = cw.Evaluator(store)
        self.assertEqual(alarms.load_from_aws(aws.cloudwatch), ["demo-idle"])
        scaler = cw.AutoScaling(aws.autoscaling)
        publishing_from = 0           # the instance in service publishes from this minute on
        log = {}
        for minute in range(minutes):
            now = T0 + 60 * minute
            store.put("AWS/NetworkELB", "ActiveFlowCount", 4 if minute in traffic else 0, now + 2, LB)
            if publishing_from is not None and minute >= publishing_from:
                store.put("Ferrowick", "ConnectedPeers", 1, now + 1, STACK)
            if report_activities and publishing_from == minute:
                scaler.activity_completed("demo-GatewayGroup", now)
            # The world's evaluations begin once the first minute has ended.
            actions = alarms.step(now + 5) if minute else []
            results = [scaler.execute(a, now + 5) for a in actions if a.kind == "autoscaling"]
            if aws.desired() == 0:
                publishing_from = None    # terminated
            if minute in wakes:
                # ferrowick wake at 35 s past the minute.
                aws.autoscaling.set_desired_capacity(AutoScalingGroupName="demo-GatewayGroup", DesiredCapacity=1)
                publishing_from = minute + self.BOOT
                if report_activities:
                    scaler.activity_started("demo-GatewayGroup", now + 35)
            log[minute] = ([(a.kind, a.transition) for a in actions], [r.outcome for r in results], aws.desired(),
                           alarms.alarms["demo-idle"].state)
        return log

    def stops(self, log):
        return [m for m in sorted(log) if "set" in log[m][1]]

    def test_the_former_alarm_undoes_a_wake(self):
        # What the world must show for the fix to mean anything: the former
        # alarm stays in ALARM after the stop, runs the policy every minute,
        # and the next evaluation undoes the wake (or the one after the
        # policy's cooldown, when the launch is reported).
        for report_activities, undone_at in ((False, 15), (True, 17)):
            with self.subTest(report_activities=report_activities), FakeAws() as aws:
                arn, _ = self.install(aws)
                log = self.world(aws, former_idle_alarm(arn, self.TIMEOUT), minutes=30, wakes={14},
                                 report_activities=report_activities)
                # Minutes 3..7 are the first five silent minutes: ALARM at 8.
                self.assertEqual(log[8][:3], ([("autoscaling", True)], ["set"], 0))
                for minute in range(9, 30):
                    self.assertEqual(log[minute][0], [("autoscaling", False)], minute)
                    self.assertEqual(log[minute][3], cw.ALARM, minute)
                self.assertEqual(self.stops(log), [8, undone_at])
                self.assertEqual([m for m in range(9, 30) if log[m][2] == 1], list(range(14, undone_at)))

    def test_a_stopped_gateway_leaves_the_alarm_ok(self):
        with FakeAws() as aws:
            _, spec = self.install(aws)
            log = self.world(aws, spec, minutes=40)
            self.assertEqual(self.stops(log), [8])
            # The minute the stop ran was still a running one; the next
            # evaluation sees a minute without the gateway.
            self.assertEqual(log[9][3], cw.ALARM)
            for minute in range(10, 40):
                self.assertEqual(log[minute][:2] + log[minute][3:], ([], [], cw.OK), minute)
            self.assertEqual(log[10][0], [])

    def test_a_woken_gateway_gets_the_full_timeout(self):
        # Woken at 14 (after the stop at 8), publishing from 16: minutes
        # 16..20 are its first five idle ones, so the stop comes at 21; woken
        # again at 30 it stops again at 37. Traffic from 16 to 25 holds it
        # until five idle minutes after 25.
        for traffic, wakes, want in ((range(3), {14, 30}, [8, 21, 37]),
                                     (set(range(3)) | set(range(16, 26)), {14}, [8, 31])):
            with self.subTest(wakes=sorted(wakes), traffic=sorted(traffic)), FakeAws() as aws:
                _, spec = self.install(aws)
                log = self.world(aws, spec, minutes=45, traffic=traffic, wakes=wakes)
                self.assertEqual(self.stops(log), want)
                woken = [m for m in range(14, 45) if log[m][2] == 1]
                self.assertEqual(woken[0], 14)
                for m in range(14, want[1]):
                    self.assertEqual(log[m][2], 1, m)

    def test_the_template_alarm_is_the_only_change(self):
        # The same world with the launch reported and the policy's cooldown:
        # the fix does not depend on the cooldown.
        with FakeAws() as aws:
            _, spec = self.install(aws)
            log = self.world(aws, spec, minutes=30, wakes={14}, report_activities=True)
            self.assertEqual(self.stops(log), [8, 21])

    def test_a_paused_evaluation_keeps_the_woken_gateway(self):
        with FakeAws() as aws:
            arn, _ = self.install(aws)
            store = cw.MetricStore()
            alarms = cw.Evaluator(store)
            alarms.load_dicts([former_idle_alarm(arn, 2)])
            scaler = cw.AutoScaling(aws.autoscaling)
            for minute in range(1, 12):
                store.put("AWS/NetworkELB", "ActiveFlowCount", 0, T0 + 60 * minute - 30, LB)
            for minute in range(1, 5):
                for a in alarms.step(T0 + 60 * minute):
                    scaler.execute(a, T0 + 60 * minute)
            self.assertEqual(aws.desired(), 0)
            alarms.pause()
            aws.autoscaling.set_desired_capacity(AutoScalingGroupName="demo-GatewayGroup", DesiredCapacity=1)
            for minute in range(5, 10):
                self.assertEqual(alarms.step(T0 + 60 * minute), [])
            self.assertEqual(aws.desired(), 1)
            alarms.resume()
            for a in alarms.step(T0 + 600):
                scaler.execute(a, T0 + 600)
            self.assertEqual(aws.desired(), 0)


class AlarmsWhileMeantToRun(unittest.TestCase):
    """The gateway-short and tunnel-down alarms of the real template judge
    only periods in which the gateway was meant to run: an idle stop and a
    wake that straddles a five-minute period fire neither, a gateway that
    does not come up or a tunnel nobody connects still fire theirs. Group
    metrics are published every minute (zero included), the gateway's
    connected-peer count only while it runs."""

    def alarms(self, idle):
        specs, _ = cw.template_alarms(cw.load_template(TEMPLATE), template_refs(), {
            "IdleTimeoutMinutes": idle, "AlarmEmail": "ops@example.com", "AlarmOnTunnelDown": "true"})
        return {s["AlarmName"]: s for s in specs if s["AlarmName"] != "demo-idle"}

    @staticmethod
    def timeline(minutes, desired, in_service, peers):
        """Per minute: desired capacity, instances in service, connected
        peers (None: the gateway published nothing)."""
        store = cw.MetricStore()
        for m in range(minutes):
            t = T0 + 60 * m + 3
            store.put("AWS/AutoScaling", "GroupDesiredCapacity", desired(m), t, GROUP)
            store.put("AWS/AutoScaling", "GroupInServiceInstances", in_service(m), t, GROUP)
            if peers(m) is not None:
                store.put("Ferrowick", "ConnectedPeers", peers(m), t, STACK)
        return store

    # name: (desired, in service, connected peers) by minute; which alarms fire.
    CASES = {
        "idle stop at 12, stopped for the hour": (
            lambda m: int(m < 12), lambda m: int(m < 13), lambda m: 1 if m < 13 else None, set()),
        "stopped, woken at 24 (a period's last minute), in service at 27": (
            lambda m: int(m >= 24), lambda m: int(m >= 27), lambda m: 1 if m >= 28 else None, set()),
        "stopped again at 41 after a wake at 34": (
            lambda m: int(34 <= m < 41), lambda m: int(37 <= m < 42), lambda m: 1 if 38 <= m < 42 else None, set()),
        "woken at 10, never in service": (
            lambda m: int(m >= 10), lambda m: 0, lambda m: None,
            {"demo-gateway-down", "demo-no-workstation-connected"}),
        "running, no workstation connects": (
            lambda m: 1, lambda m: 1, lambda m: 0, {"demo-no-workstation-connected"}),
        "running, a workstation connected": (lambda m: 1, lambda m: 1, lambda m: 2, set()),
    }

    def fired(self, specs, store, minutes=60):
        alarms = cw.Evaluator(store)
        alarms.load_dicts(list(specs.values()))
        seen = set()
        for m in range(1, minutes + 1):
            alarms.step(T0 + 60 * m)
            seen |= {name for name, a in alarms.alarms.items() if a.state == cw.ALARM}
        return seen

    def test_only_while_meant_to_run(self):
        specs = self.alarms(5)
        for what, (desired, in_service, peers, want) in self.CASES.items():
            with self.subTest(what):
                self.assertEqual(self.fired(specs, self.timeline(60, desired, in_service, peers)), want)

    def test_the_former_rules_cried_wolf(self):
        # The same world with the former rules: desired capacity at its
        # maximum over the period, and a tunnel alarm that reads a stopped
        # gateway's silence as breaching.
        specs = self.alarms(5)
        short = specs["demo-gateway-down"]
        short["Metrics"][0]["MetricStat"]["Stat"] = "Maximum"
        specs["demo-no-workstation-connected"] = {
            "AlarmName": "demo-no-workstation-connected", "Namespace": "Ferrowick", "MetricName": "ConnectedPeers",
            "Dimensions": [{"Name": "StackName", "Value": "demo"}], "Statistic": "Maximum", "Period": 300,
            "EvaluationPeriods": 3, "Threshold": 1, "ComparisonOperator": "LessThanThreshold",
            "TreatMissingData": "breaching"}
        desired, in_service, peers, _ = self.CASES["stopped, woken at 24 (a period's last minute), in service at 27"]
        self.assertEqual(self.fired(specs, self.timeline(60, desired, in_service, peers), minutes=32),
                         {"demo-gateway-down", "demo-no-workstation-connected"})

    def test_without_idle_stop_the_tunnel_alarm_still_fires(self):
        tunnel = {"t": self.alarms(0)["demo-no-workstation-connected"]}
        for peers, want in ((0, {"demo-no-workstation-connected"}), (1, set())):
            with self.subTest(peers=peers):
                store = self.timeline(60, lambda m: 1, lambda m: 1, lambda m: peers)
                self.assertEqual(self.fired(tunnel, store), want)


class FixedIdleExpression(unittest.TestCase):
    """An idle rule that breaches only in minutes where the gateway published
    its connected-peer count and no flow crossed the load balancer: a stopped
    gateway leaves it OK, a woken one gets the whole timeout."""

    SPEC = {"AlarmName": "idle", "EvaluationPeriods": 5, "Threshold": 1, "TreatMissingData": "notBreaching",
            "ComparisonOperator": "GreaterThanOrEqualToThreshold", "AlarmActions": [POLICY], "Metrics": [
                {"Id": "flows", "ReturnData": False, "MetricStat": {"Metric": {
                    "Namespace": "AWS/NetworkELB", "MetricName": "ActiveFlowCount",
                    "Dimensions": [{"Name": "LoadBalancer", "Value": "net/lb/1"}]}, "Period": 60, "Stat": "Maximum"}},
                {"Id": "peers", "ReturnData": False, "MetricStat": {"Metric": {
                    "Namespace": "Ferrowick", "MetricName": "ConnectedPeers",
                    "Dimensions": [{"Name": "StackName", "Value": "demo"}]}, "Period": 60, "Stat": "SampleCount"}},
                {"Id": "idle", "ReturnData": True, "Expression": "IF(peers >= 0 AND FILL(flows, 0) == 0, 1, 0)"}]}

    def test_breaches_only_while_the_gateway_runs_idle(self):
        store = cw.MetricStore()
        alarms = cw.Evaluator(store)
        alarms.load_dicts([self.SPEC])
        gateway_up = set(range(0, 8)) | set(range(20, 40))
        for minute in range(40):
            store.put("AWS/NetworkELB", "ActiveFlowCount", 0, T0 + 60 * minute + 1, {"LoadBalancer": "net/lb/1"})
            if minute in gateway_up:
                store.put("Ferrowick", "ConnectedPeers", 0, T0 + 60 * minute + 2, {"StackName": "demo"})
        states = {}
        for minute in range(1, 40):
            alarms.step(T0 + 60 * minute)
            states[minute] = alarms.alarms["idle"].state
        # Up and idle from minute 0: five idle minutes by minute 5.
        self.assertEqual(states[4], cw.OK)
        self.assertEqual(states[5], cw.ALARM)
        # Stopped from minute 8: OK once the idle minutes leave the window.
        self.assertEqual(states[13], cw.OK)
        self.assertTrue(all(states[m] == cw.OK for m in range(13, 25)))
        # Woken at minute 20: the full timeout again.
        self.assertEqual(states[25], cw.ALARM)


class LoadFromAws(unittest.TestCase):
    def test_reload_keeps_unchanged_alarms_and_follows_changes(self):
        with FakeAws() as aws:
            for name in ("demo-a", "demo-b"):
                aws.cloudwatch.put_metric_alarm(**single_metric_alarm(
                    AlarmName=name, Period=60, EvaluationPeriods=1, DatapointsToAlarm=1, TreatMissingData="breaching"))
            store = cw.MetricStore()
            alarms = cw.Evaluator(store)
            self.assertEqual(alarms.load_from_aws(aws.cloudwatch, publish_states=True), ["demo-a", "demo-b"])
            alarms.step(T0)
            self.assertEqual(aws.cloudwatch.describe_alarms(AlarmNames=["demo-a"])["MetricAlarms"][0]["StateValue"],
                             cw.ALARM)
            self.assertEqual(alarms.load_from_aws(aws.cloudwatch), [])
            self.assertEqual(alarms.alarms["demo-a"].state, cw.ALARM)
            aws.cloudwatch.put_metric_alarm(**single_metric_alarm(
                AlarmName="demo-a", Period=60, EvaluationPeriods=2, DatapointsToAlarm=2, TreatMissingData="breaching"))
            aws.cloudwatch.delete_alarms(AlarmNames=["demo-b"])
            self.assertEqual(alarms.load_from_aws(aws.cloudwatch), ["demo-a"])
            self.assertEqual(sorted(alarms.alarms), ["demo-a"])
            self.assertEqual(alarms.alarms["demo-a"].state, cw.INSUFFICIENT_DATA)


class MotoSource(unittest.TestCase):
    def test_reads_data_points_published_to_the_fake_aws(self):
        import datetime
        with FakeAws() as aws:
            for minute, value in enumerate([3, 0, 7]):
                aws.cloudwatch.put_metric_data(Namespace="Ferrowick", MetricData=[{
                    "MetricName": "ConnectedPeers", "Dimensions": [{"Name": "StackName", "Value": "demo"}],
                    "Value": value, "Timestamp": datetime.datetime.fromtimestamp(
                        T0 + 60 * minute + 20, datetime.timezone.utc)}])
            source = cw.MotoMetricSource(aws.cloudwatch)
            got = source.series("Ferrowick", "ConnectedPeers", {"StackName": "demo"}, "Maximum", 60, T0, T0 + 240)
            self.assertEqual(got, {T0: 3, T0 + 60: 0, T0 + 120: 7})
            self.assertEqual(source.series("Ferrowick", "ConnectedPeers", {"StackName": "other"}, "Maximum",
                                           60, T0, T0 + 240), {})


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        TEMPLATE = sys.argv.pop(1)
    unittest.main(verbosity=1)
