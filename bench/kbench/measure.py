"""The measuring, inside the benchmark's network namespace: the rounds, a client run with the
CPU counters read around it, and the idle-connection measurement. It computes no result: it
writes the raw counters (kbench/raw.py), and the report computes from them."""

import os
import resource
import shutil
import signal
import subprocess
import time

from .raw import RawWriter
from .servers import (Servers, build_dir_of, cpu_ticks, fd_count, port_of, proc_stat, rss_bytes,
                      tail)
from .settings import BenchError, log, read

PAGE_BYTES_AT_LEAST = 1151238


def machine_busy_ticks():
    """Busy time of all CPUs (user, nice, system, irq, softirq, steal), in clock ticks."""
    with open("/proc/stat", encoding="utf-8") as file:
        fields = file.readline().split()
    return sum(int(fields[index]) for index in (1, 2, 3, 6, 7, 8))


def own_children_ticks():
    """CPU time of this process's finished children, in clock ticks: around a client run, the
    client's own (the only child that ends in between)."""
    fields = proc_stat(os.getpid())
    return int(fields[13]) + int(fields[14])


def order_of(servers, round_number):
    """The servers' order in a round: it rotates from one round to the next (kestrel nginx h2o,
    then nginx h2o kestrel, then h2o kestrel nginx, with the other builds in turn)."""
    first = (round_number - 1) % len(servers)
    return servers[first:] + servers[:first]


class Bench:
    def __init__(self, settings, work, raw, nofile):
        self.settings, self.work, self.raw = settings, work, raw
        self.servers = Servers(settings, work, raw, nofile)

    def run_load(self, server, load, round_number):
        """Measures one load against one server."""
        settings = self.settings
        seconds = settings.seconds_of(load)
        port = port_of(server)
        log_name = f"wrk/r{round_number}-{server}-{load.name}.txt"
        errors = os.path.join(self.work, "client.err")
        self.servers.serve_with(server)
        log(f"round {round_number}: {server} {load.name}")
        if settings.warmup > 0:
            with open(errors, "w") as err:
                warm = run_client(load.command(port, settings.warmup), subprocess.DEVNULL, err,
                                  settings.warmup + 30)
            if warm != 0:
                raise BenchError(f"the warm-up failed for {server} {load.name}: "
                                 f"{tail(errors, 3)}")
        pids = self.servers.pids(server)
        busy_before = machine_busy_ticks()
        own_before = own_children_ticks()
        start_ns = time.time_ns()
        before = cpu_ticks(pids)
        with open(self.raw.path(log_name), "w") as out, open(errors, "w") as err:
            status = run_client(load.command(port, seconds), out, err, seconds + 30)
        after = cpu_ticks(pids)
        own_after = own_children_ticks()
        busy_after = machine_busy_ticks()
        end_ns = time.time_ns()
        if status != 0:
            raise BenchError(f"the client failed for {server} {load.name} (log: "
                             f"{self.raw.path(log_name)}): {tail(errors, 3)}")
        self.servers.alive_or_die(server, load.name)
        if os.path.getsize(self.raw.path(log_name)) == 0:
            raise BenchError(f"the client printed nothing for {server} {load.name}")
        self.raw.run(round_number, server, load.name, load.request, load.connections, log_name,
                     before, after, own_before, own_after, busy_before, busy_after, start_ns,
                     end_ns)

    def measure_idle(self, server, round_number):
        """RSS growth per connection with the idle connections open."""
        count = self.settings.idle_count
        self.servers.serve_with(server)
        pids = self.servers.pids(server)
        log(f"round {round_number}: {server} with {count} idle connections")
        fd_before, rss_before = fd_count(pids), rss_bytes(pids)
        out, err = os.path.join(self.work, "idle.out"), os.path.join(self.work, "idle.err")
        with open(out, "w") as stdout, open(err, "w") as stderr:
            idle = subprocess.Popen([os.path.join(self.work, "idle_connections"),
                                     str(port_of(server)), str(count)],
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
        self.servers.processes["idle"] = idle
        self.servers.remember_pid(idle.pid, "idle_connections")
        connected = None
        for _ in range(600):
            with open(out, encoding="utf-8") as file:
                line = next((line for line in file if line.startswith("connected")), None)
            if line:
                connected = int(line.split()[1])
                break
            if idle.poll() is not None:
                raise BenchError(f"idle_connections failed: {tail(err, 100)}")
            time.sleep(0.1)
        if connected is None:
            raise BenchError("idle_connections did not connect within 60 s")
        if connected <= 0:
            raise BenchError(f"idle_connections connected nothing: {tail(err, 100)}")
        if os.path.getsize(err):
            log(f"idle_connections: {' '.join(open(err).read().splitlines()[:3])}")
        # Wait until the server holds them all, then give it a moment before measuring.
        for _ in range(200):
            if fd_count(pids) - fd_before >= connected:
                break
            time.sleep(0.1)
        time.sleep(1)
        fd_after, rss_after = fd_count(pids), rss_bytes(pids)
        self.servers.stop("idle")
        self.servers.alive_or_die(server, "the idle connections")
        # Let the server close them before anything else runs.
        for _ in range(200):
            if fd_count(pids) <= fd_before + 8:
                break
            time.sleep(0.1)
        self.raw.idle(round_number, server, count, connected, fd_before, fd_after, rss_before,
                      rss_after)

    def fetch_pages(self):
        """The page fetched from kestrel_demo, for nginx and h2o; the other builds' page names
        their own directory, and the compared commit may serve another page altogether."""
        settings, work, repo = self.settings, self.work, self.settings.repo
        log("starting kestrel_demo to fetch the page")
        self.servers.start_kestrel()
        page = os.path.join(work, "www/index.html")
        if subprocess.run(["curl", "-s", "--max-time", "20", "-o", page,
                           f"http://127.0.0.1:{port_of('kestrel')}/"]).returncode:
            raise BenchError("cannot fetch the page from kestrel_demo")
        with open(page, "rb") as file:
            content = file.read()
        if len(content) < PAGE_BYTES_AT_LEAST:
            raise BenchError(f"the page fetched from kestrel_demo has only {len(content)} bytes")
        log(f"page: {len(content)} bytes")
        own_dir = f"{repo}/build/release/".encode()
        for server in settings.servers:
            if not server.startswith("kestrel_"):
                continue
            if own_dir not in content:
                raise BenchError(f"the page does not name the directory {repo}/build/release/")
            with open(os.path.join(work, f"{server}-page.html"), "wb") as file:
                file.write(content.replace(own_dir, f"{build_dir_of(repo, server)}/".encode()))
        if settings.compare_full:
            short = settings.compare_short
            log(f"starting the build of {short} to fetch its page")
            self.servers.start_kestrel("kestrel_base")
            own = os.path.join(work, "kestrel_base-own-page.html")
            if subprocess.run(["curl", "-s", "--max-time", "20", "-o", own,
                               f"http://127.0.0.1:{port_of('kestrel')}/"]).returncode:
                raise BenchError(f"cannot fetch the page from {short}")
            expected = os.path.join(work, "kestrel_base-page.html")
            with open(own, "rb") as a, open(expected, "rb") as b:
                same = a.read() == b.read()
            if same:
                self.raw.meta("compare_page", "same")
            else:
                size = os.path.getsize(own)
                self.raw.meta("compare_page", f"differs: {size} bytes")
                log(f"note: {short} serves another page ({size} bytes): its page rows compare "
                    f"different pages")
                shutil.move(own, expected)
        return len(content)

    def rounds(self):
        settings, servers = self.settings, self.servers
        for round_number in range(1, settings.rounds + 1):
            servers.start_round()
            order = order_of(settings.servers, round_number)
            for server in order:
                self.measure_idle(server, round_number)
            for load in settings.loads:
                for server in order:
                    if load.runs_against(server):
                        self.run_load(server, load, round_number)


def run_client(command, stdout, stderr, limit):
    """Runs a client to its end (killed after LIMIT seconds): its exit status."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                              timeout=limit).returncode
    except subprocess.TimeoutExpired:
        return 124


def raise_nofile(count):
    """The open-file limit for the servers (inherited): 65536, or the hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536, max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        log(f"warning: open-file limit is {hard} (the hard limit), not 65536")
    nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if nofile < count + 256:
        raise BenchError(f"the open-file limit ({nofile}) is too low for {count} idle "
                         f"connections")
    return nofile


def in_namespace(repo):
    """bench/run --in-namespace: everything that runs inside `unshare -n`."""
    settings = read(repo)
    work, raw = os.environ["BENCH_WORK"], RawWriter(os.environ["BENCH_RAW"])

    def leave(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, leave)
    signal.signal(signal.SIGINT, leave)
    bench = None
    try:
        if subprocess.run(["ip", "link", "set", "lo", "up"]).returncode:
            raise BenchError("cannot bring up the loopback interface")
        # More client ports for the idle connections (this namespace only).
        subprocess.run(["sysctl", "-q", "-w", "net.ipv4.ip_local_port_range=1024 65535"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        nofile = raise_nofile(settings.idle_count)
        raw.meta("nofile", nofile)
        raw.meta("clock_ticks", os.sysconf("SC_CLK_TCK"))
        os.makedirs(os.path.join(work, "www"), exist_ok=True)
        raw.start_tables()
        bench = Bench(settings, work, raw, nofile)
        size = bench.fetch_pages()
        raw.meta("page_bytes", size)
        raw.meta("measure_started", int(time.time()))
        raw.meta("load_measure_start", loadavg())
        if settings.hog:
            bench.servers.start_hog()
        bench.rounds()
        bench.servers.stop_all()
        raw.meta("finished", int(time.time()))
        raw.meta("load_after", loadavg())
    except BenchError as error:
        log(f"error: {error}")
        return 1
    finally:
        if bench:
            bench.servers.stop_all()
    return 0


def loadavg():
    with open("/proc/loadavg", encoding="utf-8") as file:
        return file.read().strip()
