"""bench/run's settings, from the environment (BENCH_*), and its log."""

import os
import re
import subprocess
import sys
import time
from dataclasses import dataclass

from . import loads

# The settings bench/run records with its command line, in this order.
NAMES = ("BENCH_ROUNDS", "BENCH_SECONDS", "BENCH_CLIENT_SECONDS", "BENCH_WARMUP",
         "BENCH_IDLE_CONNECTIONS", "BENCH_KEEP", "BENCH_ALLOW_DIRTY", "BENCH_PUBLISH",
         "BENCH_LOCALITY", "BENCH_HOG", "BENCH_VARIANT_CMAKE", "BENCH_COMPARE_COMMIT",
         "BENCH_LOADS")
CMAKE_FLAG = re.compile(r"^-D[A-Za-z_][A-Za-z0-9_]*(:[A-Z]+)?=.*$")


class BenchError(Exception):
    """Something that stops the benchmark: bench/run says what and exits with status 1."""


def log(message):
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


@dataclass
class Settings:
    repo: str
    rounds: int
    seconds: int  # the goal loads and the page at 1 connection
    client_seconds: int  # the other client-shape loads
    warmup: int
    idle_count: int
    publish: bool
    locality: bool
    hog: bool
    keep: bool
    variant_cmake: str
    variant_flags: list
    compare_full: str  # the full id of BENCH_COMPARE_COMMIT, or ""
    compare_short: str
    loads: tuple

    @property
    def servers(self):
        """Every server measured, in the rotation's order."""
        return (("kestrel", "nginx", "h2o") + ("kestrel_unpinned",) * self.locality +
                ("kestrel_variant",) * bool(self.variant_flags) +
                ("kestrel_base",) * bool(self.compare_full))

    def command(self):
        """The command line as run, with the settings it set."""
        return "".join(f"{name}={os.environ[name]} " for name in NAMES
                       if os.environ.get(name)) + "bench/run"

    def seconds_of(self, load):
        return self.seconds if load.full_length else self.client_seconds


def _positive(name, text, what="a positive integer", allow_zero=False):
    if not re.fullmatch(r"[0-9]+" if allow_zero else r"[1-9][0-9]*", text):
        raise BenchError(f"{name} must be {what}")
    return int(text)


def _flag(environ, name, default="0"):
    value = environ.get(name) or default
    if value not in ("0", "1"):
        raise BenchError(f"{name} must be 0 or 1")
    return value == "1"


def read(repo, environ=os.environ):
    """The settings in effect; BenchError when one is not valid."""
    get = environ.get
    rounds = _positive("rounds", get("BENCH_ROUNDS") or "3")
    seconds = _positive("run_seconds", get("BENCH_SECONDS") or "5")
    client_seconds = _positive("client_seconds",
                               get("BENCH_CLIENT_SECONDS") or str(min(seconds, 3)))
    warmup = _positive("BENCH_WARMUP", get("BENCH_WARMUP") or "1", "a non-negative integer",
                       allow_zero=True)
    idle_count = _positive("idle_count", get("BENCH_IDLE_CONNECTIONS") or "10000")
    if idle_count > 60000:
        raise BenchError("BENCH_IDLE_CONNECTIONS must be at most 60000")
    variant_cmake = get("BENCH_VARIANT_CMAKE", "")
    flags = variant_cmake.split()
    for flag in flags:
        if not CMAKE_FLAG.match(flag):
            raise BenchError(f"BENCH_VARIANT_CMAKE takes cmake -D flags (-DNAME=VALUE), not "
                             f"'{flag}'")
    compare_full = compare_short = ""
    if get("BENCH_COMPARE_COMMIT"):
        wanted = get("BENCH_COMPARE_COMMIT")
        found = subprocess.run(["git", "rev-parse", "--verify", "--quiet", f"{wanted}^{{commit}}"],
                               cwd=repo, capture_output=True, text=True)
        if found.returncode != 0:
            raise BenchError(f"BENCH_COMPARE_COMMIT: '{wanted}' names no commit of this "
                             f"repository")
        compare_full = found.stdout.strip()
        compare_short = subprocess.run(["git", "rev-parse", "--short", compare_full], cwd=repo,
                                       capture_output=True, text=True, check=True).stdout.strip()
    try:
        chosen = loads.select(get("BENCH_LOADS", ""))
    except ValueError as error:
        raise BenchError(str(error)) from None
    return Settings(repo, rounds, seconds, client_seconds, warmup, idle_count,
                    _flag(environ, "BENCH_PUBLISH", "1"), _flag(environ, "BENCH_LOCALITY"),
                    _flag(environ, "BENCH_HOG"),
                    get("BENCH_KEEP", "0") == "1", variant_cmake, flags, compare_full,
                    compare_short, chosen)
