"""The benchmark of kestrel_demo against nginx and h2o (bench/run) and its report
(bench/report.py). See bench/README.md for the layout."""
