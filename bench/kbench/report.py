"""The report: reads a raw-results directory and writes RESULTS.md, the chart and the README
summary (bench/report.py is its command)."""

import argparse
import os
import sys
import unittest

from .chart import draw_chart
from .raw import ReportError
from .render import render, readme_summary, replace_readme_summary
from .results import load
from .stats import summarize


def _write(path, text):
    temporary = f"{path}.tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temporary, path)


def report(raw_dir, out=None, chart=None, readme=None):
    """Reads RAW_DIR and writes the report, the chart and the README summary."""
    results = load(raw_dir)
    rows = summarize(results)
    if not rows:
        raise ReportError(f"{raw_dir} has no metric measured for both kestrel_demo and nginx")
    markdown = render(results, rows)
    readme_text = None
    if readme:
        base = os.path.dirname(os.path.abspath(readme))

        def link(path):
            return os.path.relpath(os.path.abspath(path), base)

        with open(readme, encoding="utf-8") as file:
            text = file.read()
        summary = readme_summary(results, rows, link(out) if out else "bench/RESULTS.md",
                                 link(chart) if chart else None)
        readme_text = replace_readme_summary(text, summary)
    if chart:
        draw_chart(results, rows, chart)
    if out:
        _write(out, markdown)
    else:
        sys.stdout.write(markdown)
    if readme_text is not None:
        _write(readme, readme_text)
    return results, rows


def self_test():
    """Runs the tests beside bench/run and bench/report.py (bench/test_*.py)."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    suite = unittest.defaultTestLoader.discover(here, pattern="test_*.py", top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=1).run(suite)
    return 0 if result.wasSuccessful() else 1


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="bench/report.py",
        description="Writes the benchmark report from the raw results of bench/run.")
    parser.add_argument("raw_dir", nargs="?", help="raw results directory written by bench/run")
    parser.add_argument("--out", help="write the Markdown report here (default: standard output)")
    parser.add_argument("--chart", help="draw the ratio chart into this PNG file")
    parser.add_argument("--readme", help="replace the summary section of this README")
    parser.add_argument("--self-test", action="store_true",
                        help="check the statistics and the report on synthetic data, then exit")
    args = parser.parse_args(argv)
    if args.self_test:
        return self_test()
    if not args.raw_dir:
        parser.error("RAW_DIR is required (or --self-test)")
    try:
        report(args.raw_dir, args.out, args.chart, args.readme)
    except (ReportError, OSError) as error:
        print(f"bench/report.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
