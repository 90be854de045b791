"""Tests of bench/run's pure parts: the table of loads and the clients' commands it gives, the
settings, the servers' rotation, the time limit, the raw-results files it writes. Python 3
standard library only; nothing is started or measured.

    python3 -m unittest discover -s bench -p 'test_*.py'   # from the top of the tree
"""

import os
import sys
import tempfile
import unittest

# The benchmark's package, kbench, sits beside this file, in a folder that is not a package.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kbench import loads  # noqa: E402
from kbench.loads import LOAD_BY_NAME, LOADS  # noqa: E402
from kbench.measure import order_of  # noqa: E402
from kbench.raw import IDLE_COLUMNS, RUN_COLUMNS, RawWriter, read_meta, read_tsv  # noqa: E402
from kbench.run import budget, without_summary  # noqa: E402
from kbench.servers import h2o_conf, port_of  # noqa: E402
from kbench.settings import BenchError, read  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


class LoadTableTest(unittest.TestCase):
    def test_names_are_unique_and_close_goes_last(self):
        names = [load.name for load in LOADS]
        self.assertEqual(len(names), len(set(names)))
        self.assertEqual(names[-1], "close16")  # its connections linger in TIME_WAIT

    def test_clients_as_the_report_shows_them(self):
        shown = {load.name: load.client for load in LOADS}
        self.assertEqual(shown["page1"], "wrk -t1 -c1")
        self.assertEqual(shown["page16"], "wrk -t2 -c16")
        self.assertEqual(shown["post16"], "wrk -t2 -c16 -s bench/post.lua")
        self.assertEqual(shown["close16"], "wrk -t2 -c16 -H 'Connection: close'")
        self.assertEqual(shown["missing16ab"], "ab -k -c 16")
        self.assertEqual(shown["page16cpu0"], "taskset -c 0 wrk -t2 -c16")
        self.assertEqual(shown["missing16t4"], "wrk -t4 -c16")
        # One client thread: free, or confined to one CPU; a browser's 6 connections.
        self.assertEqual(shown["page6t1"], "wrk -t1 -c6")
        self.assertEqual(shown["page16cpu0t1"], "taskset -c 0 wrk -t1 -c16")
        self.assertEqual(shown["missing16cpu0t1"], "taskset -c 0 wrk -t1 -c16")

    def test_commands(self):
        self.assertEqual(LOAD_BY_NAME["page1"].command(3001, 5),
                         ["wrk", "-t1", "-c1", "--latency", "--timeout", "5s", "-d5s",
                          "http://127.0.0.1:3001/"])
        self.assertEqual(LOAD_BY_NAME["post16"].command(3000, 3),
                         ["wrk", "-t2", "-c16", "--latency", "--timeout", "5s", "-s",
                          "bench/post.lua", "-d3s", "http://127.0.0.1:3000/"])
        self.assertEqual(LOAD_BY_NAME["close16"].command(3002, 1)[6:9],
                         ["-H", "Connection: close", "-d1s"])
        self.assertEqual(LOAD_BY_NAME["close16"].command(3002, 1)[-1],
                         "http://127.0.0.1:3002/missing")
        self.assertEqual(LOAD_BY_NAME["missing16cpu0"].command(3000, 3)[:5],
                         ["taskset", "-c", "0", "wrk", "-t2"])
        # ab: -n after -t, where it is only a ceiling; -r: a failed receive does not end it.
        self.assertEqual(LOAD_BY_NAME["missing16ab"].command(3000, 3),
                         ["ab", "-k", "-r", "-q", "-c", "16", "-s", "5", "-t", "3", "-n",
                          "100000000", "http://127.0.0.1:3000/missing"])

    def test_every_post_script_exists(self):
        for load in LOADS:
            command = load.command(3000, 1)
            if "-s" in command and load.tool == "wrk":
                self.assertTrue(os.path.exists(os.path.join(HERE, "..",
                                                            command[command.index("-s") + 1])))

    def test_kinds_and_lengths(self):
        self.assertTrue(LOAD_BY_NAME["close16"].not_found)
        self.assertFalse(LOAD_BY_NAME["post16"].not_found)
        self.assertTrue(LOAD_BY_NAME["page1"].client_shape and LOAD_BY_NAME["page1"].full_length)
        self.assertNotIn(LOAD_BY_NAME["page1"], loads.CLIENT_LOADS)
        self.assertIn(LOAD_BY_NAME["missing16t1"], loads.CLIENT_LOADS)
        for name in ("page6t1", "page16cpu0t1", "missing16cpu0t1"):
            self.assertIn(LOAD_BY_NAME[name], loads.CLIENT_LOADS)
        self.assertFalse(LOAD_BY_NAME["page16"].client_shape)
        self.assertFalse(LOAD_BY_NAME["post16"].runs_against("h2o"))
        self.assertTrue(LOAD_BY_NAME["post16"].runs_against("kestrel_base"))

    def test_selection_keeps_the_table_order(self):
        chosen = loads.select("close16, page1 missing16")
        self.assertEqual([load.name for load in chosen], ["page1", "missing16", "close16"])
        self.assertEqual(loads.select(""), LOADS)
        with self.assertRaisesRegex(ValueError, "no load is called 'page2'"):
            loads.select("page1 page2")


class SettingsTest(unittest.TestCase):
    def test_defaults(self):
        settings = read(HERE, {})
        self.assertEqual((settings.rounds, settings.seconds, settings.client_seconds,
                          settings.warmup, settings.idle_count), (3, 5, 3, 1, 10000))
        self.assertTrue(settings.publish)
        self.assertEqual(settings.servers, ("kestrel", "nginx", "h2o"))
        self.assertEqual(settings.loads, LOADS)

    def test_client_seconds_follow_short_runs(self):
        settings = read(HERE, {"BENCH_SECONDS": "1", "BENCH_WARMUP": "0"})
        self.assertEqual((settings.seconds, settings.client_seconds, settings.warmup), (1, 1, 0))
        self.assertEqual(settings.seconds_of(LOAD_BY_NAME["page1"]), 1)

    def test_builds_measured_beside(self):
        settings = read(HERE, {"BENCH_LOCALITY": "1", "BENCH_VARIANT_CMAKE": "-DA=1 -DB:BOOL=ON"})
        self.assertEqual(settings.servers,
                         ("kestrel", "nginx", "h2o", "kestrel_unpinned", "kestrel_variant"))
        self.assertEqual(settings.variant_flags, ["-DA=1", "-DB:BOOL=ON"])

    def test_refused(self):
        for environ, message in (({"BENCH_ROUNDS": "0"}, "rounds"),
                                 ({"BENCH_SECONDS": "x"}, "run_seconds"),
                                 ({"BENCH_WARMUP": "-1"}, "BENCH_WARMUP"),
                                 ({"BENCH_IDLE_CONNECTIONS": "60001"}, "at most 60000"),
                                 ({"BENCH_PUBLISH": "2"}, "BENCH_PUBLISH must be 0 or 1"),
                                 ({"BENCH_VARIANT_CMAKE": "-O2"}, "not '-O2'"),
                                 ({"BENCH_LOADS": "nope"}, "no load is called 'nope'")):
            with self.subTest(environ=environ):
                with self.assertRaisesRegex(BenchError, message):
                    read(HERE, environ)


class RunTest(unittest.TestCase):
    def test_rotation(self):
        servers = ("kestrel", "nginx", "h2o", "kestrel_base")
        self.assertEqual(order_of(servers, 1), servers)
        self.assertEqual(order_of(servers, 2), ("nginx", "h2o", "kestrel_base", "kestrel"))
        self.assertEqual(order_of(servers, 5), servers)

    def test_budget(self):
        # One round of the POST alone: kestrel and nginx (not h2o), 1 + 5 + 35 s each, three
        # servers' starts, and the margins.
        settings = read(HERE, {"BENCH_ROUNDS": "1", "BENCH_LOADS": "post16"})
        self.assertEqual(budget(settings), 2 * 41 + 3 * 120 + 90 + 300)

    def test_ports_and_peer_configuration(self):
        self.assertEqual([port_of(s) for s in ("kestrel_base", "nginx", "h2o")],
                         [3000, 3001, 3002])
        conf = h2o_conf("/w/h2o", "/w/www")
        self.assertIn("port: 3002\n", conf)
        self.assertIn("file.dir: /w/www ", conf)
        self.assertIn("pid-file: /w/h2o/h2o.pid\n", conf)

    def test_readme_summary_does_not_count_as_an_edit(self):
        before = "a\n<!-- bench summary: begin x -->\nold\n<!-- bench summary: end -->\nb\n"
        after = before.replace("old", "new")
        self.assertEqual(without_summary(before), without_summary(after))
        self.assertNotEqual(without_summary(before), without_summary(after + "c\n"))

    def test_raw_files_read_back(self):
        with tempfile.TemporaryDirectory() as directory:
            raw = RawWriter(directory)
            for key in ("commit", "tree", "command", "rounds", "seconds", "warmup",
                        "idle_connections", "nproc", "clock_ticks"):
                raw.meta(key, "1")
            raw.meta("load_before", "0.1 0.2\n0.3")
            raw.start_tables()
            raw.run(*range(len(RUN_COLUMNS)))
            raw.idle(*range(len(IDLE_COLUMNS)))
            self.assertEqual(read_meta(raw.path("meta.txt"))["load_before"], "0.1 0.2 0.3")
            self.assertEqual(read_tsv(raw.path("runs.tsv"), RUN_COLUMNS)[0]["log"], "5")
            self.assertEqual(read_tsv(raw.path("idle.tsv"), IDLE_COLUMNS)[0]["rss_after"], "7")


if __name__ == "__main__":
    unittest.main()
