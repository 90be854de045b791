"""bench/run outside the namespace: the tree's state, the packages, the builds, the raw-results
directory and its meta.txt, then bench/run again inside `unshare -n` (kbench/measure.py), then
the report."""

import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from . import measure
from .raw import RawWriter, ReportError
from .report import report
from .settings import BenchError, log, read

PACKAGES = ("wrk", "apache2-utils", "nginx", "h2o", "curl", "iproute2", "util-linux", "procps",
            "g++", "cmake", "ninja-build", "python3", "python3-matplotlib")
# The files the report writes: edits to them do not make the tree dirty.
REPORT_FILES = ("bench/RESULTS.md", "bench/ratios.png", "README.md")
SUMMARY_BEGIN, SUMMARY_END = "<!-- bench summary: begin", "<!-- bench summary: end"


def git(*arguments):
    """Its output, or None when it failed."""
    done = subprocess.run(["git", *arguments], capture_output=True, text=True)
    return done.stdout if done.returncode == 0 else None


def without_summary(text):
    """The README without its summary section (the report writes that)."""
    lines, inside = [], False
    for line in text.splitlines():
        if line.startswith(SUMMARY_BEGIN):
            inside = True
        if not inside:
            lines.append(line)
        if line.startswith(SUMMARY_END):
            inside = False
    return lines


def tree_edits():
    """The tracked files whose content differs from the commit. The files the report writes
    do not count, but for the README's lines outside its summary section."""
    status = git("--no-optional-locks", "status", "--porcelain", "--untracked-files=no", "--",
                 ".", *(f":(exclude){path}" for path in REPORT_FILES)) or ""
    edits = [line[3:] for line in status.splitlines()]
    committed = git("show", "HEAD:README.md")
    try:
        with open("README.md", encoding="utf-8") as file:
            current = file.read()
    except OSError:
        current = None
    if committed is None or current is None or without_summary(committed) != without_summary(current):
        edits.append("README.md")
    return edits


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True,
                          text=True)
    return "install ok installed" in done.stdout


def install_packages():
    missing = [package for package in PACKAGES if not installed(package)]
    if missing:
        log(f"installing {' '.join(missing)}")
        # Keep the nginx and h2o packages from starting their system services (port 80) while
        # installing. The benchmark never uses those services: it runs its own instances, with
        # their own configuration files, inside its network namespace.
        policy, placed = "/usr/sbin/policy-rc.d", False
        if not os.path.exists(policy):
            with open(policy, "w", encoding="utf-8") as file:
                file.write("#!/bin/sh\nexit 101\n")
            os.chmod(policy, 0o755)
            placed = True
        environ = {**os.environ, "DEBIAN_FRONTEND": "noninteractive"}
        try:
            status = subprocess.run(["apt-get", "update", "-qq"], env=environ,
                                    timeout=600).returncode
            if status == 0:
                status = subprocess.run(["apt-get", "install", "-y", "-qq",
                                         "--no-install-recommends", *missing], env=environ,
                                        timeout=1200).returncode
        except subprocess.TimeoutExpired:
            status = 124
        finally:
            if placed:
                os.remove(policy)
        if status:
            raise BenchError(f"apt-get failed (status {status})")
        # Under systemd the packages also enable their services for the next boot: undo that
        # (and stop them, should one have started anyway) for the services this run installed.
        if os.path.isdir("/run/systemd/system"):
            for package in ("nginx", "h2o"):
                if package in missing:
                    log(f"disabling the {package} system service that the package installed")
                    if subprocess.run(["timeout", "60", "systemctl", "disable", "--now", package],
                                      capture_output=True).returncode:
                        log(f"warning: could not disable the {package} service")
    for tool, what in (("wrk", "wrk"), ("ab", "ab (apache2-utils)"), ("nginx", "nginx"),
                       ("h2o", "h2o")):
        if not shutil.which(tool):
            raise BenchError(f"{what} is not on PATH")
    if subprocess.run(["/usr/bin/python3", "-c", "import matplotlib"],
                      capture_output=True).returncode:
        raise BenchError("python3-matplotlib does not load")


def step(command, what, limit, quiet=False):
    """A build step: its output to standard error (or nowhere), a time limit."""
    try:
        status = subprocess.run(command, stdout=subprocess.DEVNULL if quiet else sys.stderr,
                                timeout=limit).returncode
    except subprocess.TimeoutExpired:
        status = 124
    if status:
        raise BenchError(what)


def build(settings):
    """The release preset, and the other builds measured beside it (a variant's cache made with
    other flags is dropped: a flag left out would stay set); the compared commit's binary, or
    ""."""
    builds = [("build/release", [], "the release preset")]
    if settings.locality:
        builds.append(("build/release-unpinned", ["-DKESTREL_LOCALITY=OFF"],
                       "the release preset without pinning (build/release-unpinned)"))
    if settings.variant_flags:
        builds.append(("build/release-variant", settings.variant_flags,
                       f"the release preset with {settings.variant_cmake} "
                       f"(build/release-variant)"))
        flags_file = "build/release-variant/bench-variant-cmake.txt"
        last = open(flags_file).read().rstrip("\n") if os.path.exists(flags_file) else None
        if last != settings.variant_cmake and os.path.exists("build/release-variant/CMakeCache.txt"):
            os.remove("build/release-variant/CMakeCache.txt")
    for directory, flags, what in builds:
        log(f"building {what}")
        step(["cmake", "--preset", "release", "-B", directory, *flags],
             f"cmake for {directory} failed", 600, quiet=True)
        if directory == "build/release-variant":
            with open(flags_file, "w", encoding="utf-8") as file:
                file.write(settings.variant_cmake + "\n")
        step(["cmake", "--build", directory], f"the build of {directory} failed", 1800)
        if not os.access(f"{directory}/kestrel_demo", os.X_OK):
            raise BenchError(f"{directory}/kestrel_demo is missing")
    if not settings.compare_full:
        return ""
    log(f"building {settings.compare_short} with its release preset (bench/build-commit)")
    done = subprocess.run(["bench/build-commit", settings.compare_full], stdout=subprocess.PIPE,
                          text=True)
    if done.returncode:
        raise BenchError(f"the build of {settings.compare_short} (BENCH_COMPARE_COMMIT) failed")
    return done.stdout.strip()


def first_line(command):
    done = subprocess.run(command, capture_output=True, text=True)
    return (done.stdout + done.stderr).split("\n")[0]


def write_meta(raw, settings, started, load_before, commit, tree, edits, compare_binary):
    meta = raw.meta
    for key, value in (("started", started), ("commit", commit), ("tree", tree),
                       ("dirty_files", " ".join(edits)), ("command", settings.command()),
                       ("rounds", settings.rounds), ("seconds", settings.seconds),
                       ("client_seconds", settings.client_seconds), ("warmup", settings.warmup),
                       ("idle_connections", settings.idle_count),
                       ("locality", int(settings.locality)), ("hog", int(settings.hog)),
                       ("variant_cmake", settings.variant_cmake)):
        meta(key, value)
    if settings.compare_full:
        meta("compare_commit", settings.compare_short)
        meta("compare_commit_full", settings.compare_full)
        meta("compare_binary", compare_binary)
    meta("loads", " ".join(load.name for load in settings.loads))
    meta("nproc", os.cpu_count())
    with open("/proc/cpuinfo", encoding="utf-8") as file:
        model = next((line.split(": ", 1)[1].strip() for line in file
                      if line.startswith("model name")), "")
    meta("cpu_model", model)
    with open("/proc/meminfo", encoding="utf-8") as file:
        meta("mem_total_kb", next(line.split()[1] for line in file
                                  if line.startswith("MemTotal:")))
    meta("kernel", platform.release())
    meta("load_before", load_before)
    meta("nginx_version", first_line(["nginx", "-v"]))
    meta("h2o_version", first_line(["h2o", "--version"]))
    meta("wrk_version", first_line(["wrk", "-v"]))
    meta("ab_version", first_line(["ab", "-V"]))


def budget(settings):
    """The time limit of the measuring, in seconds: up to 35 s around each client run, 20 s
    more for a start of a build of kestrel_demo when there are several, 120 s a server a round
    for the start and the idle connections."""
    builds = sum(1 for server in settings.servers if server.startswith("kestrel"))
    per_round = 0
    for load in settings.loads:
        for server in settings.servers:
            if load.runs_against(server):
                per_round += settings.warmup + settings.seconds_of(load) + 35
                per_round += 20 if builds > 1 and server.startswith("kestrel") else 0
    return settings.rounds * (per_round + len(settings.servers) * 120 + 90) + 300


def run_in_namespace(settings, work, raw_dir, compare_binary):
    """bench/run --in-namespace inside `unshare -n`, under a time limit. timeout puts it in its
    own process group, out of reach of a terminal's Ctrl-C: INT and TERM are passed on as TERM,
    which it answers by stopping the servers."""
    limit = budget(settings)
    environ = {**os.environ, "BENCH_WORK": work, "BENCH_RAW": raw_dir,
               "BENCH_COMPARE_BINARY": compare_binary}
    inner = subprocess.Popen(["timeout", "-k", "30", str(limit), "unshare", "-n", "--",
                              "/usr/bin/python3", os.path.abspath("bench/run"),
                              "--in-namespace"], env=environ)
    passing = lambda *_: inner.send_signal(signal.SIGTERM)  # noqa: E731
    previous = {number: signal.signal(number, passing) for number in (signal.SIGINT,
                                                                      signal.SIGTERM)}
    try:
        status = inner.wait()
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if status == 124:
        log(f"error: the benchmark did not finish within {limit} s")
    return status


def clean_up(work, keep):
    """Anything the inner run left behind (it cleans up itself unless it was killed)."""
    try:
        with open(os.path.join(work, "pids"), encoding="utf-8") as file:
            remembered = [line.split(" ", 1) for line in file.read().splitlines()]
    except OSError:
        remembered = []
    for pid, name in remembered:
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as file:
                comm = file.read().strip()
            if comm and name.startswith(comm):
                os.kill(int(pid), signal.SIGKILL)
        except (OSError, ValueError):
            pass
    if keep:
        log(f"work directory kept: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)


def outside(repo, arguments):
    started, load_before = int(time.time()), measure.loadavg()
    if os.geteuid() != 0:
        raise BenchError("run as root (it installs packages and creates a network namespace)")
    if arguments:
        raise BenchError("bench/run takes no arguments (settings are environment variables)")
    settings = read(repo)
    # Results must say which code they measured: a commit, unless told otherwise.
    commit = (git("rev-parse", "--short", "HEAD") or "").strip()
    if commit:
        edits = tree_edits()
        tree = "dirty" if edits else "clean"
    else:
        commit, tree, edits = "unknown", "unknown", []
    if tree != "clean" and os.environ.get("BENCH_ALLOW_DIRTY", "0") != "1":
        if tree == "dirty":
            log(f"tracked files with edits not committed: {' '.join(edits)}")
            raise BenchError("the tree has uncommitted edits: commit them, or set "
                             "BENCH_ALLOW_DIRTY=1 to measure anyway (the report then says it "
                             "was made from an uncommitted tree)")
        raise BenchError("not a git checkout: set BENCH_ALLOW_DIRTY=1 to measure anyway")
    install_packages()
    compare_binary = build(settings)

    work = tempfile.mkdtemp(prefix="kestrel-bench.", dir="/tmp")
    try:
        log("building bench/idle_connections.cpp")
        step(["g++", "-O2", "-std=c++20", "-Wall", "-Wextra", "-o",
              os.path.join(work, "idle_connections"), "bench/idle_connections.cpp"],
             "building idle_connections failed", 300)
        name = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        raw_dir = os.path.join(repo, "build/bench", name)
        os.makedirs(os.path.join(raw_dir, "wrk"))
        latest = os.path.join(repo, "build/bench/latest")
        if os.path.islink(latest) or os.path.exists(latest):
            os.remove(latest)
        os.symlink(name, latest)
        write_meta(RawWriter(raw_dir), settings, started, load_before, commit, tree, edits,
                   compare_binary)
        status = run_in_namespace(settings, work, raw_dir, compare_binary)
    finally:
        clean_up(work, settings.keep)
    if status:
        return status

    relative = os.path.relpath(raw_dir, repo)
    if settings.publish:
        out, chart, readme = "bench/RESULTS.md", "bench/ratios.png", "README.md"
    else:
        out, chart, readme = f"{relative}/RESULTS.md", f"{relative}/ratios.png", None
    log(f"writing the report: {out}, {chart}" + (f", {readme}" if readme else ""))
    try:
        report(relative, out, chart, readme)
    except (ReportError, OSError) as error:
        raise BenchError(f"the report failed ({error}); the raw results are in {raw_dir}")
    with open(out, encoding="utf-8") as file:
        sys.stdout.write(file.read())
    log(f"raw results: {raw_dir} (bench/report.py regenerates the report from them)")
    return 0


def main(arguments):
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    os.chdir(repo)
    if arguments[:1] == ["--in-namespace"]:
        return measure.in_namespace(repo)
    try:
        return outside(repo, arguments)
    except BenchError as error:
        log(f"error: {error}")
        return 1

