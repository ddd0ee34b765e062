#!/usr/bin/python3
"""Turns bench/results/results.json into results.md (the tables and the goals) and the plots.

Usage: report.py RESULTS_DIR [--update-docs=docs/performance.md]. Called by bench/run after the
driver (with --update-docs after a full run, which rewrites the goals table between the result
markers of that file); can be run again alone.
"""
import json
import os
import sys

SIZES = [64, 1024, 16384, 65536, 524288, 2097152]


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


class Results:
    def __init__(self, data):
        self.data = data
        self.core = {case["name"]: case for case in data.get("core", [])}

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


def goals(r):
    """(goal, measured, target, met, unit, context) rows; measured None when the case is missing."""
    rows = []

    def add(text, value, target, met, unit="", context=""):
        rows.append((text, value, target, None if value is None else met(value), unit, context))

    def rate(value):
        return "—" if value is None else f"{value:,.0f}/s"

    def floor(key, field):
        value = (r.data.get("wake", {}).get(key) or {}).get(field)
        return "—" if value is None else f"{value / 1e3:.1f} µs"

    add("64 B, 1 producer, 1 consumer ÷ lock-free ring",
        ratio(r.rate("tp-64-c1-p1"), r.ring(64)), "≥ 0.8", lambda v: v >= 0.8,
        context=f"core {rate(r.rate('tp-64-c1-p1'))}, ring {rate(r.ring(64))}")
    add("64 B, 1 producer, 1 consumer ÷ ZeroMQ (1 subscriber)",
        ratio(r.rate("tp-64-c1-p1"), r.zmq(64)), "≥ 1.5", lambda v: v >= 1.5,
        context=f"ZeroMQ {rate(r.zmq(64))}")
    add("64 B, 16 consumers ÷ 64 B, 1 consumer",
        ratio(r.rate("tp-64-c16-p1"), r.rate("tp-64-c1-p1")), "≥ 0.65", lambda v: v >= 0.65,
        context=f"core {rate(r.rate('tp-64-c16-p1'))}; ring 16 ÷ 1: "
                f"{fmt(ratio(r.ring(64, 16), r.ring(64)), 2)}; callgrind: "
                f"{fmt(r.data.get('callgrind', {}).get('instructions_per_subscriber'), 0)} core "
                f"instructions per further subscriber")
    add("64 B, 16 consumers ÷ ZeroMQ (16 subscribers)",
        ratio(r.rate("tp-64-c16-p1"), r.zmq(64, 16)), "≥ 5", lambda v: v >= 5,
        context=f"ZeroMQ {rate(r.zmq(64, 16))}")
    add("64 B, 1 consumer: 4 producing threads ÷ 1",
        ratio(r.rate("tp-64-c1-p4"), r.rate("tp-64-c1-p1")), "≥ 0.8", lambda v: v >= 0.8,
        context=f"core {rate(r.rate('tp-64-c1-p4'))}")
    bytes_512k = r.case("tp-524288-c1-p1").get("bytes_per_s")
    add("512 KiB, 1 consumer: payload bytes/s ÷ memcpy bandwidth",
        ratio(bytes_512k, r.memcpy(524288)), "≥ 0.7", lambda v: v >= 0.7,
        context=f"core {fmt((bytes_512k or 0) / 1e9 if bytes_512k else None, 2)} GB/s, memcpy "
                f"{fmt((r.memcpy(524288) or 0) / 1e9 if r.memcpy(524288) else None, 1)} GB/s")
    add("16 KiB at 50,000 events/s: p50 latency",
        us(r.latency("latency-50k-16384", "p50_ns")), "≤ 5 µs", lambda v: v <= 5, " µs",
        context=f"hand-off floor {floor('steady-16384', 'p50_ns')}")
    add("16 KiB at 50,000 events/s: p99 latency",
        us(r.latency("latency-50k-16384", "p99_ns")), "≤ 100 µs", lambda v: v <= 100, " µs",
        context=f"hand-off floor {floor('steady-16384', 'p99_ns')}")
    add("idle (1,000 events/s of 16 KiB): p50 latency",
        us(r.latency("latency-idle-16384", "p50_ns")), "≤ 10 µs", lambda v: v <= 10, " µs",
        context=f"wake-up floor {floor('idle-16384', 'p50_ns')}")
    # The core's own threads: the dispatch (main) thread and the I/O thread. Worker threads run
    # plugin code (here the producer's wait for `go`), which is the plugin's cost, not the core's.
    idle_threads = r.case("idle-cpu").get("idle_threads") or {}
    core_idle = (sum(idle_threads.get(name, 0.0) for name in ("dispatch", "dvrcore-io"))
                 if idle_threads else None)
    add("idle CPU of the core's own threads, plugins loaded, no events",
        core_idle, "< 1 %", lambda v: v < 1, " %",
        context=f"whole process {fmt(r.case('idle-cpu').get('idle_cpu_percent'), 2)} %, "
                f"the rest in the plugins' worker threads")
    cg = r.data.get("callgrind", {}).get("instructions_per_event")
    add("core instructions per routed 64 B event, 1 consumer (callgrind)",
        cg, "≤ 1,500", lambda v: v <= 1500)
    return rows


def markdown(r):
    data = r.data
    machine = data.get("machine", {})
    lines = []
    out = lines.append
    out("# dvrcore end-to-end benchmark results")
    out("")
    out(f"Profile `{data.get('profile')}`, {machine.get('date', '?')}, "
        f"{machine.get('cpus', '?')} CPUs ({machine.get('cpu_model', '?')}), kernel "
        f"{machine.get('kernel', '?')}, load average {machine.get('load_before', 0):.2f} before and "
        f"{machine.get('load_after', 0):.2f} after; {data.get('seconds', 0):.0f} s in all. "
        "Generated by `bench/run`; see docs/performance.md for what each figure means.")
    out("")
    out("## Goals")
    out("")
    out("| Goal | Measured | Target | Met | Context |")
    out("|---|---:|---|---|---|")
    for text, value, target, met, unit, context in goals(r):
        shown = "not measured" if value is None else (
            f"{value:,.0f}{unit}" if abs(value) >= 100 else f"{value:,.2f}{unit}")
        verdict = "—" if met is None else ("yes" if met else "**no**")
        out(f"| {text} | {shown} | {target} | {verdict} | {context} |")
    out("")

    out("## Limits")
    out("")
    out("| Payload | memcpy GB/s | malloc+memcpy+free GB/s | ring 1P/1C events/s | "
        "ZeroMQ 1 sub events/s | ZeroMQ 4 sub | ZeroMQ 16 sub |")
    out("|---|---:|---:|---:|---:|---:|---:|")
    for size in SIZES:
        mc = data.get("memcpy", {}).get(str(size), {})
        out(f"| {size_label(size)} | {fmt(mc.get('bytes_per_s', 0) / 1e9 if mc else None, 1)} | "
            f"{fmt(mc.get('malloc_copy_bytes_per_s', 0) / 1e9 if mc else None, 1)} | "
            f"{fmt(r.ring(size))} | {fmt(r.zmq(size, 1))} | {fmt(r.zmq(size, 4))} | "
            f"{fmt(r.zmq(size, 16))} |")
    out("")

    out("## Throughput of the core")
    out("")
    out("Events/s are events raised and delivered to every consumer, measured at the consumers. "
        "÷ ring: against the lock-free ring with the same producers and consumers; ÷ ZeroMQ: "
        "against PUB/SUB with as many subscribers (one publisher); ÷ memcpy: payload bytes/s "
        "against plain memcpy bandwidth. CPU: whole process (plugins included) per million "
        "events; dispatch: the dispatch thread's CPU per event; RSS: peak resident memory.")
    out("")
    out("| Payload | Prod. | Cons. | Events/s | MB/s | ÷ ring | ÷ ZeroMQ | ÷ memcpy | "
        "CPU s/M ev | Dispatch ns/ev | Peak RSS MiB |")
    out("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for case in data.get("core", []):
        if case.get("kind") not in ("throughput", "retain", "stream"):
            continue
        size = case["payload"]
        consumers = case.get("consumers", 1)
        producers = case.get("producers", 1)
        rate = case.get("events_per_s")
        label = size_label(size)
        if case["kind"] == "retain":
            label += " retained"
        elif case["kind"] == "stream":
            label += " stream, gated"
        zmq = ratio(rate, r.zmq(size, consumers)) if producers == 1 else None
        out(f"| {label} | {producers} | {consumers} | {fmt(rate)} | "
            f"{fmt(case.get('bytes_per_s', 0) / 1e6 if rate else None, 1)} | "
            f"{fmt(ratio(rate, r.ring(size, consumers, producers)), 2)} | {fmt(zmq, 2)} | "
            f"{fmt(ratio(case.get('bytes_per_s'), r.memcpy(size), 3), 3)} | "
            f"{fmt(case.get('cpu_s_per_million'), 2)} | "
            f"{fmt(case.get('dispatch_cpu_ns_per_event'))} | "
            f"{fmt((case.get('peak_rss_kib') or 0) / 1024 if case.get('peak_rss_kib') else None, 1)}"
            f"{' (timed out)' if case.get('timed_out') else ''}"
            f"{' (error)' if case.get('error') else ''} |")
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
        "with a 50 µs spin before it sleeps.")
    out("")
    out("| Case | Samples | p50 µs | p90 µs | p99 µs | p99.9 µs | max µs | floor p50 / p99 / "
        "p99.9 µs | ÷ floor p50 | CPU s/M ev | Process CPU % |")
    out("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|")
    floors = {"latency-idle-64": "idle-64", "latency-idle-16384": "idle-16384",
              "latency-50k-16384": "steady-16384"}
    for case in data.get("core", []):
        if not case.get("kind", "").startswith("latency"):
            continue
        lat = case.get("latency") or {}
        busy = None
        if case.get("wall_seconds") and case.get("process_cpu_seconds") is not None:
            busy = 100.0 * case["process_cpu_seconds"] / case["wall_seconds"]
        wake = data.get("wake", {}).get(floors.get(case["name"], ""), {})
        floor_text = "—"
        if wake:
            floor_text = (f"{wake['p50_ns'] / 1e3:.1f} / {wake['p99_ns'] / 1e3:.1f} / "
                          f"{wake['p999_ns'] / 1e3:.1f}")
        desc = (f"{size_label(case['payload'])} at {case.get('rate', 0):,.0f} events/s")
        out(f"| {desc} | {fmt(lat.get('samples'))} | {fmt(us(lat.get('p50_ns')), 1)} | "
            f"{fmt(us(lat.get('p90_ns')), 1)} | {fmt(us(lat.get('p99_ns')), 1)} | "
            f"{fmt(us(lat.get('p999_ns')), 1)} | {fmt(us(lat.get('max_ns')), 0)} | {floor_text} | "
            f"{fmt(ratio(lat.get('p50_ns'), wake.get('p50_ns')), 2)} | "
            f"{fmt(case.get('cpu_s_per_million'), 2)} | {fmt(busy, 1)} |")
    out("")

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
    return "\n".join(lines) + "\n"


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
    left.legend(fontsize=7)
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
    axis.legend()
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
    axis.legend(fontsize=7)
    axis.set_title("Fan-out: one producer, many consumers")
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "fanout.png"), dpi=110)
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
    goals_end = lines.index("## Limits")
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
    for path in docs:
        update_docs(text, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
