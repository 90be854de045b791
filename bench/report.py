#!/usr/bin/python3
"""Turns the raw measurements of bench/run into the report: bench/RESULTS.md, a chart of the
kestrel_demo/nginx ratios, and the summary in the README's "Benchmarks" section. The second
peer, h2o, gets its own column and its own ratio in RESULTS.md; the goals are against nginx.

    bench/report.py RAW_DIR [--out FILE] [--chart PNG] [--readme README.md]
    bench/report.py --self-test     (runs its tests, bench/test_report.py)

bench/run measures and writes RAW_DIR; this script only reads it, so a saved RAW_DIR gives the
same report again without measuring. Without --out the Markdown goes to standard output.

RAW_DIR holds:
  meta.txt   key=value lines: commit and tree state, command, settings, machine, load,
             versions, and per server whether it answers `connection: close` when it closes
  runs.tsv   one line per measured wrk run: round, server, run name, scenario, connections,
             wrk log (relative to RAW_DIR), and raw counters read around the run: the server's
             CPU ticks (utime + stime of its processes), bench/run's own children's CPU ticks,
             the machine's busy ticks (all CPUs), and the clock in nanoseconds
  wrk/       the client's output of each measured run (wrk's, or ab's for the ab load)
  idle.tsv   one line per idle-connection measurement: round, server, connections asked and
             made, the server's descriptors and RSS (bytes) before and with them open

Python 3 standard library only, except the chart, which needs Debian's python3-matplotlib.
"""

import argparse
import math
import os
import re
import statistics
import sys
import unittest
from dataclasses import dataclass, field
from datetime import datetime, timezone

SERVERS = ("kestrel", "nginx", "h2o", "kestrel_unpinned", "kestrel_variant", "kestrel_base")
# kestrel_base, the build of another commit (BENCH_COMPARE_COMMIT), is shown with that commit's
# short id where the run's meta.txt gives it (server_names, build_names).
NAMES = {"kestrel": "kestrel_demo", "nginx": "nginx", "h2o": "h2o",
         "kestrel_unpinned": "kestrel_demo unpinned", "kestrel_variant": "kestrel_demo variant",
         "kestrel_base": "kestrel_demo base"}
# The builds of kestrel_demo, as the build comparisons name them.
BUILDS = {"kestrel": "pinned", "kestrel_unpinned": "unpinned", "kestrel_variant": "variant",
          "kestrel_base": "base"}
# The pinned build is adopted only if, on every load, its median requests/s is at least this
# share of the unpinned build's, and none of its runs falls below the second share of it.
LOCALITY_MEDIAN_FLOOR = 0.95
LOCALITY_RUN_FLOOR = 0.8
README_BEGIN = "<!-- bench summary: begin (written by bench/report.py) -->"
README_END = "<!-- bench summary: end -->"
# A wrk run in which other processes took more than this share of all CPUs is disturbed.
DISTURBED_LOAD_PERCENT = 10
# The client-shape loads drift from one run to the next and fall into one of two speeds: their
# medians need at least this many rounds.
ROUNDS_NEEDED = 7
# A build wins a load when its median requests/s is ahead of every other build's by more than
# this share; closer than that, no build wins it.
WIN_MARGIN = 0.02
# Against the build of another commit (BENCH_COMPARE_COMMIT): a load keeps its speed when the
# median of its per-round ratios (this commit's requests/s over the other's, same round) is at
# least this.
COMPARE_FLOOR = 0.95


class ReportError(Exception):
    """Raw results that cannot be read or make no sense."""


@dataclass(frozen=True)
class Metric:
    key: str
    label: str
    unit: str  # rps, ms (values in µs), cpu (µs), bytes, mib (values in bytes)
    goal: str  # goal for the ratio kestrel_demo / nginx: ">= 1.15", "<= 1.0" or ""
    # Servers for which the metric is not applicable (not measured): h2o has no form handling,
    # so nothing of its would compare with the POST rows.
    not_for: tuple = ()

    def met(self, ratio):
        if not self.goal or ratio is None:
            return None
        operator, bound = self.goal.split()
        return ratio >= float(bound) if operator == ">=" else ratio <= float(bound)


NO_FORM = ("h2o",)


@dataclass(frozen=True)
class Load:
    name: str  # the run name in runs.tsv, and the start of its metric keys
    label: str  # the start of its metrics' labels
    client: str  # the client's command line, as the report shows it
    client_shape: bool  # drifts: needs ROUNDS_NEEDED rounds
    not_found: bool = False  # GET /missing: the p90 row too


# Every load bench/run knows, in the order it runs them. The page at 1 connection is both a
# goal load and a single-threaded client.
LOADS = (
    Load("page1", "GET / (page), 1 connection", "wrk -t1 -c1", True),
    Load("page16", "GET / (page), 16 connections", "wrk -t2 -c16", False),
    Load("page128", "GET / (page), 128 connections", "wrk -t2 -c128", False),
    Load("missing16", "GET /missing (404), 16 connections", "wrk -t2 -c16", False, True),
    Load("missing128", "GET /missing (404), 128 connections", "wrk -t2 -c128", False, True),
    Load("post16", "POST / (form), 16 connections", "wrk -t2 -c16 -s bench/post.lua", False),
    Load("missing1", "GET /missing (404), 1 connection, one client thread", "wrk -t1 -c1",
         True, True),
    Load("missing16t1", "GET /missing (404), 16 connections, one client thread",
         "wrk -t1 -c16", True, True),
    Load("page16t1", "GET / (page), 16 connections, one client thread", "wrk -t1 -c16", True),
    Load("missing16ab", "GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0)",
         "ab -k -c 16", True, True),
    Load("page16cpu0", "GET / (page), 16 connections, client confined to CPU 0",
         "taskset -c 0 wrk -t2 -c16", True),
    Load("missing16cpu0", "GET /missing (404), 16 connections, client confined to CPU 0",
         "taskset -c 0 wrk -t2 -c16", True, True),
    Load("missing16t4", "GET /missing (404), 16 connections, 4 client threads",
         "wrk -t4 -c16", True, True),
    Load("close16", "GET /missing (404), connection: close, 16 connections",
         "wrk -t2 -c16 -H 'Connection: close'", False, True),
)
LOAD_BY_NAME = {load.name: load for load in LOADS}
# The loads added for the clients' shapes (the page at 1 connection was there before them).
CLIENT_LOADS = tuple(load for load in LOADS if load.client_shape and load.name != "page1")


def _client_metrics(kind):
    """The summary rows of the client-shape loads: requests/s, p90 (404) and p99; or the CPU
    time per request."""
    rows = []
    for load in CLIENT_LOADS:
        if kind == "cpu":
            rows.append(Metric(f"{load.name}_cpu", f"CPU time per request, {load.label} (µs)",
                               "cpu", ""))
            continue
        rows.append(Metric(f"{load.name}_rps", f"{load.label}: requests/s", "rps", ""))
        if load.not_found:
            rows.append(Metric(f"{load.name}_p90", f"{load.label}: p90 latency (ms)", "ms", ""))
        rows.append(Metric(f"{load.name}_p99", f"{load.label}: p99 latency (ms)", "ms", ""))
    return tuple(rows)


# The rows of the summary, in order. The small-answer loads (404 at 16 and 128 connections, the
# POST, the 404 with `connection: close`) have p90 and p99 rows; the page loads p99.
METRICS = (
    Metric("page1_rps", "GET / (page), 1 connection: requests/s", "rps", ""),
    Metric("page1_p99", "GET / (page), 1 connection: p99 latency (ms)", "ms", ""),
    Metric("page16_rps", "GET / (page), 16 connections: requests/s", "rps", ">= 1.15"),
    Metric("page16_p99", "GET / (page), 16 connections: p99 latency (ms)", "ms", "<= 1.0"),
    Metric("page128_rps", "GET / (page), 128 connections: requests/s", "rps", ""),
    Metric("page128_p99", "GET / (page), 128 connections: p99 latency (ms)", "ms", ""),
    Metric("missing16_rps", "GET /missing (404), 16 connections: requests/s", "rps", ""),
    Metric("missing16_p90", "GET /missing (404), 16 connections: p90 latency (ms)", "ms", ""),
    Metric("missing16_p99", "GET /missing (404), 16 connections: p99 latency (ms)", "ms",
           "<= 1.0"),
    Metric("missing128_rps", "GET /missing (404), 128 connections: requests/s", "rps",
           ">= 1.05"),
    Metric("missing128_p90", "GET /missing (404), 128 connections: p90 latency (ms)", "ms", ""),
    Metric("missing128_p99", "GET /missing (404), 128 connections: p99 latency (ms)", "ms", ""),
    Metric("post16_rps", "POST / (form), 16 connections: requests/s", "rps", ">= 1.0",
           NO_FORM),
    Metric("post16_p90", "POST / (form), 16 connections: p90 latency (ms)", "ms", "", NO_FORM),
    Metric("post16_p99", "POST / (form), 16 connections: p99 latency (ms)", "ms", "", NO_FORM),
    Metric("close16_rps", "GET /missing (404), connection: close, 16 connections: requests/s",
           "rps", ""),
    Metric("close16_p90", "GET /missing (404), connection: close, 16 connections: p90 latency "
           "(ms)", "ms", ""),
    Metric("close16_p99", "GET /missing (404), connection: close, 16 connections: p99 latency "
           "(ms)", "ms", ""),
    *_client_metrics("speed"),
    Metric("page16_cpu", "CPU time per request, GET / (page), 16 connections (µs)", "cpu",
           "<= 0.9"),
    Metric("missing16_cpu", "CPU time per request, GET /missing (404), 16 connections (µs)",
           "cpu", "<= 0.9"),
    # nginx answers the POST with a bare `return 200`: no parsing, no output.
    Metric("post16_cpu", "CPU time per request, POST / (form), 16 connections (µs)", "cpu",
           "<= 1.3", NO_FORM),
    Metric("close16_cpu", "CPU time per request, GET /missing (404), connection: close, 16 "
           "connections (µs)", "cpu", ""),
    *_client_metrics("cpu"),
    Metric("idle_bpc", "RSS growth per idle connection (bytes)", "bytes", "<= 0.5"),
    Metric("idle_rss_before", "RSS before opening the idle connections (MiB)", "mib", ""),
    Metric("idle_rss_after", "RSS with the idle connections open (MiB)", "mib", ""),
)

RUN_COLUMNS = ("round", "server", "run", "scenario", "connections", "log",
               "server_ticks_before", "server_ticks_after", "own_ticks_before",
               "own_ticks_after", "busy_ticks_before", "busy_ticks_after", "start_ns", "end_ns")
IDLE_COLUMNS = ("round", "server", "asked", "connected", "fds_before", "fds_after",
                "rss_before", "rss_after")
META_REQUIRED = ("commit", "tree", "command", "rounds", "seconds", "warmup", "idle_connections",
                 "nproc", "clock_ticks")


def shown(value, unit):
    """A value as the tables show it."""
    if unit == "ms":
        return f"{value / 1000:.2f}"
    if unit == "cpu":
        return f"{value:.1f}"
    if unit == "mib":
        return f"{value / 1048576:.1f}"
    return f"{value:.0f}"  # rps, bytes


# ----------------------------------------------------------------------------------------------
# Reading the raw results
# ----------------------------------------------------------------------------------------------

@dataclass
class WrkOutput:
    requests: int
    rps: float
    p90_us: float
    p99_us: float
    non2xx: int
    socket_errors: int  # connect + read + write + timeout (ab: its failed requests)
    read_errors: int
    # ab -k: answers after which the connection was not kept (ab reconnected).
    not_kept_alive: int = 0


_UNIT_US = {"us": 1.0, "ms": 1e3, "s": 1e6, "m": 6e7, "h": 3.6e9}


def _percentile_us(text, percent):
    """A line of wrk's "Latency Distribution" (printed with --latency), in µs, or None."""
    found = re.search(rf"^\s*{percent}%\s+([0-9.]+)(us|ms|s|m|h)\s*$", text, re.M)
    return float(found.group(1)) * _UNIT_US[found.group(2)] if found else None


def parse_wrk(text, name="wrk output"):
    """The numbers of one wrk --latency run."""
    requests = re.search(r"^\s*(\d+) requests in ", text, re.M)
    rps = re.search(r"^Requests/sec:\s+([0-9.]+)\s*$", text, re.M)
    p90, p99 = _percentile_us(text, 90), _percentile_us(text, 99)
    if not (requests and rps and p90 is not None and p99 is not None):
        raise ReportError(f"cannot read wrk's output in {name}")
    non2xx = re.search(r"Non-2xx or 3xx responses:\s*(\d+)", text)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)",
                       text)
    return WrkOutput(
        requests=int(requests.group(1)),
        rps=float(rps.group(1)),
        p90_us=p90,
        p99_us=p99,
        non2xx=int(non2xx.group(1)) if non2xx else 0,
        socket_errors=sum(int(n) for n in errors.groups()) if errors else 0,
        read_errors=int(errors.group(2)) if errors else 0,
    )


def parse_ab(text, name="ab output"):
    """The numbers of one ab run. ab's percentiles are whole milliseconds."""
    def field(label):
        found = re.search(rf"^{label}:\s+([0-9.]+)", text, re.M)
        return found.group(1) if found else None

    def percentile(percent):
        found = re.search(rf"^\s*{percent}%\s+(\d+)\b", text, re.M)
        return float(found.group(1)) * 1e3 if found else None

    requests, rps = field("Complete requests"), field("Requests per second")
    p90, p99 = percentile(90), percentile(99)
    if requests is None or rps is None or p90 is None or p99 is None:
        raise ReportError(f"cannot read ab's output in {name}")
    kept = field("Keep-Alive requests")
    requests = int(requests)
    return WrkOutput(
        requests=requests,
        rps=float(rps),
        p90_us=p90,
        p99_us=p99,
        non2xx=int(field("Non-2xx responses") or 0),
        socket_errors=int(field("Failed requests") or 0),
        read_errors=0,
        not_kept_alive=requests - int(kept or 0),
    )


def parse_client(text, name="client output"):
    """The numbers of one run of wrk or of ab, told apart by their output."""
    if text.startswith("This is ApacheBench") or re.search(r"^Complete requests:", text, re.M):
        return parse_ab(text, name)
    return parse_wrk(text, name)


def read_meta(path):
    meta = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.rstrip("\n")
            if line and "=" in line:
                key, value = line.split("=", 1)
                meta[key] = value
    missing = [key for key in META_REQUIRED if key not in meta]
    if missing:
        raise ReportError(f"{path} lacks {', '.join(missing)}")
    return meta


def read_tsv(path, columns):
    with open(path, encoding="utf-8") as file:
        lines = [line.rstrip("\n") for line in file if line.strip()]
    if not lines or tuple(lines[0].split("\t")) != columns:
        raise ReportError(f"{path} does not start with the header {' '.join(columns)}")
    rows = []
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split("\t")
        if len(fields) != len(columns):
            raise ReportError(f"{path}:{number}: {len(fields)} fields, not {len(columns)}")
        rows.append(dict(zip(columns, fields)))
    return rows


@dataclass
class RunCheck:
    run: str
    server: str
    round: int
    requests: int
    unexpected: int
    socket_errors: int
    other_load: float  # % of all CPUs
    # Read errors that only say the server closed a `connection: close` request's connection
    # without answering `connection: close`: wrk then sends its next request on the closed
    # connection, counts a read error and reconnects. At most one per request.
    unannounced_closes: int = 0
    # ab -k: answers after which the connection was not kept.
    not_kept_alive: int = 0


@dataclass
class IdleCheck:
    server: str
    round: int
    asked: int
    connected: int
    fds_gained: int


@dataclass
class Results:
    meta: dict
    values: dict  # (server, metric key) -> values in round order
    checks: list  # RunCheck, in measurement order
    idle: list  # IdleCheck, in measurement order
    # (server, metric key) -> {round: value}: the same values by the round that measured them
    by_round: dict = field(default_factory=dict)


def _number(row, key, path):
    try:
        return int(row[key])
    except ValueError:
        raise ReportError(f"{path}: {key} is not an integer: {row[key]!r}") from None


def load(raw_dir):
    """Reads RAW_DIR and computes every per-run value."""
    meta = read_meta(os.path.join(raw_dir, "meta.txt"))
    hz = int(meta["clock_ticks"])
    cpus = int(meta["nproc"])
    values = {}
    by_round = {}
    checks = []

    def add(server, key, value, round_number):
        values.setdefault((server, key), []).append(value)
        by_round.setdefault((server, key), {})[round_number] = value

    runs_path = os.path.join(raw_dir, "runs.tsv")
    for row in sorted(read_tsv(runs_path, RUN_COLUMNS), key=lambda r: int(r["round"])):
        server, run = row["server"], row["run"]
        log = os.path.join(raw_dir, row["log"])
        try:
            with open(log, encoding="utf-8", errors="replace") as file:
                wrk = parse_client(file.read(), log)
        except OSError as error:
            raise ReportError(f"cannot read {log}: {error.strerror}") from None
        if wrk.requests <= 0:
            raise ReportError(f"wrk completed no request for {server} {run} ({log})")
        n = {key: _number(row, key, runs_path) for key in RUN_COLUMNS[6:]}
        server_ticks = n["server_ticks_after"] - n["server_ticks_before"]
        own_ticks = n["own_ticks_after"] - n["own_ticks_before"]
        busy_ticks = n["busy_ticks_after"] - n["busy_ticks_before"]
        seconds = (n["end_ns"] - n["start_ns"]) / 1e9
        if seconds <= 0:
            raise ReportError(f"{runs_path}: {server} {run} round {row['round']} took no time")
        # CPU time spent by anything but this server and wrk, as a share of all CPUs: other
        # work on the machine disturbs the measurement.
        other_load = max(0.0, (busy_ticks - server_ticks - own_ticks) / (hz * seconds * cpus) * 100)
        # The 404 scenarios expect only non-2xx answers; the others expect none.
        not_found = row["scenario"] in ("missing", "close")
        unexpected = wrk.requests - wrk.non2xx if not_found else wrk.non2xx
        socket_errors, unannounced = wrk.socket_errors, 0
        if row["scenario"] == "close" and meta.get(f"close_announced_{server}") == "no":
            unannounced = min(wrk.read_errors, wrk.requests)
            socket_errors -= unannounced

        round_number = int(row["round"])
        add(server, f"{run}_rps", wrk.rps, round_number)
        add(server, f"{run}_p90", wrk.p90_us, round_number)
        add(server, f"{run}_p99", wrk.p99_us, round_number)
        add(server, f"{run}_cpu", server_ticks * 1e6 / hz / wrk.requests, round_number)
        checks.append(RunCheck(run, server, int(row["round"]), wrk.requests, unexpected,
                               socket_errors, other_load, unannounced, wrk.not_kept_alive))

    idle = []
    idle_path = os.path.join(raw_dir, "idle.tsv")
    for row in sorted(read_tsv(idle_path, IDLE_COLUMNS), key=lambda r: int(r["round"])):
        n = {key: _number(row, key, idle_path) for key in IDLE_COLUMNS[2:]}
        if n["connected"] <= 0:
            raise ReportError(f"{idle_path}: no idle connection made to {row['server']}")
        server, round_number = row["server"], int(row["round"])
        add(server, "idle_bpc", (n["rss_after"] - n["rss_before"]) / n["connected"],
            round_number)
        add(server, "idle_rss_before", n["rss_before"], round_number)
        add(server, "idle_rss_after", n["rss_after"], round_number)
        idle.append(IdleCheck(server, int(row["round"]), n["asked"], n["connected"],
                              n["fds_after"] - n["fds_before"]))
    return Results(meta, values, checks, idle, by_round)


# ----------------------------------------------------------------------------------------------
# Statistics
# ----------------------------------------------------------------------------------------------

@dataclass
class Row:
    metric: Metric
    kestrel: float  # median over the rounds
    nginx: float
    ratio: float  # kestrel / nginx, None when nginx's median is not positive
    h2o: float = None  # None when h2o was not measured (not applicable, or an older run)
    h2o_ratio: float = None  # kestrel / h2o

    @property
    def met(self):
        return self.metric.met(self.ratio)


def _ratio(a, b):
    return a / b if b is not None and b > 0 else None


def summarize(results):
    """Median per server and the ratios, for every metric kestrel_demo and nginx have values
    of; h2o's median where it has values."""
    rows = []
    for metric in METRICS:
        a = results.values.get(("kestrel", metric.key))
        b = results.values.get(("nginx", metric.key))
        if not a or not b:
            continue
        kestrel, nginx = statistics.median(a), statistics.median(b)
        c = results.values.get(("h2o", metric.key))
        h2o = statistics.median(c) if c else None
        rows.append(Row(metric, kestrel, nginx, _ratio(kestrel, nginx), h2o,
                        _ratio(kestrel, h2o)))
    return rows


def server_names(meta):
    """NAMES, with the build of another commit named by that commit."""
    names = dict(NAMES)
    if meta.get("compare_commit"):
        names["kestrel_base"] = f"kestrel_demo {meta['compare_commit']}"
    return names


def build_names(meta):
    """BUILDS, with the build of another commit named by that commit."""
    names = dict(BUILDS)
    if meta.get("compare_commit"):
        names["kestrel_base"] = f"base {meta['compare_commit']}"
    return names


def paired_ratios(results, key, server="kestrel", reference="kestrel_base"):
    """(round, server's value / reference's value) for every round that measured both, in round
    order: the two ran in the same round, minutes apart at most."""
    ours = results.by_round.get((server, key), {})
    theirs = results.by_round.get((reference, key), {})
    pairs = []
    for round_number in sorted(set(ours) & set(theirs)):
        ratio = _ratio(ours[round_number], theirs[round_number])
        if ratio is not None:
            pairs.append((round_number, ratio))
    return pairs


def has_h2o(results):
    """Whether the run measured h2o (runs made before it was added did not)."""
    return any(server == "h2o" for server, _ in results.values)


def met_text(met):
    return "" if met is None else ("yes" if met else "**no**")


def ratio_text(ratio):
    return "n/a" if ratio is None else f"{ratio:.2f}"


# ----------------------------------------------------------------------------------------------
# The report
# ----------------------------------------------------------------------------------------------

def _utc(epoch):
    return datetime.fromtimestamp(int(epoch), timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def _duration(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 60} min {seconds % 60} s" if seconds >= 60 else f"{seconds} s"


def medians_of(meta):
    """'medians of 3 rounds', or 'one round' when there is nothing to take a median of."""
    rounds = meta["rounds"]
    return "one round" if rounds == "1" else f"medians of {rounds} rounds"


def other_load_text(results):
    """The other processes' share of all CPUs over the wrk runs, in a few words."""
    shares = [check.other_load for check in results.checks]
    return (f"median {statistics.median(shares):.0f} %, at most {max(shares):.0f} %"
            if shares else "not measured")


def disturbed_warning(results):
    disturbed = [c.other_load for c in results.checks if c.other_load > DISTURBED_LOAD_PERCENT]
    if not disturbed:
        return None
    return (f"**Warning: other processes kept the CPUs busy during {len(disturbed)} of the "
            f"{len(results.checks)} wrk runs (up to {max(disturbed):.0f}% of all CPUs, see "
            f"Checks): the throughput, latency and CPU rows are disturbed. Run again on a quiet "
            f"machine.**")


def dirty(meta):
    return meta["tree"] != "clean"


def provenance(meta):
    """How the measured build relates to git, in a few words."""
    commit = meta["commit"]
    if meta["tree"] == "clean":
        return f"commit {commit}"
    if meta["tree"] == "dirty":
        return f"commit {commit} plus edits that were not committed"
    return "a tree that is not a git checkout"


def dirty_warning(meta):
    files = meta.get("dirty_files", "").split()
    listed = ", ".join(files[:8]) + (", ..." if len(files) > 8 else "")
    where = f" (edited: {listed})" if listed else ""
    return (f"**Made from an uncommitted tree (BENCH_ALLOW_DIRTY=1): the build was "
            f"{provenance(meta)}{where}. These numbers belong to no commit; regenerate them "
            f"from a committed tree before comparing or publishing them.**")


def header_lines(results):
    meta = results.meta
    seconds, warmup = meta["seconds"], meta["warmup"]
    peers = "nginx and h2o" if has_h2o(results) else "nginx"
    lines = [f"# kestrel_demo against {peers}", ""]
    if dirty(meta):
        lines += [dirty_warning(meta), ""]

    date = "- Date: " + (_utc(meta["finished"]) if "finished" in meta else "unknown")
    if "started" in meta and "finished" in meta:
        date += f"; the run took {_duration(int(meta['finished']) - int(meta['started']))}"
        if "measure_started" in meta:
            took = int(meta["finished"]) - int(meta["measure_started"])
            date += f", of which {_duration(took)} measuring"
    lines.append(date)

    nginx = meta.get("nginx_version", "nginx").removeprefix("nginx version: ")
    wrk = " ".join(meta.get("wrk_version", "wrk").split()[:2])
    servers = (f"- kestrel_demo: Release build of {provenance(meta)}; {nginx} with "
               f"bench/nginx.conf (2 workers, sendfile, access log off); ")
    if has_h2o(results):
        h2o = " ".join(meta.get("h2o_version", "h2o").split()[:3]).replace(" version ", " ")
        servers += (f"{h2o} with the configuration bench/run writes (2 threads, file handler, "
                    f"no access log); ")
    if any(check.run == "missing16ab" for check in results.checks):
        found = re.search(r"Version (\S+)", meta.get("ab_version", ""))
        wrk += f", ab {found.group(1)}" if found else ", ab"
    lines.append(servers + wrk)
    if meta.get("variant_cmake"):
        lines.append(f"- kestrel_demo variant: the same tree built with "
                     f"`{meta['variant_cmake']}` (build/release-variant), measured as another "
                     f"server in the same rotation")
    if meta.get("compare_commit"):
        full = meta.get("compare_commit_full") or meta["compare_commit"]
        lines.append(f"- kestrel_demo {meta['compare_commit']}: Release build of commit {full} "
                     f"(BENCH_COMPARE_COMMIT, its own release preset, built outside the "
                     f"checkout), measured as another server in the same rotation")

    settings = ", ".join(f"{name}={meta[key]}" for name, key in (
        ("BENCH_ROUNDS", "rounds"), ("BENCH_SECONDS", "seconds"),
        ("BENCH_CLIENT_SECONDS", "client_seconds"), ("BENCH_WARMUP", "warmup"),
        ("BENCH_IDLE_CONNECTIONS", "idle_connections")) if key in meta)
    nofile = meta.get("nofile", "unknown")
    every = "every server" if has_h2o(results) else "both servers"
    limit = f"open-file limit {nofile} for {every}"
    if nofile != "65536":
        limit += " (the hard limit: 65536 was not allowed)"
    lines.append(f"- Command: `{meta['command']}`; settings in effect: {settings}; {limit}")

    machine = f"- Machine: {meta['nproc']} CPUs ({meta.get('cpu_model') or 'unknown CPU'})"
    if meta.get("mem_total_kb", "").isdigit():
        machine += f", {int(meta['mem_total_kb']) / 1048576:.1f} GiB"
    if meta.get("kernel"):
        machine += f", Linux {meta['kernel']}"
    lines.append(machine)

    loads = []
    for key, when in (("load_before", "before the run"),
                      ("load_measure_start", "when measuring began (after the build)"),
                      ("load_after", "after measuring")):
        if meta.get(key):
            loads.append(f"{' '.join(meta[key].split()[:3])} {when}")
    if loads:
        lines.append(f"- Load average (1, 5, 15 min): {'; '.join(loads)}")
    if results.checks:
        lines.append(f"- Other load during the {len(results.checks)} wrk runs (CPU time of "
                     f"other processes, as a share of all CPUs): {other_load_text(results)} "
                     f"(every run under Checks)")

    medians = medians_of(meta)
    lines.append(f"- {medians[0].upper() + medians[1:]}; each value is one {seconds} s wrk run "
                 f"after a "
                 f"{warmup} s warm-up, wrk on the same machine (-t1 for 1 connection, -t2 "
                 f"otherwise), all on loopback in one private network namespace. "
                 f"Ratio = kestrel_demo / nginx" +
                 (" (the goals are for it); ratio to h2o = kestrel_demo / h2o." if
                  has_h2o(results) else "."))
    measured = {check.run for check in results.checks}
    if any(load.name in measured for load in CLIENT_LOADS):
        client_seconds = meta.get("client_seconds", seconds)
        lines.append(f"- The client-shape loads (one client thread, ab, a client confined to one "
                     f"CPU, 4 client threads) run {client_seconds} s each, after the same "
                     f"warm-up; every load's client and number of rounds are under Checks.")
    short = too_few_rounds(results)
    if short:
        lines += ["", f"**{len(short)} client-shape load{'s' if len(short) > 1 else ''} "
                      f"measured in fewer than {ROUNDS_NEEDED} rounds: too few rounds to beat "
                      f"the drift ({', '.join(short)}). Their medians are not figures to quote: "
                      f"run with BENCH_ROUNDS={ROUNDS_NEEDED} or more.**"]

    if disturbed_warning(results):
        lines += ["", disturbed_warning(results)]
    return lines


NOT_APPLICABLE = "n/a"


def h2o_cell(row):
    if row.h2o is not None:
        return shown(row.h2o, row.metric.unit)
    return NOT_APPLICABLE if "h2o" in row.metric.not_for else ""


def notes(results, rows):
    """What the reader needs to read the h2o and connection: close rows right."""
    lines = []
    if has_h2o(results):
        if any("h2o" in row.metric.not_for for row in rows):
            lines.append(f"- h2o, {NOT_APPLICABLE}: the POST is not measured against h2o. It has "
                         f"no form handling (its file handler refuses a POST), so no answer of "
                         f"its would compare with decoding and printing the form.")
        lines.append("- h2o answers the 404 rows with its own 404 page (`not found`, a short "
                     "text body); kestrel_demo and nginx with an empty body. h2o's page comes "
                     "from the same file as nginx's, through its file handler (no sendfile).")
    if any(row.metric.key.startswith("close16") for row in rows):
        lines.append("- connection: close: wrk sends `Connection: close` with every request and "
                     "opens a new connection for the next one once the server has closed. wrk's "
                     "latency runs from writing the request to the end of the answer: the "
                     "connect is not in it, but it is in the requests/s and the CPU time.")
    if any(row.metric.key.startswith("missing16ab_") for row in rows):
        lines.append("- ab -k: ApacheBench sends HTTP/1.0 requests with `Connection: "
                     "Keep-Alive`, one at a time per connection from its one thread, and prints "
                     "its percentiles in whole milliseconds (the p90 and p99 of its row are "
                     "those). Answers after which it had to reconnect are listed under Checks.")
    names = server_names(results.meta)
    late = sorted({names[c.server] for c in results.checks if c.unannounced_closes})
    if late:
        lines.append(f"- {', '.join(late)} closed the connection after a `Connection: close` "
                     f"request without answering `connection: close`: wrk then sent its next "
                     f"request on the closed connection, counted a read error and only then "
                     f"reconnected. Those read errors (listed apart under Checks) do not void "
                     f"the rows, but wrk's wasted write and late reconnect cost time on the "
                     f"CPUs the server shares with it.")
    return ["", *lines] if lines else []


def render(results, rows):
    """RESULTS.md."""
    lines = header_lines(results)
    h2o = has_h2o(results)
    if h2o:
        lines += ["", "| Metric | kestrel_demo | nginx | h2o | Ratio | Goal | Met | "
                      "Ratio to h2o |",
                  "|---|---:|---:|---:|---:|---:|:---:|---:|"]
    else:
        lines += ["", "| Metric | kestrel_demo | nginx | Ratio | Goal | Met |",
                  "|---|---:|---:|---:|---:|:---:|"]
    for row in rows:
        unit = row.metric.unit
        if h2o:
            h2o_ratio = (ratio_text(row.h2o_ratio) if row.h2o is not None else
                         h2o_cell(row))
            lines.append(f"| {row.metric.label} | {shown(row.kestrel, unit)} | "
                         f"{shown(row.nginx, unit)} | {h2o_cell(row)} | "
                         f"{ratio_text(row.ratio)} | {row.metric.goal} | {met_text(row.met)} | "
                         f"{h2o_ratio} |")
        else:
            lines.append(f"| {row.metric.label} | {shown(row.kestrel, unit)} | "
                         f"{shown(row.nginx, unit)} | {ratio_text(row.ratio)} | "
                         f"{row.metric.goal} | {met_text(row.met)} |")
    lines += notes(results, rows)

    servers = [server for server in SERVERS
               if server in ("kestrel", "nginx") or any(s == server for s, _ in results.values)]
    lines += locality_section(results)
    lines += variant_section(results)
    lines += compare_section(results)
    lines += wins_section(results)
    names = server_names(results.meta)
    lines += ["", "## Every round (in round order)", "",
              "| Metric | " + " | ".join(names[server] for server in servers) + " |",
              "|---" * (len(servers) + 1) + "|"]
    for metric in METRICS:
        if ("kestrel", metric.key) not in results.values:
            continue
        each = [", ".join(shown(v, metric.unit) for v in results.values.get((server, metric.key),
                                                                            []))
                or (NOT_APPLICABLE if server in metric.not_for else "")
                for server in servers]
        lines.append(f"| {metric.label} | " + " | ".join(each) + " |")

    lines += ["", "## Checks", "",
              "wrk runs (all rounds): requests counted, answers with an unexpected status (a "
              "non-2xx answer, or for the 404 rows a 2xx one), socket errors (connect, read, "
              "write, timeout), and the CPU time the machine spent on other processes during "
              "each run, as a share of all its CPUs (per round).",
              "A row with unexpected answers or socket errors is not a valid measurement; one "
              "with much other load (more than a few %) is disturbed. The read errors of a "
              "close16 run against a server that closes without answering `connection: close` "
              "are counted apart (see the notes under the summary).",
              "", "| Run | Server | Requests | Unexpected status | Socket errors | "
                  "Other load (%) |",
              "|---|---|---:|---:|---:|---:|"]
    grouped = {}
    for check in results.checks:
        grouped.setdefault((check.run, check.server), []).append(check)
    for (run, server), checks in grouped.items():
        loads = ", ".join(f"{c.other_load:.0f}" for c in checks)
        errors = str(sum(c.socket_errors for c in checks))
        unannounced = sum(c.unannounced_closes for c in checks)
        if unannounced:
            errors += f" (and {unannounced} reads of a connection closed unannounced)"
        not_kept = sum(c.not_kept_alive for c in checks)
        if not_kept:
            errors += f" (and {not_kept} answers after which the connection was not kept)"
        lines.append(f"| {run} | {server} | {sum(c.requests for c in checks)} | "
                     f"{sum(c.unexpected for c in checks)} | {errors} | {loads} |")

    lines += rounds_section(results)

    lines += ["", "Idle connections: opened by bench/idle_connections, held 1 s after the "
                  "server has them all, RSS summed over the server's processes (nginx: master "
                  "and workers; h2o: its one process, not its idle crash-report helper).",
              "", "| Server | Round | Asked | Connected | Descriptors gained by the server |",
              "|---|---:|---:|---:|---:|"]
    for idle in results.idle:
        lines.append(f"| {idle.server} | {idle.round} | {idle.asked} | {idle.connected} | "
                     f"{idle.fds_gained} |")
    return "\n".join(lines) + "\n"


def rounds_of(results, load):
    """Per server: how many rounds measured the load (its values in round order)."""
    return {server: len(results.values[(server, f"{load}_rps")]) for server in SERVERS
            if (server, f"{load}_rps") in results.values}


def too_few_rounds(results):
    """The client-shape loads with fewer than ROUNDS_NEEDED rounds for some server."""
    return [load.name for load in LOADS if load.client_shape and rounds_of(results, load.name)
            and min(rounds_of(results, load.name).values()) < ROUNDS_NEEDED]


def rounds_section(results):
    """Per load: its client and how many rounds its median is taken over."""
    measured = [load for load in LOADS if rounds_of(results, load.name)]
    if not measured:
        return []
    lines = ["", "Rounds per load: the client-shape loads (one client thread, ab, a client "
                 "confined to one CPU, more client threads than CPUs, and the page at 1 "
                 "connection) drift from run to run and fall into one of two speeds; their "
                 f"medians need at least {ROUNDS_NEEDED} rounds (BENCH_ROUNDS={ROUNDS_NEEDED}).",
             "", "| Load | Client | Rounds | Enough rounds |", "|---|---|---|---|"]
    for load in measured:
        counts = rounds_of(results, load.name)
        if len(set(counts.values())) == 1:
            rounds = str(next(iter(counts.values())))
        else:
            names = server_names(results.meta)
            rounds = ", ".join(f"{names[server]} {n}" for server, n in counts.items())
        if not load.client_shape:
            verdict = ""
        elif min(counts.values()) >= ROUNDS_NEEDED:
            verdict = "yes"
        else:
            verdict = "**too few rounds to beat the drift**"
        lines.append(f"| {load.name}: {load.label} | `{load.client}` | {rounds} | {verdict} |")
    return lines


LOCALITY_LOADS = tuple(load.name for load in LOADS)


def locality_rows(results):
    """Per load measured with both builds: (load, label, pinned rps, unpinned rps, pinned p99,
    unpinned p99, median ratio, lowest run ratio, never worse), the runs in round order."""
    rows = []
    for load in LOCALITY_LOADS:
        pinned = results.values.get(("kestrel", f"{load}_rps"))
        unpinned = results.values.get(("kestrel_unpinned", f"{load}_rps"))
        if not pinned or not unpinned:
            continue
        reference = statistics.median(unpinned)
        median_ratio = _ratio(statistics.median(pinned), reference)
        lowest_ratio = _ratio(min(pinned), reference)
        never_worse = (median_ratio is not None and lowest_ratio is not None and
                       median_ratio >= LOCALITY_MEDIAN_FLOOR and
                       lowest_ratio >= LOCALITY_RUN_FLOOR)
        rows.append((load, LOAD_BY_NAME[load].label, pinned, unpinned,
                     results.values.get(("kestrel", f"{load}_p99"), []),
                     results.values.get(("kestrel_unpinned", f"{load}_p99"), []),
                     median_ratio, lowest_ratio, never_worse))
    return rows


def locality_section(results):
    """The pinned build (workers pinned, connections on the CPU of their packets) against the
    same code built without pinning, run by run: the modes show in the single runs."""
    rows = locality_rows(results)
    if not rows:
        return []
    hog = results.meta.get("hog") == "1"
    lines = ["", "## Pinned workers against the unpinned build", "",
             "kestrel_demo as built (one worker pinned to each CPU, each connection served by "
             "the worker of the CPU where its packets arrive) and the same commit built with "
             "`-DKESTREL_LOCALITY=OFF` (workers not pinned, connections in turn), alternating "
             "with the other servers in every round. Requests/s and p99 of every run, in round "
             "order; ratio = pinned / unpinned median. Never worse: the median at least "
             f"{LOCALITY_MEDIAN_FLOOR:.2f} and no pinned run below {LOCALITY_RUN_FLOOR:.1f} of "
             "the unpinned median."]
    if hog:
        lines += ["", "Another process kept the last CPU busy for the whole measurement "
                      "(BENCH_HOG=1): the other load under Checks includes it."]
    lines += ["", "| Load | Pinned requests/s | Unpinned requests/s | Pinned p99 (ms) | "
                  "Unpinned p99 (ms) | Median ratio | Lowest run ratio | Never worse |",
              "|---|---|---|---|---|---:|---:|:---:|"]
    for (load, label, pinned, unpinned, pinned_p99, unpinned_p99, median_ratio, lowest_ratio,
         never_worse) in rows:
        def runs(values, unit):
            return ", ".join(shown(value, unit) for value in values)
        lines.append(f"| {label} | {runs(pinned, 'rps')} | {runs(unpinned, 'rps')} | "
                     f"{runs(pinned_p99, 'ms')} | {runs(unpinned_p99, 'ms')} | "
                     f"{ratio_text(median_ratio)} | {ratio_text(lowest_ratio)} | "
                     f"{'yes' if never_worse else '**no**'} |")
    return lines


def variant_rows(results):
    """Per load measured with the variant build: (load, label, variant rps, variant p99,
    {reference build: (median ratio, lowest run ratio)}), against the pinned and unpinned
    builds where they were measured."""
    rows = []
    for load in LOADS:
        variant = results.values.get(("kestrel_variant", f"{load.name}_rps"))
        if not variant:
            continue
        against = {}
        for build in ("kestrel", "kestrel_unpinned"):
            reference = results.values.get((build, f"{load.name}_rps"))
            if reference:
                median = statistics.median(reference)
                against[build] = (_ratio(statistics.median(variant), median),
                                  _ratio(min(variant), median))
        rows.append((load.name, load.label, variant,
                     results.values.get(("kestrel_variant", f"{load.name}_p99"), []), against))
    return rows


def variant_section(results):
    """The variant build (BENCH_VARIANT_CMAKE) against the pinned and unpinned builds."""
    rows = variant_rows(results)
    if not rows:
        return []
    flags = results.meta.get("variant_cmake") or "its own cmake flags"
    unpinned = any("kestrel_unpinned" in against for *_, against in rows)
    lines = ["", "## The variant build against the pinned and unpinned builds", "",
             f"kestrel_demo built with `{flags}` (build/release-variant), alternating with the "
             f"other servers in every round. Requests/s and p99 of every variant run, in round "
             f"order; variant ÷ pinned = variant median / pinned median, and the lowest variant "
             f"run over the pinned median" +
             ("; the same against the unpinned build." if unpinned else
              " (the unpinned build was not measured: BENCH_LOCALITY=1 adds it)."),
             ""]
    header = ("| Load | Variant requests/s | Variant p99 (ms) | Variant ÷ pinned | "
              "Lowest run ÷ pinned |")
    rule = "|---|---|---|---:|---:|"
    if unpinned:
        header += " Variant ÷ unpinned | Lowest run ÷ unpinned |"
        rule += "---:|---:|"
    lines += [header, rule]
    for load, label, variant, variant_p99, against in rows:
        cells = [label, ", ".join(shown(v, "rps") for v in variant),
                 ", ".join(shown(v, "ms") for v in variant_p99)]
        for build in ("kestrel", "kestrel_unpinned") if unpinned else ("kestrel",):
            median_ratio, lowest_ratio = against.get(build, (None, None))
            cells += [ratio_text(median_ratio), ratio_text(lowest_ratio)]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def compare_rows(results):
    """Per load measured with this build and the build of another commit: (load, label, this
    build's requests/s, the other's, the per-round ratios of requests/s, their median, their
    lowest, the ratio of the medians, the per-round ratios of the CPU time per request, their
    median, whether the median ratio of requests/s is at least COMPARE_FLOOR). Runs in round
    order; ratios are this build over the other."""
    rows = []
    for load in LOADS:
        ours = results.values.get(("kestrel", f"{load.name}_rps"))
        theirs = results.values.get(("kestrel_base", f"{load.name}_rps"))
        if not ours or not theirs:
            continue
        rps = [ratio for _, ratio in paired_ratios(results, f"{load.name}_rps")]
        cpu = [ratio for _, ratio in paired_ratios(results, f"{load.name}_cpu")]
        median = statistics.median(rps) if rps else None
        rows.append((load.name, load.label, ours, theirs, rps, median, min(rps, default=None),
                     _ratio(statistics.median(ours), statistics.median(theirs)), cpu,
                     statistics.median(cpu) if cpu else None,
                     median is not None and median >= COMPARE_FLOOR))
    return rows


def compare_section(results):
    """This build against the build of another commit (BENCH_COMPARE_COMMIT), round by round."""
    rows = compare_rows(results)
    if not rows:
        return []
    meta = results.meta
    base = meta.get("compare_commit", "the compared commit")
    ours = meta["commit"] if meta.get("tree") == "clean" else "this tree"

    def runs(values, unit):
        return ", ".join(shown(value, unit) for value in values)

    # Three decimals: the ratios are read against a bound a few hundredths from 1.
    def ratio(value):
        return "n/a" if value is None else f"{value:.3f}"

    def ratios(values):
        return ", ".join(ratio(value) for value in values)

    lines = ["", f"## {ours} against {base}", "",
             f"kestrel_demo as built here ({provenance(meta)}) and as built at commit {base} "
             f"(`BENCH_COMPARE_COMMIT`: that commit's own release preset, built outside the "
             f"checkout by bench/build-commit), alternating with the other servers in every "
             f"round. Runs in round order. Ratio per round: {ours}'s run over {base}'s run of "
             f"the same round (they ran minutes apart at most, so the drift from one round to "
             f"the next falls on both); its median and lowest, and the ratio of the two "
             f"medians. At least {COMPARE_FLOOR:.2f}: the median of the per-round ratios of "
             f"requests/s."]
    if meta.get("compare_page", "same") != "same":
        lines += ["", f"{base} serves another page than {ours} ({meta['compare_page']}): its "
                      f"rows of the page loads compare different pages."]
    lines += ["", f"| Load | {ours} requests/s | {base} requests/s | Ratio per round | "
                  f"Median ratio | Lowest ratio | Ratio of medians | At least "
                  f"{COMPARE_FLOOR:.2f} |",
              "|---|---|---|---|---:|---:|---:|:---:|"]
    for (_, label, mine, theirs, rps, median, lowest, of_medians, _, _, kept) in rows:
        lines.append(f"| {label} | {runs(mine, 'rps')} | {runs(theirs, 'rps')} | "
                     f"{ratios(rps)} | {ratio(median)} | {ratio(lowest)} | "
                     f"{ratio(of_medians)} | {'yes' if kept else '**no**'} |")
    lines += ["", f"CPU time of the server per request (µs), and {ours} over {base} per round "
                  f"(below 1: {ours} spends less):",
              "", f"| Load | {ours} | {base} | Ratio per round | Median ratio |",
              "|---|---|---|---|---:|"]
    for (load, label, _, _, _, _, _, _, cpu, cpu_median, _) in rows:
        lines.append(f"| {label} | "
                     f"{runs(results.values.get(('kestrel', f'{load}_cpu'), []), 'cpu')} | "
                     f"{runs(results.values.get(('kestrel_base', f'{load}_cpu'), []), 'cpu')} | "
                     f"{ratios(cpu)} | {ratio(cpu_median)} |")
    return lines


def build_wins(results):
    """Per load measured with more than one build of kestrel_demo: the build with the highest
    median requests/s, or None when it is not ahead of the next by more than WIN_MARGIN, with
    that margin (best median / next best median)."""
    wins = []
    for load in LOADS:
        medians = {build: statistics.median(results.values[(build, f"{load.name}_rps")])
                   for build in BUILDS if results.values.get((build, f"{load.name}_rps"))}
        if len(medians) < 2:
            continue
        ranked = sorted(medians, key=medians.get, reverse=True)
        margin = _ratio(medians[ranked[0]], medians[ranked[1]])
        winner = ranked[0] if margin is not None and margin > 1 + WIN_MARGIN else None
        wins.append((load, winner, ranked[1], margin))
    return wins


def wins_section(results):
    """Which loads each build wins, by the median requests/s."""
    wins = build_wins(results)
    if not wins:
        return []
    builds = [build for build in BUILDS
              if any(results.values.get((build, f"{load.name}_rps")) for load in LOADS)]
    names = build_names(results.meta)
    lines = ["", "## Which build wins which load", "",
             f"By the median requests/s of each load (the ratios in the tables above): a build "
             f"wins a load when it is ahead of every other build by more than "
             f"{WIN_MARGIN:.0%}; the factor is its median over the next build's."]
    if too_few_rounds(results):
        lines.append(f"Loads with fewer than {ROUNDS_NEEDED} rounds (see Checks) decide "
                     f"nothing here.")
    lines.append("")
    for build in builds:
        won = [f"{load.name} ({margin:.2f} over {names[second]})"
               for load, winner, second, margin in wins if winner == build]
        lines.append(f"- {names[build]}: " + (", ".join(won) if won else "no load"))
    tied = [f"{load.name} ({ratio_text(margin)})"
            for load, winner, _, margin in wins if winner is None]
    if tied:
        lines.append(f"- within {WIN_MARGIN:.0%} (no build wins): " + ", ".join(tied))
    return lines


def readme_summary(results, rows, results_link, chart_link):
    """The text between the README's markers: the goals, their ratios, the chart."""
    meta = results.meta
    date = _utc(meta["finished"])[:10] if "finished" in meta else "unknown date"
    lines = []
    if dirty(meta):
        lines += [dirty_warning(meta), ""]
    if disturbed_warning(results):
        lines += [disturbed_warning(results), ""]
    lines += [f"Latest results: {provenance(meta)}, {date}, {medians_of(meta)} on "
              f"{meta['nproc']} CPUs; other processes used {other_load_text(results)} of the "
              f"CPUs during the wrk runs. Every metric, every round, the checks and how the run "
              f"was made are in [{results_link}]({results_link}).",
              "", "| Metric with a goal | kestrel_demo / nginx | Goal | Met |",
              "|---|---:|---:|:---:|"]
    for row in rows:
        if row.metric.goal:
            lines.append(f"| {row.metric.label} | {ratio_text(row.ratio)} | {row.metric.goal} | "
                         f"{met_text(row.met)} |")
    if chart_link:
        lines += ["", f"![kestrel_demo / nginx ratio per metric, with the goals]({chart_link})"]
    return "\n".join(lines)


def replace_readme_summary(text, summary):
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise ReportError(f"the README has no '{README_BEGIN}' ... '{README_END}' section")
    return text[:begin + len(README_BEGIN)] + "\n" + summary + "\n" + text[end:]


def draw_chart(results, rows, path):
    """A bar per metric: the ratio kestrel_demo / nginx, with its goal where there is one."""
    try:
        import matplotlib
    except ImportError:
        raise ReportError("the chart needs matplotlib (Debian: apt-get install "
                          "python3-matplotlib)") from None
    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    rows = [row for row in rows if row.ratio is not None]
    colors = {True: "#2e7d32", False: "#c62828", None: "#9e9e9e"}
    height = 0.36 * len(rows) + 2.4  # inches
    figure, axes = pyplot.subplots(figsize=(11, height), dpi=100)
    positions = list(range(len(rows)))
    axes.barh(positions, [row.ratio for row in rows], height=0.6,
              color=[colors[row.met] for row in rows])
    top = max([row.ratio for row in rows] +
              [float(row.metric.goal.split()[1]) for row in rows if row.metric.goal] + [1.0])
    for y, row in zip(positions, rows):
        end = row.ratio
        if row.metric.goal:
            bound = float(row.metric.goal.split()[1])
            axes.plot([bound] * 2, [y - 0.42, y + 0.42], color="black", linewidth=2.2)
            end = max(end, bound)
        axes.text(end + top * 0.01, y, f"{row.ratio:.2f}", va="center", fontsize=8)
    axes.axvline(1.0, color="#555555", linestyle=":", linewidth=1)
    symbols = {">=": "≥", "<=": "≤"}
    labels = [row.metric.label + (f"  [goal {symbols[row.metric.goal.split()[0]]} "
                                  f"{row.metric.goal.split()[1]}]" if row.metric.goal else "")
              for row in rows]
    axes.set_yticks(positions, labels, fontsize=8)
    axes.invert_yaxis()
    axes.set_xlim(0, math.ceil(top * 1.12 * 10) / 10)
    axes.set_xlabel("kestrel_demo / nginx, median over the rounds (1 = same as nginx)")
    meta = results.meta
    runs = f"{meta['seconds']} s runs"
    if meta.get("client_seconds", meta["seconds"]) != meta["seconds"] and any(
            row.metric.key.split("_")[0] in {load.name for load in CLIENT_LOADS} for row in rows):
        runs += f" ({meta['client_seconds']} s for the client shapes)"
    axes.set_title(f"kestrel_demo / nginx: {provenance(meta)}\n{medians_of(meta)} of "
                   f"{runs} on {meta['nproc']} CPUs; other load "
                   f"{other_load_text(results)}", fontsize=10)
    if dirty(meta):
        figure.text(0.5, 0.995, "UNCOMMITTED TREE: these numbers belong to no commit",
                    ha="center", va="top", color="#c62828", fontsize=11, weight="bold")
    figure.legend(handles=[Patch(color=colors[True], label="goal met"),
                           Patch(color=colors[False], label="goal not met"),
                           Patch(color=colors[None], label="no goal"),
                           Line2D([], [], color="black", linewidth=2.2, label="goal")],
                  loc="lower center", ncol=4, fontsize=8, frameon=False)
    axes.grid(axis="x", color="#dddddd", linewidth=0.6)
    axes.set_axisbelow(True)
    figure.tight_layout(rect=(0, 0.35 / height, 1, 1 - (0.3 / height if dirty(meta) else 0)))
    figure.savefig(path, metadata={"Software": None})
    pyplot.close(figure)


def _write(path, text):
    temporary = f"{path}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temporary, path)


def report(raw_dir, out=None, chart=None, readme=None):
    """Reads RAW_DIR and writes the report, the chart and the README summary."""
    results = load(raw_dir)
    rows = summarize(results)
    if not rows:
        raise ReportError(f"{raw_dir} has no metric measured for both kestrel_demo and nginx")
    markdown = render(results, rows)
    readme_text = None
    if readme:
        base = os.path.dirname(os.path.abspath(readme))

        def link(path):
            return os.path.relpath(os.path.abspath(path), base)

        with open(readme, encoding="utf-8") as file:
            text = file.read()
        summary = readme_summary(results, rows, link(out) if out else "bench/RESULTS.md",
                                 link(chart) if chart else None)
        readme_text = replace_readme_summary(text, summary)
    if chart:
        draw_chart(results, rows, chart)
    if out:
        _write(out, markdown)
    else:
        sys.stdout.write(markdown)
    if readme_text is not None:
        _write(readme, readme_text)
    return results, rows


def self_test():
    """Runs the tests of this script, bench/test_report.py (statistics and report on synthetic
    data)."""
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, pattern="test_report.py", top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    return 0 if result.wasSuccessful() else 1


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="bench/report.py",
        description="Writes the benchmark report from the raw results of bench/run.")
    parser.add_argument("raw_dir", nargs="?", help="raw results directory written by bench/run")
    parser.add_argument("--out", help="write the Markdown report here (default: standard output)")
    parser.add_argument("--chart", help="draw the ratio chart into this PNG file")
    parser.add_argument("--readme", help="replace the summary section of this README")
    parser.add_argument("--self-test", action="store_true",
                        help="check the statistics and the report on synthetic data, then exit")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test()
    if not args.raw_dir:
        parser.error("RAW_DIR is required (or --self-test)")
    try:
        report(args.raw_dir, args.out, args.chart, args.readme)
    except (ReportError, OSError) as error:
        print(f"bench/report.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
