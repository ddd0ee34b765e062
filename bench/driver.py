#!/usr/bin/python3
"""Runs the end-to-end benchmark of the real dvrcore binary and the limits it is measured against.

Called by bench/run after the build. For each case it lays out a scratch directory with a copy of
the binary and the benchmark plugins beside it, writes bench.conf and bench.ctl into the working
directory, starts the core with no parent (it then runs until SIGTERM), waits until every plugin
has opened and the dispatch loop runs, sets `go`, waits until every consumer has counted every
event, reads the process's CPU time and peak resident memory from /proc, stops the core with
SIGTERM and collects the result files the plugins write at Close. The limits (memcpy bandwidth,
the lock-free ring, ZeroMQ PUB/SUB, the hand-off floor) run as programs of their own.

Every figure that is compared with another comes from paired runs: the cases and limits of a
group run one after the other (core, limit, core, limit, ...), each round giving one ratio, so
that a change in the machine's speed between rounds moves both sides of a ratio alike. The
groups, their rounds and a summary per case go to results.json; bench/report.py turns that into
the tables, the goals and the plots.
"""
import argparse
import json
import mmap
import os
import platform
import re
import shutil
import signal
import statistics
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
CTL_ENTRY_CPU, CTL_WRITE_CPU, CTL_RELEASE_CPU = 192, 200, 208
CTL_MAGIC_VALUE = 0x48434E42

CLASS_BITS = [0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400]

# The two event counts of the callgrind runs, the same in every profile so that the figure is
# comparable between runs (the queue's growth to hold them all is part of it).
CALLGRIND_EVENTS = (4000, 36000)

# The core's own threads (the dispatch loop runs on the main thread); every other thread of the
# process runs plugin code.
CORE_THREADS = ("dispatch", "dvrcore-io", "dvrcore-watch", "dvrcore-request", "dvrcore-reader")

# The recording case: the stream class through the gate, at 30 frames a second per camera.
RECORDING_FPS = 30
RECORDING_CLASS = 0x1
RECORDING_DATA_TYPE = 0x01000100
RECORDING_WRITE_PAUSE_US = 5000  # the writer's batch: one disk write every 5 ms
RECORDING_ROLES = ("recorder", "analytics", "live view")

PROFILES = {
    # seconds: target length of every throughput run, core or limit (the event count comes from
    # the rate the same case or limit had before). goal_pairs: rounds of the groups behind the
    # goals; matrix_pairs: rounds of the rest of the matrix. busy_retries: how often a round is
    # run again when the rest of the machine took more than BUSY_PERCENT of a CPU during it.
    "quick": dict(seconds=0.25, goal_pairs=3, matrix_pairs=1, busy_retries=0, memcpy_seconds=0.05,
                  idle_latency_s=1.0, steady_s=0.5, idle_rate=1000, idle_cpu_s=5.0,
                  case_timeout=30, cameras=[1, 8, 64, 512], camera_seconds=2.0, camera_warm_s=0.5,
                  mix_seconds=0.1, callgrind_events=CALLGRIND_EVENTS, sizes=SIZES,
                  consumers=CONSUMER_COUNTS, producers=PRODUCER_COUNTS),
    "full": dict(seconds=1.0, goal_pairs=5, matrix_pairs=3, busy_retries=2, memcpy_seconds=0.2,
                 idle_latency_s=4.0, steady_s=2.0, idle_rate=1000, idle_cpu_s=10.0,
                 case_timeout=120, cameras=[1, 4, 8, 16, 32, 64, 128, 256, 512],
                 camera_seconds=10.0, camera_warm_s=1.0, mix_seconds=0.3,
                 callgrind_events=CALLGRIND_EVENTS,
                 sizes=SIZES, consumers=CONSUMER_COUNTS, producers=PRODUCER_COUNTS),
}

# A round during one of whose runs the rest of the machine kept more than this much of one CPU
# busy is run again (busy_retries times at most): two neighbours' threads on two CPUs take turns
# with the threads under test, and the round's figures then measure the neighbours.
BUSY_PERCENT = 25

# The poll of the driver's own wait for the end of a run. The measured window is taken by the
# plugins' clocks, so this only bounds the idle tail of a run; a faster poll takes CPU from the
# two threads under test on a two-CPU machine.
POLL_SECONDS = 0.005


def log(text):
    print(f"bench: {text}", flush=True)


def delivery_key(data_type):
    return (data_type & 0x00FFFFFF) | ((data_type << 1) & 0xFE000000)


def mask_index(event_class):
    for index, bit in enumerate(CLASS_BITS):
        if event_class & bit:
            return index
    raise ValueError(f"class 0x{event_class:x} has no routed bit")


def signal_group(process, number):
    """Signals the process group a core was started in (its own: the core and any wrapper)."""
    try:
        os.killpg(process.pid, number)
    except ProcessLookupError:
        pass  # gone meanwhile


def core_cache_bytes():
    """The largest cache of one CPU of its own (level 2 here), from sysfs; 2 MiB if unknown."""
    best = 0
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        entries = os.listdir(base)
    except OSError:
        entries = []
    for entry in entries:
        try:
            with open(os.path.join(base, entry, "level")) as level, \
                    open(os.path.join(base, entry, "type")) as kind, \
                    open(os.path.join(base, entry, "size")) as size, \
                    open(os.path.join(base, entry, "shared_cpu_list")) as shared:
                if kind.read().strip() == "Instruction" or int(level.read()) < 2:
                    continue
                cpus = shared.read().strip()
                text = size.read().strip()
        except (OSError, ValueError):
            continue
        if "," in cpus or "-" in cpus:
            continue  # shared with other CPUs (the last level): not a CPU's own
        scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
        try:
            best = max(best, int(text.rstrip("KM")) * scale)
        except ValueError:
            continue
    return best or 2 << 20


CORE_CACHE_BYTES = core_cache_bytes()


def lead_for(size):
    """Events a producer may be ahead of its consumers: the payload that fits one CPU's own cache
    (2 MiB of level 2 on the development machines), 4 to 4096 events. Enough that the dispatch
    thread never runs dry while a producer sleeps (a 20 µs sleep takes 40 to 60 µs on a virtual
    machine); small enough that the payloads in flight stay in that cache, as they do when
    consumers keep up. Four times as much made 64 KiB and 512 KiB run at 10 to 20 % lower rates
    that also varied more from run to run: the payloads went to and from the shared last-level
    cache, whose speed the machine's other tenants set."""
    return max(4, min(4096, CORE_CACHE_BYTES // size))


def size_label(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    if size >= 1 << 10:
        return f"{size >> 10} KiB"
    return f"{size} B"


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


# ----------------------------------------------------------------------------------------------
# /proc readings


def clock_ticks():
    return os.sysconf(os.sysconf_names["SC_CLK_TCK"])


def process_stat(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()


def process_cpu_seconds(pid):
    """User + system CPU of a whole process, all threads, dead ones included, in seconds."""
    fields = process_stat(pid)
    return (int(fields[11]) + int(fields[12])) / clock_ticks()


def process_minor_faults(pid):
    return int(process_stat(pid)[7])


def machine_busy_seconds():
    """(CPU seconds every CPU spent busy, seconds stolen by the hypervisor), from /proc/stat."""
    with open("/proc/stat") as stat:
        fields = [int(v) for v in stat.readline().split()[1:]]
    user, nice, system, _idle, _iowait, irq, softirq, steal = fields[:8]
    return (user + nice + system + irq + softirq) / clock_ticks(), steal / clock_ticks()


def own_cpu_seconds():
    times = os.times()
    return times.user + times.system


def children_cpu_seconds():
    times = os.times()
    return times.children_user + times.children_system


class MachineLoad:
    """What the rest of the machine ran while a case ran: the CPU time every CPU was busy minus
    the core's and this driver's own, in percent of one CPU over the wall time."""

    def __init__(self, pid):
        self.pid = pid
        self.busy, self.steal = machine_busy_seconds()
        self.core = process_cpu_seconds(pid)
        self.own = own_cpu_seconds()
        self.start = time.monotonic()

    def finish(self, result):
        busy, steal = machine_busy_seconds()
        wall = time.monotonic() - self.start
        if wall <= 0:
            return
        others = (busy - self.busy) - (process_cpu_seconds(self.pid) - self.core) - \
            (own_cpu_seconds() - self.own)
        result["others_cpu_percent"] = max(0.0, 100.0 * others / wall)
        result["steal_percent"] = 100.0 * (steal - self.steal) / wall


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


def thread_sched_ns(pid):
    """{thread name: [ns on a CPU, ns waiting for one]} for the threads alive now (schedstat:
    finer than clock ticks; threads of the same name added up)."""
    threads = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
                run, wait = (int(v) for v in stat.read().split()[:2])
        except (OSError, ValueError):
            continue
        key = "dispatch" if tid == str(pid) else name
        entry = threads.setdefault(key, [0, 0])
        entry[0] += run
        entry[1] += wait
    return threads


def thread_run_ns(pid):
    """Nanoseconds on a CPU per thread name, for the threads alive now."""
    return {name: run for name, (run, _) in thread_sched_ns(pid).items()}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def peak_resident_kib(pid):
    return status_kib(pid, "VmHWM")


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
                    try:
                        values[parts[0]] = float(parts[1])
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

    def bin_dir(self, consumers, answerer, cameras):
        """A directory holding a copy of the binary and, in plugins/, the plugin set. With cameras
        the producer is bench_cameras and consumer 0 is the recorder, named so that it loads
        (and is delivered to) first."""
        key = (consumers, answerer, cameras)
        if key in self.bin_dirs:
            return self.bin_dirs[key]
        path = os.path.join(self.scratch, f"bin-c{consumers}{'-a' if answerer else ''}"
                                          f"{'-cam' if cameras else ''}")
        plugins = os.path.join(path, "plugins")
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(plugins)
        shutil.copy2(self.binary, path)
        producer = "bench_cameras.so" if cameras else "bench_producer.so"
        shutil.copy2(os.path.join(self.plugin_dir, producer), plugins)
        # dlopen hands out one handle per file: each consumer needs a file of its own.
        for index in range(consumers):
            name = f"consumer_{index:02d}.so"
            if cameras and index == 0:
                name = f"bench_recorder_{index:02d}.so"
            shutil.copy2(os.path.join(self.plugin_dir, "bench_consumer.so"),
                         os.path.join(plugins, name))
        if answerer:
            shutil.copy2(os.path.join(self.plugin_dir, "bench_answerer.so"), plugins)
        self.bin_dirs[key] = path
        return path

    def run(self, case):
        """Runs one case; returns the case with its measured figures added."""
        consumers = case.get("consumers", 1)
        answerer = case.get("requests", 0) > 0
        cameras = case.get("cameras", 0)
        plugins = 1 + consumers + (1 if answerer else 0)
        bin_dir = self.bin_dir(consumers, answerer, cameras)
        work = tempfile.mkdtemp(prefix=f"{case['name']}-", dir=self.scratch)
        event_class = case.get("class", 0x8)
        data_type = case.get("data_type", 0x100)
        settings = {
            "events": case.get("events", 0),
            "warmup": case.get("warmup", 0),
            "payload": case.get("payload", 0),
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
            "cameras": cameras,
            "fps": case.get("fps", RECORDING_FPS),
            "frames": case.get("frames", 0),
            "recorders": case.get("recorders", 0),
            "write_pause_us": case.get("write_pause_us", 0),
            "cpu_sample": case.get("cpu_sample", 0),
        }
        with open(os.path.join(work, "bench.conf"), "w") as conf:
            for key, value in settings.items():
                conf.write(f"{key} {value}\n")
        ctl_path = os.path.join(work, "bench.ctl")
        with open(ctl_path, "wb") as ctl_file:
            ctl_file.write(struct.pack("<I", CTL_MAGIC_VALUE) + bytes(CTL_SIZE - 4))
        ctl_file = open(ctl_path, "r+b")
        ctl = mmap.mmap(ctl_file.fileno(), CTL_SIZE)

        expected = case.get("events", 0)
        if answerer:
            expected = case["requests"] * case["answers"]
        command = list(case.get("wrapper", [])) + [os.path.join(bin_dir, "dvrcore")]
        environment = dict(os.environ)
        environment.update(case.get("env", {}))
        log_file = open(os.path.join(work, "core.log"), "wb")
        # A group of its own, signalled whole: with a wrapper that forks (perf, strace) the core
        # is the wrapper's child, and a signal to the wrapper alone left it running on.
        process = subprocess.Popen(command, cwd=work, stdin=subprocess.DEVNULL, stdout=log_file,
                                   stderr=subprocess.STDOUT, env=environment,
                                   start_new_session=True)
        result = dict(case)
        result["expected"] = expected
        control = Control(ctl, consumers)
        try:
            start_timeout = case.get("start_timeout", 20)
            deadline = time.monotonic() + start_timeout
            while control.word(CTL_READY) < plugins or not control.word(CTL_DISPATCHING):
                if process.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"core did not start (ready {control.word(CTL_READY)}/"
                                       f"{plugins}, dispatching {control.word(CTL_DISPATCHING)});"
                                       f" see {work}")
                time.sleep(0.005)
            if case.get("idle_seconds"):
                self.measure_idle(case, process.pid, result)
            elif cameras:
                self.measure_recording(case, process, control, result)
            else:
                self.measure_run(case, process, control, expected, result)
        finally:
            if process.poll() is None:
                struct.pack_into("<I", ctl, CTL_STOP, 1)
                signal_group(process, signal.SIGTERM)
                try:
                    process.wait(timeout=case.get("stop_timeout", 30))
                except subprocess.TimeoutExpired:
                    signal_group(process, signal.SIGKILL)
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
    def measure_idle(case, pid, result):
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

    def measure_run(self, case, process, control, expected, result):
        """A run of a fixed number of events: from `go` until every consumer has counted them."""
        pid = process.pid
        load = MachineLoad(pid)
        faults0 = process_minor_faults(pid)
        cpu0 = process_cpu_seconds(pid)
        threads0 = thread_cpu_seconds(pid)
        t0 = time.monotonic()
        control.set(CTL_GO)
        timeout = case.get("timeout", self.profile["case_timeout"])
        while True:
            counts = control.consumed()
            if counts and min(counts) >= expected:
                break
            if process.poll() is not None:
                raise RuntimeError(f"core exited with {process.returncode}")
            if time.monotonic() - t0 > timeout:
                result["timed_out"] = True
                log(f"{case['name']}: timed out with {counts} of {expected} delivered")
                break
            time.sleep(POLL_SECONDS)
        result["wall_seconds"] = time.monotonic() - t0
        cpu1 = process_cpu_seconds(pid)
        threads1 = thread_cpu_seconds(pid)
        load.finish(result)
        result["process_cpu_seconds"] = cpu1 - cpu0
        result["thread_cpu_seconds"] = {name: threads1[name] - threads0.get(name, 0.0)
                                        for name in threads1}
        result["minor_faults"] = process_minor_faults(pid) - faults0
        result["peak_rss_kib"] = peak_resident_kib(pid)
        result["refused"] = control.word(CTL_REFUSED)
        result["released"] = control.word(CTL_RELEASED)

    def measure_recording(self, case, process, control, result):
        """The recording case: the cameras run on their schedule; the window for CPU opens after
        the warm-up and closes when the last camera has raised its last frame."""
        pid = process.pid
        timeout = case.get("timeout", self.profile["case_timeout"])
        result["rss_before_kib"] = status_kib(pid, "VmRSS")
        control.set(CTL_GO)
        t_go = time.monotonic()
        time.sleep(case["warm_seconds"] + 0.05)  # the cameras start 50 ms after `go`
        load = MachineLoad(pid)
        faults0 = process_minor_faults(pid)
        before = (time.monotonic(), thread_sched_ns(pid), control.word(CTL_PRODUCED),
                  control.quad(CTL_ENTRY_CPU), control.quad(CTL_WRITE_CPU),
                  control.quad(CTL_RELEASE_CPU))
        while not control.word(CTL_DONE):
            if process.poll() is not None:
                raise RuntimeError(f"core exited with {process.returncode}")
            if time.monotonic() - t_go > timeout:
                result["timed_out"] = True
                break
            time.sleep(POLL_SECONDS)
        after = (time.monotonic(), thread_sched_ns(pid), control.word(CTL_PRODUCED),
                 control.quad(CTL_ENTRY_CPU), control.quad(CTL_WRITE_CPU),
                 control.quad(CTL_RELEASE_CPU))
        result["minor_faults"] = process_minor_faults(pid) - faults0
        load.finish(result)
        # Then every accepted frame delivered to every consumer and released by the recorder.
        produced = control.word(CTL_PRODUCED)
        while min(control.consumed()) < produced or \
                control.word(CTL_RELEASED) < produced * case.get("recorders", 0):
            if process.poll() is not None:
                raise RuntimeError(f"core exited with {process.returncode}")
            if time.monotonic() - t_go > timeout:
                result["timed_out"] = True
                log(f"{case['name']}: timed out with {control.consumed()} of {produced} "
                    f"delivered, {control.word(CTL_RELEASED)} released")
                break
            time.sleep(POLL_SECONDS)
        seconds = after[0] - before[0]
        frames = after[2] - before[2]
        threads = {name: [after[1][name][0] - run_wait[0], after[1][name][1] - run_wait[1]]
                   for name, run_wait in before[1].items() if name in after[1]}
        process_ns = sum(run for run, _ in threads.values())
        core_threads_ns = sum(threads.get(name, [0, 0])[0] for name in CORE_THREADS)
        entry_ns = after[3] - before[3]
        write_ns = after[4] - before[4]
        release_ns = after[5] - before[5]
        # The core's share: its own threads less the consumers' Write calls they make, plus the
        # event entry on the cameras' threads and the releases on the recorder's writer thread.
        core_ns = core_threads_ns - write_ns + entry_ns + release_ns
        result.update({
            "window_seconds": seconds,
            "window_frames": frames,
            "frames_per_s": frames / seconds if seconds > 0 else None,
            "produced": produced,
            "refused": control.word(CTL_REFUSED),
            "released": control.word(CTL_RELEASED),
            "thread_ns": threads,
            "process_cpu_percent": 100.0 * process_ns / 1e9 / seconds if seconds > 0 else None,
            "core_cpu_percent": 100.0 * core_ns / 1e9 / seconds if seconds > 0 else None,
            "cpu_ns_per_frame": process_ns / frames if frames else None,
            "core_cpu_ns_per_frame": core_ns / frames if frames else None,
            "entry_cpu_ns": entry_ns,
            "write_cpu_ns": write_ns,
            "release_cpu_ns": release_ns,
            "core_threads_ns": core_threads_ns,
            "dispatch_wait_percent": 100.0 * threads.get("dispatch", [0, 0])[1] / 1e9 / seconds
            if seconds > 0 else None,
            "peak_rss_kib": peak_resident_kib(pid),
        })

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
        if complete and result.get("kind") != "recording":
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
                # Its run-queue wait (runnable, no CPU), page faults and preemptions in it.
                if first.get("dispatch_run_ns"):
                    result["dispatch_wait_percent"] = \
                        100.0 * first["dispatch_wait_ns"] / (last - warm)
                    result["dispatch_faults_per_event"] = first["dispatch_minflt"] / window
                    result["dispatch_preemptions"] = first["dispatch_nivcsw"]
        if producer:
            threads = producer["threads"]
            accepted = sum(t.get("accepted", 0) for t in threads)
            cpu = sum(t.get("cpu_ns", 0) for t in threads)
            result["produced"] = accepted
            if accepted:
                result["producer_cpu_ns_per_event"] = cpu / accepted
                result["producer_faults_per_event"] = \
                    sum(t.get("minflt", 0) for t in threads) / accepted
            busy = sum(t.get("end_ns", 0) - t.get("start_ns", 0) for t in threads)
            if busy > 0 and any("wait_ns" in t for t in threads):
                result["producer_wait_percent"] = \
                    100.0 * sum(t.get("wait_ns", 0) for t in threads) / busy
            if result.get("kind") == "recording":
                result["cameras_late"] = sum(t.get("late", 0) for t in threads)
                result["cameras_max_late_ns"] = max((t.get("max_late_ns", 0) for t in threads),
                                                    default=0)
                result["key_frames"] = sum(t.get("key_frames", 0) for t in threads)
                result["frames_refused"] = sum(t.get("refused", 0) for t in threads)
                result["frame_bytes"] = sum(t.get("bytes", 0) for t in threads)
        if result.get("expected") and "process_cpu_seconds" in result:
            result["cpu_s_per_million"] = result["process_cpu_seconds"] * 1e6 / result["expected"]
        hist = merge_histograms(r["hist"] for r in readings)
        result["latency"] = latency_summary(hist)
        if result.get("kind") == "recording":
            result["latency_by_consumer"] = [latency_summary(r["hist"]) for r in readings]
        if result.get("keep_histogram"):
            result["histogram"] = hist


class Control:
    """The driver's side of bench.ctl."""

    def __init__(self, ctl, consumers):
        self.ctl = ctl
        self.consumers = consumers

    def word(self, offset):
        return struct.unpack_from("<I", self.ctl, offset)[0]

    def quad(self, offset):
        # Written by the plugins with 64-bit atomics; read until two readings agree, so that a
        # reading between the two halves of a store does not count.
        while True:
            first = struct.unpack_from("<Q", self.ctl, offset)[0]
            if struct.unpack_from("<Q", self.ctl, offset)[0] == first:
                return first

    def set(self, offset, value=1):
        struct.pack_into("<I", self.ctl, offset, value)

    def consumed(self):
        return [self.word(CTL_CONSUMED + 4 * i) for i in range(self.consumers)]


# ----------------------------------------------------------------------------------------------
# The limit programs


def run_program(command, timeout=300):
    completed = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    if completed.returncode != 0:
        log(f"{' '.join(command)} failed ({completed.returncode}): {completed.stderr.strip()}")
    return completed.stdout


def estimate_rate(size):
    """A first guess at events per second, only to size a run nobody has measured yet."""
    return min(3e6, 4e9 / size)


def program_lines(output, tag):
    return [line.split() for line in output.splitlines() if line.split()[:1] == [tag]]


# ----------------------------------------------------------------------------------------------
# Members and paired groups
#
# A member is one thing that runs and gives figures: a core case or a limit program. A group is
# a list of members that run one after the other, round after round; the figures of one round
# are compared with each other only (bench/report.py takes the ratio of each round and reports
# their median and spread).

MAX_EVENTS = 12_000_000


def core_member(case):
    return {"key": "core:" + case["name"], "kind": "core", "case": case}


def throughput_case(size, consumers, producers):
    return dict(name=f"tp-{size}-c{consumers}-p{producers}", kind="throughput", payload=size,
                consumers=consumers, producers=producers, lead=lead_for(size))


def retain_case(size):
    return dict(name=f"retain-{size}", kind="retain", payload=size, consumers=1, producers=1,
                lead=lead_for(size), retain=1)


def stream_case(size):
    # Stream class with the gate: dataType bit 24, a sync point every 25 records.
    return dict(name=f"stream-{size}", kind="stream", payload=size, consumers=1, producers=1,
                lead=lead_for(size), sync_every=25,
                **{"class": RECORDING_CLASS, "data_type": RECORDING_DATA_TYPE})


def ring_member(size, consumers, producers):
    return {"key": f"ring:{size}/{consumers}/{producers}", "kind": "ring", "size": size,
            "consumers": consumers, "producers": producers}


def zmq_member(size, subscribers):
    return {"key": f"zmq:{size}/{subscribers}", "kind": "zmq", "size": size,
            "consumers": subscribers}


def memcpy_member(size):
    return {"key": f"memcpy:{size}", "kind": "memcpy", "size": size}


def wake_member(name, size, rate, seconds, poll_us):
    return {"key": f"wake:{name}", "kind": "wake", "name": name, "size": size, "rate": rate,
            "seconds": seconds, "poll_us": poll_us}


def recording_case(profile, cameras):
    fps = RECORDING_FPS
    frames = int(fps * (profile["camera_warm_s"] + profile["camera_seconds"]))
    return dict(name=f"recording-c{cameras}", kind="recording", cameras=cameras, fps=fps,
                frames=frames, events=cameras * frames,
                warmup=int(cameras * fps * profile["camera_warm_s"]),
                warm_seconds=profile["camera_warm_s"], consumers=len(RECORDING_ROLES),
                recorders=1, histogram=1, touch=1, write_pause_us=RECORDING_WRITE_PAUSE_US,
                # Time about 250 calls a second of each kind: a precise enough estimate of the
                # core's share, at a cost (a syscall per clock reading) that stays out of it.
                cpu_sample=max(1, round(cameras * fps / 250)),
                timeout=profile["camera_warm_s"] + profile["camera_seconds"] + 60,
                **{"class": RECORDING_CLASS, "data_type": RECORDING_DATA_TYPE})


def plan(profile):
    """The groups of a run, in the order they run: first those behind the goals (goal_pairs
    rounds), then the rest of the matrix and the other cases (matrix_pairs rounds)."""
    goal = profile["goal_pairs"]
    matrix = profile["matrix_pairs"]
    groups = []

    def add(name, members, pairs, goals=False):
        groups.append({"name": name, "members": members, "pairs": pairs, "goals": goals})

    one = core_member(throughput_case(64, 1, 1))
    add("64 B one to one", [one, ring_member(64, 1, 1), zmq_member(64, 1), memcpy_member(64)],
        goal, True)
    add("64 B fan-out", [one, core_member(throughput_case(64, 16, 1)), ring_member(64, 1, 1),
                         ring_member(64, 16, 1), zmq_member(64, 16)], goal, True)
    add("64 B producers", [one, core_member(throughput_case(64, 1, 4)), ring_member(64, 1, 1),
                           ring_member(64, 1, 4)], goal, True)
    add("64 B retained", [one, core_member(retain_case(64))], goal, True)
    add("64 B gated stream", [one, core_member(stream_case(64))], goal, True)
    add("512 KiB copy", [core_member(throughput_case(524288, 1, 1)), memcpy_member(524288),
                         ring_member(524288, 1, 1), zmq_member(524288, 1)], goal, True)
    steady_events = int(50000 * profile["steady_s"])
    add("latency 50,000/s 16 KiB",
        [core_member(dict(name="latency-50k-16384", kind="latency-steady", payload=16384,
                          consumers=1, producers=1, events=steady_events,
                          warmup=steady_events // 20, rate=50000, histogram=1,
                          keep_histogram=True)),
         wake_member("steady-16384", 16384, 50000, profile["steady_s"], 50)], goal, True)
    idle_events = int(profile["idle_rate"] * profile["idle_latency_s"])

    def idle_latency(size):
        return core_member(dict(name=f"latency-idle-{size}", kind="latency-idle", payload=size,
                                consumers=1, producers=1, events=idle_events, warmup=10,
                                rate=profile["idle_rate"], histogram=1, keep_histogram=True))

    add("latency idle 16 KiB", [idle_latency(16384),
                                wake_member("idle-16384", 16384, profile["idle_rate"],
                                            profile["idle_latency_s"], 0)], goal, True)

    covered = {m["key"] for g in groups for m in g["members"]}
    for size in profile["sizes"]:
        for producers in profile["producers"]:
            for consumers in profile["consumers"]:
                member = core_member(throughput_case(size, consumers, producers))
                if member["key"] in covered:
                    continue
                members = [member, ring_member(size, consumers, producers)]
                if producers == 1:
                    members.append(zmq_member(size, consumers))
                    if consumers == 1:
                        members.append(memcpy_member(size))
                add(member["case"]["name"], members, matrix)
    for size in profile["sizes"]:
        if size != 64:
            add(f"{size_label(size)} retained",
                [core_member(throughput_case(size, 1, 1)), core_member(retain_case(size))], matrix)
    add("16 KiB gated stream",
        [core_member(throughput_case(16384, 1, 1)), core_member(stream_case(16384))], matrix)
    for size in (64, 16384):
        for requests in (1, 4):
            answers = int(max(200, 100000 * profile["seconds"] / requests))
            add(f"request-{size}-r{requests}",
                [core_member(dict(name=f"request-{size}-r{requests}", kind="request",
                                  payload=size, consumers=1, requests=requests, answers=answers,
                                  warmup=answers * requests // 10, histogram=1))], matrix)
    add("latency idle 64 B", [idle_latency(64),
                              wake_member("idle-64", 64, profile["idle_rate"],
                                          profile["idle_latency_s"], 0)], matrix)
    add("idle-cpu", [core_member(dict(name="idle-cpu", kind="idle", payload=64, consumers=4,
                                      producers=1, events=1, idle_seconds=profile["idle_cpu_s"],
                                      go_poll_us=200000))], 1)
    for cameras in profile["cameras"]:
        case = recording_case(profile, cameras)
        add(f"recording-c{cameras}",
            [core_member(case), {"key": f"mix:{cameras}", "kind": "mix", "cameras": cameras,
                                 "frames": case["frames"]},
             {"key": f"place:{cameras}", "kind": "place", "cameras": cameras,
              "frames": case["frames"], "warmup": case["warmup"] // cameras, "fps": case["fps"],
              "pause_us": case["write_pause_us"], "sample": case["cpu_sample"]}], 1)
    return groups


# What each member's figure is, for the log and for sizing the next run.
VALUE_FIELDS = {"throughput": "events_per_s", "retain": "events_per_s", "stream": "events_per_s",
                "request": "events_per_s", "latency-idle": "p50_ns", "latency-steady": "p50_ns",
                "idle": "idle_cpu_percent", "recording": "cpu_ns_per_frame",
                "ring": "events_per_s", "zmq": "events_per_s", "memcpy": "bytes_per_s",
                "wake": "p50_ns", "mix": "ns_per_frame", "place": "ns_per_frame"}
LIMIT_KINDS = ("ring", "zmq", "memcpy", "wake", "mix", "place")


def member_kind(member):
    return member["case"]["kind"] if member["kind"] == "core" else member["kind"]


def member_value(kind, result):
    """The figure a member's runs are compared by."""
    if kind.startswith("latency"):
        return (result.get("latency") or {}).get("p50_ns")
    return result.get(VALUE_FIELDS[kind])


class Runner:
    """Runs members; sizes each run from the rate the same member had last (in this run, or in
    the results.json of the run before, or a guess)."""

    def __init__(self, build, scratch, profile, guesses):
        self.core = CoreBench(build, scratch, profile)
        self.programs = os.path.join(build, "bench")
        self.profile = profile
        self.rates = dict(guesses)

    def events_for(self, key, guess, seconds=None):
        rate = self.rates.get(key) or guess
        seconds = self.profile["seconds"] if seconds is None else seconds
        return int(max(200, min(MAX_EVENTS, rate * seconds)))

    def run(self, member):
        kind = member["kind"]
        if kind == "core":
            result = self.run_core(member)  # the core's run measures the machine's load itself
        else:
            busy0, steal0 = machine_busy_seconds()
            own0 = own_cpu_seconds()
            children0 = children_cpu_seconds()
            t0 = time.monotonic()
            result = getattr(self, "run_" + kind)(member)
            busy1, steal1 = machine_busy_seconds()
            wall = time.monotonic() - t0
            others = (busy1 - busy0) - (children_cpu_seconds() - children0) - \
                (own_cpu_seconds() - own0)
            if wall > 0:
                result["others_cpu_percent"] = max(0.0, 100.0 * others / wall)
                result["steal_percent"] = 100.0 * (steal1 - steal0) / wall
        result["key"] = member["key"]
        value = member_value(member_kind(member), result)
        result["value"] = value
        if value and VALUE_FIELDS[member_kind(member)] == "events_per_s":
            self.rates[member["key"]] = value
        return result

    def run_core(self, member):
        case = dict(member["case"])
        if case["kind"] in ("throughput", "retain", "stream"):
            guess = estimate_rate(case["payload"]) / case["consumers"]
            case["events"] = self.events_for(member["key"], guess)
            case["warmup"] = case["events"] // 10
        try:
            return self.core.run(case)
        except RuntimeError as error:
            log(f"{case['name']}: {error}")
            return dict(case, error=str(error))

    def run_ring(self, member):
        size = member["size"]
        events = self.events_for(member["key"], estimate_rate(size))
        output = run_program([os.path.join(self.programs, "ring_limit"), str(size),
                              str(member["consumers"]), str(member["producers"]), str(events),
                              str(events // 10), str(lead_for(size))])
        for parts in program_lines(output, "ring"):
            return {"events_per_s": float(parts[4]), "cpu_ns_per_event": float(parts[5]),
                    "events": events}
        return {"error": "no result"}

    def run_zmq(self, member):
        size = member["size"]
        program = os.path.join(self.programs, "zmq_peer")
        if not os.path.exists(program):
            return {"error": "zmq_peer was not built (no libzmq for i386)"}
        events = self.events_for(member["key"], estimate_rate(size) / member["consumers"])
        output = run_program([program, str(size), str(member["consumers"]), str(events),
                              str(events // 10), str(lead_for(size))])
        for parts in program_lines(output, "zmq"):
            return {"events_per_s": float(parts[3]), "cpu_ns_per_event": float(parts[4]),
                    "events": events}
        return {"error": "no result"}

    def run_memcpy(self, member):
        output = run_program([os.path.join(self.programs, "memcpy_limit"),
                              str(self.profile["memcpy_seconds"]), str(member["size"])])
        for parts in program_lines(output, "memcpy"):
            return {"bytes_per_s": float(parts[2]), "malloc_copy_bytes_per_s": float(parts[3])}
        return {"error": "no result"}

    def run_wake(self, member):
        output = run_program([os.path.join(self.programs, "wake_limit"), str(member["size"]),
                              str(member["rate"]), str(int(member["rate"] * member["seconds"])),
                              str(member["poll_us"])])
        for parts in program_lines(output, "wake"):
            return {"p50_ns": int(parts[4]), "p99_ns": int(parts[5]), "p999_ns": int(parts[6]),
                    "samples": int(parts[7]), "rate": member["rate"],
                    "poll_us": member["poll_us"]}
        return {"error": "no result"}

    def run_mix(self, member):
        output = run_program([os.path.join(self.programs, "memcpy_limit"), "mix",
                              str(self.profile["mix_seconds"]), str(member["cameras"]),
                              str(member["frames"])])
        for parts in program_lines(output, "mix"):
            return {"ns_per_frame": float(parts[2]), "bytes_per_frame": float(parts[3])}
        return {"error": "no result"}

    def run_place(self, member):
        frames = member["frames"]
        output = run_program([os.path.join(self.programs, "memcpy_limit"), "place",
                              str(member["cameras"]), str(frames), str(member["warmup"]),
                              str(member["fps"]),
                              str(member["pause_us"]), str(member["sample"])],
                             timeout=60 + 2 * frames / member["fps"])
        for parts in program_lines(output, "place"):
            copy_ns, free_ns = float(parts[2]), float(parts[3])
            return {"ns_per_frame": copy_ns + free_ns, "copy_ns_per_frame": copy_ns,
                    "free_ns_per_frame": free_ns, "frames_timed": int(parts[4])}
        return {"error": "no result"}


def short_value(kind, value):
    if value is None:
        return "—"
    field = VALUE_FIELDS[kind]
    if field == "events_per_s":
        return f"{value / 1e6:.2f} M/s" if value >= 1e6 else f"{value / 1e3:.1f} k/s"
    if field == "bytes_per_s":
        return f"{value / 1e9:.1f} GB/s"
    if field.endswith("_ns") or field.startswith("ns_"):
        return f"{value / 1e3:.1f} us"
    if field == "cpu_ns_per_frame":
        return f"{value / 1e3:.1f} us CPU/frame"
    return f"{value:.2f} %"


def member_label(member):
    kind, name = member["key"].split(":", 1)
    return name if kind == "core" else f"{kind} {name}"


def selected(groups, only, skip_limits):
    """The groups to run, each with the members that run: --only picks groups by their name or
    the name of one of their cases; --skip-limits leaves the limit programs out."""
    chosen = []
    for group in groups:
        members = [m for m in group["members"]
                   if not (skip_limits and m["kind"] in LIMIT_KINDS)]
        names = [group["name"]] + [m["key"] for m in group["members"]] + \
            [m["key"].split(":", 1)[1] for m in group["members"] if m["kind"] == "core"]
        if members and (not only or any(re.search(only, name) for name in names)):
            chosen.append(dict(group, members=members))
    return chosen


def run_groups(runner, groups):
    done = []
    # Rounds run again for a busy machine: at most a quarter more rounds in all, so that a run on
    # a machine that stays busy still ends in reasonable time (its figures are marked).
    budget = sum(g["pairs"] for g in groups) // 4
    for group in groups:
        members = group["members"]
        started = time.monotonic()
        rounds = []
        set_aside = []
        for number in range(group["pairs"]):
            for attempt in range(runner.profile["busy_retries"] + 1):
                runs = {}
                for member in members:
                    runs[member["key"]] = runner.run(member)
                shown = ", ".join(f"{member_label(m)} "
                                  f"{short_value(member_kind(m), runs[m['key']].get('value'))}"
                                  for m in members)
                load = max((r.get("others_cpu_percent") or 0.0) for r in runs.values())
                log(f"{group['name']} {number + 1}/{group['pairs']}: {shown}"
                    f"{f' (others {load:.0f} % of a CPU)' if load >= 10 else ''}")
                if load <= BUSY_PERCENT or attempt == runner.profile["busy_retries"] or \
                        budget == 0:
                    break
                # Chosen by the machine's load alone, never by the figures; kept in the results.
                log(f"{group['name']} {number + 1}/{group['pairs']}: the machine was busy; "
                    f"the round runs again")
                set_aside.append(runs)
                budget -= 1
            rounds.append(runs)
        done.append({"name": group["name"], "pairs": group["pairs"], "goals": group["goals"],
                     "members": [m["key"] for m in members], "rounds": rounds,
                     "set_aside": set_aside, "seconds": time.monotonic() - started})
    return done


def summarize(results, groups):
    """Per case and per limit, the median over every run of it in this run (for the tables and
    plots); the ratios themselves are taken per round by bench/report.py."""
    runs = {}
    for group in groups:
        for round_runs in group["rounds"]:
            for key, result in round_runs.items():
                runs.setdefault(key, []).append(result)
    core = []
    for key, results_of_key in runs.items():
        kind, name = key.split(":", 1)
        values = [r.get("value") for r in results_of_key]
        measured = sorted((r for r in results_of_key if r.get("value") is not None),
                          key=lambda r: r["value"])
        if kind == "core":
            chosen = dict(measured[len(measured) // 2] if measured else results_of_key[-1])
            chosen["values"] = values
            core.append(chosen)
        elif kind == "ring":
            results.setdefault("ring", {})[name] = {
                "events_per_s": median(values), "values": values,
                "cpu_ns_per_event": median(r.get("cpu_ns_per_event") for r in results_of_key)}
        elif kind == "zmq":
            results.setdefault("zmq", {})[name] = {
                "events_per_s": median(values), "values": values,
                "cpu_ns_per_event": median(r.get("cpu_ns_per_event") for r in results_of_key)}
        elif kind == "memcpy":
            results.setdefault("memcpy", {})[name] = {
                "bytes_per_s": median(values), "values": values,
                "malloc_copy_bytes_per_s": median(r.get("malloc_copy_bytes_per_s")
                                                  for r in results_of_key)}
        elif kind == "wake":
            first = results_of_key[0]
            results.setdefault("wake", {})[name] = {
                "p50_ns": median(values), "values": values,
                "p99_ns": median(r.get("p99_ns") for r in results_of_key),
                "p999_ns": median(r.get("p999_ns") for r in results_of_key),
                "samples": first.get("samples"), "rate": first.get("rate"),
                "poll_us": first.get("poll_us")}
        elif kind == "mix":
            results.setdefault("mix", {})[name] = {
                "ns_per_frame": median(values), "values": values,
                "bytes_per_frame": median(r.get("bytes_per_frame") for r in results_of_key)}
        elif kind == "place":
            results.setdefault("place", {})[name] = {
                "ns_per_frame": median(values), "values": values,
                "copy_ns_per_frame": median(r.get("copy_ns_per_frame") for r in results_of_key),
                "free_ns_per_frame": median(r.get("free_ns_per_frame") for r in results_of_key)}
    results["core"] = core
    # Histograms stay with the chosen run of each case only; every run keeps its summary.
    for group in groups:
        for round_runs in group["rounds"] + group["set_aside"]:
            for result in round_runs.values():
                result.pop("histogram", None)
    results["groups"] = groups


def sizing_guesses(path):
    """Events/s per member from an earlier results.json, to size the first run of each."""
    try:
        with open(path) as previous:
            old = json.load(previous)
    except (OSError, ValueError):
        return {}
    guesses = {}
    for case in old.get("core", []):
        if case.get("events_per_s"):
            guesses["core:" + case["name"]] = case["events_per_s"]
    for kind in ("ring", "zmq"):
        for key, value in (old.get(kind) or {}).items():
            if isinstance(value, dict) and value.get("events_per_s"):
                guesses[f"{kind}:{key}"] = value["events_per_s"]
    return guesses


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
    parser.add_argument("--only", help="run only the groups whose name, or the name of one of "
                                       "whose cases, matches this regex")
    parser.add_argument("--skip-limits", action="store_true",
                        help="leave the limit programs out of the groups (no ratio to a limit)")
    parser.add_argument("--skip-callgrind", action="store_true")
    args = parser.parse_args()

    profile = PROFILES[args.profile]
    os.makedirs(args.results, exist_ok=True)
    results_path = os.path.join(args.results, "results.json")
    guesses = sizing_guesses(results_path)
    started = time.monotonic()
    results = {"profile": args.profile,
               "machine": {"cpus": os.cpu_count(), "kernel": platform.release(),
                           "load_before": os.getloadavg()[0], "cpu_model": cpu_model(),
                           "date": time.strftime("%Y-%m-%d %H:%M:%S")},
               "options": {"only": args.only, "skip_limits": args.skip_limits,
                           "goal_pairs": profile["goal_pairs"],
                           "matrix_pairs": profile["matrix_pairs"],
                           "busy_retries": profile["busy_retries"],
                           "busy_percent": BUSY_PERCENT}}
    scratch = tempfile.mkdtemp(prefix="dvrcore-bench.")
    try:
        runner = Runner(args.build, scratch, profile, guesses)
        groups = run_groups(runner, selected(plan(profile), args.only, args.skip_limits))
        summarize(results, groups)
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
