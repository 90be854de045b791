#!/usr/bin/python3
"""Turns the raw measurements of bench/run into the report: bench/RESULTS.md, a chart of the
kestrel_demo/nginx ratios, and the summary in the README's "Benchmarks" section.

    bench/report.py RAW_DIR [--out FILE] [--chart PNG] [--readme README.md]
    bench/report.py --self-test     (runs the tests, bench/test_*.py)

bench/run measures and writes RAW_DIR (its layout: bench/kbench/raw.py); this only reads it, so
a saved RAW_DIR gives the same report again without measuring. Without --out the Markdown goes
to standard output. Python 3 standard library only, except the chart, which needs Debian's
python3-matplotlib.
"""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kbench.report import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
