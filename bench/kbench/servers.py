"""The servers inside the benchmark's network namespace: the builds of kestrel_demo (one at a
time on their port), nginx and h2o (their configurations), starting, checking and stopping
them, and reading their processes' CPU time, memory and descriptors."""

import os
import signal
import subprocess
import time

from .settings import BenchError, log

PORTS = {"kestrel": 3000, "nginx": 3001, "h2o": 3002}
FORM_BODY = "name=Ann&email=a%40b.c&hidden1=hidden+value"


def port_of(server):
    return PORTS["kestrel" if server.startswith("kestrel") else server]


def build_dir_of(repo, server):
    """The build directory of a build of kestrel_demo (absolute)."""
    if server == "kestrel_base":
        return os.path.dirname(os.environ["BENCH_COMPARE_BINARY"])
    return os.path.join(repo, {"kestrel": "build/release",
                               "kestrel_unpinned": "build/release-unpinned",
                               "kestrel_variant": "build/release-variant"}[server])


def proc_stat(pid):
    """The fields of /proc/PID/stat after the command name (state first)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as file:
        return file.read().rsplit(")", 1)[1].split()


def cpu_ticks(pids):
    """utime + stime, in clock ticks, summed over the processes."""
    return sum(int(fields[11]) + int(fields[12]) for fields in map(proc_stat, pids))


def rss_bytes(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup", encoding="utf-8") as file:
            total += sum(int(line.split()[1]) * 1024 for line in file
                         if line.startswith("Rss:"))
    return total


def fd_count(pids):
    total = 0
    for pid in pids:
        try:
            total += len(os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            pass
    return total


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def children_of(pid):
    found = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True, text=True)
    return [int(child) for child in found.stdout.split()]


def curl(*arguments):
    """curl -s with a time limit: its -w output, or "" when it failed."""
    done = subprocess.run(["curl", "-s", "--max-time", "20", *arguments], capture_output=True,
                          text=True)
    return done.stdout


class Servers:
    """The servers of one run, their processes remembered in WORK/pids so that bench/run can
    kill whatever is left should this process itself be killed."""

    def __init__(self, settings, work, raw, nofile):
        self.settings, self.work, self.raw, self.nofile = settings, work, raw, nofile
        self.processes = {}  # kestrel (whichever build runs), nginx, h2o, hog, idle
        self.nginx_workers = []
        self.kestrel_running = None
        self.close_checked = set()

    def remember_pid(self, pid, name):
        with open(os.path.join(self.work, "pids"), "a", encoding="utf-8") as file:
            file.write(f"{pid} {name}\n")

    def spawn(self, role, name, command, errors, stdout=subprocess.DEVNULL):
        """Starts a process in the background, its standard error appended to ERRORS (and its
        standard output too when STDOUT is "errors")."""
        with open(errors, "ab") as file:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stderr=file,
                                       stdout=file if stdout == "errors" else stdout)
        self.processes[role] = process
        self.remember_pid(process.pid, name)
        return process

    def stop(self, role):
        """SIGTERM, up to 5 s, then SIGKILL."""
        process = self.processes.pop(role, None)
        if process is None:
            return
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if role == "kestrel":
            self.kestrel_running = None

    def stop_servers(self):
        for role in ("kestrel", "nginx", "h2o"):
            self.stop(role)

    def stop_all(self):
        for role in ("hog", "idle"):
            self.stop(role)
        self.stop_servers()

    def wait_http(self, server, process, errors):
        """Waits until something answers HTTP on the server's port (10 s at most)."""
        port = port_of(server)
        for _ in range(100):
            if process.poll() is not None:
                raise BenchError(f"{server} exited during start-up: {tail(errors)}")
            code = curl("-o", "/dev/null", "--max-time", "2", "-w", "%{http_code}",
                        f"http://127.0.0.1:{port}/missing")
            if code and code != "000":
                return
            time.sleep(0.1)
        raise BenchError(f"{server} does not answer on 127.0.0.1:{port} after 10 s")

    def start_kestrel(self, build="kestrel"):
        """Starts a build of kestrel_demo; another that runs on the port is stopped first."""
        self.stop("kestrel")
        errors = os.path.join(self.work, "kestrel.err")
        binary = os.path.join(build_dir_of(self.settings.repo, build), "kestrel_demo")
        process = self.spawn("kestrel", "kestrel_demo", [binary], errors)
        self.kestrel_running = build
        self.wait_http("kestrel_demo", process, errors)

    def start_peer(self, name, conf, test, command, stdout, log_name):
        """Starts nginx or h2o with CONF (a copy goes into the raw results), once it has
        accepted it (TEST, the same command checking it)."""
        run_dir = os.path.join(self.work, name)
        os.makedirs(run_dir, exist_ok=True)
        for path in (os.path.join(run_dir, f"{name}.conf"), self.raw.path(f"{name}.conf")):
            with open(path, "w", encoding="utf-8") as file:
                file.write(conf)
        stderr = os.path.join(run_dir, "stderr")
        with open(stderr, "ab") as errors:
            if subprocess.run([name, *test, *command], stdout=errors, stderr=errors,
                              timeout=20).returncode:
                raise BenchError(f"{name} rejects its configuration: {tail(stderr)}")
        process = self.spawn(name, name, [name, *command], stderr, stdout)
        self.wait_http(name, process, os.path.join(run_dir, log_name))
        return process

    def start_nginx(self):
        run_dir = os.path.join(self.work, "nginx")
        with open(os.path.join(self.settings.repo, "bench/nginx.conf"), encoding="utf-8") as file:
            conf = (file.read().replace("@RUN_DIR@", run_dir)
                    .replace("@DOC_ROOT@", os.path.join(self.work, "www"))
                    .replace("@NOFILE@", str(self.nofile)))
        process = self.start_peer("nginx", conf, ["-t", "-q"],
                                  ["-p", f"{run_dir}/", "-c", f"{run_dir}/nginx.conf", "-e",
                                   f"{run_dir}/error.log"], None, "error.log")
        for _ in range(100):
            workers = children_of(process.pid)
            if len(workers) == 2:
                break
            time.sleep(0.1)
        if len(workers) != 2:
            raise BenchError(f"nginx has no 2 worker processes (has: {workers})")
        self.nginx_workers = workers
        for worker in workers:
            self.remember_pid(worker, "nginx")

    def start_h2o(self):
        run_dir = os.path.join(self.work, "h2o")
        process = self.start_peer("h2o", h2o_conf(run_dir, os.path.join(self.work, "www")),
                                  ["-t"], ["-c", f"{run_dir}/h2o.conf"], "errors", "stderr")
        # h2o starts an idle helper (a perl process that would annotate a crash's backtrace): it
        # serves nothing and is not counted, but it is remembered so that it cannot outlive the
        # run.
        for child in children_of(process.pid):
            try:
                with open(f"/proc/{child}/comm", encoding="utf-8") as file:
                    name = file.read().strip()
            except OSError:
                name = "unknown"
            self.remember_pid(child, name)

    def start_round(self):
        """Fresh servers, so that the memory measurement starts from a just-started process."""
        self.stop_servers()
        self.start_kestrel()
        self.start_nginx()
        self.start_h2o()
        for server in ("kestrel", "nginx", "h2o"):
            self.check(server)

    def pids(self, server):
        """The processes whose memory and CPU time count for a server (nginx: master and
        workers; h2o: its one process, whose /proc/PID/stat covers all its threads, not its idle
        crash-report helper)."""
        role = "kestrel" if server.startswith("kestrel") else server
        pid = self.processes[role].pid
        return [pid, *self.nginx_workers] if server == "nginx" else [pid]

    def alive_or_die(self, server, what):
        """Our own child is polled (a child that ended stays a zombie until it is), nginx's
        workers are looked for."""
        process = self.processes["kestrel" if server.startswith("kestrel") else server]
        for pid in self.pids(server):
            if (process.poll() is not None) if pid == process.pid else not alive(pid):
                raise BenchError(f"{server} (pid {pid}) is gone after {what}")

    def serve_with(self, server):
        """Makes sure the server about to be measured runs: the builds of kestrel_demo take
        turns on their port (a build started anew is checked again)."""
        if server.startswith("kestrel") and self.kestrel_running != server:
            self.start_kestrel(server)
            self.check(server)

    def check(self, server):
        """Checks that a server answers the request kinds as expected. h2o answers other paths
        with its own 404 page (a short body) and has no form handling: its POST is not
        checked."""
        page = os.path.join(self.work, "www/index.html")
        if server.startswith("kestrel_"):  # the page names the directory of its binary
            page = os.path.join(self.work, f"{server}-page.html")
        url = f"http://127.0.0.1:{port_of(server)}/"
        body = os.path.join(self.work, "check.body")
        result = curl("-o", body, "-w", "%{http_code} %{size_download}", url)
        if result.split(" ")[0] != "200" or not same_file(body, page):
            raise BenchError(f"{server}: GET / does not give the page (status and size: "
                             f"{result})")
        result = curl("-o", "/dev/null", "-w", "%{http_code} %{size_download}", url + "missing")
        if server == "h2o":
            if result.split(" ")[0] != "404":
                raise BenchError(f"{server}: GET /missing gives '{result}', not a 404")
        else:
            if result != "404 0":
                raise BenchError(f"{server}: GET /missing gives '{result}', not '404 0'")
            result = curl("-o", "/dev/null", "-w", "%{http_code} %{size_download}", "-H",
                          "content-type: application/x-www-form-urlencoded", "--data-binary",
                          FORM_BODY, url)
            if result != "200 0":
                raise BenchError(f"{server}: POST / gives '{result}', not '200 0'")
        # `connection: close`: two requests in one curl; the second must need a new connection,
        # so the server closed the first. Whether the answer says `connection: close` is
        # recorded: wrk reconnects at once when it does; when it does not, wrk sends its next
        # request on the closed connection, counts a read error, and reconnects then (the
        # report labels those errors).
        headers = os.path.join(self.work, "check.headers")
        result = curl("-o", "/dev/null", "-o", "/dev/null", "-D", headers, "-w",
                      "%{http_code} %{num_connects} ", "-H", "connection: close",
                      url + "missing", url + "missing")
        if result != "404 1 404 1 ":
            raise BenchError(f"{server}: two GET /missing with connection: close give "
                             f"'{result}' (status and new connections of each), not "
                             f"'404 1 404 1'")
        if server not in self.close_checked:
            self.close_checked.add(server)
            with open(headers, encoding="latin-1") as file:
                announced = any(line.lower().replace(" ", "").replace("\t", "")
                                .startswith("connection:close") for line in file)
            self.raw.meta(f"close_announced_{server}", "yes" if announced else "no")
            if not announced:
                log(f"note: {server} closes after connection: close without answering "
                    f"connection: close")

    def start_hog(self):
        """A process that keeps the last CPU busy for the whole measurement."""
        cpu = os.cpu_count() - 1
        process = self.spawn("hog", "bash", ["taskset", "-c", str(cpu), "bash", "-c",
                                             "while :; do :; done"], os.devnull)
        log(f"a busy process (pid {process.pid}) keeps CPU {cpu} busy while measuring")


def tail(path, lines=5):
    try:
        with open(path, encoding="utf-8", errors="replace") as file:
            return " ".join(file.read().splitlines()[-lines:])
    except OSError:
        return ""


def same_file(a, b):
    try:
        with open(a, "rb") as first, open(b, "rb") as second:
            return first.read() == second.read()
    except OSError:
        return False


def h2o_conf(run_dir, doc_root):
    """h2o's configuration: the same page bytes as nginx (the same directory, so the same
    index.html), h2o's own 404 for every other path, 2 threads like nginx's 2 workers, no
    access log (h2o writes none unless told to)."""
    return f"""\
# h2o configuration written by bench/run: the second peer, on 127.0.0.1:{PORTS['h2o']}, in the
# foreground (worker mode) inside the benchmark's network namespace.
user: root                  # bench/run runs as root; the page lives in a private temp dir
pid-file: {run_dir}/h2o.pid
error-log: {run_dir}/error.log
num-threads: 2              # like nginx's 2 worker processes
max-connections: 16384      # like nginx's worker_connections (the default, 1024, is too few
                            # for the idle-connection measurement)
http1-request-timeout: 75   # idle keep-alive connections stay open, like keepalive_timeout 75s
listen:
  host: 127.0.0.1
  port: {PORTS['h2o']}
file.mime.addtypes:         # the content type kestrel_demo and nginx send with the page
  "text/html; charset=utf-8": .html
hosts:
  default:
    paths:
      /:
        file.dir: {doc_root}   # index.html: the page fetched from kestrel_demo
"""
