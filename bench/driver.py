#!/usr/bin/python3
"""Runs the end-to-end benchmark of the real dvrcore binary and the limits it is measured against.

Called by bench/run after the build. For each case it lays out a scratch directory with a copy of
the binary and the benchmark plugins beside it, writes bench.conf and bench.ctl into the working
directory, starts the core with no parent (it then runs until SIGTERM), waits until every plugin
has opened and the dispatch loop runs, sets `go`, waits until every consumer has counted every
event, reads the process's CPU time and peak resident memory from /proc, stops the core with
SIGTERM and collects the result files the plugins write at Close. The limits (memcpy bandwidth,
the lock-free ring, ZeroMQ PUB/SUB) run as programs of their own on the same sizes. Everything
goes to results.json; bench/report.py turns that into the table and the plots.
"""
import argparse
import json
import mmap
import os
import platform
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SIZES = [64, 1024, 16384, 65536, 524288, 2097152]
CONSUMER_COUNTS = [1, 4, 16]
PRODUCER_COUNTS = [1, 4]

# bench.ctl offsets (bench/plugins/bench_support.h, BenchControl).
CTL_SIZE = 4096
CTL_MAGIC, CTL_GO, CTL_STOP, CTL_READY, CTL_DONE, CTL_PRODUCED, CTL_REFUSED = 0, 4, 8, 12, 16, 20, 24
CTL_RELEASED, CTL_ANSWERED, CTL_DISPATCHING, CTL_CONSUMED = 28, 32, 36, 64
CTL_MAGIC_VALUE = 0x48434E42

CLASS_BITS = [0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400]

# Case kinds whose run is repeated in the full profile (the median is kept).
REPEATED_KINDS = ("throughput", "retain", "stream", "request")

# The two event counts of the callgrind runs, the same in every profile so that the figure is
# comparable between runs (the queue's growth to hold them all is part of it).
CALLGRIND_EVENTS = (4000, 36000)

PROFILES = {
    # seconds: target length of one throughput case; the event count comes from the limit's rate.
    # limit_repeat: runs of each limit, the best kept (a ceiling); core_repeat: runs of each
    # throughput case, the median kept (all rates are recorded).
    "quick": dict(seconds=0.25, limit_seconds=0.15, memcpy_seconds=0.05, idle_latency_s=1.5,
                  limit_repeat=2, core_repeat=1,
                  idle_rate=1000, steady_s=1.0, idle_cpu_s=5.0, case_timeout=30,
                  callgrind_events=CALLGRIND_EVENTS, sizes=SIZES, consumers=CONSUMER_COUNTS,
                  producers=PRODUCER_COUNTS),
    "full": dict(seconds=2.0, limit_seconds=1.0, memcpy_seconds=0.3, idle_latency_s=10.0,
                 limit_repeat=3, core_repeat=3,
                 idle_rate=1000, steady_s=5.0, idle_cpu_s=10.0, case_timeout=120,
                 callgrind_events=CALLGRIND_EVENTS, sizes=SIZES, consumers=CONSUMER_COUNTS,
                 producers=PRODUCER_COUNTS),
}


def log(text):
    print(f"bench: {text}", flush=True)


def delivery_key(data_type):
    return (data_type & 0x00FFFFFF) | ((data_type << 1) & 0xFE000000)


def mask_index(event_class):
    for index, bit in enumerate(CLASS_BITS):
        if event_class & bit:
            return index
    raise ValueError(f"class 0x{event_class:x} has no routed bit")


def lead_for(size):
    """Events a producer may be ahead of its consumers: about 8 MiB of payload, 4 to 4096. Enough
    that the dispatch thread never runs dry while a producer sleeps; small enough that payloads
    in flight stay near the caches, as they do when consumers keep up."""
    return max(4, min(4096, (8 << 20) // size))


def size_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


# ----------------------------------------------------------------------------------------------
# /proc readings


def clock_ticks():
    return os.sysconf(os.sysconf_names["SC_CLK_TCK"])


def process_cpu_seconds(pid):
    """User + system CPU of a whole process, all threads, in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


def thread_cpu_seconds(pid):
    """CPU seconds per thread name (threads of the same name added up)."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return threads
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                text = stat.read()
        except OSError:
            continue
        name = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        seconds = (int(fields[11]) + int(fields[12])) / clock_ticks()
        key = "dispatch" if tid == str(pid) else name
        threads[key] = threads.get(key, 0.0) + seconds
    return threads


def thread_run_ns(pid):
    """Nanoseconds on a CPU per thread name, for the threads alive now (schedstat: finer than
    clock ticks)."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                run = int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
        key = "dispatch" if tid == str(pid) else name
        threads[key] = threads.get(key, 0) + run
    return threads


def peak_resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


# ----------------------------------------------------------------------------------------------
# Result files and histograms


def read_result(path):
    values = {}
    hist = []
    threads = []
    with open(path) as result:
        for line in result:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "hist":
                hist.append((int(parts[1]), int(parts[2])))
            elif parts[0] == "thread":
                row = {parts[i]: int(parts[i + 1]) for i in range(2, len(parts) - 1, 2)}
                row["thread"] = int(parts[1])
                threads.append(row)
            elif len(parts) == 2:
                try:
                    values[parts[0]] = int(parts[1])
                except ValueError:
                    values[parts[0]] = parts[1]
    values["hist"] = hist
    values["threads"] = threads
    return values


def bucket_width(lower):
    if lower < 64:
        return 1
    return 1 << (lower.bit_length() - 1 - 6)


def merge_histograms(histograms):
    merged = {}
    for hist in histograms:
        for lower, count in hist:
            merged[lower] = merged.get(lower, 0) + count
    return sorted(merged.items())


def percentile(hist, fraction):
    """Latency in ns at `fraction` of a merged histogram (bucket middle), or None."""
    total = sum(count for _, count in hist)
    if total == 0:
        return None
    wanted = fraction * total
    seen = 0
    for lower, count in hist:
        seen += count
        if seen >= wanted:
            return lower + bucket_width(lower) / 2.0
    return hist[-1][0]


def latency_summary(hist):
    if not hist:
        return None
    return {
        "samples": sum(count for _, count in hist),
        "p50_ns": percentile(hist, 0.50),
        "p90_ns": percentile(hist, 0.90),
        "p99_ns": percentile(hist, 0.99),
        "p999_ns": percentile(hist, 0.999),
        "max_ns": hist[-1][0] + bucket_width(hist[-1][0]),
    }


# ----------------------------------------------------------------------------------------------
# The core under test


class CoreBench:
    def __init__(self, build, scratch, profile):
        self.build = build
        self.scratch = scratch
        self.profile = profile
        self.binary = os.path.join(build, "dvrcore")
        self.plugin_dir = os.path.join(build, "bench")
        self.bin_dirs = {}

    def bin_dir(self, consumers, answerer):
        """A directory holding a copy of the binary and, in plugins/, the plugin set."""
        key = (consumers, answerer)
        if key in self.bin_dirs:
            return self.bin_dirs[key]
        path = os.path.join(self.scratch, f"bin-c{consumers}{'-a' if answerer else ''}")
        plugins = os.path.join(path, "plugins")
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(plugins)
        shutil.copy2(self.binary, path)
        shutil.copy2(os.path.join(self.plugin_dir, "bench_producer.so"), plugins)
        # dlopen hands out one handle per file: each consumer needs a file of its own.
        for index in range(consumers):
            shutil.copy2(os.path.join(self.plugin_dir, "bench_consumer.so"),
                         os.path.join(plugins, f"consumer_{index:02d}.so"))
        if answerer:
            shutil.copy2(os.path.join(self.plugin_dir, "bench_answerer.so"), plugins)
        self.bin_dirs[key] = path
        return path

    def run(self, case):
        """Runs one case; returns the case with its measured figures added."""
        consumers = case.get("consumers", 1)
        answerer = case.get("requests", 0) > 0
        plugins = 1 + consumers + (1 if answerer else 0)
        bin_dir = self.bin_dir(consumers, answerer)
        work = tempfile.mkdtemp(prefix=f"{case['name']}-", dir=self.scratch)
        event_class = case.get("class", 0x8)
        data_type = case.get("data_type", 0x100)
        settings = {
            "events": case.get("events", 0),
            "warmup": case.get("warmup", 0),
            "payload": case["payload"],
            "threads": case.get("producers", 1),
            "rate": case.get("rate", 0),
            "lead": case.get("lead", 0),
            "consumers": consumers,
            "class": hex(event_class),
            "data_type": hex(data_type),
            "sync_every": case.get("sync_every", 0),
            "mask_index": mask_index(event_class),
            "mask": hex(delivery_key(data_type)),
            "retain": case.get("retain", 0),
            "touch": case.get("touch", 1),
            "histogram": case.get("histogram", 0),
            "requests": case.get("requests", 0),
            "answers": case.get("answers", 0),
            "go_poll_us": case.get("go_poll_us", 1000),
            "preload": case.get("preload", 0),
        }
        with open(os.path.join(work, "bench.conf"), "w") as conf:
            for key, value in settings.items():
                conf.write(f"{key} {value}\n")
        ctl_path = os.path.join(work, "bench.ctl")
        with open(ctl_path, "wb") as ctl_file:
            ctl_file.write(struct.pack("<I", CTL_MAGIC_VALUE) + bytes(CTL_SIZE - 4))
        ctl_file = open(ctl_path, "r+b")
        ctl = mmap.mmap(ctl_file.fileno(), CTL_SIZE)

        def word(offset):
            return struct.unpack_from("<I", ctl, offset)[0]

        def consumed():
            return [word(CTL_CONSUMED + 4 * i) for i in range(consumers)]

        expected = case.get("events", 0)
        if answerer:
            expected = case["requests"] * case["answers"]
        command = list(case.get("wrapper", [])) + [os.path.join(bin_dir, "dvrcore")]
        log_file = open(os.path.join(work, "core.log"), "wb")
        process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=log_file,
                                   stderr=subprocess.STDOUT)
        result = dict(case)
        result["expected"] = expected
        try:
            start_timeout = case.get("start_timeout", 20)
            deadline = time.monotonic() + start_timeout
            while word(CTL_READY) < plugins or not word(CTL_DISPATCHING):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"core did not start (ready {word(CTL_READY)}/{plugins}, "
                                       f"dispatching {word(CTL_DISPATCHING)}); see {work}")
                time.sleep(0.005)
            pid = process.pid
            if case.get("idle_seconds"):
                time.sleep(1.0)  # let start-up settle
                run0 = thread_run_ns(pid)
                t0 = time.monotonic()
                time.sleep(case["idle_seconds"])
                run1 = thread_run_ns(pid)
                elapsed = time.monotonic() - t0
                result["idle_cpu_percent"] = \
                    100.0 * (sum(run1.values()) - sum(run0.values())) / 1e9 / elapsed
                # Per thread, in percent of one CPU; "dvrcore-worker" is the producer's own poll.
                result["idle_threads"] = {name: 100.0 * (run1[name] - run0.get(name, 0)) / 1e9
                                          / elapsed for name in run1}
                result["peak_rss_kib"] = peak_resident_kib(pid)
                return result
            cpu0 = process_cpu_seconds(pid)
            threads0 = thread_cpu_seconds(pid)
            t0 = time.monotonic()
            struct.pack_into("<I", ctl, CTL_GO, 1)
            timeout = case.get("timeout", self.profile["case_timeout"])
            while True:
                counts = consumed()
                if counts and min(counts) >= expected:
                    break
                if process.poll() is not None:
                    raise RuntimeError(f"core exited with {process.returncode}; see {work}")
                if time.monotonic() - t0 > timeout:
                    result["timed_out"] = True
                    log(f"{case['name']}: timed out with {counts} of {expected} delivered")
                    break
                time.sleep(0.002)
            result["wall_seconds"] = time.monotonic() - t0
            cpu1 = process_cpu_seconds(pid)
            threads1 = thread_cpu_seconds(pid)
            result["process_cpu_seconds"] = cpu1 - cpu0
            result["thread_cpu_seconds"] = {name: threads1[name] - threads0.get(name, 0.0)
                                            for name in threads1}
            result["peak_rss_kib"] = peak_resident_kib(pid)
            result["refused"] = word(CTL_REFUSED)
            result["released"] = word(CTL_RELEASED)
        finally:
            if process.poll() is None:
                struct.pack_into("<I", ctl, CTL_STOP, 1)
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=case.get("stop_timeout", 30))
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
                    result["killed"] = True
            log_file.close()
            ctl.close()
            ctl_file.close()
        result["exit_status"] = process.returncode
        self.collect(result, work, consumers)
        if not case.get("keep"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            result["work_dir"] = work
        return result

    @staticmethod
    def collect(result, work, consumers):
        readings = []
        for index in range(consumers):
            path = os.path.join(work, f"result-consumer-{index}.txt")
            if os.path.exists(path):
                readings.append(read_result(path))
        producer_path = os.path.join(work, "result-producer-0.txt")
        producer = read_result(producer_path) if os.path.exists(producer_path) else None
        result["delivered"] = [r.get("delivered", 0) for r in readings]
        complete = readings and all(r.get("last_ns", 0) > 0 for r in readings)
        if complete:
            warm = min(r["warm_ns"] for r in readings)
            last = max(r["last_ns"] for r in readings)
            window = result["expected"] - max(result.get("warmup", 0), 1)
            if last > warm and window > 0:
                rate = window * 1e9 / (last - warm)
                result["events_per_s"] = rate
                result["bytes_per_s"] = rate * result["payload"]
                result["deliveries_per_s"] = rate * consumers
                # The dispatch thread's own CPU over the window, from the consumer's clock.
                first = readings[0]
                result["dispatch_cpu_ns_per_event"] = \
                    (first["last_cpu_ns"] - first["warm_cpu_ns"]) / window
        if producer:
            threads = producer["threads"]
            accepted = sum(t.get("accepted", 0) for t in threads)
            cpu = sum(t.get("cpu_ns", 0) for t in threads)
            result["produced"] = accepted
            if accepted:
                result["producer_cpu_ns_per_event"] = cpu / accepted
        if result.get("expected") and "process_cpu_seconds" in result:
            result["cpu_s_per_million"] = result["process_cpu_seconds"] * 1e6 / result["expected"]
        hist = merge_histograms(r["hist"] for r in readings)
        result["latency"] = latency_summary(hist)
        if result.get("keep_histogram"):
            result["histogram"] = hist


# ----------------------------------------------------------------------------------------------
# Limits


def run_program(command, timeout=300):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if completed.returncode != 0:
        log(f"{' '.join(command)} failed ({completed.returncode}): {completed.stderr.strip()}")
    return completed.stdout


def estimate_rate(size):
    """A first guess at events per second, only to size the limit runs."""
    return min(3e6, 4e9 / size)


def run_limits(build, profile, results):
    bench = os.path.join(build, "bench")
    memcpy = {}
    output = run_program([os.path.join(bench, "memcpy_limit"), str(profile["memcpy_seconds"])]
                         + [str(s) for s in profile["sizes"]])
    for line in output.splitlines():
        parts = line.split()
        if parts and parts[0] == "memcpy":
            memcpy[int(parts[1])] = {"bytes_per_s": float(parts[2]),
                                     "malloc_copy_bytes_per_s": float(parts[3])}
    results["memcpy"] = {str(k): v for k, v in memcpy.items()}
    shown = [f"{size_label(k)} {v['bytes_per_s'] / 1e9:.1f} GB/s" for k, v in memcpy.items()]
    log(f"memcpy: {', '.join(shown)}")

    ring = {}
    for size in profile["sizes"]:
        for producers in profile["producers"]:
            for consumers in profile["consumers"]:
                events = int(max(200, min(5e6, estimate_rate(size) * profile["limit_seconds"])))
                warmup = events // 10
                key = f"{size}/{consumers}/{producers}"
                for _ in range(profile["limit_repeat"]):
                    output = run_program([os.path.join(bench, "ring_limit"), str(size),
                                          str(consumers), str(producers), str(events),
                                          str(warmup), str(lead_for(size))])
                    for line in output.splitlines():
                        parts = line.split()
                        if parts and parts[0] == "ring" and float(parts[4]) > \
                                ring.get(key, {}).get("events_per_s", 0):
                            ring[key] = {"events_per_s": float(parts[4]),
                                         "cpu_ns_per_event": float(parts[5])}
        log(f"ring {size_label(size)}: " + ", ".join(
            f"{k.split('/', 1)[1]} {v['events_per_s']:.0f}/s" for k, v in ring.items()
            if k.startswith(f"{size}/")))
    results["ring"] = ring

    wake = {}
    for name, size, rate, seconds, poll in (
            ("idle-64", 64, profile["idle_rate"], profile["idle_latency_s"], 0),
            ("idle-16384", 16384, profile["idle_rate"], profile["idle_latency_s"], 0),
            ("steady-16384", 16384, 50000, profile["steady_s"], 50)):
        output = run_program([os.path.join(bench, "wake_limit"), str(size), str(rate),
                              str(int(rate * seconds)), str(poll)])
        for line in output.splitlines():
            parts = line.split()
            if parts and parts[0] == "wake":
                wake[name] = {"p50_ns": int(parts[4]), "p99_ns": int(parts[5]),
                              "p999_ns": int(parts[6]), "samples": int(parts[7]),
                              "rate": rate, "poll_us": poll}
    results["wake"] = wake
    log("hand-off latency floor: " + ", ".join(
        f"{k} p50 {v['p50_ns'] / 1e3:.1f} us p99 {v['p99_ns'] / 1e3:.1f} us" for k, v in wake.items()))

    peer = {}
    program = os.path.join(bench, "zmq_peer")
    if os.path.exists(program):
        for size in profile["sizes"]:
            for consumers in profile["consumers"]:
                events = int(max(200, min(5e6, estimate_rate(size) * profile["limit_seconds"]
                                          / consumers)))
                warmup = events // 10
                key = f"{size}/{consumers}"
                for _ in range(profile["limit_repeat"]):
                    output = run_program([program, str(size), str(consumers), str(events),
                                          str(warmup), str(lead_for(size))])
                    for line in output.splitlines():
                        parts = line.split()
                        if parts and parts[0] == "zmq" and float(parts[3]) > \
                                peer.get(key, {}).get("events_per_s", 0):
                            peer[key] = {"events_per_s": float(parts[3]),
                                         "cpu_ns_per_event": float(parts[4])}
            log(f"zmq {size_label(size)}: " + ", ".join(
                f"{k.split('/')[1]} sub {v['events_per_s']:.0f}/s" for k, v in peer.items()
                if k.startswith(f"{size}/")))
    else:
        log("zmq_peer was not built (no libzmq for i386): the peer is skipped")
    results["zmq"] = peer


# ----------------------------------------------------------------------------------------------
# Core cases


def core_cases(profile, results):
    """The case list: throughput matrix, retaining consumer, requests, stream class, latency."""
    cases = []
    seconds = profile["seconds"]
    ring = results.get("ring", {})
    for size in profile["sizes"]:
        lead = lead_for(size)
        for producers in profile["producers"]:
            for consumers in profile["consumers"]:
                # Sized for about `seconds` at the limit's rate (or a guess, if higher).
                limit = ring.get(f"{size}/{consumers}/{producers}", {}).get("events_per_s") or 0
                rate = max(limit, estimate_rate(size) / consumers)
                events = int(max(200, min(4e6, rate * seconds)))
                cases.append(dict(name=f"tp-{size}-c{consumers}-p{producers}", kind="throughput",
                                  payload=size, consumers=consumers, producers=producers,
                                  events=events, warmup=events // 10, lead=lead))
    for size in profile["sizes"]:
        limit = max(ring.get(f"{size}/1/1", {}).get("events_per_s") or 0, estimate_rate(size))
        events = int(max(200, min(4e6, limit * seconds)))
        cases.append(dict(name=f"retain-{size}", kind="retain", payload=size, consumers=1,
                          producers=1, events=events, warmup=events // 10, lead=lead_for(size),
                          retain=1))
    for size in (64, 16384):
        for requests in (1, 4):
            answers = int(max(200, 100000 * seconds / requests))
            cases.append(dict(name=f"request-{size}-r{requests}", kind="request", payload=size,
                              consumers=1, requests=requests, answers=answers,
                              warmup=answers * requests // 10, histogram=1))
    for size in (64, 16384):
        limit = max(ring.get(f"{size}/1/1", {}).get("events_per_s") or 0, estimate_rate(size))
        events = int(max(200, min(4e6, limit * seconds)))
        # Stream class with the gate: dataType bit 24, a sync point every 25 records.
        cases.append(dict(name=f"stream-{size}", kind="stream", payload=size, consumers=1,
                          producers=1, events=events, warmup=events // 10, lead=lead_for(size),
                          **{"class": 0x1, "data_type": 0x01000100, "sync_every": 25}))
    idle_events = int(profile["idle_rate"] * profile["idle_latency_s"])
    for size in (64, 16384):
        cases.append(dict(name=f"latency-idle-{size}", kind="latency-idle", payload=size,
                          consumers=1, producers=1, events=idle_events, warmup=10,
                          rate=profile["idle_rate"], histogram=1, keep_histogram=True))
    steady_events = int(50000 * profile["steady_s"])
    cases.append(dict(name="latency-50k-16384", kind="latency-steady", payload=16384, consumers=1,
                      producers=1, events=steady_events, warmup=steady_events // 20, rate=50000,
                      histogram=1, keep_histogram=True))
    cases.append(dict(name="idle-cpu", kind="idle", payload=64, consumers=4, producers=1,
                      events=1, idle_seconds=profile["idle_cpu_s"], go_poll_us=200000))
    return cases


def run_core_cases(build, scratch, profile, results, only):
    core = CoreBench(build, scratch, profile)
    done = []
    for case in core_cases(profile, results):
        if only and not re.search(only, case["name"]):
            continue
        started = time.monotonic()
        repeat = profile["core_repeat"] if case["kind"] in REPEATED_KINDS else 1
        runs = []
        for _ in range(repeat):
            try:
                runs.append(core.run(case))
            except RuntimeError as error:
                log(f"{case['name']}: {error}")
                runs.append(dict(case, error=str(error)))
        measured = sorted((r for r in runs if "events_per_s" in r),
                          key=lambda r: r["events_per_s"])
        result = measured[len(measured) // 2] if measured else runs[-1]
        if repeat > 1:
            result["rates"] = [r.get("events_per_s") for r in runs]
        done.append(result)
        summary = []
        if "events_per_s" in result:
            summary.append(f"{result['events_per_s']:.0f} ev/s")
        if result.get("latency"):
            lat = result["latency"]
            summary.append(f"p50 {lat['p50_ns'] / 1e3:.1f} us p99 {lat['p99_ns'] / 1e3:.1f} us")
        if "idle_cpu_percent" in result:
            summary.append(f"idle cpu {result['idle_cpu_percent']:.2f} %")
        if "cpu_s_per_million" in result:
            summary.append(f"{result['cpu_s_per_million']:.2f} cpu s/M")
        log(f"{case['name']}: {', '.join(summary)} ({time.monotonic() - started:.1f} s)")
    results["core"] = done


# ----------------------------------------------------------------------------------------------
# Instruction count under callgrind


def callgrind_annotate_totals(out_file):
    """(collected instructions, inclusive instructions of the consumers' Write, all summed)."""
    text = run_program(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out_file])
    total = None
    writes = {}
    for line in text.splitlines():
        match = re.match(r"\s*([\d,]+)(?: \([^)]*\))?\s+(.*)$", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        rest = match.group(2)
        if "PROGRAM TOTALS" in rest:
            total = count
        else:
            consumer = re.search(r":Write \[.*(consumer_\d+\.so)\]", rest)
            if consumer:
                writes[consumer.group(1)] = max(writes.get(consumer.group(1), 0), count)
    return total, sum(writes.values())


def run_callgrind(build, scratch, profile, results, results_dir):
    if shutil.which("valgrind") is None or shutil.which("callgrind_annotate") is None:
        log("valgrind is not installed: the instruction count is skipped")
        return
    core = CoreBench(build, scratch, profile)
    figures = {}
    for consumers in (1, 16):
        counts = {}
        for events in profile["callgrind_events"]:
            work_out = os.path.join(scratch, f"callgrind-c{consumers}-{events}.out")
            # Only the core's own paths: the event entry on the producer's side, the dispatch
            # loop on the other (the consumers' Write inside it is subtracted below).
            wrapper = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={work_out}",
                       "--collect-atstart=no", "--toggle-collect=CoreEventEntry",
                       "--toggle-collect=EventRouter::DispatchEvents()"]
            case = dict(name=f"callgrind-c{consumers}-{events}", kind="callgrind", payload=64,
                        consumers=consumers, producers=1, events=events, warmup=0, preload=1,
                        histogram=0, touch=1, wrapper=wrapper, start_timeout=120, timeout=300,
                        stop_timeout=120)
            try:
                result = core.run(case)
            except RuntimeError as error:
                log(f"callgrind: {error}")
                return
            total, write = callgrind_annotate_totals(work_out)
            if total is None:
                log(f"callgrind: no totals in {work_out}")
                return
            counts[events] = {"collected": total, "consumer_write": write, "core": total - write,
                              "delivered": result.get("delivered")}
        low, high = sorted(counts)
        figures[consumers] = {"runs": counts,
                              "per_event": (counts[high]["core"] - counts[low]["core"]) /
                                           (high - low)}
        if consumers == 1:
            # Where the instructions go, for reading next to the figure (self cost per function).
            annotated = run_program(["callgrind_annotate", "--inclusive=no", "--threshold=99",
                                     os.path.join(scratch, f"callgrind-c1-{high}.out")])
            with open(os.path.join(results_dir, "callgrind-annotate.txt"), "w") as out:
                out.write(f"# callgrind_annotate --inclusive=no of the {high}-event run "
                          f"(64 B, one consumer)\n")
                out.write(annotated)
    per_event = figures[1]["per_event"]
    per_subscriber = (figures[16]["per_event"] - per_event) / 15
    results["callgrind"] = {"runs": {str(k): v for k, v in figures[1]["runs"].items()},
                            "instructions_per_event": per_event,
                            "runs_16": {str(k): v for k, v in figures[16]["runs"].items()},
                            "instructions_per_event_16": figures[16]["per_event"],
                            "instructions_per_subscriber": per_subscriber}
    log(f"callgrind: {per_event:.0f} core instructions per routed 64 B event, one consumer; "
        f"{figures[16]['per_event']:.0f} with 16 ({per_subscriber:.0f} per further subscriber)")


# ----------------------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--profile", choices=sorted(PROFILES), default="quick")
    parser.add_argument("--build", required=True, help="the i386 build tree with -DDVRCORE_BENCH=ON")
    parser.add_argument("--results", required=True, help="where results.json goes")
    parser.add_argument("--only", help="run only the core cases whose name matches this regex")
    parser.add_argument("--skip-limits", action="store_true", help="reuse the limits in results.json")
    parser.add_argument("--skip-callgrind", action="store_true")
    args = parser.parse_args()

    profile = PROFILES[args.profile]
    os.makedirs(args.results, exist_ok=True)
    results_path = os.path.join(args.results, "results.json")
    results = {}
    if args.skip_limits and os.path.exists(results_path):
        with open(results_path) as previous:
            old = json.load(previous)
        for key in ("memcpy", "ring", "zmq", "wake"):
            if key in old:
                results[key] = old[key]
    started = time.monotonic()
    results["profile"] = args.profile
    results["machine"] = {"cpus": os.cpu_count(), "kernel": platform.release(),
                          "load_before": os.getloadavg()[0],
                          "cpu_model": cpu_model(),
                          "date": time.strftime("%Y-%m-%d %H:%M:%S")}
    scratch = tempfile.mkdtemp(prefix="dvrcore-bench.")
    try:
        if not args.skip_limits or "ring" not in results:
            run_limits(args.build, profile, results)
        run_core_cases(args.build, scratch, profile, results, args.only)
        if not args.skip_callgrind:
            run_callgrind(args.build, scratch, profile, results, args.results)
    finally:
        if any("error" in case for case in results.get("core", [])):
            log(f"cases failed: their working directories are kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    results["machine"]["load_after"] = os.getloadavg()[0]
    results["seconds"] = time.monotonic() - started
    with open(results_path, "w") as out:
        json.dump(results, out, indent=1, sort_keys=True)
    log(f"results in {results_path} ({results['seconds']:.0f} s)")
    return 0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


if __name__ == "__main__":
    sys.exit(main())
