#!/usr/bin/env python3
"""CloudWatch metric alarms for the local cloud, evaluated the way CloudWatch
evaluates them, and the Auto Scaling policies their actions run.

The fake AWS stores alarm definitions and metric data but never evaluates an
alarm. The world does it with this module, on its own clock:

    store = MetricStore()                       # or MotoMetricSource(client)
    alarms = Evaluator(store)
    alarms.load_from_aws(boto3.client("cloudwatch"))   # or load_dicts([...])
    for action in alarms.step(clock.now()):     # once per world minute
        if action.kind == "autoscaling":
            scaler.execute(action, clock.now())

What is modelled:
  * metric alarms on one metric (Namespace, MetricName, Dimensions, Statistic
    or ExtendedStatistic pNN, Period) and on metric math (Metrics with
    MetricStat / Expression / ReturnData): arithmetic, comparisons, AND/OR/NOT,
    IF, FILL(m, value|REPEAT|LINEAR), ABS/CEIL/FLOOR, TIME_SERIES;
  * EvaluationPeriods (N), DatapointsToAlarm (M), the four threshold
    comparisons, and TreatMissingData over an evaluation range of N + 2
    periods: N real points decide alone; fewer are topped up with as few
    filled points as needed; with missing/ignore, a lone run of breaching
    points old enough to reach M alarms anyway (the "premature alarm" rule);
  * states INSUFFICIENT_DATA (a new alarm), OK and ALARM;
  * actions: every action of the new state's list on a transition; while the
    state holds, Auto Scaling actions again at every evaluation (every
    minute), nothing else;
  * simple, step and exact-capacity scaling policies with their cooldown.
"""
from __future__ import annotations

import dataclasses
import datetime as _dt
import math
import re
import threading
import time as _time
import types

OK, ALARM, INSUFFICIENT_DATA = "OK", "ALARM", "INSUFFICIENT_DATA"
TREATMENTS = ("breaching", "notBreaching", "ignore", "missing")
# CloudWatch reads more periods than it evaluates, so that a late or lost
# point does not decide the state on its own.
EXTRA_PERIODS = 2
EVALUATION_INTERVAL = 60

_COMPARISONS = {
    "GreaterThanOrEqualToThreshold": lambda v, t: v >= t,
    "GreaterThanThreshold": lambda v, t: v > t,
    "LessThanThreshold": lambda v, t: v < t,
    "LessThanOrEqualToThreshold": lambda v, t: v <= t,
}


class AlarmError(ValueError):
    """An alarm, expression or policy this model cannot evaluate."""


class _Unresolved(AlarmError):
    def __init__(self, name):
        super().__init__(f"the expression names {name!r}, which no metric or expression defines")
        self.name = name


# ---- Time ------------------------------------------------------------------

def to_epoch(t) -> float:
    if isinstance(t, _dt.datetime):
        if t.tzinfo is None:
            t = t.replace(tzinfo=_dt.timezone.utc)
        return t.timestamp()
    return float(t)


def to_datetime(t) -> _dt.datetime:
    return _dt.datetime.fromtimestamp(to_epoch(t), _dt.timezone.utc)


class WorldClock:
    """World time that runs `factor` times faster than the real clock: a
    world minute lasts 60 / factor real seconds. `start` is the world time
    (epoch seconds) at creation; it defaults to the real time."""

    def __init__(self, factor: float = 1.0, start: float | None = None,
                 monotonic=_time.monotonic, wall=_time.time):
        if factor <= 0:
            raise ValueError("time factor must be positive")
        self.factor = factor
        self._monotonic = monotonic
        self._real0 = monotonic()
        self._world0 = wall() if start is None else float(start)

    def now(self) -> float:
        return self._world0 + (self._monotonic() - self._real0) * self.factor

    def real_seconds(self, world_seconds: float) -> float:
        return world_seconds / self.factor


# ---- Metric data -------------------------------------------------------------

def _dims(dimensions) -> frozenset:
    if not dimensions:
        return frozenset()
    if isinstance(dimensions, dict):
        return frozenset((str(k), str(v)) for k, v in dimensions.items())
    return frozenset((str(d["Name"]), str(d["Value"])) for d in dimensions)


@dataclasses.dataclass
class _Agg:
    count: float = 0.0
    total: float = 0.0
    low: float = math.inf
    high: float = -math.inf
    values: list = dataclasses.field(default_factory=list)

    def add(self, value, count=1.0, total=None, low=None, high=None):
        self.count += count
        self.total += value * count if total is None else total
        self.low = min(self.low, value if low is None else low)
        self.high = max(self.high, value if high is None else high)
        if total is None:
            self.values.extend([value] * int(count))

    def statistic(self, stat: str):
        if self.count == 0:
            return None
        if stat == "SampleCount":
            return self.count
        if stat == "Sum":
            return self.total
        if stat == "Average":
            return self.total / self.count
        if stat == "Minimum":
            return self.low
        if stat == "Maximum":
            return self.high
        match = re.fullmatch(r"p(\d+(?:\.\d+)?)", stat)
        if match and self.values:
            ordered = sorted(self.values)
            rank = max(0, math.ceil(float(match.group(1)) / 100 * len(ordered)) - 1)
            return ordered[min(rank, len(ordered) - 1)]
        raise AlarmError(f"unsupported statistic {stat!r}")


class MetricStore:
    """Metric data points held in the process, written like PutMetricData."""

    def __init__(self):
        self._lock = threading.Lock()
        self._points: dict[tuple, list] = {}

    def put(self, namespace, name, value, timestamp, dimensions=None, count=1):
        with self._lock:
            self._points.setdefault((namespace, name, _dims(dimensions)), []).append(
                (to_epoch(timestamp), (float(value), float(count), None, None, None)))

    def put_metric_data(self, Namespace, MetricData, **_):
        """The PutMetricData request shape: Value, Values/Counts or
        StatisticValues per datum."""
        for datum in MetricData:
            ts = datum.get("Timestamp")
            if ts is None:
                raise AlarmError("a data point without Timestamp: the world's clock must stamp it")
            key = (Namespace, datum["MetricName"], _dims(datum.get("Dimensions")))
            entries = []
            if "StatisticValues" in datum:
                s = datum["StatisticValues"]
                entries.append((float(s["Sum"]) / float(s["SampleCount"]), float(s["SampleCount"]),
                                float(s["Sum"]), float(s["Minimum"]), float(s["Maximum"])))
            elif "Values" in datum:
                counts = datum.get("Counts") or [1] * len(datum["Values"])
                entries.extend((float(v), float(c), None, None, None) for v, c in zip(datum["Values"], counts))
            else:
                entries.append((float(datum["Value"]), 1.0, None, None, None))
            with self._lock:
                points = self._points.setdefault(key, [])
                points.extend((to_epoch(ts), e) for e in entries)

    def series(self, namespace, name, dimensions, stat, period, start, end) -> dict:
        """{period start: statistic} for the periods in [start, end)."""
        key = (namespace, name, _dims(dimensions))
        bins: dict[int, _Agg] = {}
        with self._lock:
            points = list(self._points.get(key, ()))
        for ts, (value, count, total, low, high) in points:
            if start <= ts < end:
                bins.setdefault(int(ts // period * period), _Agg()).add(value, count, total, low, high)
        out = {}
        for b, agg in bins.items():
            v = agg.statistic(stat)
            if v is not None:
                out[b] = v
        return out


class MotoMetricSource:
    """Metric data read back from the fake AWS with GetMetricStatistics, one
    period at a time (the fake AWS bins from the first point it holds, not on
    period boundaries). Periods that ended a while ago are cached."""

    _STATS = ["SampleCount", "Sum", "Minimum", "Maximum"]

    def __init__(self, client, settle: float = 120.0, clock=None):
        self.client = client
        self.settle = settle
        self.clock = clock
        self._cache: dict[tuple, object] = {}

    def series(self, namespace, name, dimensions, stat, period, start, end) -> dict:
        if stat not in ("SampleCount", "Sum", "Average", "Minimum", "Maximum"):
            raise AlarmError(f"statistic {stat!r} cannot be read from the fake AWS")
        dims = [{"Name": k, "Value": v} for k, v in sorted(_dims(dimensions))]
        newest = end if self.clock is None else self.clock.now()
        out = {}
        b = int(start // period * period)
        while b < end:
            key = (namespace, name, frozenset(_dims(dimensions)), period, b)
            if key in self._cache:
                agg = self._cache[key]
            else:
                answer = self.client.get_metric_statistics(
                    Namespace=namespace, MetricName=name, Dimensions=dims, StartTime=to_datetime(b),
                    EndTime=to_datetime(b + period), Period=period, Statistics=self._STATS)
                agg = _Agg()
                for p in answer.get("Datapoints", []):
                    agg.count += p["SampleCount"]
                    agg.total += p["Sum"]
                    agg.low = min(agg.low, p["Minimum"])
                    agg.high = max(agg.high, p["Maximum"])
                if b + period + self.settle <= newest:
                    self._cache[key] = agg
            if agg.count:
                out[b] = agg.statistic(stat)
            b += period
        return out


# ---- Metric math --------------------------------------------------------------

_TOKEN = re.compile(r"\s*(?:(\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+)"      # number
                    r"|([A-Za-z_][A-Za-z0-9_]*)"                    # id, function or keyword
                    r"|(&&|\|\||==|!=|<=|>=|[-+*/^(),<>!]))")       # operator


def _tokens(text):
    pos, out = 0, []
    text = text.strip()
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m or m.end() == pos:
            raise AlarmError(f"cannot read expression {text!r} at {text[pos:]!r}")
        num, name, op = m.groups()
        out.append(("num", float(num)) if num else ("name", name) if name else ("op", op))
        pos = m.end()
    return out


class _Parser:
    """Precedence, lowest first: OR, AND, comparisons, + -, * /, ^, unary."""

    def __init__(self, text):
        self.toks = _tokens(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i] if self.i < len(self.toks) else (None, None)

    def take(self, kind=None, value=None):
        tok = self.peek()
        if tok[0] is None or (kind and tok[0] != kind) or (value and tok[1] != value):
            raise AlarmError(f"expected {value or kind}, found {tok[1]!r}")
        self.i += 1
        return tok

    def parse(self):
        node = self.or_()
        if self.peek()[0] is not None:
            raise AlarmError(f"unexpected {self.peek()[1]!r}")
        return node

    def _is(self, *values):
        kind, value = self.peek()
        if kind == "op" and value in values:
            return value
        if kind == "name" and value.upper() in values:
            return value.upper()
        return None

    def or_(self):
        node = self.and_()
        while self._is("OR", "||"):
            self.i += 1
            node = ("bin", "OR", node, self.and_())
        return node

    def and_(self):
        node = self.cmp()
        while self._is("AND", "&&"):
            self.i += 1
            node = ("bin", "AND", node, self.cmp())
        return node

    def cmp(self):
        node = self.add()
        while (op := self._is("==", "!=", "<=", ">=", "<", ">")):
            self.i += 1
            node = ("bin", op, node, self.add())
        return node

    def add(self):
        node = self.mul()
        while (op := self._is("+", "-")):
            self.i += 1
            node = ("bin", op, node, self.mul())
        return node

    def mul(self):
        node = self.power()
        while (op := self._is("*", "/")):
            self.i += 1
            node = ("bin", op, node, self.power())
        return node

    def power(self):
        node = self.unary()
        if self._is("^"):
            self.i += 1
            node = ("bin", "^", node, self.power())
        return node

    def unary(self):
        if self._is("-"):
            self.i += 1
            return ("neg", self.unary())
        if self._is("NOT", "!"):
            self.i += 1
            return ("not", self.unary())
        return self.atom()

    def atom(self):
        kind, value = self.peek()
        if kind == "num":
            self.i += 1
            return ("num", value)
        if kind == "op" and value == "(":
            self.i += 1
            node = self.or_()
            self.take("op", ")")
            return node
        if kind == "name":
            self.i += 1
            if self._is("("):
                self.i += 1
                args = []
                if not self._is(")"):
                    args.append(self.or_())
                    while self._is(","):
                        self.i += 1
                        args.append(self.or_())
                self.take("op", ")")
                return ("call", value.upper(), args)
            if value in ("REPEAT", "LINEAR"):
                return ("word", value)
            return ("ref", value)
        raise AlarmError(f"unexpected {value!r}")


class _Series(dict):
    """A time series: {period start: value}, sparse."""


def _truthy(v):
    return v != 0


def _arith(op, a, b):
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if op == "/":
        return None if b == 0 else a / b
    if op == "^":
        try:
            return float(a) ** b
        except (OverflowError, ZeroDivisionError):
            return None
    if op in ("==", "!=", "<", "<=", ">", ">="):
        return float({"==": a == b, "!=": a != b, "<": a < b, "<=": a <= b, ">": a > b, ">=": a >= b}[op])
    if op == "AND":
        return float(_truthy(a) and _truthy(b))
    if op == "OR":
        return float(_truthy(a) or _truthy(b))
    raise AlarmError(f"unsupported operator {op}")


def _apply(op, a, b):
    """A missing value beside a present one counts as 0 (arithmetic and
    comparisons alike); a point missing from both stays missing; a division by
    zero drops the point."""
    if not isinstance(a, _Series) and not isinstance(b, _Series):
        r = _arith(op, a, b)
        if r is None:
            raise AlarmError("division by zero between scalars")
        return r
    out = _Series()
    if isinstance(a, _Series) and isinstance(b, _Series):
        for t in sorted(set(a) | set(b)):
            r = _arith(op, a.get(t, 0.0), b.get(t, 0.0))
            if r is not None:
                out[t] = r
    elif isinstance(a, _Series):
        for t, v in a.items():
            r = _arith(op, v, b)
            if r is not None:
                out[t] = r
    else:
        for t, v in b.items():
            r = _arith(op, a, v)
            if r is not None:
                out[t] = r
    return out


def _map(fn, x):
    if isinstance(x, _Series):
        return _Series((t, fn(v)) for t, v in x.items())
    return fn(x)


def _fill(series, how, bins):
    if not isinstance(series, _Series):
        raise AlarmError("FILL needs a time series")
    out = _Series(series)
    known = sorted(series)
    for t in bins:
        if t in out:
            continue
        if isinstance(how, _Series):
            if t in how:
                out[t] = how[t]
        elif how == "REPEAT" or how == "LINEAR":
            before = [k for k in known if k < t]
            after = [k for k in known if k > t]
            if not before and not after:
                continue
            if how == "REPEAT":
                out[t] = series[before[-1]] if before else series[after[0]]
            elif before and after:
                t0, t1 = before[-1], after[0]
                out[t] = series[t0] + (series[t1] - series[t0]) * (t - t0) / (t1 - t0)
            else:
                out[t] = series[before[-1]] if before else series[after[0]]
        else:
            out[t] = float(how)
    return out


def _if(cond, yes, no, has_no):
    if not isinstance(cond, _Series):
        branch = yes if _truthy(cond) else (no if has_no else None)
        return branch if branch is not None else _Series()
    out = _Series()
    for t, c in cond.items():
        if _truthy(c):
            out[t] = (yes.get(t, 0.0) if isinstance(yes, _Series) else yes)
        elif has_no:
            if isinstance(no, _Series):
                if t in no:
                    out[t] = no[t]
            else:
                out[t] = no
    return out


def evaluate_expression(text: str, values: dict, bins: list):
    """The value of a metric-math expression, given the series (or scalars)
    its ids name and the period starts of the queried range."""
    def ev(node):
        kind = node[0]
        if kind == "num":
            return node[1]
        if kind == "word":
            return node[1]
        if kind == "ref":
            if node[1] not in values:
                raise _Unresolved(node[1])
            return values[node[1]]
        if kind == "neg":
            return _map(lambda v: -v, ev(node[1]))
        if kind == "not":
            return _map(lambda v: float(not _truthy(v)), ev(node[1]))
        if kind == "bin":
            return _apply(node[1], ev(node[2]), ev(node[3]))
        name, args = node[1], node[2]
        if name == "FILL":
            if len(args) != 2:
                raise AlarmError("FILL takes a series and a filler")
            return _fill(ev(args[0]), ev(args[1]), bins)
        if name == "IF":
            if len(args) not in (2, 3):
                raise AlarmError("IF takes a condition, a value and an optional other value")
            return _if(ev(args[0]), ev(args[1]), ev(args[2]) if len(args) == 3 else None, len(args) == 3)
        if name in ("ABS", "CEIL", "FLOOR"):
            fn = {"ABS": abs, "CEIL": math.ceil, "FLOOR": math.floor}[name]
            return _map(lambda v: float(fn(v)), ev(args[0]))
        if name == "TIME_SERIES":
            v = ev(args[0])
            if isinstance(v, _Series):
                raise AlarmError("TIME_SERIES takes a scalar")
            return _Series((t, v) for t in bins)
        raise AlarmError(f"unsupported function {name}")
    return ev(_Parser(text).parse())


# ---- Alarms --------------------------------------------------------------------

@dataclasses.dataclass
class Action:
    alarm: str
    arn: str
    kind: str            # "autoscaling", "notification" or "other"
    state: str
    previous: str
    at: float
    transition: bool
    value: float | None = None
    threshold: float | None = None


def action_kind(arn: str) -> str:
    parts = arn.split(":")
    service = parts[2] if len(parts) > 2 else ""
    if service == "autoscaling":
        return "autoscaling"
    if service == "sns":
        return "notification"
    return "other"


def _int(v, default=None):
    return default if v is None else int(v)


class Alarm:
    def __init__(self, spec: dict):
        self.spec = spec
        self.name = spec.get("AlarmName") or "alarm"
        self.comparison = spec.get("ComparisonOperator")
        if self.comparison not in _COMPARISONS:
            raise AlarmError(f"{self.name}: unsupported ComparisonOperator {self.comparison!r}")
        if spec.get("Threshold") is None:
            raise AlarmError(f"{self.name}: no Threshold (threshold metric ids are not modelled)")
        self.threshold = float(spec["Threshold"])
        self.n = _int(spec.get("EvaluationPeriods"))
        if not self.n or self.n < 1:
            raise AlarmError(f"{self.name}: EvaluationPeriods must be at least 1")
        self.m = _int(spec.get("DatapointsToAlarm"), self.n)
        if not 1 <= self.m <= self.n:
            raise AlarmError(f"{self.name}: DatapointsToAlarm must be between 1 and EvaluationPeriods")
        self.treat = spec.get("TreatMissingData") or "missing"
        if self.treat not in TREATMENTS:
            raise AlarmError(f"{self.name}: unknown TreatMissingData {self.treat!r}")
        enabled = spec.get("ActionsEnabled", True)
        self.actions_enabled = enabled if isinstance(enabled, bool) else str(enabled).lower() != "false"
        self.actions = {ALARM: list(spec.get("AlarmActions") or []), OK: list(spec.get("OKActions") or []),
                        INSUFFICIENT_DATA: list(spec.get("InsufficientDataActions") or [])}
        self.queries = spec.get("Metrics") or []
        if self.queries:
            periods = {int(q["MetricStat"]["Period"]) for q in self.queries if q.get("MetricStat")}
            if len(periods) != 1:
                raise AlarmError(f"{self.name}: the metrics of a math alarm need one common period, "
                                 f"got {sorted(periods)}")
            self.period = periods.pop()
            returned = [q for q in self.queries if q.get("ReturnData") not in (False, "false", "False")]
            if len(returned) != 1:
                raise AlarmError(f"{self.name}: exactly one metric or expression must return data")
            self.returned = returned[0]["Id"]
        else:
            for key in ("Namespace", "MetricName", "Period"):
                if not spec.get(key):
                    raise AlarmError(f"{self.name}: no {key}")
            self.stat = spec.get("Statistic") or spec.get("ExtendedStatistic")
            if not self.stat:
                raise AlarmError(f"{self.name}: no Statistic")
            self.period = int(spec["Period"])
        self.state = INSUFFICIENT_DATA
        self.last_value = None
        self.last_points: list = []
        self.evaluation_error: str | None = None

    def breaches(self, value: float) -> bool:
        return _COMPARISONS[self.comparison](value, self.threshold)

    def points(self, source, now: float) -> list:
        """The evaluation range, oldest first: a value or None per period.
        Only periods that have ended count."""
        p = self.period
        end = int(now // p * p)
        bins = [end - (self.n + EXTRA_PERIODS - i) * p for i in range(self.n + EXTRA_PERIODS)]
        start = bins[0]
        if not self.queries:
            series = source.series(self.spec["Namespace"], self.spec["MetricName"], self.spec.get("Dimensions"),
                                   self.stat, p, start, end)
        else:
            values = {}
            for q in self.queries:
                if q.get("MetricStat"):
                    ms = q["MetricStat"]
                    metric = ms["Metric"]
                    values[q["Id"]] = _Series(source.series(
                        metric["Namespace"], metric["MetricName"], metric.get("Dimensions"), ms["Stat"],
                        int(ms["Period"]), start, end))
            pending = {q["Id"]: q["Expression"] for q in self.queries if not q.get("MetricStat")}
            while pending:
                for qid, text in list(pending.items()):
                    try:
                        values[qid] = evaluate_expression(text, values, bins)
                    except _Unresolved as e:
                        if e.name not in pending or e.name == qid:
                            raise AlarmError(f"{self.name}: {e}") from None
                        continue
                    del pending[qid]
                    break
                else:
                    raise AlarmError(f"{self.name}: expressions {sorted(pending)} refer to each other in a circle")
            series = values[self.returned]
            if not isinstance(series, _Series):
                raise AlarmError(f"{self.name}: the returned expression is a scalar, not a time series")
        return [series.get(b) for b in bins]

    def decide(self, points: list) -> str:
        """The state the evaluation range calls for (oldest point first)."""
        n, m = self.n, self.m
        newest_first = list(reversed(points))
        real = [(age, v) for age, v in enumerate(newest_first, 1) if v is not None]
        if len(real) >= n:
            breaching = sum(self.breaches(v) for _, v in real[:n])
            return ALARM if breaching >= m else OK
        if not real:
            return {"missing": INSUFFICIENT_DATA, "ignore": self.state, "breaching": ALARM,
                    "notBreaching": OK}[self.treat]
        breaching = sum(self.breaches(v) for _, v in real)
        fill = n - len(real)
        if self.treat == "breaching":
            return ALARM if breaching + fill >= m else OK
        if self.treat == "notBreaching":
            return ALARM if breaching >= m else OK
        if breaching >= m:
            return ALARM
        # Every real point breaches and the oldest of them is at least M
        # periods old: the gaps after it are taken as breaching too.
        if breaching == len(real) and real[-1][0] >= m:
            return ALARM if self.treat == "missing" else self.state
        return OK

    def evaluate(self, source, now: float) -> list:
        """Evaluate at `now`; returns the actions due."""
        points = self.points(source, now)
        self.last_points = points
        present = [v for v in points if v is not None]
        self.last_value = present[-1] if present else None
        previous = self.state
        self.state = self.decide(points)
        if not self.actions_enabled:
            return []
        transition = self.state != previous
        due = []
        for arn in self.actions[self.state]:
            kind = action_kind(arn)
            if transition or kind == "autoscaling":
                due.append(Action(self.name, arn, kind, self.state, previous, now, transition,
                                  self.last_value, self.threshold))
        return due


class Evaluator:
    """All alarms of the world, evaluated once per minute of world time."""

    def __init__(self, source, interval: int = EVALUATION_INTERVAL):
        self.source = source
        self.interval = interval
        self.alarms: dict[str, Alarm] = {}
        self.paused = False
        self._last: int | None = None
        self._client = None
        self._lock = threading.Lock()

    def load_dicts(self, specs, replace: bool = False) -> list:
        """Add or update alarms (PutMetricAlarm / DescribeAlarms / template
        shapes). An unchanged alarm keeps its state; a changed one starts
        again from INSUFFICIENT_DATA. With replace, alarms not given are
        dropped. Returns the names added or changed."""
        alarms = [Alarm(spec) for spec in specs]
        loaded = []
        with self._lock:
            if replace:
                keep = {a.name for a in alarms}
                for name in [n for n in self.alarms if n not in keep]:
                    del self.alarms[name]
            for alarm in alarms:
                old = self.alarms.get(alarm.name)
                if old is not None and old.spec == alarm.spec:
                    continue
                self.alarms[alarm.name] = alarm
                loaded.append(alarm.name)
        return loaded

    def load_from_aws(self, client, prefix: str | None = None, publish_states: bool = False) -> list:
        """Read the metric alarms from the fake AWS (DescribeAlarms); alarms
        gone from it are dropped. With publish_states, each state change is
        written back (SetAlarmState), so DescribeAlarms shows what this
        evaluator decided."""
        specs, token = [], None
        while True:
            kwargs = {"AlarmTypes": ["MetricAlarm"]}
            if prefix:
                kwargs["AlarmNamePrefix"] = prefix
            if token:
                kwargs["NextToken"] = token
            page = client.describe_alarms(**kwargs)
            specs.extend(page.get("MetricAlarms", []))
            token = page.get("NextToken")
            if not token:
                break
        fields = ("AlarmName", "Namespace", "MetricName", "Dimensions", "Statistic", "ExtendedStatistic", "Period",
                  "Metrics", "EvaluationPeriods", "DatapointsToAlarm", "Threshold", "ComparisonOperator",
                  "TreatMissingData", "ActionsEnabled", "AlarmActions", "OKActions", "InsufficientDataActions")
        if publish_states:
            self._client = client
        wanted = [{k: s[k] for k in fields if s.get(k) not in (None, [])} for s in specs]
        if prefix:
            with self._lock:
                others = [a.spec for name, a in self.alarms.items() if not name.startswith(prefix)]
            wanted = others + wanted
        return self.load_dicts(wanted, replace=True)

    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False

    def step(self, now) -> list:
        """Evaluate every whole world minute since the last step, up to `now`.
        Minutes that pass while paused are skipped, not caught up."""
        now = to_epoch(now)
        minute = int(now // self.interval * self.interval)
        with self._lock:
            if self.paused or self._last is None:
                first = minute
            else:
                first = self._last + self.interval
            if self.paused:
                self._last = minute
                return []
            actions = []
            t = first
            while t <= minute:
                for alarm in self.alarms.values():
                    before = alarm.state
                    try:
                        actions.extend(alarm.evaluate(self.source, t))
                        alarm.evaluation_error = None
                    except AlarmError as e:
                        # As CloudWatch's EVALUATION_ERROR: the state stays,
                        # the other alarms go on.
                        alarm.evaluation_error = str(e)
                        continue
                    if self._client is not None and alarm.state != before:
                        reason = f"local cloud evaluation at {to_datetime(t).isoformat()}"
                        self._client.set_alarm_state(AlarmName=alarm.name, StateValue=alarm.state,
                                                     StateReason=reason)
                t += self.interval
            self._last = minute
            return actions

    def run(self, clock, handle, stop: threading.Event, sleep=None):
        """Step at each world minute until `stop` is set; `handle` receives
        the list of actions of each step."""
        sleep = sleep or stop.wait
        while not stop.is_set():
            handle(self.step(clock.now()))
            now = clock.now()
            next_minute = (now // self.interval + 1) * self.interval
            sleep(clock.real_seconds(next_minute - now))


# ---- Auto Scaling policies -------------------------------------------------------

def _round_percent(change: float) -> int:
    if 0 < change < 1:
        return 1
    if -1 < change < 0:
        return -1
    return int(change)  # toward zero: 12.7 -> 12, -6.7 -> -6


def desired_after(policy: dict, group: dict, value: float | None = None, threshold: float | None = None) -> int:
    """The desired capacity a policy asks for, bounded by the group's size
    limits. `value` and `threshold` pick the step of a step policy."""
    kind = policy.get("PolicyType") or "SimpleScaling"
    adjustment_type = policy.get("AdjustmentType")
    current = int(group["DesiredCapacity"])
    if kind == "SimpleScaling":
        adjustment = int(policy["ScalingAdjustment"])
    elif kind == "StepScaling":
        if value is None or threshold is None:
            raise AlarmError("a step policy needs the alarm's value and threshold")
        breach = value - threshold
        adjustment = None
        for step in policy.get("StepAdjustments") or []:
            low = step.get("MetricIntervalLowerBound")
            high = step.get("MetricIntervalUpperBound")
            low = -math.inf if low is None else float(low)
            high = math.inf if high is None else float(high)
            if low <= breach < high or (high == 0 and breach == 0 and low < 0):
                adjustment = int(step["ScalingAdjustment"])
                break
        if adjustment is None:
            return current
    else:
        raise AlarmError(f"{kind} policies are not driven by alarm actions here")
    if adjustment_type == "ExactCapacity":
        target = adjustment
    elif adjustment_type == "ChangeInCapacity":
        target = current + adjustment
    elif adjustment_type == "PercentChangeInCapacity":
        change = _round_percent(current * adjustment / 100.0)
        floor = policy.get("MinAdjustmentMagnitude")
        if floor and abs(change) < int(floor):
            change = int(floor) if change > 0 else -int(floor)
        target = current + change
    else:
        raise AlarmError(f"unknown AdjustmentType {adjustment_type!r}")
    return max(int(group["MinSize"]), min(int(group["MaxSize"]), target))


@dataclasses.dataclass
class ScalingResult:
    policy: str
    group: str
    before: int
    after: int
    outcome: str          # "set", "unchanged" or "cooldown"


class AutoScaling:
    """Runs the scaling policies that alarm actions name against the fake
    AWS's Auto Scaling groups. A simple policy waits while a scaling activity
    of its group is in progress and for the cooldown after it ends; the world
    reports the launches and terminations it carries out (a wake's included)
    with activity_started / activity_completed."""

    DEFAULT_COOLDOWN = 300

    def __init__(self, client, policies: dict | None = None):
        self.client = client
        self._policies = dict(policies or {})
        self._in_progress: dict[str, float] = {}
        self._ended: dict[str, float] = {}

    def policy(self, arn: str) -> dict:
        if arn not in self._policies:
            token = None
            while True:
                page = self.client.describe_policies(**({"NextToken": token} if token else {}))
                for p in page.get("ScalingPolicies", []):
                    self._policies[p["PolicyARN"]] = p
                token = page.get("NextToken")
                if not token:
                    break
        if arn not in self._policies:
            raise AlarmError(f"no scaling policy {arn}")
        return self._policies[arn]

    def group(self, name: str) -> dict:
        groups = self.client.describe_auto_scaling_groups(AutoScalingGroupNames=[name])["AutoScalingGroups"]
        if not groups:
            raise AlarmError(f"no Auto Scaling group {name}")
        return groups[0]

    def activity_started(self, group: str, at: float):
        self._in_progress[group] = to_epoch(at)

    def activity_completed(self, group: str, at: float):
        self._in_progress.pop(group, None)
        self._ended[group] = to_epoch(at)

    def in_cooldown(self, policy: dict, group: dict, now: float) -> bool:
        name = group["AutoScalingGroupName"]
        if name in self._in_progress:
            return True
        cooldown = policy.get("Cooldown")
        if cooldown is None:
            cooldown = group.get("DefaultCooldown", self.DEFAULT_COOLDOWN)
        ended = self._ended.get(name)
        return ended is not None and now < ended + int(cooldown)

    def execute(self, action, now, value=None, threshold=None) -> ScalingResult:
        """Run the policy an Action (or a policy ARN) names at world time `now`."""
        arn = action.arn if isinstance(action, Action) else action
        if isinstance(action, Action):
            value = action.value if value is None else value
            threshold = action.threshold if threshold is None else threshold
        now = to_epoch(now)
        policy = self.policy(arn)
        group = self.group(policy["AutoScalingGroupName"])
        name = group["AutoScalingGroupName"]
        before = int(group["DesiredCapacity"])
        if (policy.get("PolicyType") or "SimpleScaling") == "SimpleScaling" and self.in_cooldown(policy, group, now):
            return ScalingResult(arn, name, before, before, "cooldown")
        after = desired_after(policy, group, value, threshold)
        if after == before:
            return ScalingResult(arn, name, before, after, "unchanged")
        self.client.set_desired_capacity(AutoScalingGroupName=name, DesiredCapacity=after, HonorCooldown=False)
        # Until the world reports the launch or termination, the change counts
        # as an activity that ended now.
        self._ended[name] = now
        return ScalingResult(arn, name, before, after, "set")


# ---- CloudFormation templates ------------------------------------------------------

def load_template(path: str) -> dict:
    """A template file, YAML or JSON, with the short intrinsic tags turned
    into their long form ({"Ref": ...}, {"Fn::Sub": ...})."""
    import yaml

    class Loader(yaml.SafeLoader):
        pass

    def construct(loader, suffix, node):
        if isinstance(node, yaml.ScalarNode):
            value = loader.construct_scalar(node)
            if suffix == "GetAtt":
                value = value.split(".", 1)
        elif isinstance(node, yaml.SequenceNode):
            value = loader.construct_sequence(node, deep=True)
        else:
            value = loader.construct_mapping(node, deep=True)
        if suffix in ("Ref", "Condition"):
            return {suffix: value}
        return {"Fn::" + suffix: value}

    Loader.add_multi_constructor("!", construct)
    with open(path) as f:
        return yaml.load(f, Loader=Loader)


def resolve(node, refs: dict, conditions: dict | None = None):
    """Intrinsics resolved against `refs`: parameter values, pseudo
    parameters and resource names for Ref, "Resource.Attribute" for GetAtt."""
    conditions = conditions or {}
    if isinstance(node, list):
        return [resolve(v, refs, conditions) for v in node]
    if not isinstance(node, dict):
        return node
    if len(node) == 1:
        (key, arg), = node.items()
        if key == "Ref":
            if arg not in refs:
                raise AlarmError(f"nothing to resolve Ref {arg}")
            return refs[arg]
        if key == "Fn::GetAtt":
            name = ".".join(arg) if isinstance(arg, list) else arg
            if name not in refs:
                raise AlarmError(f"nothing to resolve GetAtt {name}")
            return refs[name]
        if key == "Fn::Sub":
            text, local = (arg, {}) if isinstance(arg, str) else (arg[0], resolve(arg[1], refs, conditions))

            def sub(m):
                name = m.group(1)
                if name.startswith("!"):
                    return "${" + name[1:] + "}"
                if name in local:
                    return str(local[name])
                if name not in refs:
                    raise AlarmError(f"nothing to resolve ${{{name}}}")
                return str(refs[name])
            return re.sub(r"\$\{([^}]+)\}", sub, text)
        if key == "Fn::Join":
            return arg[0].join(str(v) for v in resolve(arg[1], refs, conditions))
        if key == "Fn::If":
            return resolve(arg[1] if conditions[arg[0]] else arg[2], refs, conditions)
    return {k: resolve(v, refs, conditions) for k, v in node.items()}


def template_conditions(template: dict, params: dict) -> dict:
    def value(x, done):
        if isinstance(x, dict) and len(x) == 1:
            (key, arg), = x.items()
            if key == "Ref":
                return params[arg]
            if key == "Condition":
                return done[arg]
            if key == "Fn::Equals":
                a, b = (value(v, done) for v in arg)
                return str(a) == str(b)
            if key == "Fn::Not":
                return not value(arg[0], done)
            if key == "Fn::And":
                return all(value(v, done) for v in arg)
            if key == "Fn::Or":
                return any(value(v, done) for v in arg)
        return x
    done, pending = {}, dict(template.get("Conditions") or {})
    while pending:
        before = len(pending)
        for name, expr in list(pending.items()):
            try:
                done[name] = value(expr, done)
                del pending[name]
            except KeyError:
                pass
        if len(pending) == before:
            raise AlarmError(f"conditions cannot be resolved: {sorted(pending)}")
    return done


def template_alarms(template: dict, refs: dict, overrides: dict | None = None) -> tuple[list, dict]:
    """The template's CloudWatch alarms as PutMetricAlarm-shaped dicts, and
    its scaling policies by logical id, for the given parameter overrides.
    `refs` names what the stack made (resource physical ids, attributes,
    pseudo parameters); parameters default as the template says."""
    params = {k: v.get("Default") for k, v in (template.get("Parameters") or {}).items()}
    params.update(overrides or {})
    conditions = template_conditions(template, params)
    all_refs = dict(params)
    all_refs.update(refs)
    alarms, policies = [], {}
    for logical, resource in (template.get("Resources") or {}).items():
        if "Condition" in resource and not conditions[resource["Condition"]]:
            continue
        if resource["Type"] == "AWS::CloudWatch::Alarm":
            spec = resolve(resource["Properties"], all_refs, conditions)
            spec.setdefault("AlarmName", logical)
            alarms.append(spec)
        elif resource["Type"] == "AWS::AutoScaling::ScalingPolicy":
            policies[logical] = resolve(resource["Properties"], all_refs, conditions)
    return alarms, policies


# ---- the local cloud's hook ----------------------------------------------------------

def evaluate(world):
    """Called by tools/cloud/fake-cloud once a world minute: reads the deployed
    alarms and the metrics published since from the fake AWS, evaluates them
    at the world's time, and runs the scaling policies that their Auto
    Scaling actions name (the world then boots or terminates instances)."""
    state = getattr(world, "_alarm_evaluation", None)
    if state is None:
        clock = types.SimpleNamespace(now=world.now)
        state = (Evaluator(MotoMetricSource(world.client("cloudwatch"), clock=clock)),
                 AutoScaling(world.client("autoscaling")))
        world._alarm_evaluation = state
    evaluator, scaling = state
    evaluator.load_from_aws(world.client("cloudwatch"), publish_states=True)
    now = world.now()
    for action in evaluator.step(now):
        if action.kind == "autoscaling":
            result = scaling.execute(action, now)
            world.log(f"alarm {action.alarm} in {action.state}: {result.group} desired "
                      f"{result.before} -> {result.after} ({result.outcome})")
        elif action.transition:
            world.log(f"alarm {action.alarm}: {action.previous} -> {action.state} ({action.arn})")
