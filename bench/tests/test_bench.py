"""Unit tests of the benchmark's bookkeeping: how rounds are paired into ratios, when a goal
counts as met, which groups run, when a round runs again, and the section bench/run writes into
docs/performance.md. Nothing here runs the core.

    /usr/bin/python3 -B -m unittest discover -s bench/tests
"""
import contextlib
import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import driver  # noqa: E402
import report  # noqa: E402


def group(name, rounds, members=None):
    members = members or sorted({key for runs in rounds for key in runs})
    return {"name": name, "members": members, "pairs": len(rounds), "goals": True,
            "set_aside": [],
            "rounds": [{key: {"value": value} for key, value in runs.items()}
                       for runs in rounds]}


class PairedRatios(unittest.TestCase):
    def test_each_ratio_comes_from_one_round(self):
        # The median of the rounds' ratios (1) is not the ratio of the medians (20 / 10 = 2).
        results = report.Results({"groups": [group("g", [{"core:a": 10, "ring:b": 10},
                                                         {"core:a": 20, "ring:b": 5},
                                                         {"core:a": 30, "ring:b": 60}])]})
        spread = results.paired("core:a", "ring:b")
        self.assertEqual(spread.values, [1.0, 4.0, 0.5])
        self.assertEqual(spread.median, 1.0)
        self.assertEqual((spread.low, spread.high), (0.5, 4.0))

    def test_a_round_without_one_side_gives_no_ratio(self):
        results = report.Results({"groups": [group("g", [{"core:a": 10, "ring:b": 10},
                                                         {"core:a": 20},
                                                         {"core:a": 30, "ring:b": 0}],
                                                   members=["core:a", "ring:b"])]})
        self.assertEqual(results.paired("core:a", "ring:b").values, [1.0])

    def test_the_ratio_comes_from_the_group_that_ran_both(self):
        results = report.Results({"groups": [
            group("first", [{"core:a": 100, "core:c": 1}]),
            group("second", [{"core:a": 10, "ring:b": 5}])]})
        self.assertEqual(results.paired("core:a", "ring:b").values, [2.0])
        self.assertFalse(results.paired("core:c", "ring:b"))

    def test_a_core_ratio_against_the_rings_own_is_taken_per_round(self):
        results = report.Results({"groups": [group("g", [
            {"core:16": 2, "core:1": 8, "ring:16": 3, "ring:1": 6},
            {"core:16": 3, "core:1": 6, "ring:16": 1, "ring:1": 4}])]})
        relative, core, ring = results.paired_relative("core:16", "core:1", "ring:16", "ring:1")
        self.assertEqual(core.values, [0.25, 0.5])
        self.assertEqual(ring.values, [0.5, 0.25])
        self.assertEqual(relative.values, [0.5, 2.0])

    def test_a_figure_inside_the_latency_summary(self):
        rounds = [{"core:l": {"value": 2000, "latency": {"p99_ns": 9000}}},
                  {"core:l": {"value": 3000, "latency": {"p99_ns": 7000}}}]
        data = {"groups": [{"name": "g", "members": ["core:l"], "rounds": rounds}]}
        self.assertEqual(report.Results(data).values("core:l", "latency.p99_ns").values,
                         [9000, 7000])


class GoalVerdict(unittest.TestCase):
    def test_met_only_when_every_round_meets_the_target(self):
        goal = report.Goal("g", report.Spread([0.9, 0.79, 0.85]), "≥ 0.8", lambda v: v >= 0.8)
        self.assertEqual(goal.verdict(), ("**no**", 2, 3))
        goal = report.Goal("g", report.Spread([0.9, 0.8, 0.85]), "≥ 0.8", lambda v: v >= 0.8)
        self.assertEqual(goal.verdict(), ("yes", 3, 3))

    def test_not_measured_is_neither_met_nor_missed(self):
        goal = report.Goal("g", report.Spread([]), "≥ 0.8", lambda v: v >= 0.8)
        self.assertEqual(goal.verdict(), ("—", 0, 0))
        self.assertEqual(goal.shown(), ("not measured", ""))

    def test_a_single_figure_is_judged_alone(self):
        goal = report.Goal("g", 995.0, "≤ 1,500", lambda v: v <= 1500, digits=0)
        self.assertEqual(goal.verdict(), ("yes", 1, 1))
        self.assertEqual(goal.shown(), ("995", ""))


class Recording(unittest.TestCase):
    def case(self, cameras, p99s, refused=0, late=0):
        return {"name": f"recording-c{cameras}", "kind": "recording", "cameras": cameras,
                "frames_refused": refused, "produced": cameras * 1000, "cameras_late": late,
                "latency_by_consumer": [{"p99_ns": p99} for p99 in p99s]}

    def test_the_largest_count_judges_the_worst_consumer_refusals_and_the_schedule(self):
        data = {"core": [self.case(1, [100e3, 200e3]), self.case(8, [300e3, 900e3], late=80),
                         self.case(16, [500e3, 1200e3]), self.case(32, [100e3, 100e3], 3),
                         self.case(64, [100e3, 100e3], late=641)]}
        cameras, case = report.largest_under(report.Results(data), 1e6)
        self.assertEqual(cameras, 8)
        self.assertEqual(case["name"], "recording-c8")


class DocsSection(unittest.TestCase):
    def test_only_the_header_and_goals_go_between_the_markers(self):
        text = "\n".join(["# title", "", "Profile `full`, header line.", "", "## Goals", "",
                          "| Goal |", "|---|", "| one |", "", "## Limits", "", "| limit |"])
        docs = "\n".join(["before", report.DOCS_BEGIN, "old table", report.DOCS_END, "after"])
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False) as out:
            out.write(docs)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                report.update_docs(text, out.name)
            with open(out.name) as updated:
                result = updated.read()
        finally:
            os.unlink(out.name)
        self.assertEqual(result, "\n".join(["before", report.DOCS_BEGIN,
                                            "Profile `full`, header line.", "", "| Goal |",
                                            "|---|", "| one |", report.DOCS_END, "after"]))


class Selection(unittest.TestCase):
    def test_a_group_runs_whole_when_one_of_its_cases_matches(self):
        groups = driver.selected(driver.plan(driver.PROFILES["quick"]), "tp-64-c16-p1$", False)
        fan_out = [g for g in groups if g["name"] == "64 B fan-out"]
        self.assertEqual(len(fan_out), 1)
        self.assertIn("core:tp-64-c1-p1", [m["key"] for m in fan_out[0]["members"]])
        self.assertIn("ring:64/16/1", [m["key"] for m in fan_out[0]["members"]])

    def test_without_limits_only_the_core_members_run(self):
        groups = driver.selected(driver.plan(driver.PROFILES["quick"]), "^64 B", True)
        self.assertTrue(groups)
        for chosen in groups:
            self.assertTrue(all(m["kind"] == "core" for m in chosen["members"]))

    def test_every_goal_ratio_has_a_group_that_pairs_it(self):
        groups = driver.plan(driver.PROFILES["full"])
        keys = [{m["key"] for m in g["members"]} for g in groups]
        for pair in (("core:tp-64-c1-p1", "ring:64/1/1"), ("core:tp-64-c1-p1", "zmq:64/1"),
                     ("core:tp-64-c16-p1", "zmq:64/16"), ("core:retain-64", "core:tp-64-c1-p1"),
                     ("core:stream-64", "core:tp-64-c1-p1"),
                     ("core:tp-524288-c1-p1", "memcpy:524288"),
                     ("core:latency-50k-16384", "wake:steady-16384"),
                     ("core:latency-idle-16384", "wake:idle-16384")):
            self.assertTrue(any(set(pair) <= members for members in keys), pair)
        for four in (("core:tp-64-c16-p1", "core:tp-64-c1-p1", "ring:64/16/1", "ring:64/1/1"),
                     ("core:tp-64-c1-p4", "core:tp-64-c1-p1", "ring:64/1/4", "ring:64/1/1")):
            self.assertTrue(any(set(four) <= members for members in keys), four)
        goal_rounds = {g["pairs"] for g in groups if g["goals"]}
        self.assertEqual(goal_rounds, {5})


class FakeRunner:
    """Gives the loads in `loads` to the runs in turn (then none)."""

    def __init__(self, loads, retries):
        self.loads = list(loads)
        self.profile = {"busy_retries": retries}
        self.runs = 0

    def run(self, member):
        self.runs += 1
        load = self.loads.pop(0) if self.loads else 0.0
        return {"value": 1.0, "others_cpu_percent": load}


class BusyRounds(unittest.TestCase):
    member = {"key": "core:a", "kind": "core", "case": {"kind": "throughput"}}

    def setUp(self):
        self.log = driver.log
        driver.log = lambda text: None

    def tearDown(self):
        driver.log = self.log

    def groups(self, pairs, count=1):
        return [{"name": f"g{i}", "members": [self.member], "pairs": pairs, "goals": False}
                for i in range(count)]

    def test_a_busy_round_runs_again_and_is_set_aside(self):
        runner = FakeRunner([90.0, 0.0, 0.0, 0.0], retries=2)
        done = driver.run_groups(runner, self.groups(4))
        self.assertEqual(runner.runs, 5)
        self.assertEqual(len(done[0]["rounds"]), 4)
        self.assertEqual([r["core:a"]["others_cpu_percent"] for r in done[0]["set_aside"]], [90.0])

    def test_retries_stop_at_their_limit_and_the_last_round_is_kept(self):
        runner = FakeRunner([90.0] * 20, retries=2)
        done = driver.run_groups(runner, self.groups(4, count=3))  # budget: 12 // 4 = 3
        self.assertEqual(runner.runs, 12 + 3)
        self.assertEqual(sum(len(g["set_aside"]) for g in done), 3)
        self.assertTrue(all(len(g["rounds"]) == 4 for g in done))

    def test_no_retry_without_retries(self):
        runner = FakeRunner([90.0] * 4, retries=0)
        done = driver.run_groups(runner, self.groups(4))
        self.assertEqual(runner.runs, 4)
        self.assertEqual(done[0]["set_aside"], [])


class Sizing(unittest.TestCase):
    def test_the_lead_fits_a_cpus_cache_within_its_bounds(self):
        for size in driver.SIZES:
            lead = driver.lead_for(size)
            self.assertGreaterEqual(lead, 4)
            self.assertLessEqual(lead, 4096)
            if lead > 4:
                self.assertLessEqual(lead * size, driver.CORE_CACHE_BYTES)

    def test_a_latency_case_is_compared_by_its_p50(self):
        result = {"latency": {"p50_ns": 2500.0}, "events_per_s": 1000.0}
        self.assertEqual(driver.member_value("latency-steady", result), 2500.0)
        self.assertEqual(driver.member_value("throughput", result), 1000.0)

    def test_earlier_results_size_the_first_runs(self):
        old = {"core": [{"name": "tp-64-c1-p1", "events_per_s": 7e6}],
               "ring": {"64/1/1": {"events_per_s": 5e6}}, "zmq": {"64/1": {"events_per_s": 4e6}}}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as out:
            json.dump(old, out)
        try:
            guesses = driver.sizing_guesses(out.name)
        finally:
            os.unlink(out.name)
        self.assertEqual(guesses, {"core:tp-64-c1-p1": 7e6, "ring:64/1/1": 5e6, "zmq:64/1": 4e6})
        self.assertEqual(driver.sizing_guesses("/nonexistent/results.json"), {})


if __name__ == "__main__":
    unittest.main()
