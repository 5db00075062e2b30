"""The local cloud's clock and its minutes. FAKE_CLOUD_TIME_FACTOR (default 1)
compresses the world's time: now() runs that many times faster than the
machine's clock from the world's start, and every interval of the world (the
instances' timer, the health checks, the minute) is divided by it. Once a
world minute the metrics go out (the load balancer's and the groups') and
tools/cloud/cloudwatch_alarms.py, when it is there, evaluates the alarms
(unless DIR/alarms-paused exists).
"""
import asyncio
import datetime
import importlib.util
import os
import sys
import time

from cloud_network import TOOLS


class Clock:
    def __init__(self, world):
        self.world = world
        self.dir = world.dir
        self.time_factor = float(os.environ.get("FAKE_CLOUD_TIME_FACTOR", "1"))
        self.start_real = time.time()

    def now(self):
        return self.start_real + (time.time() - self.start_real) * self.time_factor

    async def minutes(self, seen_ref):
        """Once a (compressed) minute: the load balancer's and the group's
        metrics, then the alarm evaluator when there is one."""
        evaluator = None
        path = os.path.join(TOOLS, "cloudwatch_alarms.py")
        if os.path.exists(path):
            spec = importlib.util.spec_from_file_location("cloudwatch_alarms", path)
            evaluator = importlib.util.module_from_spec(spec)
            # Registered first: its dataclasses look their module up by name.
            sys.modules[spec.name] = evaluator
            try:
                spec.loader.exec_module(evaluator)
                self.world.log("alarm evaluation: tools/cloud/cloudwatch_alarms.py")
            except Exception as e:  # noqa: BLE001 - the metrics go on without the alarms; the log says why
                evaluator = None
                self.world.log(f"alarm evaluation off: tools/cloud/cloudwatch_alarms.py did not load: {type(e).__name__}: {e}")
        while True:
            await asyncio.sleep(60 / self.time_factor)
            stamp = datetime.datetime.fromtimestamp(self.now(), datetime.timezone.utc)
            seen = seen_ref.get("seen")
            try:
                await asyncio.to_thread(self.publish, seen, stamp)
            except Exception as e:  # noqa: BLE001 - a metric that did not go out is only logged
                self.world.log(f"metrics: {e}")
            if evaluator and not os.path.exists(os.path.join(self.dir, "alarms-paused")):
                try:
                    await asyncio.to_thread(evaluator.evaluate, self.world)
                except Exception as e:  # noqa: BLE001
                    self.world.log(f"alarm evaluation failed: {e}")

    def publish(self, seen, stamp):
        cw = self.world.client("cloudwatch")
        self.world.balancer.publish(cw, seen, stamp)
        self.world.gateways.publish(cw, seen, stamp)
