"""The loads: one table that gives the client's command for bench/run and the labels for the
report. The order of the table is the order every round runs them in."""

from dataclasses import dataclass

# The path each request kind asks for. `close` is the 404 again, every request on a new
# connection; `post` the small form of bench/post.lua.
PATHS = {"page": "/", "missing": "/missing", "post": "/", "close": "/missing"}
# wrk's options for a request kind beyond a plain GET.
WRK_EXTRA = {"post": ("-s", "bench/post.lua"), "close": ("-H", "Connection: close")}
# ab's -n must follow -t, where it is only a ceiling.
AB_CEILING = "100000000"


@dataclass(frozen=True)
class Load:
    name: str  # the run name in runs.tsv, and the start of its metric keys
    label: str  # the start of its metrics' labels
    request: str  # page, missing, post or close: the scenario column of runs.tsv
    connections: int
    threads: int = 2  # wrk's threads (ab has one)
    tool: str = "wrk"  # wrk or ab
    cpu: int = None  # the CPU the client is confined to (taskset -c), if any
    # The client-shape loads drift from run to run: they need ROUNDS_NEEDED rounds.
    client_shape: bool = True
    # Runs BENCH_SECONDS (the goal loads, and the page at 1 connection); the other client-shape
    # loads run BENCH_CLIENT_SECONDS.
    full_length: bool = False
    cpu_row: bool = True  # the server's CPU time per request in the summary

    @property
    def not_found(self):
        """GET /missing: the p90 row too."""
        return self.request in ("missing", "close")

    @property
    def client(self):
        """The client's command line, as the report shows it."""
        if self.tool == "ab":
            return f"ab -k -c {self.connections}"
        words = [] if self.cpu is None else [f"taskset -c {self.cpu}"]
        words.append(f"wrk -t{self.threads} -c{self.connections}")
        extra = WRK_EXTRA.get(self.request)
        if extra:
            words.append(f"{extra[0]} {extra[1]}" if extra[0] == "-s" else f"{extra[0]} '{extra[1]}'")
        return " ".join(words)

    def command(self, port, seconds):
        """The client's command for a run of SECONDS against 127.0.0.1:PORT. wrk --latency
        prints its latency distribution (50, 75, 90 and 99 %), which the report reads; ab prints
        its percentiles (whole milliseconds) anyway, -r counts a failed receive instead of
        ending the run, -q leaves out the progress lines."""
        url = f"http://127.0.0.1:{port}{PATHS[self.request]}"
        if self.tool == "ab":
            return ["ab", "-k", "-r", "-q", "-c", str(self.connections), "-s", "5",
                    "-t", str(seconds), "-n", AB_CEILING, url]
        pinned = [] if self.cpu is None else ["taskset", "-c", str(self.cpu)]
        return [*pinned, "wrk", f"-t{self.threads}", f"-c{self.connections}", "--latency",
                "--timeout", "5s", *WRK_EXTRA.get(self.request, ()), f"-d{seconds}s", url]

    def runs_against(self, server):
        """h2o has no form handling: its POST would not compare, so it is not measured."""
        return not (server == "h2o" and self.request == "post")


def _goal(name, label, request, connections, cpu_row=True):
    """A load the goals are set on: wrk's two threads, BENCH_SECONDS."""
    return Load(name, label, request, connections, threads=2, client_shape=False,
                full_length=True, cpu_row=cpu_row)


# The connection: close load goes last: the connections it closes linger in TIME_WAIT.
LOADS = (
    # Both a goal load and a single-threaded client: a browser fetching the page.
    Load("page1", "GET / (page), 1 connection", "page", 1, threads=1, full_length=True,
         cpu_row=False),
    _goal("page16", "GET / (page), 16 connections", "page", 16),
    _goal("page128", "GET / (page), 128 connections", "page", 128, cpu_row=False),
    _goal("missing16", "GET /missing (404), 16 connections", "missing", 16),
    _goal("missing128", "GET /missing (404), 128 connections", "missing", 128, cpu_row=False),
    _goal("post16", "POST / (form), 16 connections", "post", 16),
    # The clients' shapes: one client thread (a browser's network thread, a script), ab (one
    # thread, HTTP/1.0), a client confined to one CPU (all its packets arrive there), more
    # client threads than CPUs.
    Load("missing1", "GET /missing (404), 1 connection, one client thread", "missing", 1,
         threads=1),
    Load("missing16t1", "GET /missing (404), 16 connections, one client thread", "missing", 16,
         threads=1),
    Load("page16t1", "GET / (page), 16 connections, one client thread", "page", 16, threads=1),
    # A browser opens up to 6 connections to a host, from its one network thread.
    Load("page6t1", "GET / (page), 6 connections, one client thread", "page", 6, threads=1),
    Load("missing16ab", "GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0)",
         "missing", 16, tool="ab", threads=1),
    Load("page16cpu0", "GET / (page), 16 connections, client confined to CPU 0", "page", 16,
         cpu=0),
    Load("missing16cpu0", "GET /missing (404), 16 connections, client confined to CPU 0",
         "missing", 16, cpu=0),
    # One client thread confined to one CPU: what one thread of a client can send and read.
    Load("page16cpu0t1", "GET / (page), 16 connections, one client thread confined to CPU 0",
         "page", 16, threads=1, cpu=0),
    Load("missing16cpu0t1", "GET /missing (404), 16 connections, one client thread confined "
         "to CPU 0", "missing", 16, threads=1, cpu=0),
    Load("missing16t4", "GET /missing (404), 16 connections, 4 client threads", "missing", 16,
         threads=4),
    _goal("close16", "GET /missing (404), connection: close, 16 connections", "close", 16),
)
LOAD_BY_NAME = {load.name: load for load in LOADS}
# The loads added for the clients' shapes (the page at 1 connection was there before them).
CLIENT_LOADS = tuple(load for load in LOADS if load.client_shape and not load.full_length)


def select(wanted):
    """The loads BENCH_LOADS names (separated by spaces or commas; all when empty), always in
    the order of the table. Raises ValueError for a name no load has."""
    names = wanted.replace(",", " ").split()
    for name in names:
        if name not in LOAD_BY_NAME:
            raise ValueError(f"BENCH_LOADS: no load is called '{name}' (the loads: "
                             f"{' '.join(load.name for load in LOADS)})")
    return tuple(load for load in LOADS if not names or load.name in names)
