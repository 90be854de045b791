"""Reading a raw-results directory into every per-run value."""

import os
from dataclasses import dataclass, field

from .clients import parse_client
from .raw import IDLE_COLUMNS, RUN_COLUMNS, ReportError, read_meta, read_tsv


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
        # The client's CPU time per request, and how many CPUs it kept busy: a client that
        # fills the CPUs its threads can use is the ceiling of its load.
        add(server, f"{run}_client_cpu", own_ticks * 1e6 / hz / wrk.requests, round_number)
        add(server, f"{run}_client_cpus", own_ticks / hz / seconds, round_number)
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

