"""The statistics of the report: the metrics, the medians and ratios against nginx and h2o, the
per-round ratios, and the comparisons between builds of kestrel_demo."""

import statistics
from dataclasses import dataclass

from .loads import CLIENT_LOADS, LOAD_BY_NAME, LOADS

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


# The goals, for the ratio kestrel_demo / nginx. nginx answers the POST with a bare `return
# 200`: no parsing, no output.
GOALS = {"page16_rps": ">= 1.15", "page16_p99": "<= 1.0", "missing16_p99": "<= 1.0",
         "missing128_rps": ">= 1.05", "post16_rps": ">= 1.0", "page16_cpu": "<= 0.9",
         "missing16_cpu": "<= 0.9", "post16_cpu": "<= 1.3", "idle_bpc": "<= 0.5"}


def _metric(load, kind):
    key = f"{load.name}_{kind}"
    label = {"rps": f"{load.label}: requests/s", "p90": f"{load.label}: p90 latency (ms)",
             "p99": f"{load.label}: p99 latency (ms)",
             "cpu": f"CPU time per request, {load.label} (µs)"}[kind]
    return Metric(key, label, {"rps": "rps", "cpu": "cpu"}.get(kind, "ms"), GOALS.get(key, ""),
                  NO_FORM if load.request == "post" else ())


# The rows of the summary, in order: requests/s, p90 (all but the page) and p99 of the loads
# the goals are set on, then of the client shapes; the server's CPU time per request; memory.
_FIRST = tuple(load for load in LOADS if load not in CLIENT_LOADS)
METRICS = (
    *(_metric(load, kind) for load in _FIRST + CLIENT_LOADS
      for kind in ("rps", "p90", "p99") if kind != "p90" or load.request != "page"),
    *(_metric(load, "cpu") for load in _FIRST + CLIENT_LOADS if load.cpu_row),
    Metric("idle_bpc", "RSS growth per idle connection (bytes)", "bytes", GOALS["idle_bpc"]),
    Metric("idle_rss_before", "RSS before opening the idle connections (MiB)", "mib", ""),
    Metric("idle_rss_after", "RSS with the idle connections open (MiB)", "mib", ""),
)


@dataclass
class Row:
    metric: Metric
    kestrel: float  # median over the rounds
    nginx: float
    ratio: float  # kestrel / nginx, None when nginx's median is not positive
    h2o: float = None  # None when h2o was not measured (not applicable, or an older run)
    h2o_ratio: float = None  # kestrel / h2o
    per_round: tuple = ()  # kestrel / nginx in each round that measured both, in round order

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
                        _ratio(kestrel, h2o),
                        tuple(r for _, r in paired_ratios(results, metric.key, "kestrel",
                                                          "nginx"))))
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

def rounds_of(results, load):
    """Per server: how many rounds measured the load (its values in round order)."""
    return {server: len(results.values[(server, f"{load}_rps")]) for server in SERVERS
            if (server, f"{load}_rps") in results.values}


def too_few_rounds(results):
    """The client-shape loads with fewer than ROUNDS_NEEDED rounds for some server."""
    return [load.name for load in LOADS if load.client_shape and rounds_of(results, load.name)
            and min(rounds_of(results, load.name).values()) < ROUNDS_NEEDED]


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


def client_rows(results):
    """Per load measured: (load, the CPUs its client's threads can keep busy, {server: (median
    client CPU time per request in µs, median CPUs the client kept busy)})."""
    nproc = int(results.meta["nproc"])
    rows = []
    for load in LOADS:
        per_server = {}
        for server in SERVERS:
            cpu = results.values.get((server, f"{load.name}_client_cpu"))
            if cpu:
                busy = results.values[(server, f"{load.name}_client_cpus")]
                per_server[server] = (statistics.median(cpu), statistics.median(busy))
        if per_server:
            usable = 1 if load.cpu is not None else min(load.threads, nproc)
            rows.append((load, usable, per_server))
    return rows
