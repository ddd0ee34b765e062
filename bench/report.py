#!/usr/bin/python3
"""Turns bench/results/results.json into results.md (the tables and the goals) and the plots.

Usage: report.py RESULTS_DIR [--update-docs=docs/performance.md]. Called by bench/run after the
driver (with --update-docs after a full run, which rewrites the goals table between the result
markers of that file); can be run again alone.

Every ratio is taken per round of a paired group (the driver ran its members one after the
other, round after round): the table gives the median of the rounds' ratios and their range, and
a goal is met when the ratio of every round meets it.
"""
import json
import os
import statistics
import sys

SIZES = [64, 1024, 16384, 65536, 524288, 2097152]
RECORDING_ROLES = ("recorder", "analytics", "live view")
# A run during which the rest of the machine kept more than this much of a CPU busy is marked.
BUSY_MACHINE_PERCENT = 25


def size_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


def fmt(value, digits=0, suffix=""):
    if value is None:
        return "—"
    return f"{value:,.{digits}f}{suffix}"


def ratio(numerator, denominator, digits=2):
    if numerator is None or not denominator:
        return None
    return round(numerator / denominator, digits)


def us(ns):
    return None if ns is None else ns / 1000.0


def mib(kib):
    return None if not kib else kib / 1024.0


class Spread:
    """The figures of the rounds of one paired group: median, lowest, highest."""

    def __init__(self, values):
        self.values = [v for v in values if v is not None]

    def __bool__(self):
        return bool(self.values)

    @property
    def median(self):
        return statistics.median(self.values) if self.values else None

    @property
    def low(self):
        return min(self.values) if self.values else None

    @property
    def high(self):
        return max(self.values) if self.values else None

    def scaled(self, factor):
        return Spread([v * factor for v in self.values])

    def text(self, digits=2, unit=""):
        """"0.85 (0.80–0.91)": the median and the range of the rounds."""
        if not self.values:
            return "—"
        if len(self.values) == 1:
            return f"{self.median:,.{digits}f}{unit}"
        return (f"{self.median:,.{digits}f}{unit} ({self.low:,.{digits}f}–"
                f"{self.high:,.{digits}f})")


def field(result, name):
    """A figure of one run: a top-level field, or "latency.p99_ns" inside the latency summary."""
    if result is None:
        return None
    if "." in name:
        outer, inner = name.split(".", 1)
        return (result.get(outer) or {}).get(inner)
    return result.get(name)


class Results:
    def __init__(self, data):
        self.data = data
        self.core = {case["name"]: case for case in data.get("core", [])}
        self.groups = data.get("groups", [])

    def case(self, name):
        return self.core.get(name, {})

    def rate(self, name):
        return self.case(name).get("events_per_s")

    def ring(self, size, consumers=1, producers=1):
        return self.data.get("ring", {}).get(f"{size}/{consumers}/{producers}", {}).get(
            "events_per_s")

    def zmq(self, size, consumers=1):
        return self.data.get("zmq", {}).get(f"{size}/{consumers}", {}).get("events_per_s")

    def memcpy(self, size):
        return self.data.get("memcpy", {}).get(str(size), {}).get("bytes_per_s")

    def latency(self, name, key):
        lat = self.case(name).get("latency") or {}
        return lat.get(key)

    # Paired figures

    def group_with(self, *keys):
        """The first group that ran every one of `keys` (its rounds pair them)."""
        for group in self.groups:
            if all(key in group["members"] for key in keys):
                return group
        return None

    def values(self, key, name="value"):
        """One figure of `key` per round of the group it ran in first."""
        group = self.group_with(key)
        if not group:
            return Spread([])
        return Spread(field(r.get(key), name) for r in group["rounds"])

    def paired(self, numerator, denominator, numerator_field="value",
               denominator_field="value"):
        """numerator ÷ denominator, one ratio per round in which both ran."""
        group = self.group_with(numerator, denominator)
        ratios = []
        for runs in (group or {}).get("rounds", []):
            top = field(runs.get(numerator), numerator_field)
            bottom = field(runs.get(denominator), denominator_field)
            if top is not None and bottom:
                ratios.append(top / bottom)
        return Spread(ratios)

    def paired_relative(self, a, b, c, d):
        """(a ÷ b) ÷ (c ÷ d) per round, with a ÷ b and c ÷ d as well."""
        group = self.group_with(a, b, c, d)
        relative, left, right = [], [], []
        for runs in (group or {}).get("rounds", []):
            va, vb, vc, vd = (field(runs.get(k), "value") for k in (a, b, c, d))
            if va is not None and vb and vc and vd:
                left.append(va / vb)
                right.append(vc / vd)
                relative.append((va / vb) / (vc / vd))
        return Spread(relative), Spread(left), Spread(right)

    def busiest(self, keys):
        """The most the rest of the machine used, in % of a CPU, over the runs of `keys` in the
        group that pairs them."""
        group = self.group_with(*keys)
        loads = [field(runs.get(k), "others_cpu_percent") for runs in
                 (group or {}).get("rounds", []) for k in keys]
        loads = [v for v in loads if v is not None]
        return max(loads) if loads else None


class Goal:
    def __init__(self, text, measured, target, holds, unit="", context="", digits=2):
        self.text = text
        self.measured = measured  # a Spread (paired rounds) or a single number
        self.target = target
        self.holds = holds
        self.unit = unit
        self.context = context
        self.digits = digits

    def figures(self):
        if isinstance(self.measured, Spread):
            return self.measured.values
        return [] if self.measured is None else [self.measured]

    def verdict(self):
        """("yes" / "**no**" / "—", rounds meeting it, rounds)."""
        values = self.figures()
        if not values:
            return "—", 0, 0
        good = sum(1 for v in values if self.holds(v))
        return ("yes" if good == len(values) else "**no**"), good, len(values)

    def shown(self):
        values = self.figures()
        if not values:
            return "not measured", ""
        digits = self.digits
        if isinstance(self.measured, Spread):
            middle = self.measured.median
            if len(values) == 1:
                return f"{middle:,.{digits}f}{self.unit}", ""
            return (f"{middle:,.{digits}f}{self.unit}",
                    f"{self.measured.low:,.{digits}f} – {self.measured.high:,.{digits}f}")
        return f"{self.measured:,.{digits}f}{self.unit}", ""


def rate_text(value):
    return "—" if value is None else f"{value:,.0f}/s"


# The most frames a camera count may raise late (more than a frame period after their time) and
# still count as routed at its frame rate: beyond it the machine no longer keeps the cameras'
# schedule, and the load is less than the count says.
LATE_FRACTION = 0.01


def on_schedule(case):
    produced = case.get("produced") or 0
    return (case.get("cameras_late") or 0) <= LATE_FRACTION * produced


def largest_under(r, limit_ns):
    """The largest camera count whose every consumer's p99 is under `limit_ns`, none of whose
    frames was refused and whose cameras kept their schedule, with its run; (None, None) when
    there is none."""
    best = (None, None)
    for case in recording_cases(r):
        worst = worst_p99(case)
        if worst is not None and worst < limit_ns and not case.get("frames_refused") and \
                not case.get("refused") and on_schedule(case):
            if best[0] is None or case["cameras"] > best[0]:
                best = (case["cameras"], case)
    return best


def recording_cases(r):
    return sorted((c for c in r.data.get("core", []) if c.get("kind") == "recording"),
                  key=lambda c: c["cameras"])


def worst_p99(case):
    values = [(lat or {}).get("p99_ns") for lat in case.get("latency_by_consumer") or []]
    values = [v for v in values if v is not None]
    return max(values) if values else None


def goals(r):
    rows = []

    def add(*args, **kwargs):
        rows.append(Goal(*args, **kwargs))

    def floor(key, name):
        value = (r.data.get("wake", {}).get(key) or {}).get(name)
        return "—" if value is None else f"{value / 1e3:.1f} µs"

    one = "core:tp-64-c1-p1"
    add("64 B, 1 producer, 1 consumer ÷ lock-free ring", r.paired(one, "ring:64/1/1"), "≥ 0.8",
        lambda v: v >= 0.8,
        context=f"core {rate_text(r.rate('tp-64-c1-p1'))}, ring {rate_text(r.ring(64))}")
    add("64 B, 1 producer, 1 consumer ÷ ZeroMQ (1 subscriber)", r.paired(one, "zmq:64/1"),
        "≥ 1.5", lambda v: v >= 1.5, context=f"ZeroMQ {rate_text(r.zmq(64))}")
    relative, core_ratio, ring_ratio = r.paired_relative("core:tp-64-c16-p1", one,
                                                         "ring:64/16/1", "ring:64/1/1")
    cg = r.data.get("callgrind", {})
    add("64 B, 16 consumers ÷ 1 consumer, against the ring's 16 ÷ 1", relative,
        "≥ 0.9", lambda v: v >= 0.9,
        context=f"core 16 ÷ 1: {core_ratio.text()}; ring 16 ÷ 1: {ring_ratio.text()}; "
                f"callgrind: {fmt(cg.get('instructions_per_subscriber'), 0)} core instructions "
                f"per further subscriber")
    add("64 B, 16 consumers ÷ ZeroMQ (16 subscribers)",
        r.paired("core:tp-64-c16-p1", "zmq:64/16"), "≥ 5", lambda v: v >= 5,
        context=f"core {rate_text(r.rate('tp-64-c16-p1'))}, ZeroMQ {rate_text(r.zmq(64, 16))}")
    relative, core_ratio, ring_ratio = r.paired_relative("core:tp-64-c1-p4", one,
                                                         "ring:64/1/4", "ring:64/1/1")
    add("64 B, 1 consumer: 4 producing threads ÷ 1, against the ring's 4 ÷ 1", relative,
        "≥ 0.8", lambda v: v >= 0.8,
        context=f"core 4 ÷ 1: {core_ratio.text()}; ring 4 ÷ 1: {ring_ratio.text()}")
    memcpy_512k = r.memcpy(524288)
    bytes_512k = r.case("tp-524288-c1-p1").get("bytes_per_s")
    add("512 KiB, 1 consumer: payload bytes/s ÷ memcpy bandwidth",
        r.paired("core:tp-524288-c1-p1", "memcpy:524288", "bytes_per_s", "bytes_per_s"),
        "≥ 0.7", lambda v: v >= 0.7,
        context=f"core {fmt(bytes_512k / 1e9 if bytes_512k else None, 2)} GB/s, "
                f"memcpy {fmt(memcpy_512k / 1e9 if memcpy_512k else None, 1)} GB/s; ÷ ring "
                f"{r.paired('core:tp-524288-c1-p1', 'ring:524288/1/1').text()}")
    add("64 B retained ÷ not retained", r.paired("core:retain-64", one), "≥ 0.7",
        lambda v: v >= 0.7, context=f"retained {rate_text(r.rate('retain-64'))}")
    add("64 B gated stream ÷ ungated", r.paired("core:stream-64", one), "≥ 0.85",
        lambda v: v >= 0.85, context=f"gated {rate_text(r.rate('stream-64'))}")
    steady = "core:latency-50k-16384"
    add("16 KiB at 50,000 events/s: p50 latency ÷ hand-off floor",
        r.paired(steady, "wake:steady-16384"), "≤ 1.1", lambda v: v <= 1.1,
        context=f"hand-off floor {floor('steady-16384', 'p50_ns')}")
    add("16 KiB at 50,000 events/s: p50 latency", r.values(steady, "latency.p50_ns").scaled(1e-3),
        "≤ 5 µs", lambda v: v <= 5, " µs")
    add("16 KiB at 50,000 events/s: p99 latency", r.values(steady, "latency.p99_ns").scaled(1e-3),
        "≤ 100 µs", lambda v: v <= 100, " µs",
        context=f"hand-off floor {floor('steady-16384', 'p99_ns')}")
    idle = "core:latency-idle-16384"
    add("idle (1,000 events/s of 16 KiB): p50 latency ÷ wake-up floor",
        r.paired(idle, "wake:idle-16384"), "≤ 1.1", lambda v: v <= 1.1,
        context=f"wake-up floor {floor('idle-16384', 'p50_ns')}")
    add("idle (1,000 events/s of 16 KiB): p50 latency",
        r.values(idle, "latency.p50_ns").scaled(1e-3), "≤ 10 µs", lambda v: v <= 10, " µs")
    # The core's own threads: the dispatch (main) thread and the I/O thread. Worker threads run
    # plugin code (here the producer's wait for `go`), which is the plugin's cost, not the core's.
    idle_threads = r.case("idle-cpu").get("idle_threads") or {}
    core_idle = (sum(idle_threads.get(name, 0.0) for name in ("dispatch", "dvrcore-io"))
                 if idle_threads else None)
    add("idle CPU of the core's own threads, plugins loaded, no events",
        core_idle, "< 1 %", lambda v: v < 1, " %",
        context=f"whole process {fmt(r.case('idle-cpu').get('idle_cpu_percent'), 2)} %, "
                f"the rest in the plugins' worker threads")
    # The count the hot path had when this round of work began: no change may cost instructions.
    add("core instructions per routed 64 B event, 1 consumer (callgrind)",
        cg.get("instructions_per_event"), "≤ 922", lambda v: v <= 922, digits=0)
    recording = recording_cases(r)
    if recording:
        # Judged at the largest camera count: a loaded server's figure; the others beside it.
        largest = recording[-1]

        def in_place(case):
            return r.paired("core:" + case["name"], "place:" + str(case["cameras"]),
                            "core_cpu_ns_per_frame", "ns_per_frame")

        bare = r.paired("core:" + largest["name"], "mix:" + str(largest["cameras"]),
                        "core_cpu_ns_per_frame", "ns_per_frame")
        others = ", ".join(
            f"{c['cameras']} camera{'' if c['cameras'] == 1 else 's'} {in_place(c).text(1)}"
            for c in recording[:-1])
        add(f"recording, {largest['cameras']} cameras: the core's CPU per frame ÷ the copy in "
            f"place", in_place(largest), "≤ 1.3", lambda v: v <= 1.3, digits=1,
            context=f"÷ the bare copy on one warm buffer {bare.text(1)}"
                    f"{'; ' + others if others else ''}")
    refused = sum(c.get("frames_refused", 0) or 0 for c in recording) if recording else None
    cameras, best = largest_under(r, 1e6)
    add("recording: frames refused by the stream gate, every camera count", refused, "none",
        lambda v: v == 0, digits=0,
        context=(f"p99 under 1 ms up to {cameras} cameras, the core using "
                 f"{fmt(best.get('core_cpu_percent'), 1)} % of one CPU there"
                 if best else ""))
    return rows


def markdown(r):
    data = r.data
    machine = data.get("machine", {})
    options = data.get("options", {})
    lines = []
    out = lines.append
    out("# dvrcore end-to-end benchmark results")
    out("")
    out(f"Profile `{data.get('profile')}`, {machine.get('date', '?')}, "
        f"{machine.get('cpus', '?')} CPUs ({machine.get('cpu_model', '?')}), kernel "
        f"{machine.get('kernel', '?')}, load average {machine.get('load_before', 0):.2f} before and "
        f"{machine.get('load_after', 0):.2f} after; {data.get('seconds', 0):.0f} s in all"
        f"{'; only ' + repr(options['only']) if options.get('only') else ''}"
        f"{'; no limits' if options.get('skip_limits') else ''}. "
        "Generated by `bench/run`; see docs/performance.md for what each figure means.")
    out("")
    out("## Goals")
    out("")
    out(f"Each ratio is taken per round of paired runs (the two sides one after the other, "
        f"{options.get('goal_pairs', '?')} rounds): the median of the rounds, their range, and "
        f"how many rounds meet the target. A goal is met when every round meets it.")
    out("")
    out("| Goal | Measured | Range | Rounds met | Target | Met | Context |")
    out("|---|---:|---|---:|---|---|---|")
    for goal in goals(r):
        shown, spread = goal.shown()
        verdict, good, total = goal.verdict()
        rounds = f"{good}/{total}" if total > 1 else ""
        out(f"| {goal.text} | {shown} | {spread} | {rounds} | {goal.target} | {verdict} | "
            f"{goal.context} |")
    out("")
    threshold = options.get("busy_percent", BUSY_MACHINE_PERCENT)
    busy = [(g["name"], r.busiest(g["members"])) for g in r.groups]
    busy = [(name, load) for name, load in busy if load is not None and load > threshold]
    again = sum(len(g.get("set_aside", [])) for g in r.groups)
    if again:
        out(f"{again} {'round was' if again == 1 else 'rounds were'} run again because the rest "
            f"of the machine took more than "
            f"{threshold} % of a CPU during them (each at most {options.get('busy_retries')} "
            f"times, a quarter more rounds in all at most; the rounds set aside are in "
            f"results.json).")
        out("")
    if busy:
        shown = ", ".join(f"{name} {load:.0f} %" for name, load in busy[:8])
        if len(busy) > 8:
            shown += f" and {len(busy) - 8} groups more (the \"Paired groups\" table)"
        out(f"**The machine was busy** during {len(busy)} of {len(r.groups)} groups (the rest "
            f"of the machine's CPU use, the most of any run, in % of one CPU): {shown}. Their "
            "figures are not for the record.")
        out("")

    out("## Limits")
    out("")
    out("Medians of the limit runs of this run (each ran paired with the cases compared with "
        "it).")
    out("")
    out("| Payload | memcpy GB/s | malloc+memcpy+free GB/s | ring 1P/1C events/s | "
        "ZeroMQ 1 sub events/s | ZeroMQ 4 sub | ZeroMQ 16 sub |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    for size in SIZES:
        mc = data.get("memcpy", {}).get(str(size), {})
        plain = mc.get("bytes_per_s")
        allocated = mc.get("malloc_copy_bytes_per_s")
        out(f"| {size_label(size)} | {fmt(plain / 1e9 if plain else None, 1)} | "
            f"{fmt(allocated / 1e9 if allocated else None, 1)} | "
            f"{fmt(r.ring(size))} | {fmt(r.zmq(size, 1))} | {fmt(r.zmq(size, 4))} | "
            f"{fmt(r.zmq(size, 16))} |")
    out("")

    out("## Throughput of the core")
    out("")
    out("Events/s are events raised and delivered to every consumer, measured at the consumers "
        "(the median of every run of the case). ÷ ring: against the lock-free ring with the same "
        "producers and consumers; ÷ ZeroMQ: against PUB/SUB with as many subscribers (one "
        "publisher); ÷ memcpy: payload bytes/s against plain memcpy bandwidth; each the median "
        "of the paired rounds' ratios, with their range when there was more than one. CPU: whole "
        "process (plugins included) per million events; dispatch: the dispatch thread's CPU per "
        "event, and the share of the window it was runnable but waited for a CPU; RSS: peak "
        "resident memory; others: the most CPU the rest of the machine used during one of the "
        "group's runs, in % of one CPU.")
    out("")
    out("| Payload | Prod. | Cons. | Events/s | MB/s | ÷ ring | ÷ ZeroMQ | ÷ memcpy | "
        "CPU s/M ev | Dispatch ns/ev | Dispatch waits % | Peak RSS MiB | Others % |")
    out("|---|---:|---:|---:|---:|---|---|---|---:|---:|---:|---:|---:|")
    matrix = sorted((c for c in data.get("core", []) if c.get("kind") == "throughput"),
                    key=lambda c: (c["payload"], c.get("producers", 1), c.get("consumers", 1)))
    for case in matrix:
        size = case["payload"]
        consumers = case.get("consumers", 1)
        producers = case.get("producers", 1)
        key = "core:" + case["name"]
        ring_key = f"ring:{size}/{consumers}/{producers}"
        zmq_key = f"zmq:{size}/{consumers}"
        rate = case.get("events_per_s")
        zmq = r.paired(key, zmq_key).text() if producers == 1 else "—"
        copy = r.paired(key, f"memcpy:{size}", "bytes_per_s", "bytes_per_s").text(3)
        out(f"| {size_label(size)} | {producers} | {consumers} | {fmt(rate)} | "
            f"{fmt(case.get('bytes_per_s', 0) / 1e6 if rate else None, 1)} | "
            f"{r.paired(key, ring_key).text()} | {zmq} | {copy} | "
            f"{fmt(case.get('cpu_s_per_million'), 2)} | "
            f"{fmt(case.get('dispatch_cpu_ns_per_event'))} | "
            f"{fmt(case.get('dispatch_wait_percent'), 1)} | "
            f"{fmt(mib(case.get('peak_rss_kib')), 1)} | "
            f"{fmt(r.busiest([key, ring_key]), 0)}"
            f"{' (timed out)' if case.get('timed_out') else ''}"
            f"{' (error)' if case.get('error') else ''} |")
    out("")

    out("## Retained and gated payloads")
    out("")
    out("Against the same payload routed plainly (class 0x8, one producer, one consumer), paired "
        "round by round. Retained: the consumer answers `retain` 1 and gives each buffer back "
        "from a thread of its own with an `EVENT_CLASS_RELEASE` event. Gated: the stream class "
        "with dataType bit 24, through the stream gate, a sync point every 25 records.")
    out("")
    out("| Payload | Case | Events/s | ÷ not retained / ungated | CPU s/M ev | Dispatch ns/ev | "
        "Refused | Peak RSS MiB |")
    out("|---|---|---:|---|---:|---:|---:|---:|")
    others = sorted((c for c in data.get("core", []) if c.get("kind") in ("retain", "stream")),
                    key=lambda c: (c["kind"], c["payload"]))
    for case in others:
        size = case["payload"]
        plain = f"core:tp-{size}-c1-p1"
        out(f"| {size_label(size)} | {'retained' if case['kind'] == 'retain' else 'gated stream'}"
            f" | {fmt(case.get('events_per_s'))} | "
            f"{r.paired('core:' + case['name'], plain).text()} | "
            f"{fmt(case.get('cpu_s_per_million'), 2)} | "
            f"{fmt(case.get('dispatch_cpu_ns_per_event'))} | {fmt(case.get('refused'))} | "
            f"{fmt(mib(case.get('peak_rss_kib')), 1)} |")
    out("")

    out("## Request answers")
    out("")
    out("A request broadcast (sourceId 0) starts one request thread per request in the answering "
        "plugin; each raises its answers one after another, and the core lets one payload per "
        "request thread be in flight, so each answer waits for the previous one to be delivered "
        "and freed.")
    out("")
    out("| Payload | Concurrent requests | Answers/s | p50 µs | p99 µs | CPU s/M ev |")
    out("|---|---:|---:|---:|---:|---:|")
    for case in data.get("core", []):
        if case.get("kind") != "request":
            continue
        lat = case.get("latency") or {}
        out(f"| {size_label(case['payload'])} | {case['requests']} | "
            f"{fmt(case.get('events_per_s'))} | {fmt(us(lat.get('p50_ns')), 1)} | "
            f"{fmt(us(lat.get('p99_ns')), 1)} | {fmt(case.get('cpu_s_per_million'), 2)} |")
    out("")

    out("## Latency")
    out("")
    out("From the producer's call of the event entry to the consumer's Write (CLOCK_MONOTONIC, "
        "carried in the event's unnamed bytes).")
    out("")
    out("The floor is wake_limit: the same hand-off (payload copy, record, mutex, queue, condition "
        "variable) between two bare threads; idle with the consumer asleep between events, steady "
        "with a 50 µs spin before it sleeps. ÷ floor p50: per round of the core's run and the "
        "floor's run after it, the median and range.")
    out("")
    out("| Case | Samples | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | floor p50 / p99 / "
        "p99.9 µs | ÷ floor p50 | CPU s/M ev | Process CPU % |")
    out("|---|---:|---:|---:|---:|---:|---:|---|---|---:|---:|")
    floors = {"latency-idle-64": "idle-64", "latency-idle-16384": "idle-16384",
              "latency-50k-16384": "steady-16384"}
    for case in data.get("core", []):
        if not case.get("kind", "").startswith("latency"):
            continue
        lat = case.get("latency") or {}
        busy = None
        if case.get("wall_seconds") and case.get("process_cpu_seconds") is not None:
            busy = 100.0 * case["process_cpu_seconds"] / case["wall_seconds"]
        floor_name = floors.get(case["name"], "")
        wake = data.get("wake", {}).get(floor_name, {})
        floor_text = "—"
        if wake:
            floor_text = (f"{wake['p50_ns'] / 1e3:.1f} / {wake['p99_ns'] / 1e3:.1f} / "
                          f"{wake['p999_ns'] / 1e3:.1f}")
        desc = (f"{size_label(case['payload'])} at {case.get('rate', 0):,.0f} events/s")
        out(f"| {desc} | {fmt(lat.get('samples'))} | {fmt(us(lat.get('p50_ns')), 1)} | "
            f"{fmt(us(lat.get('p90_ns')), 1)} | {fmt(us(lat.get('p99_ns')), 1)} | "
            f"{fmt(us(lat.get('p999_ns')), 1)} | {fmt(us(lat.get('max_ns')), 0)} | {floor_text} | "
            f"{r.paired('core:' + case['name'], 'wake:' + floor_name).text()} | "
            f"{fmt(case.get('cpu_s_per_million'), 2)} | {fmt(busy, 1)} |")
    out("")

    recording_section(r, out)

    idle = r.case("idle-cpu")
    out("## Idle")
    out("")
    if idle:
        threads = ", ".join(f"{name} {percent:.3f} %" for name, percent in
                            sorted((idle.get("idle_threads") or {}).items()))
        out(f"Core with the producer and 4 consumers loaded, no events, for "
            f"{idle.get('idle_seconds')} s: {fmt(idle.get('idle_cpu_percent'), 3)} % of one CPU "
            f"(peak RSS {fmt((idle.get('peak_rss_kib') or 0) / 1024, 1)} MiB). Per thread: "
            f"{threads} (dispatch is the main thread; dvrcore-worker runs the producer plugin's "
            f"wait for `go`, 5 wake-ups a second).")
    else:
        out("Not measured.")
    out("")

    cg = data.get("callgrind")
    out("## Instructions per event (callgrind)")
    out("")
    if cg:
        runs = cg.get("runs", {})
        detail = "; ".join(f"{events} events: {v['core']:,} core instructions "
                           f"({v['collected']:,} collected, {v['consumer_write']:,} in the "
                           f"consumer's Write)" for events, v in sorted(runs.items(),
                                                                       key=lambda i: int(i[0])))
        out(f"**{cg['instructions_per_event']:,.0f}** instructions of the core per routed 64 B "
            f"event with one consumer (difference of two runs: {detail}).")
        if "instructions_per_event_16" in cg:
            runs16 = cg.get("runs_16", {})
            detail16 = "; ".join(f"{events} events: {v['core']:,} core instructions "
                                 f"({v['consumer_write']:,} in the consumers' Write)"
                                 for events, v in sorted(runs16.items(), key=lambda i: int(i[0])))
            out("")
            out(f"With 16 consumers: **{cg['instructions_per_event_16']:,.0f}** per event, so "
                f"**{cg['instructions_per_subscriber']:,.0f}** core instructions per further "
                f"subscriber ({detail16}).")
    else:
        out("Not measured.")
    out("")

    out("## Paired groups")
    out("")
    out("What ran together, round after round: the members of a group ran one after the other "
        "in each round, in this order. Run again: rounds set aside because the machine was busy "
        "during them. Others: the most CPU the rest of the machine used during one of the "
        "group's kept runs, in % of one CPU.")
    out("")
    out("| Group | Members | Rounds | Run again | Seconds | Others % |")
    out("|---|---|---:|---:|---:|---:|")
    for group in r.groups:
        members = ", ".join(key.split(":", 1)[1] if key.startswith("core:") else
                            key.replace(":", " ", 1) for key in group["members"])
        out(f"| {group['name']} | {members} | {len(group['rounds'])} | "
            f"{len(group.get('set_aside', []))} | {fmt(group.get('seconds'), 1)} | "
            f"{fmt(r.busiest(group['members']), 0)} |")
    out("")
    return "\n".join(lines) + "\n"


def recording_section(r, out):
    cases = recording_cases(r)
    out("## Recording server")
    out("")
    if not cases:
        out("Not measured.")
        out("")
        return
    fps = cases[0].get("fps", 30)
    out(f"C cameras at {fps:g} frames/s each, every camera a gated stream of its own (class 0x1, "
        "dataType 0x01000100, a key frame of 150 to 300 kB every 25 to 50 frames with syncPoint "
        "1, 10 to 40 kB otherwise), delivered to a recorder (retains every frame; its writer "
        "thread reads each byte and releases them in batches every "
        f"{cases[0].get('write_pause_us', 0) / 1000:g} ms), an analytics and a live-view "
        "consumer (each reads every byte in Write). CPU figures are over the window after the "
        "warm-up: the whole process per frame, and beside it the bare cost of the copy the core "
        "makes (malloc + memcpy + free of the same frames on one thread, run right after) and "
        "the same copy in place (the cameras' threads on their schedule copy each frame into "
        "fresh memory and hand it to a writer thread that reads it, holds it as the recorder does "
        "and frees it: no record, no lock, no wake-up per frame); the core's share is its own threads without the consumers' Write, plus the event entry on "
        "the camera threads and the releases (timed in a sample of the calls). Latency is from "
        "the event entry to each consumer's Write, over all consumers; the worst consumer's p99 "
        "beside it. Refused: frames the stream gate refused, counted at the cameras.")
    out("")
    out("| Cameras | Frames/s | Refused | CPU µs/frame | Bare copy µs/frame | ÷ copy | "
        "Copy in place µs/frame | Core µs/frame | Core ÷ in place | Process % of a CPU | "
        "Core % of a CPU | p50 µs | p99 µs | p99.9 µs | Worst p99 µs | Late frames | "
        "Peak RSS MiB | Others % |")
    out("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
        "---:|")
    for case in cases:
        lat = case.get("latency") or {}
        mix = r.data.get("mix", {}).get(str(case["cameras"]), {})
        key = "core:" + case["name"]
        copy_ratio = r.paired(key, f"mix:{case['cameras']}")
        place = r.data.get("place", {}).get(str(case["cameras"]), {})
        place_ratio = r.paired(key, f"place:{case['cameras']}", "core_cpu_ns_per_frame",
                               "ns_per_frame")
        out(f"| {case['cameras']} | {fmt(case.get('frames_per_s'), 0)} | "
            f"{fmt(case.get('frames_refused'))} | {fmt(us(case.get('cpu_ns_per_frame')), 1)} | "
            f"{fmt(us(mix.get('ns_per_frame')), 2)} | {copy_ratio.text(0)} | "
            f"{fmt(us(place.get('ns_per_frame')), 1)} | "
            f"{fmt(us(case.get('core_cpu_ns_per_frame')), 1)} | {place_ratio.text(1)} | "
            f"{fmt(case.get('process_cpu_percent'), 2)} | "
            f"{fmt(case.get('core_cpu_percent'), 2)} | {fmt(us(lat.get('p50_ns')), 1)} | "
            f"{fmt(us(lat.get('p99_ns')), 1)} | {fmt(us(lat.get('p999_ns')), 1)} | "
            f"{fmt(us(worst_p99(case)), 1)} | {fmt(case.get('cameras_late'))} | "
            f"{fmt(mib(case.get('peak_rss_kib')), 1)} | "
            f"{fmt(case.get('others_cpu_percent'), 0)}"
            f"{' (timed out)' if case.get('timed_out') else ''}"
            f"{' (error)' if case.get('error') else ''} |")
    out("")
    cameras, best = largest_under(r, 1e6)
    if best:
        out(f"**The core routes {cameras} cameras at {fps:g} frames/s using "
            f"{best.get('core_cpu_percent', 0):.1f} % of one CPU** (the whole process, plugins "
            f"reading every frame three times included: {best.get('process_cpu_percent', 0):.1f} "
            f"%), with every consumer's p99 under 1 ms ({us(worst_p99(best)):.0f} µs at worst), "
            f"no frame refused and at most {LATE_FRACTION:.0%} of frames late; {cameras} is the "
            f"largest camera count measured with that.")
    else:
        out("No camera count measured kept every consumer's p99 under 1 ms with no frame "
            f"refused and at most {LATE_FRACTION:.0%} of frames late.")
    out("")
    parts = []
    for case in cases:
        frames = case.get("window_frames") or 0
        if not frames:
            continue
        threads = case.get("thread_ns") or {}
        dispatch = threads.get("dispatch", [0, 0])[0]
        cameras = f"{case['cameras']} camera{'s' if case['cameras'] != 1 else ''}"
        parts.append(f"{cameras}: entry {us(case.get('entry_cpu_ns', 0) / frames):.1f}, "
                     f"dispatch thread {us(dispatch / frames):.1f} (of which Write "
                     f"{us(case.get('write_cpu_ns', 0) / frames):.1f}), release "
                     f"{us(case.get('release_cpu_ns', 0) / frames):.1f}")
        place = r.data.get("place", {}).get(str(case["cameras"]), {})
        if place.get("copy_ns_per_frame") is not None:
            parts[-1] += (f" (in place: the copy {us(place['copy_ns_per_frame']):.1f}, the free "
                          f"{us(place.get('free_ns_per_frame') or 0):.1f})")
    if parts:
        out("CPU per frame by where it goes, µs: " + "; ".join(parts) + ".")
        out("")


def legend(axis, **options):
    """A legend, when the axis has anything labelled (a partial run may have nothing)."""
    if axis.get_legend_handles_labels()[0]:
        axis.legend(**options)


def plots(r, directory):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("report: matplotlib is not installed (python3-matplotlib); no plots")
        return
    data = r.data
    sizes = [s for s in SIZES if r.ring(s)]

    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5))
    for consumers, style in ((1, "o-"), (4, "s-"), (16, "^-")):
        for producers, shade in ((1, 1.0), (4, 0.55)):
            xs = []
            ys = []
            for size in SIZES:
                rate = r.rate(f"tp-{size}-c{consumers}-p{producers}")
                if rate:
                    xs.append(size)
                    ys.append(rate)
            if xs:
                label = f"core, {producers} prod., {consumers} cons."
                left.plot(xs, ys, style, label=label, alpha=shade)
                right.plot(xs, [y * x / 1e9 for x, y in zip(xs, ys)], style, label=label,
                           alpha=shade)
    ring = [(s, r.ring(s)) for s in sizes]
    if ring:
        left.plot([s for s, _ in ring], [v for _, v in ring], "k--", label="limit: lock-free ring, 1/1")
        right.plot([s for s, _ in ring], [s * v / 1e9 for s, v in ring], "k--",
                   label="limit: lock-free ring, 1/1")
    zmq = [(s, r.zmq(s)) for s in SIZES if r.zmq(s)]
    if zmq:
        left.plot([s for s, _ in zmq], [v for _, v in zmq], "c:", label="peer: ZeroMQ, 1 sub.")
        right.plot([s for s, _ in zmq], [s * v / 1e9 for s, v in zmq], "c:",
                   label="peer: ZeroMQ, 1 sub.")
    memcpy = [(s, r.memcpy(s)) for s in SIZES if r.memcpy(s)]
    if memcpy:
        left.plot([s for s, _ in memcpy], [v / s for s, v in memcpy], "r-.",
                  label="limit: memcpy bandwidth ÷ size")
        right.plot([s for s, _ in memcpy], [v / 1e9 for _, v in memcpy], "r-.",
                   label="limit: memcpy bandwidth")
    for axis, title, unit in ((left, "Events per second", "events/s"),
                              (right, "Payload bytes per second", "GB/s")):
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xticks(SIZES)
        axis.set_xticklabels([size_label(s) for s in SIZES])
        axis.set_xlabel("payload size")
        axis.set_ylabel(unit)
        axis.set_title(title)
        axis.grid(True, which="both", alpha=0.3)
    legend(left, fontsize=7)
    fig.suptitle(f"dvrcore end to end (i386), profile {data.get('profile')}")
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "throughput.png"), dpi=110)
    plt.close(fig)

    fig, axis = plt.subplots(figsize=(8, 5))
    for name, label in (("latency-idle-64", "64 B at 1,000/s (idle)"),
                        ("latency-idle-16384", "16 KiB at 1,000/s (idle)"),
                        ("latency-50k-16384", "16 KiB at 50,000/s")):
        hist = r.case(name).get("histogram")
        if not hist:
            continue
        total = float(sum(count for _, count in hist))
        xs = []
        ys = []
        above = total
        for lower, count in hist:
            xs.append(max(lower, 1) / 1000.0)
            ys.append(above / total)
            above -= count
        axis.step(xs, ys, where="post", label=label)
    axis.set_xscale("log")
    axis.set_yscale("log")
    axis.set_xlabel("latency, µs (event entry to consumer's Write)")
    axis.set_ylabel("fraction of events slower")
    for fraction, text in ((0.5, "p50"), (0.01, "p99"), (0.001, "p99.9")):
        axis.axhline(fraction, color="grey", linewidth=0.5)
        axis.text(0.99, fraction, text, fontsize=7, va="bottom", ha="right", color="grey",
                  transform=axis.get_yaxis_transform())
    axis.grid(True, which="both", alpha=0.3)
    legend(axis)
    axis.set_title("Latency distribution")
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "latency.png"), dpi=110)
    plt.close(fig)

    fig, axis = plt.subplots(figsize=(8, 5))
    counts = [1, 4, 16]
    for size, style in ((64, "o-"), (16384, "s-"), (524288, "^-")):
        core = [r.rate(f"tp-{size}-c{c}-p1") for c in counts]
        if all(core):
            axis.plot(counts, core, style, label=f"core {size_label(size)}")
        ring = [r.ring(size, c) for c in counts]
        if all(ring):
            axis.plot(counts, ring, "k" + style[0] + "--", alpha=0.5,
                      label=f"ring {size_label(size)}")
        zmq = [r.zmq(size, c) for c in counts]
        if all(zmq):
            axis.plot(counts, zmq, "c" + style[0] + ":", label=f"ZeroMQ {size_label(size)}")
    axis.set_xscale("log", base=2)
    axis.set_yscale("log")
    axis.set_xticks(counts)
    axis.set_xticklabels([str(c) for c in counts])
    axis.set_xlabel("consumers (subscribers)")
    axis.set_ylabel("events/s")
    axis.grid(True, which="both", alpha=0.3)
    legend(axis, fontsize=7)
    axis.set_title("Fan-out: one producer, many consumers")
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "fanout.png"), dpi=110)
    plt.close(fig)

    plot_recording(r, directory, plt)


def plot_recording(r, directory, plt):
    cases = [c for c in recording_cases(r) if c.get("latency")]
    if not cases:
        return
    cameras = [c["cameras"] for c in cases]
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 5))
    for name, label, style in (("p50_ns", "p50", "o-"), ("p99_ns", "p99", "s-"),
                               ("p999_ns", "p99.9", "^-")):
        values = [(c["cameras"], c["latency"].get(name)) for c in cases]
        values = [(x, y / 1e3) for x, y in values if y]
        if values:
            left.plot([x for x, _ in values], [y for _, y in values], style, label=label)
    worst = [(c["cameras"], worst_p99(c)) for c in cases]
    worst = [(x, y / 1e3) for x, y in worst if y]
    if worst:
        left.plot([x for x, _ in worst], [y for _, y in worst], "k:", label="worst consumer's p99")
    left.axhline(1000, color="red", linewidth=0.8)
    left.text(cameras[0], 1000, " 1 ms", color="red", fontsize=8, va="bottom")
    left.set_ylabel("latency, µs (event entry to each consumer's Write)")
    left.set_title("Latency against cameras")
    for name, label, style in (("process_cpu_percent", "whole process", "o-"),
                               ("core_cpu_percent", "the core's share", "s-")):
        values = [(c["cameras"], c.get(name)) for c in cases if c.get(name) is not None]
        if values:
            right.plot([x for x, _ in values], [y for _, y in values], style, label=label)
    # What the copy the core must make costs at the same frame rate, measured in place.
    places = r.data.get("place", {})
    values = [(c["cameras"], places.get(str(c["cameras"]), {}).get("ns_per_frame"),
               c.get("frames_per_s")) for c in cases]
    values = [(x, ns * rate / 1e7) for x, ns, rate in values if ns and rate]
    if values:
        right.plot([x for x, _ in values], [y for _, y in values], "k:",
                   label="the copy in place, same frames")
    right.set_ylabel("% of one CPU")
    right.set_title("CPU against cameras")
    for axis in (left, right):
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xticks(cameras)
        axis.set_xticklabels([str(c) for c in cameras])
        axis.set_xlabel(f"cameras at {cases[0].get('fps', 30):g} frames/s")
        axis.grid(True, which="both", alpha=0.3)
        legend(axis, fontsize=8)
    fig.suptitle(f"dvrcore recording case (i386), profile {r.data.get('profile')}")
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "recording.png"), dpi=110)
    plt.close(fig)


DOCS_BEGIN = "<!-- bench/run results: begin -->"
DOCS_END = "<!-- bench/run results: end -->"


def update_docs(text, docs_path):
    """Replaces what stands between the markers in docs/performance.md with the run's header
    and goals table."""
    with open(docs_path) as docs:
        current = docs.read()
    begin = current.find(DOCS_BEGIN)
    end = current.find(DOCS_END)
    if begin < 0 or end < begin:
        print(f"report: no result markers in {docs_path}; not updated")
        return
    lines = text.splitlines()
    header = lines[2]
    goals_start = lines.index("## Goals") + 2
    goals_end = next(i for i in range(goals_start, len(lines) + 1)
                     if i == len(lines) or lines[i].startswith("## "))
    body = [header, ""] + lines[goals_start:goals_end]
    updated = (current[:begin + len(DOCS_BEGIN)] + "\n" + "\n".join(body).rstrip() + "\n" +
               current[end:])
    with open(docs_path, "w") as docs:
        docs.write(updated)
    print(f"report: {docs_path} updated")


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--update-docs=")]
    docs = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--update-docs=")]
    if len(arguments) != 1:
        print(__doc__)
        return 2
    directory = arguments[0]
    with open(os.path.join(directory, "results.json")) as source:
        r = Results(json.load(source))
    text = markdown(r)
    with open(os.path.join(directory, "results.md"), "w") as table:
        table.write(text)
    plots(r, directory)
    print(f"report: {os.path.join(directory, 'results.md')} and plots written")
    # The goals, for the one who ran it.
    lines = text.splitlines()
    start = lines.index("## Goals")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")),
               len(lines))
    print("\n".join(lines[start:end]).rstrip())
    for path in docs:
        update_docs(text, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
