"""The raw-results directory that bench/run writes and the report reads:

  meta.txt   key=value lines: commit and tree state, command, settings, machine, load,
             versions, and per server whether it answers `connection: close` when it closes
  runs.tsv   one line per measured client run: round, server, run name, scenario, connections,
             client log (relative to the directory), and raw counters read around the run: the
             server's CPU ticks (utime + stime of its processes), bench/run's own finished
             children's CPU ticks (the client), the machine's busy ticks (all CPUs), and the
             clock in nanoseconds
  wrk/       the client's output of each measured run (wrk's, or ab's for the ab load)
  idle.tsv   one line per idle-connection measurement: round, server, connections asked and
             made, the server's descriptors and RSS (bytes) before and with them open
"""

import os


class ReportError(Exception):
    """Raw results that cannot be read or make no sense."""


RUN_COLUMNS = ("round", "server", "run", "scenario", "connections", "log",
               "server_ticks_before", "server_ticks_after", "own_ticks_before",
               "own_ticks_after", "busy_ticks_before", "busy_ticks_after", "start_ns", "end_ns")
IDLE_COLUMNS = ("round", "server", "asked", "connected", "fds_before", "fds_after",
                "rss_before", "rss_after")
META_REQUIRED = ("commit", "tree", "command", "rounds", "seconds", "warmup", "idle_connections",
                 "nproc", "clock_ticks")


class RawWriter:
    """Writes a raw-results directory: meta.txt a line at a time, runs.tsv and idle.tsv."""

    def __init__(self, directory):
        self.directory = directory

    def path(self, name):
        return os.path.join(self.directory, name)

    def _append(self, name, line):
        with open(self.path(name), "a", encoding="utf-8") as file:
            file.write(line + "\n")

    def meta(self, key, value):
        """One key=value line, on one line."""
        self._append("meta.txt", f"{key}={str(value).replace(chr(10), ' ')}")

    def start_tables(self):
        for name, columns in (("runs.tsv", RUN_COLUMNS), ("idle.tsv", IDLE_COLUMNS)):
            with open(self.path(name), "w", encoding="utf-8") as file:
                file.write("\t".join(columns) + "\n")

    def run(self, *values):
        assert len(values) == len(RUN_COLUMNS)
        self._append("runs.tsv", "\t".join(str(value) for value in values))

    def idle(self, *values):
        assert len(values) == len(IDLE_COLUMNS)
        self._append("idle.tsv", "\t".join(str(value) for value in values))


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


