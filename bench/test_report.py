"""Tests of bench/report.py: the reading of wrk's output and of the raw results, the statistics,
the report, the README summary and the chart, on a small synthetic raw set (no network, no
measuring). Python 3 standard library only; the chart is checked when python3-matplotlib is
there.

    python3 -m unittest discover -s bench -p 'test_*.py'   # from the top of the tree
    bench/report.py --self-test                        # the same, through the tool
"""

import importlib.util
import os
import statistics
import sys
import tempfile
import unittest

# The benchmark's package, kbench, sits beside this file, in a folder that is not a package.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kbench.clients import parse_ab, parse_client, parse_wrk  # noqa: E402
from kbench.loads import LOADS  # noqa: E402
from kbench.raw import IDLE_COLUMNS, RUN_COLUMNS, ReportError  # noqa: E402
from kbench.render import (README_BEGIN, README_END, readme_summary, render,  # noqa: E402
                           replace_readme_summary)
from kbench.report import main  # noqa: E402
from kbench.results import Results, load  # noqa: E402
from kbench.stats import (COMPARE_FLOOR, METRICS, ROUNDS_NEEDED, Metric, build_wins,  # noqa: E402
                          client_rows, compare_rows, paired_ratios, summarize, too_few_rounds)


# ----------------------------------------------------------------------------------------------
# A small synthetic raw set
# ----------------------------------------------------------------------------------------------

def _wrk_text(requests, rps, p99, non2xx=0, errors=(0, 0, 0, 0), p90="1.10ms"):
    text = ("Running 5s test @ http://127.0.0.1:3000/\n"
            "  2 threads and 16 connections\n"
            "  Thread Stats   Avg      Stdev     Max   +/- Stdev\n"
            "    Latency     1.00ms  200.00us   5.00ms   70.00%\n"
            "    Req/Sec     1.00k   100.00     1.20k    70.00%\n"
            "  Latency Distribution\n"
            "     50%  900.00us\n"
            "     75%    1.00ms\n"
            f"     90%    {p90}\n"
            f"     99%    {p99}\n"
            f"  {requests} requests in 5.00s, 1.00MB read\n")
    if any(errors):
        text += "  Socket errors: connect {}, read {}, write {}, timeout {}\n".format(*errors)
    if non2xx:
        text += f"  Non-2xx or 3xx responses: {non2xx}\n"
    return text + f"Requests/sec:   {rps}\nTransfer/sec:      1.00MB\n"


def _ab_text(requests, rps, p90_ms, p99_ms, non2xx=0, failed=0, kept=None):
    """ab -k's output (ApacheBench 2.3), percentiles in whole milliseconds."""
    kept = requests if kept is None else kept
    text = ("This is ApacheBench, Version 2.3 <$Revision: 1913912 $>\n"
            "Copyright 1996 Adam Twiss, Zeus Technology Ltd, http://www.zeustech.net/\n"
            "Licensed to The Apache Software Foundation, http://www.apache.org/\n\n"
            "Benchmarking 127.0.0.1 (be patient)...done\n\n\n"
            "Server Software:        \nServer Hostname:        127.0.0.1\n"
            "Server Port:            3000\n\nDocument Path:          /missing\n"
            "Document Length:        0 bytes\n\nConcurrency Level:      16\n"
            "Time taken for tests:   3.000 seconds\n"
            f"Complete requests:      {requests}\n"
            f"Failed requests:        {failed}\n")
    if failed:
        text += f"   (Connect: 0, Receive: {failed}, Length: 0, Exceptions: 0)\n"
    if non2xx:
        text += f"Non-2xx responses:      {non2xx}\n"
    text += (f"Keep-Alive requests:    {kept}\n"
             "Total transferred:      9738114 bytes\nHTML transferred:       0 bytes\n"
             f"Requests per second:    {rps} [#/sec] (mean)\n"
             "Time per request:       0.348 [ms] (mean)\n"
             "Time per request:       0.022 [ms] (mean, across all concurrent requests)\n"
             "Transfer rate:          4754.62 [Kbytes/sec] received\n\n"
             "Connection Times (ms)\n"
             "              min  mean[+/-sd] median   max\n"
             "Connect:        0    0   0.0      0       6\n"
             "Processing:     0    0   0.6      0       6\n"
             "Waiting:        0    0   0.6      0       6\n"
             "Total:          0    0   0.6      0       7\n\n"
             "Percentage of the requests served within a certain time (ms)\n"
             "  50%      0\n  66%      0\n  75%      0\n  80%      0\n"
             f"  90%      {p90_ms}\n  95%      {p99_ms}\n  98%      {p99_ms}\n"
             f"  99%      {p99_ms}\n 100%      {p99_ms + 3} (longest request)\n")
    return text


def make_synthetic_raw(directory, tree="clean", busy_extra=0, with_h2o=False,
                       with_unpinned=False, with_clients=False, with_variant=False, rounds=3,
                       with_base=False):
    """Three rounds unless told otherwise (the per-round values repeat every three rounds); per
    run the server uses 100 ticks (1 s at 100 Hz) and wrk 50 ticks. Without h2o it is a run
    made before h2o and the connection: close load were added; without the clients, one made
    before the client-shape loads were added."""
    os.makedirs(os.path.join(directory, "wrk"), exist_ok=True)
    meta = {"commit": "abc1234", "tree": tree, "dirty_files": "src/a.cpp" if tree != "clean"
            else "", "command": "BENCH_ROUNDS=3 bench/run", "rounds": "3", "seconds": "5",
            "warmup": "1", "idle_connections": "100", "nproc": "2", "clock_ticks": "100",
            "cpu_model": "Test CPU", "mem_total_kb": "1048576", "kernel": "6.1.0",
            "load_before": "0.50 0.40 0.30 1/100 42", "load_measure_start": "1.50 0.60 0.35",
            "load_after": "1.90 1.00 0.50", "nofile": "65536",
            "nginx_version": "nginx version: nginx/1.22.1",
            "wrk_version": "wrk debian/4.1.0-3+b2 [epoll] Copyright (C) 2012 Will Glozer",
            "started": "1700000000", "measure_started": "1700000100", "finished": "1700000400"}
    if with_h2o:
        meta.update({"h2o_version": "h2o version 2.2.5", "close_announced_kestrel": "no",
                     "close_announced_nginx": "yes", "close_announced_h2o": "yes"})
    if with_unpinned:
        meta.update({"locality": "1", "hog": "1"})
    if with_clients:
        meta.update({"client_seconds": "3", "command": f"BENCH_ROUNDS={rounds} bench/run",
                     "ab_version": "This is ApacheBench, Version 2.3 <$Revision: 1913912 $>"})
    if with_variant:
        meta["variant_cmake"] = "-DKESTREL_PLACEMENT=spread"
    if with_base:
        meta.update({"compare_commit": "def5678", "compare_commit_full": "def5678" + "0" * 33,
                     "compare_binary": "/tmp/builds/def5678/build/kestrel_demo",
                     "compare_page": "same",
                     "command": "BENCH_COMPARE_COMMIT=def5678 BENCH_ROUNDS=3 bench/run"})
    meta["rounds"] = str(rounds)
    with open(os.path.join(directory, "meta.txt"), "w", encoding="utf-8") as file:
        file.writelines(f"{key}={value}\n" for key, value in meta.items())
    # (run, scenario, connections) -> server -> per round (requests, rps, p99 text)
    plan = {
        ("page16", "page", 16): {
            "kestrel": [(10000, "2000.00", "12.00ms"), (10000, "2400.00", "10.00ms"),
                        (10000, "2100.00", "11.00ms")],
            "nginx": [(10000, "1700.00", "15.00ms"), (10000, "1800.00", "14.00ms"),
                      (10000, "1750.00", "16.00ms")]},
        ("missing16", "missing", 16): {
            "kestrel": [(20000, "4000.00", "800.00us")] * 3,
            "nginx": [(20000, "5000.00", "1.00ms")] * 3},
    }
    if with_h2o:
        plan[("page16", "page", 16)]["h2o"] = [(10000, "1600.00", "20.00ms"),
                                               (10000, "1500.00", "22.00ms"),
                                               (10000, "1400.00", "21.00ms")]
        plan[("missing16", "missing", 16)]["h2o"] = [(20000, "8000.00", "400.00us")] * 3
        # h2o has no form handling: no POST run of its.
        plan[("post16", "post", 16)] = {"kestrel": [(30000, "6000.00", "700.00us")] * 3,
                                        "nginx": [(30000, "6500.00", "600.00us")] * 3}
        plan[("close16", "close", 16)] = {
            "kestrel": [(10000, "2000.00", "2.00ms")] * 3,
            "nginx": [(10000, "2500.00", "1.60ms")] * 3,
            "h2o": [(10000, "4000.00", "1.00ms")] * 3}
    if with_unpinned:
        # The pinned build: ahead on the page; on the 404 one run fell into a bad mode.
        plan[("page16", "page", 16)]["kestrel_unpinned"] = [(10000, "1000.00", "30.00ms")] * 3
        plan[("missing16", "missing", 16)]["kestrel"] = [
            (20000, "8000.00", "150.00us"), (20000, "3000.00", "2.00ms"),
            (20000, "8200.00", "140.00us")]
        plan[("missing16", "missing", 16)]["kestrel_unpinned"] = [
            (20000, "4000.00", "900.00us"), (20000, "4100.00", "1.00ms"),
            (20000, "3900.00", "950.00us")]
    if with_clients:
        # One client thread, ab, a client on one CPU, 4 client threads (only some of them: the
        # report handles each the same way).
        plan[("missing1", "missing", 1)] = {
            "kestrel": [(30000, "9000.00", "150.00us"), (30000, "6000.00", "300.00us"),
                        (30000, "9100.00", "140.00us")],
            "nginx": [(30000, "10000.00", "120.00us")] * 3}
        plan[("missing16ab", "missing", 16)] = {  # ab: p90 and p99 in whole ms
            "kestrel": [(90000, "45000.00", 1, 4), (90000, "47000.00", 0, 3),
                        (90000, "30000.00", 2, 6)],
            "nginx": [(80000, "40000.00", 0, 2)] * 3}
        plan[("page16cpu0", "page", 16)] = {
            "kestrel": [(6000, "1200.00", "20.00ms")] * 3,
            "nginx": [(7000, "1400.00", "18.00ms")] * 3}
        if with_variant:
            plan[("missing1", "missing", 1)]["kestrel_variant"] = [
                (30000, "9050.00", "150.00us")] * 3
    if with_variant:
        plan[("page16", "page", 16)]["kestrel_variant"] = [(10000, "2300.00", "9.00ms")] * 3
        plan[("missing16", "missing", 16)]["kestrel_variant"] = [
            (20000, "4000.00", "1.00ms"), (20000, "3000.00", "1.00ms"),
            (20000, "4000.00", "1.00ms")]
    if with_base:
        # The other commit: per round, the page 1.00, 1.20 and 0.84 times as fast as this one
        # (CPU per request 80 µs against 100), the 404 0.91, 1.00 and 0.93 times.
        plan[("page16", "page", 16)]["kestrel_base"] = [
            (12500, "2000.00", "11.00ms"), (12500, "2000.00", "12.00ms"),
            (12500, "2500.00", "10.00ms")]
        plan[("missing16", "missing", 16)]["kestrel_base"] = [
            (20000, "4400.00", "700.00us"), (20000, "4000.00", "800.00us"),
            (20000, "4300.00", "750.00us")]
    runs = ["\t".join(RUN_COLUMNS)]
    clock = 0
    for round_number in range(1, rounds + 1):
        for (run, scenario, connections), servers in plan.items():
            for server, per_round in servers.items():
                requests, rps, *latency = per_round[(round_number - 1) % 3]
                non2xx = requests - 1 if scenario in ("missing", "close") else 0
                errors = (0, 2, 0, 1) if (server, round_number) == ("nginx", 2) else (0, 0, 0, 0)
                if (server, scenario) == ("kestrel", "close"):
                    errors = (0, requests, 0, 1)  # closed unannounced, and one timeout
                p90 = "1.50ms" if scenario == "close" else "1.10ms"
                log = f"wrk/r{round_number}-{server}-{run}.txt"
                if run.endswith("ab"):
                    # nginx's second round: 5 answers after which the connection was not kept.
                    kept = requests - 5 if (server, round_number) == ("nginx", 2) else None
                    text = _ab_text(requests, rps, *latency, non2xx=non2xx, kept=kept)
                else:
                    text = _wrk_text(requests, rps, latency[0], non2xx, errors, p90)
                with open(os.path.join(directory, log), "w", encoding="utf-8") as file:
                    file.write(text)
                # 2 s on 2 CPUs at 100 Hz is 400 ticks: other load = busy_extra / 4 %.
                busy = 150 + busy_extra
                runs.append("\t".join(str(v) for v in (
                    round_number, server, run, scenario, connections, log, 1000, 1100, 7, 57,
                    clock, clock + busy, 10**9, 3 * 10**9)))
                clock += 1000
    with open(os.path.join(directory, "runs.tsv"), "w", encoding="utf-8") as file:
        file.write("\n".join(runs) + "\n")
    idle = ["\t".join(IDLE_COLUMNS)]
    for round_number in range(1, rounds + 1):
        for server, before, growth in (("kestrel", 5 << 20, 45000 + round_number * 100),
                                       ("nginx", 28 << 20, 53000),
                                       ("h2o", 12 << 20, 60000))[:3 if with_h2o else 2]:
            idle.append("\t".join(str(v) for v in (
                round_number, server, 100, 100, 5, 105, before, before + growth)))
    with open(os.path.join(directory, "idle.tsv"), "w", encoding="utf-8") as file:
        file.write("\n".join(idle) + "\n")


class ReportTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.raw = self.directory.name

    def tearDown(self):
        self.directory.cleanup()

    def test_wrk_units_and_counts(self):
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "850.00us")).p99_us, 850)
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "1ms", p90="620.00us")).p90_us, 620)
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "1ms")).p90_us, 1100)
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "1.52ms")).p99_us, 1520)
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "1.20s")).p99_us, 1.2e6)
        self.assertEqual(parse_wrk(_wrk_text(5, "1.5", "2.00m")).p99_us, 1.2e8)
        out = parse_wrk(_wrk_text(7, "3.25", "1ms", non2xx=4, errors=(1, 2, 3, 4)))
        self.assertEqual((out.requests, out.rps, out.non2xx, out.socket_errors, out.read_errors),
                         (7, 3.25, 4, 10, 2))
        with self.assertRaises(ReportError):
            parse_wrk("unable to connect to 127.0.0.1:3000 Connection refused\n")

    def test_median_and_goals(self):
        self.assertEqual(statistics.median([3, 1, 2]), 2)
        self.assertEqual(statistics.median([4, 1, 3, 2]), 2.5)
        at_least, at_most = Metric("a", "a", "rps", ">= 1.15"), Metric("b", "b", "ms", "<= 1.0")
        self.assertTrue(at_least.met(1.15))
        self.assertFalse(at_least.met(1.149))
        self.assertTrue(at_most.met(1.0))
        self.assertFalse(at_most.met(1.01))
        self.assertIsNone(Metric("c", "c", "rps", "").met(2.0))
        self.assertIsNone(at_most.met(None))

    def test_report_from_raw(self):
        make_synthetic_raw(self.raw)
        results = load(self.raw)
        rows = {row.metric.key: row for row in summarize(results)}
        self.assertEqual(rows["page16_rps"].kestrel, 2100)
        self.assertEqual(rows["page16_rps"].nginx, 1750)
        self.assertAlmostEqual(rows["page16_rps"].ratio, 1.2)
        self.assertTrue(rows["page16_rps"].met)
        self.assertEqual(rows["page16_p99"].kestrel, 11000)
        self.assertIsNone(rows["missing16_rps"].met)  # no goal at 16 connections
        self.assertEqual(rows["page16_cpu"].kestrel, 100)  # 1 s / 10,000 requests
        self.assertEqual(rows["idle_bpc"].kestrel, 452)
        self.assertEqual(rows["idle_bpc"].nginx, 530)
        self.assertNotIn("page1_rps", rows)  # not measured: no row
        for check in results.checks:
            self.assertAlmostEqual(check.other_load, 0)
            self.assertEqual(check.unexpected, 1 if check.run == "missing16" else 0)

        markdown = render(results, list(rows.values()))
        expected = [
            "- Command: `BENCH_ROUNDS=3 bench/run`; settings in effect: BENCH_ROUNDS=3, "
            "BENCH_SECONDS=5, BENCH_WARMUP=1, BENCH_IDLE_CONNECTIONS=100; open-file limit 65536 "
            "for both servers",
            "- kestrel_demo: Release build of commit abc1234; nginx/1.22.1 with bench/nginx.conf "
            "(2 workers, sendfile, access log off); wrk debian/4.1.0-3+b2",
            "- Machine: 2 CPUs (Test CPU), 1.0 GiB, Linux 6.1.0",
            "- Load average (1, 5, 15 min): 0.50 0.40 0.30 before the run; 1.50 0.60 0.35 when "
            "measuring began (after the build); 1.90 1.00 0.50 after measuring",
            "- Date: 2023-11-14 22:20 UTC; the run took 6 min 40 s, of which 5 min 0 s measuring",
            "- Medians of 3 rounds; each value is one 5 s wrk run after a 1 s warm-up, wrk on the "
            "same machine (-t1 for 1 connection, -t2 otherwise), all on loopback in one private "
            "network namespace. Ratio = kestrel_demo / nginx.",
            "| GET / (page), 16 connections: requests/s | 2100 | 1750 | 1.20 | 1.18, 1.33, 1.20 | "
            ">= 1.15 | yes |",
            "| GET / (page), 16 connections: p99 latency (ms) | 11.00 | 15.00 | 0.73 | 0.80, 0.71, "
            "0.69 | <= 1.0 | yes |",
            "| GET /missing (404), 16 connections: requests/s | 4000 | 5000 | 0.80 | 0.80, 0.80, "
            "0.80 |  |  |",
            "| CPU time per request, GET /missing (404), 16 connections (µs) | 50.0 | 50.0 | "
            "1.00 | 1.00, 1.00, 1.00 | <= 0.9 | **no** |",
            "| RSS growth per idle connection (bytes) | 452 | 530 | 0.85 | 0.85, 0.85, 0.85 | "
            "<= 0.5 | **no** |",
            "| RSS before opening the idle connections (MiB) | 5.0 | 28.0 | 0.18 | 0.18, 0.18, "
            "0.18 |  |  |",
            "| GET / (page), 16 connections: requests/s | 2000, 2400, 2100 | 1700, 1800, 1750 |",
            "| page16 | nginx | 30000 | 0 | 3 | 0, 0, 0 |",
            "| missing16 | kestrel | 60000 | 3 | 0 | 0, 0, 0 |",
            "| nginx | 3 | 100 | 100 | 100 |",
        ]
        for line in expected:
            self.assertIn(line + "\n", markdown)
        self.assertNotIn("uncommitted", markdown)
        self.assertNotIn("Warning", markdown)

    def test_h2o_and_connection_close(self):
        make_synthetic_raw(self.raw, with_h2o=True)
        results = load(self.raw)
        rows = {row.metric.key: row for row in summarize(results)}
        self.assertEqual(rows["page16_rps"].h2o, 1500)
        self.assertAlmostEqual(rows["page16_rps"].h2o_ratio, 1.4)
        self.assertEqual(rows["missing16_p90"].kestrel, 1100)
        self.assertIsNone(rows["post16_rps"].h2o)  # not measured: not applicable
        self.assertIsNone(rows["post16_rps"].h2o_ratio)
        self.assertEqual(rows["close16_p90"].nginx, 1500)
        self.assertEqual(rows["close16_p99"].kestrel, 2000)
        self.assertEqual(rows["close16_cpu"].h2o, 100)
        self.assertEqual(rows["idle_bpc"].h2o, 600)
        close = {c.server: c for c in results.checks if c.run == "close16" and c.round == 1}
        self.assertEqual((close["kestrel"].unannounced_closes, close["kestrel"].socket_errors,
                          close["kestrel"].unexpected), (10000, 1, 1))
        self.assertEqual(close["h2o"].unannounced_closes, 0)

        markdown = render(results, list(rows.values()))
        self.assertTrue(markdown.startswith("# kestrel_demo against nginx and h2o\n"))
        expected = [
            "- kestrel_demo: Release build of commit abc1234; nginx/1.22.1 with bench/nginx.conf "
            "(2 workers, sendfile, access log off); h2o 2.2.5 with the configuration bench/run "
            "writes (2 threads, file handler, no access log); wrk debian/4.1.0-3+b2",
            "| Metric | kestrel_demo | nginx | h2o | Ratio | Ratio in each round | Goal | Met | "
            "Ratio to h2o |",
            "| GET / (page), 16 connections: requests/s | 2100 | 1750 | 1500 | 1.20 | 1.18, 1.33, "
            "1.20 | >= 1.15 | yes | 1.40 |",
            "| GET /missing (404), 16 connections: p90 latency (ms) | 1.10 | 1.10 | 1.10 | 1.00 "
            "| 1.00, 1.00, 1.00 |  |  | 1.00 |",
            "| GET /missing (404), 16 connections: p99 latency (ms) | 0.80 | 1.00 | 0.40 | 0.80 | "
            "0.80, 0.80, 0.80 | <= 1.0 | yes | 2.00 |",
            "| POST / (form), 16 connections: requests/s | 6000 | 6500 | n/a | 0.92 | 0.92, 0.92, "
            "0.92 | >= 1.0 | **no** | n/a |",
            "| GET /missing (404), connection: close, 16 connections: requests/s | 2000 | 2500 | "
            "4000 | 0.80 | 0.80, 0.80, 0.80 |  |  | 0.50 |",
            "| GET /missing (404), connection: close, 16 connections: p90 latency (ms) | 1.50 | "
            "1.50 | 1.50 | 1.00 | 1.00, 1.00, 1.00 |  |  | 1.00 |",
            "| RSS growth per idle connection (bytes) | 452 | 530 | 600 | 0.85 | 0.85, 0.85, 0.85 "
            "| <= 0.5 | **no** | 0.75 |",
            "| Metric | kestrel_demo | nginx | h2o |",
            "| POST / (form), 16 connections: requests/s | 6000, 6000, 6000 | 6500, 6500, 6500 | "
            "n/a |",
            "| close16 | kestrel | 30000 | 3 | 3 (and 30000 reads of a connection closed "
            "unannounced) | 0, 0, 0 |",
            "| close16 | h2o | 30000 | 3 | 0 | 0, 0, 0 |",
            "| close16 | nginx | 30000 | 3 | 3 | 0, 0, 0 |",
            "| h2o | 3 | 100 | 100 | 100 |",
        ]
        for line in expected:
            self.assertIn(line + "\n", markdown)
        self.assertIn("- h2o, n/a: the POST is not measured against h2o.", markdown)
        self.assertIn("- kestrel_demo closed the connection after a `Connection: close` request "
                      "without answering `connection: close`", markdown)
        # The README's summary and the chart keep to the goals against nginx.
        summary = readme_summary(results, list(rows.values()), "RESULTS.md", None)
        self.assertNotIn("h2o", summary)

    def test_pinned_against_unpinned_run_by_run(self):
        make_synthetic_raw(self.raw, with_unpinned=True)
        results = load(self.raw)
        markdown = render(results, summarize(results))
        self.assertIn("## Pinned workers against the unpinned build\n", markdown)
        self.assertIn("Another process kept the last CPU busy", markdown)
        for line in (
                "| GET / (page), 16 connections | 2000, 2400, 2100 | 1000, 1000, 1000 | "
                "12.00, 10.00, 11.00 | 30.00, 30.00, 30.00 | 2.10 | 2.00 | yes |",
                # The median is ahead, but one run is below 0.8 of the unpinned median.
                "| GET /missing (404), 16 connections | 8000, 3000, 8200 | 4000, 4100, 3900 | "
                "0.15, 2.00, 0.14 | 0.90, 1.00, 0.95 | 2.00 | 0.75 | **no** |",
                "| Metric | kestrel_demo | nginx | kestrel_demo unpinned |"):
            self.assertIn(line + "\n", markdown)
        # Every load measured with both builds is in the table, the client-shape ones too.
        both = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(both.cleanup)
        make_synthetic_raw(both.name, with_unpinned=True, with_clients=True)
        with open(os.path.join(both.name, "runs.tsv"), encoding="utf-8") as file:
            runs = file.read()
        extra = []
        for line in runs.splitlines():
            fields = line.split("\t")
            if fields[1] == "kestrel" and fields[2] in ("missing16ab", "page16cpu0"):
                fields[1] = "kestrel_unpinned"
                fields[5] = fields[5].replace("-kestrel-", "-kestrel_unpinned-")
                extra.append("\t".join(fields))
        for line in extra:
            name = line.split("\t")[5]
            with open(os.path.join(both.name, name.replace("-kestrel_unpinned-", "-kestrel-")),
                      encoding="utf-8") as source, \
                    open(os.path.join(both.name, name), "w", encoding="utf-8") as target:
                target.write(source.read())
        with open(os.path.join(both.name, "runs.tsv"), "a", encoding="utf-8") as file:
            file.write("\n".join(extra) + "\n")
        both_results = load(both.name)
        markdown = render(both_results, summarize(both_results))
        for line in (
                "| GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0) | 45000, "
                "47000, 30000 | 45000, 47000, 30000 | 4.00, 3.00, 6.00 | 4.00, 3.00, 6.00 | "
                "1.00 | 0.67 | **no** |",
                "| GET / (page), 16 connections, client confined to CPU 0 | 1200, 1200, 1200 | "
                "1200, 1200, 1200 | 20.00, 20.00, 20.00 | 20.00, 20.00, 20.00 | 1.00 | 1.00 | "
                "yes |"):
            self.assertIn(line + "\n", markdown)
        # Without the unpinned build there is no such section.
        plain = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(plain.cleanup)
        make_synthetic_raw(plain.name)
        plain_results = load(plain.name)
        self.assertNotIn("unpinned", render(plain_results, summarize(plain_results)))

    def test_ab_output(self):
        out = parse_ab(_ab_text(91869, "45931.38", 2, 4, non2xx=91869))
        self.assertEqual((out.requests, out.rps, out.p90_us, out.p99_us, out.non2xx,
                          out.socket_errors, out.not_kept_alive),
                         (91869, 45931.38, 2000, 4000, 91869, 0, 0))
        out = parse_ab(_ab_text(1000, "500.5", 0, 1, failed=3, kept=990))
        self.assertEqual((out.p90_us, out.non2xx, out.socket_errors, out.not_kept_alive),
                         (0, 0, 3, 10))
        # Either client's output is recognised by its content.
        self.assertEqual(parse_client(_ab_text(10, "5.0", 1, 2)).rps, 5.0)
        self.assertEqual(parse_client(_wrk_text(10, "6.0", "1ms")).rps, 6.0)
        with self.assertRaisesRegex(ReportError, "cannot read ab's output"):
            parse_ab("This is ApacheBench, Version 2.3\napr_socket_recv: Connection refused "
                     "(111)\n")

    def test_client_shape_loads_and_their_rounds(self):
        make_synthetic_raw(self.raw, with_clients=True)
        results = load(self.raw)
        rows = {row.metric.key: row for row in summarize(results)}
        self.assertEqual(rows["missing1_rps"].kestrel, 9000)
        self.assertAlmostEqual(rows["missing1_rps"].ratio, 0.9)
        self.assertEqual(rows["missing16ab_rps"].kestrel, 45000)
        self.assertEqual(rows["missing16ab_p90"].kestrel, 1000)  # 1, 0, 2 ms
        self.assertEqual(rows["missing16ab_p99"].nginx, 2000)
        self.assertEqual(rows["page16cpu0_p99"].kestrel, 20000)
        self.assertNotIn("page16cpu0_p90", rows)  # p90 rows for the 404 loads only
        self.assertNotIn("missing16t4_rps", rows)  # not measured: no row
        self.assertEqual(too_few_rounds(results), ["missing1", "missing16ab", "page16cpu0"])
        ab = {(c.server, c.round): c for c in results.checks if c.run == "missing16ab"}
        self.assertEqual((ab[("nginx", 2)].not_kept_alive, ab[("kestrel", 1)].unexpected),
                         (5, 1))

        markdown = render(results, list(rows.values()))
        for line in (
                "- kestrel_demo: Release build of commit abc1234; nginx/1.22.1 with "
                "bench/nginx.conf (2 workers, sendfile, access log off); wrk debian/4.1.0-3+b2, "
                "ab 2.3",
                "- Command: `BENCH_ROUNDS=3 bench/run`; settings in effect: BENCH_ROUNDS=3, "
                "BENCH_SECONDS=5, BENCH_CLIENT_SECONDS=3, BENCH_WARMUP=1, "
                "BENCH_IDLE_CONNECTIONS=100; open-file limit 65536 for both servers",
                "**3 client-shape loads measured in fewer than 7 rounds: too few rounds to beat "
                "the drift (missing1, missing16ab, page16cpu0). Their medians are not figures to "
                "quote: run with BENCH_ROUNDS=7 or more.**",
                "| GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0): requests/s | "
                "45000 | 40000 | 1.12 | 1.12, 1.18, 0.75 |  |  |",
                "| GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0): p90 latency "
                "(ms) | 1.00 | 0.00 | n/a |  |  |  |",
                "| GET /missing (404), 1 connection, one client thread: requests/s | 9000, 6000, "
                "9100 | 10000, 10000, 10000 |",
                "| missing16ab | nginx | 240000 | 3 | 0 (and 5 answers after which the connection "
                "was not kept) | 0, 0, 0 |",
                "| Load | Client | Rounds | Enough rounds |",
                "| page16: GET / (page), 16 connections | `wrk -t2 -c16` | 3 |  |",
                "| missing1: GET /missing (404), 1 connection, one client thread | `wrk -t1 -c1` | "
                "3 | **too few rounds to beat the drift** |",
                "| missing16ab: GET /missing (404), 16 connections, ab -k (one thread, HTTP/1.0) | "
                "`ab -k -c 16` | 3 | **too few rounds to beat the drift** |",
                "| page16cpu0: GET / (page), 16 connections, client confined to CPU 0 | "
                "`taskset -c 0 wrk -t2 -c16` | 3 | **too few rounds to beat the drift** |"):
            self.assertIn(line + "\n", markdown)
        self.assertIn("- ab -k: ApacheBench sends HTTP/1.0 requests", markdown)
        self.assertIn("- The client-shape loads (one client thread, ab, a client confined to "
                      "one CPU, 4 client threads) run 3 s each", markdown)

        # Seven rounds are enough: no flag.
        seven = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(seven.cleanup)
        make_synthetic_raw(seven.name, with_clients=True, rounds=7)
        results = load(seven.name)
        self.assertEqual(too_few_rounds(results), [])
        markdown = render(results, summarize(results))
        self.assertIn("| missing1: GET /missing (404), 1 connection, one client thread | "
                      "`wrk -t1 -c1` | 7 | yes |\n", markdown)
        self.assertNotIn("too few rounds", markdown)
        self.assertEqual(summarize(results)[0].kestrel, 2100)  # page16: 2000 2400 2100 ... 2000

    def test_client_cpu_time_and_its_ceiling(self):
        # Every run: the client (bench/run's finished children) used 50 ticks at 100 Hz, 0.5 s
        # of CPU in a run of 2 s; the page at 16 connections made 10000 requests a run.
        make_synthetic_raw(self.raw, with_clients=True)
        results = load(self.raw)
        self.assertEqual(results.values[("kestrel", "page16_client_cpu")], [50.0] * 3)
        self.assertEqual(results.values[("nginx", "page16cpu0_client_cpus")], [0.25] * 3)
        usable = {row[0].name: row[1] for row in client_rows(results)}
        self.assertEqual(usable, {"page16": 2, "missing16": 2, "missing1": 1, "missing16ab": 1,
                                  "page16cpu0": 1})
        markdown = render(results, summarize(results))
        self.assertIn("## The client's CPU time", markdown)
        self.assertIn("| GET / (page), 16 connections, client confined to CPU 0 | `taskset -c 0 "
                      "wrk -t2 -c16` | 1 | 83.3 µs (0.25) | 71.4 µs (0.25) |\n", markdown)

    def test_every_load_has_its_rows(self):
        keys = {metric.key for metric in METRICS}
        self.assertEqual(len(keys), len(METRICS))
        for each in LOADS:
            self.assertIn(f"{each.name}_rps", keys)
            self.assertIn(f"{each.name}_p99", keys)
        self.assertEqual(ROUNDS_NEEDED, 7)

    def test_variant_against_pinned_and_unpinned(self):
        make_synthetic_raw(self.raw, with_unpinned=True, with_clients=True, with_variant=True)
        results = load(self.raw)
        markdown = render(results, summarize(results))
        for line in (
                "- kestrel_demo variant: the same tree built with `-DKESTREL_PLACEMENT=spread` "
                "(build/release-variant), measured as another server in the same rotation",
                "## The variant build against the pinned and unpinned builds",
                "| Load | Variant requests/s | Variant p99 (ms) | Variant ÷ pinned | Lowest run ÷ "
                "pinned | Variant ÷ unpinned | Lowest run ÷ unpinned |",
                "| GET / (page), 16 connections | 2300, 2300, 2300 | 9.00, 9.00, 9.00 | 1.10 | "
                "1.10 | 2.30 | 2.30 |",
                "| GET /missing (404), 16 connections | 4000, 3000, 4000 | 1.00, 1.00, 1.00 | "
                "0.50 | 0.38 | 1.00 | 0.75 |",
                # No unpinned run of this load: its cells stay n/a.
                "| GET /missing (404), 1 connection, one client thread | 9050, 9050, 9050 | "
                "0.15, 0.15, 0.15 | 1.01 | 1.01 | n/a | n/a |",
                "| Metric | kestrel_demo | nginx | kestrel_demo unpinned | kestrel_demo variant |",
                "## Which build wins which load",
                "- pinned: missing16 (2.00 over unpinned)",
                "- unpinned: no load",
                "- variant: page16 (1.10 over pinned)",
                "- within 2% (no build wins): missing1 (1.01)"):
            self.assertIn(line + "\n", markdown)
        wins = {each.name: (winner, margin) for each, winner, _, margin in build_wins(results)}
        self.assertEqual(set(wins), {"page16", "missing16", "missing1"})
        self.assertEqual(wins["page16"][0], "kestrel_variant")
        self.assertIsNone(wins["missing1"][0])

        # The variant alone against the pinned build: no unpinned columns.
        alone = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(alone.cleanup)
        make_synthetic_raw(alone.name, with_variant=True)
        results = load(alone.name)
        markdown = render(results, summarize(results))
        self.assertIn("| Load | Variant requests/s | Variant p99 (ms) | Variant ÷ pinned | "
                      "Lowest run ÷ pinned |\n", markdown)
        self.assertIn("| GET / (page), 16 connections | 2300, 2300, 2300 | 9.00, 9.00, 9.00 | "
                      "1.10 | 1.10 |\n", markdown)
        self.assertIn("(the unpinned build was not measured: BENCH_LOCALITY=1 adds it)",
                      markdown)
        self.assertNotIn("Pinned workers against the unpinned build", markdown)
        self.assertIn("- variant: page16 (1.10 over pinned)\n", markdown)
        # Without a variant there is no such section.
        plain = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(plain.cleanup)
        make_synthetic_raw(plain.name, with_unpinned=True)
        results = load(plain.name)
        markdown = render(results, summarize(results))
        self.assertNotIn("variant", markdown)
        self.assertIn("- pinned: page16 (2.10 over unpinned), missing16 (2.00 over unpinned)\n",
                      markdown)

    def test_paired_ratios_by_round(self):
        results = Results({}, {}, [], [], {
            ("kestrel", "x_rps"): {1: 10.0, 2: 12.0, 3: 9.0},
            ("kestrel_base", "x_rps"): {3: 10.0, 1: 8.0},  # round 2 not measured
            ("kestrel_base", "y_rps"): {1: 0.0}})
        pairs = paired_ratios(results, "x_rps")
        self.assertEqual([round_number for round_number, _ in pairs], [1, 3])
        self.assertAlmostEqual(pairs[0][1], 1.25)
        self.assertAlmostEqual(pairs[1][1], 0.9)
        self.assertEqual(paired_ratios(results, "y_rps"), [])  # nothing to pair
        self.assertEqual(paired_ratios(results, "z_rps"), [])
        self.assertAlmostEqual(paired_ratios(results, "x_rps", "kestrel_base", "kestrel")[0][1],
                               0.8)

    def test_against_another_commit_round_by_round(self):
        make_synthetic_raw(self.raw, with_base=True)
        results = load(self.raw)
        self.assertEqual(results.by_round[("kestrel_base", "page16_rps")],
                         {1: 2000, 2: 2000, 3: 2500})
        rows = {row[0]: row for row in compare_rows(results)}
        self.assertEqual(set(rows), {"page16", "missing16"})
        (_, _, ours, theirs, rps, median, lowest, of_medians, cpu, cpu_median,
         kept) = rows["page16"]
        self.assertEqual((ours, theirs), ([2000, 2400, 2100], [2000, 2000, 2500]))
        self.assertEqual([round(r, 2) for r in rps], [1.0, 1.2, 0.84])
        self.assertAlmostEqual(median, 1.0)
        self.assertAlmostEqual(lowest, 0.84)
        self.assertAlmostEqual(of_medians, 1.05)  # the medians, 2100 and 2000
        self.assertEqual([round(r, 2) for r in cpu], [1.25] * 3)
        self.assertAlmostEqual(cpu_median, 1.25)
        self.assertTrue(kept)
        *_, kept = rows["missing16"]
        self.assertLess(rows["missing16"][5], COMPARE_FLOOR)  # 0.93
        self.assertFalse(kept)

        markdown = render(results, summarize(results))
        for line in (
                "- kestrel_demo def5678: Release build of commit def5678" + "0" * 33 +
                " (BENCH_COMPARE_COMMIT, its own release preset, built outside the checkout), "
                "measured as another server in the same rotation",
                "## abc1234 against def5678",
                "| Load | abc1234 requests/s | def5678 requests/s | Ratio per round | Median "
                "ratio | Lowest ratio | Ratio of medians | At least 0.95 |",
                "| GET / (page), 16 connections | 2000, 2400, 2100 | 2000, 2000, 2500 | 1.000, "
                "1.200, 0.840 | 1.000 | 0.840 | 1.050 | yes |",
                "| GET /missing (404), 16 connections | 4000, 4000, 4000 | 4400, 4000, 4300 | "
                "0.909, 1.000, 0.930 | 0.930 | 0.909 | 0.930 | **no** |",
                "| Load | abc1234 | def5678 | Ratio per round | Median ratio |",
                "| GET / (page), 16 connections | 100.0, 100.0, 100.0 | 80.0, 80.0, 80.0 | "
                "1.250, 1.250, 1.250 | 1.250 |",
                "| Metric | kestrel_demo | nginx | kestrel_demo def5678 |",
                # The build comparison names the other commit's build by that commit.
                "- pinned: page16 (1.05 over base def5678)",
                "- base def5678: missing16 (1.07 over pinned)"):
            self.assertIn(line + "\n", markdown)
        self.assertNotIn("another page", markdown)

        # A compared commit that served another page is said so.
        other = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(other.cleanup)
        make_synthetic_raw(other.name, with_base=True)
        with open(os.path.join(other.name, "meta.txt"), "a", encoding="utf-8") as file:
            file.write("compare_page=differs: 1151300 bytes\n")
        results = load(other.name)
        self.assertIn("def5678 serves another page than abc1234 (differs: 1151300 bytes): its "
                      "rows of the page loads compare different pages.",
                      render(results, summarize(results)))

        # Without another commit there is no such section.
        plain = tempfile.TemporaryDirectory(prefix="bench-report-test.")
        self.addCleanup(plain.cleanup)
        make_synthetic_raw(plain.name)
        results = load(plain.name)
        self.assertEqual(compare_rows(results), [])
        markdown = render(results, summarize(results))
        self.assertNotIn("def5678", markdown)
        self.assertNotIn("Ratio per round", markdown)

    def test_disturbed_and_dirty_runs_are_labelled(self):
        make_synthetic_raw(self.raw, tree="dirty", busy_extra=60)  # 15 % other load
        results = load(self.raw)
        self.assertAlmostEqual(results.checks[0].other_load, 15)
        markdown = render(results, summarize(results))
        self.assertIn("**Made from an uncommitted tree (BENCH_ALLOW_DIRTY=1)", markdown)
        self.assertIn("(edited: src/a.cpp)", markdown)
        self.assertIn("Release build of commit abc1234 plus edits that were not committed",
                      markdown)
        self.assertIn("**Warning: other processes kept the CPUs busy during 12 of the 12 wrk "
                      "runs (up to 15% of all CPUs", markdown)
        self.assertIn("median 15 %, at most 15 %", markdown)
        summary = readme_summary(results, summarize(results), "RESULTS.md", None)
        self.assertTrue(summary.startswith("**Made from an uncommitted tree"))
        self.assertIn("**Warning: other processes kept the CPUs busy", summary)

    def test_bad_raw_results_are_refused(self):
        make_synthetic_raw(self.raw)
        with open(os.path.join(self.raw, "wrk", "r2-nginx-page16.txt"), "w",
                  encoding="utf-8") as file:
            file.write(_wrk_text(0, "0.00", "0.00us"))
        with self.assertRaisesRegex(ReportError, "no request for nginx page16"):
            load(self.raw)
        os.remove(os.path.join(self.raw, "wrk", "r2-nginx-page16.txt"))
        with self.assertRaisesRegex(ReportError, "cannot read"):
            load(self.raw)

    def test_files_readme_and_chart(self):
        make_synthetic_raw(self.raw)
        out = os.path.join(self.raw, "RESULTS.md")
        readme = os.path.join(self.raw, "README.md")
        chart = os.path.join(self.raw, "ratios.png")
        with open(readme, "w", encoding="utf-8") as file:
            file.write(f"# Title\n\n## Benchmarks\n\n{README_BEGIN}\nold\n{README_END}\n\n"
                       "## Layout\n")
        if importlib.util.find_spec("matplotlib") is None:
            chart = None
            print("test_report: matplotlib is missing, the chart is not tested", file=sys.stderr)
        self.assertEqual(main([self.raw, "--out", out, "--readme", readme] +
                              (["--chart", chart] if chart else [])), 0)
        with open(out, encoding="utf-8") as file:
            self.assertTrue(file.read().startswith("# kestrel_demo against nginx\n"))
        with open(readme, encoding="utf-8") as file:
            text = file.read()
        self.assertTrue(text.startswith(f"# Title\n\n## Benchmarks\n\n{README_BEGIN}\n"))
        self.assertTrue(text.endswith(f"\n{README_END}\n\n## Layout\n"))
        self.assertNotIn("old", text)
        self.assertIn("Latest results: commit abc1234, 2023-11-14, medians of 3 rounds on 2 "
                      "CPUs; other processes used median 0 %, at most 0 % of the CPUs during "
                      "the wrk runs. Every metric, every round, the checks and how the run was "
                      "made are in [RESULTS.md](RESULTS.md).", text)
        self.assertIn("| GET / (page), 16 connections: requests/s | 1.20 | >= 1.15 | yes |", text)
        self.assertNotIn("missing16_rps", text)
        self.assertNotIn("| GET /missing (404), 16 connections: requests/s |", text)
        if chart:
            self.assertIn("![kestrel_demo / nginx ratio per metric, with the goals](ratios.png)",
                          text)
            with open(chart, "rb") as file:
                self.assertEqual(file.read(8), b"\x89PNG\r\n\x1a\n")
        with self.assertRaises(ReportError):
            replace_readme_summary("no markers here\n", "x")


if __name__ == "__main__":
    unittest.main()
