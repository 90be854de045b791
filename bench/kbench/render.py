"""The Markdown of the report: RESULTS.md and the README summary."""

import re
import statistics
from datetime import datetime, timezone

from .loads import CLIENT_LOADS, LOADS
from .raw import ReportError
from .stats import (BUILDS, COMPARE_FLOOR, LOCALITY_MEDIAN_FLOOR, LOCALITY_RUN_FLOOR, METRICS,
                    ROUNDS_NEEDED, SERVERS, WIN_MARGIN, build_names, build_wins,
                    client_rows, compare_rows, has_h2o, locality_rows, met_text, ratio_text, rounds_of,
                    server_names, too_few_rounds, variant_rows)

README_BEGIN = "<!-- bench summary: begin (written by bench/report.py) -->"
README_END = "<!-- bench summary: end -->"
# A client run in which other processes took more than this share of all CPUs is disturbed.
DISTURBED_LOAD_PERCENT = 10


def shown(value, unit):
    """A value as the tables show it."""
    if unit == "ms":
        return f"{value / 1000:.2f}"
    if unit == "cpu":
        return f"{value:.1f}"
    if unit == "mib":
        return f"{value / 1048576:.1f}"
    return f"{value:.0f}"  # rps, bytes


def _utc(epoch):
    return datetime.fromtimestamp(int(epoch), timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def _duration(seconds):
    seconds = max(0, int(seconds))
    return f"{seconds // 60} min {seconds % 60} s" if seconds >= 60 else f"{seconds} s"


def medians_of(meta):
    """'medians of 3 rounds', or 'one round' when there is nothing to take a median of."""
    rounds = meta["rounds"]
    return "one round" if rounds == "1" else f"medians of {rounds} rounds"


def other_load_text(results):
    """The other processes' share of all CPUs over the wrk runs, in a few words."""
    shares = [check.other_load for check in results.checks]
    return (f"median {statistics.median(shares):.0f} %, at most {max(shares):.0f} %"
            if shares else "not measured")


def disturbed_warning(results):
    disturbed = [c.other_load for c in results.checks if c.other_load > DISTURBED_LOAD_PERCENT]
    if not disturbed:
        return None
    return (f"**Warning: other processes kept the CPUs busy during {len(disturbed)} of the "
            f"{len(results.checks)} wrk runs (up to {max(disturbed):.0f}% of all CPUs, see "
            f"Checks): the throughput, latency and CPU rows are disturbed. Run again on a quiet "
            f"machine.**")


def dirty(meta):
    return meta["tree"] != "clean"


def provenance(meta):
    """How the measured build relates to git, in a few words."""
    commit = meta["commit"]
    if meta["tree"] == "clean":
        return f"commit {commit}"
    if meta["tree"] == "dirty":
        return f"commit {commit} plus edits that were not committed"
    return "a tree that is not a git checkout"


def dirty_warning(meta):
    files = meta.get("dirty_files", "").split()
    listed = ", ".join(files[:8]) + (", ..." if len(files) > 8 else "")
    where = f" (edited: {listed})" if listed else ""
    return (f"**Made from an uncommitted tree (BENCH_ALLOW_DIRTY=1): the build was "
            f"{provenance(meta)}{where}. These numbers belong to no commit; regenerate them "
            f"from a committed tree before comparing or publishing them.**")


def header_lines(results):
    meta = results.meta
    seconds, warmup = meta["seconds"], meta["warmup"]
    peers = "nginx and h2o" if has_h2o(results) else "nginx"
    lines = [f"# kestrel_demo against {peers}", ""]
    if dirty(meta):
        lines += [dirty_warning(meta), ""]

    date = "- Date: " + (_utc(meta["finished"]) if "finished" in meta else "unknown")
    if "started" in meta and "finished" in meta:
        date += f"; the run took {_duration(int(meta['finished']) - int(meta['started']))}"
        if "measure_started" in meta:
            took = int(meta["finished"]) - int(meta["measure_started"])
            date += f", of which {_duration(took)} measuring"
    lines.append(date)

    nginx = meta.get("nginx_version", "nginx").removeprefix("nginx version: ")
    wrk = " ".join(meta.get("wrk_version", "wrk").split()[:2])
    servers = (f"- kestrel_demo: Release build of {provenance(meta)}; {nginx} with "
               f"bench/nginx.conf (2 workers, sendfile, access log off); ")
    if has_h2o(results):
        h2o = " ".join(meta.get("h2o_version", "h2o").split()[:3]).replace(" version ", " ")
        servers += (f"{h2o} with the configuration bench/run writes (2 threads, file handler, "
                    f"no access log); ")
    if any(check.run == "missing16ab" for check in results.checks):
        found = re.search(r"Version (\S+)", meta.get("ab_version", ""))
        wrk += f", ab {found.group(1)}" if found else ", ab"
    lines.append(servers + wrk)
    if meta.get("variant_cmake"):
        lines.append(f"- kestrel_demo variant: the same tree built with "
                     f"`{meta['variant_cmake']}` (build/release-variant), measured as another "
                     f"server in the same rotation")
    if meta.get("compare_commit"):
        full = meta.get("compare_commit_full") or meta["compare_commit"]
        lines.append(f"- kestrel_demo {meta['compare_commit']}: Release build of commit {full} "
                     f"(BENCH_COMPARE_COMMIT, its own release preset, built outside the "
                     f"checkout), measured as another server in the same rotation")

    settings = ", ".join(f"{name}={meta[key]}" for name, key in (
        ("BENCH_ROUNDS", "rounds"), ("BENCH_SECONDS", "seconds"),
        ("BENCH_CLIENT_SECONDS", "client_seconds"), ("BENCH_WARMUP", "warmup"),
        ("BENCH_IDLE_CONNECTIONS", "idle_connections")) if key in meta)
    nofile = meta.get("nofile", "unknown")
    every = "every server" if has_h2o(results) else "both servers"
    limit = f"open-file limit {nofile} for {every}"
    if nofile != "65536":
        limit += " (the hard limit: 65536 was not allowed)"
    lines.append(f"- Command: `{meta['command']}`; settings in effect: {settings}; {limit}")

    machine = f"- Machine: {meta['nproc']} CPUs ({meta.get('cpu_model') or 'unknown CPU'})"
    if meta.get("mem_total_kb", "").isdigit():
        machine += f", {int(meta['mem_total_kb']) / 1048576:.1f} GiB"
    if meta.get("kernel"):
        machine += f", Linux {meta['kernel']}"
    lines.append(machine)

    loads = []
    for key, when in (("load_before", "before the run"),
                      ("load_measure_start", "when measuring began (after the build)"),
                      ("load_after", "after measuring")):
        if meta.get(key):
            loads.append(f"{' '.join(meta[key].split()[:3])} {when}")
    if loads:
        lines.append(f"- Load average (1, 5, 15 min): {'; '.join(loads)}")
    if results.checks:
        lines.append(f"- Other load during the {len(results.checks)} wrk runs (CPU time of "
                     f"other processes, as a share of all CPUs): {other_load_text(results)} "
                     f"(every run under Checks)")

    medians = medians_of(meta)
    lines.append(f"- {medians[0].upper() + medians[1:]}; each value is one {seconds} s wrk run "
                 f"after a "
                 f"{warmup} s warm-up, wrk on the same machine (-t1 for 1 connection, -t2 "
                 f"otherwise), all on loopback in one private network namespace. "
                 f"Ratio = kestrel_demo / nginx" +
                 (" (the goals are for it); ratio to h2o = kestrel_demo / h2o." if
                  has_h2o(results) else "."))
    measured = {check.run for check in results.checks}
    if any(load.name in measured for load in CLIENT_LOADS):
        client_seconds = meta.get("client_seconds", seconds)
        lines.append(f"- The client-shape loads (one client thread, ab, a client confined to one "
                     f"CPU, 4 client threads) run {client_seconds} s each, after the same "
                     f"warm-up; every load's client and number of rounds are under Checks.")
    short = too_few_rounds(results)
    if short:
        lines += ["", f"**{len(short)} client-shape load{'s' if len(short) > 1 else ''} "
                      f"measured in fewer than {ROUNDS_NEEDED} rounds: too few rounds to beat "
                      f"the drift ({', '.join(short)}). Their medians are not figures to quote: "
                      f"run with BENCH_ROUNDS={ROUNDS_NEEDED} or more.**"]

    if disturbed_warning(results):
        lines += ["", disturbed_warning(results)]
    return lines


NOT_APPLICABLE = "n/a"


def h2o_cell(row):
    if row.h2o is not None:
        return shown(row.h2o, row.metric.unit)
    return NOT_APPLICABLE if "h2o" in row.metric.not_for else ""


def notes(results, rows):
    """What the reader needs to read the h2o and connection: close rows right."""
    lines = []
    if has_h2o(results):
        if any("h2o" in row.metric.not_for for row in rows):
            lines.append(f"- h2o, {NOT_APPLICABLE}: the POST is not measured against h2o. It has "
                         f"no form handling (its file handler refuses a POST), so no answer of "
                         f"its would compare with decoding and printing the form.")
        lines.append("- h2o answers the 404 rows with its own 404 page (`not found`, a short "
                     "text body); kestrel_demo and nginx with an empty body. h2o's page comes "
                     "from the same file as nginx's, through its file handler (no sendfile).")
    if any(row.metric.key.startswith("close16") for row in rows):
        lines.append("- connection: close: wrk sends `Connection: close` with every request and "
                     "opens a new connection for the next one once the server has closed. wrk's "
                     "latency runs from writing the request to the end of the answer: the "
                     "connect is not in it, but it is in the requests/s and the CPU time.")
    if any(row.metric.key.startswith("missing16ab_") for row in rows):
        lines.append("- ab -k: ApacheBench sends HTTP/1.0 requests with `Connection: "
                     "Keep-Alive`, one at a time per connection from its one thread, and prints "
                     "its percentiles in whole milliseconds (the p90 and p99 of its row are "
                     "those). Answers after which it had to reconnect are listed under Checks.")
    names = server_names(results.meta)
    late = sorted({names[c.server] for c in results.checks if c.unannounced_closes})
    if late:
        lines.append(f"- {', '.join(late)} closed the connection after a `Connection: close` "
                     f"request without answering `connection: close`: wrk then sent its next "
                     f"request on the closed connection, counted a read error and only then "
                     f"reconnected. Those read errors (listed apart under Checks) do not void "
                     f"the rows, but wrk's wasted write and late reconnect cost time on the "
                     f"CPUs the server shares with it.")
    return ["", *lines] if lines else []


def render(results, rows):
    """RESULTS.md."""
    lines = header_lines(results)
    h2o = has_h2o(results)
    # The ratio of the medians, and beside it the ratio of each round's runs (they ran minutes
    # apart at most, so the drift from one round to the next falls on both).
    head = ["Metric", "kestrel_demo", "nginx", *["h2o"] * h2o, "Ratio", "Ratio in each round",
            "Goal", "Met", *["Ratio to h2o"] * h2o]
    lines += ["", "| " + " | ".join(head) + " |",
              "|---|" + "---:|" * (len(head) - 2 - h2o) + ":---:|" + "---:|" * h2o]
    for row in rows:
        unit = row.metric.unit
        cells = [row.metric.label, shown(row.kestrel, unit), shown(row.nginx, unit)]
        if h2o:
            cells.append(h2o_cell(row))
        cells += [ratio_text(row.ratio), ", ".join(ratio_text(r) for r in row.per_round),
                  row.metric.goal, met_text(row.met)]
        if h2o:
            cells.append(ratio_text(row.h2o_ratio) if row.h2o is not None else h2o_cell(row))
        lines.append("| " + " | ".join(cells) + " |")
    lines += notes(results, rows)

    servers = [server for server in SERVERS
               if server in ("kestrel", "nginx") or any(s == server for s, _ in results.values)]
    lines += locality_section(results)
    lines += variant_section(results)
    lines += compare_section(results)
    lines += wins_section(results)
    lines += client_section(results)
    names = server_names(results.meta)
    lines += ["", "## Every round (in round order)", "",
              "| Metric | " + " | ".join(names[server] for server in servers) + " |",
              "|---" * (len(servers) + 1) + "|"]
    for metric in METRICS:
        if ("kestrel", metric.key) not in results.values:
            continue
        each = [", ".join(shown(v, metric.unit) for v in results.values.get((server, metric.key),
                                                                            []))
                or (NOT_APPLICABLE if server in metric.not_for else "")
                for server in servers]
        lines.append(f"| {metric.label} | " + " | ".join(each) + " |")

    lines += ["", "## Checks", "",
              "wrk runs (all rounds): requests counted, answers with an unexpected status (a "
              "non-2xx answer, or for the 404 rows a 2xx one), socket errors (connect, read, "
              "write, timeout), and the CPU time the machine spent on other processes during "
              "each run, as a share of all its CPUs (per round).",
              "A row with unexpected answers or socket errors is not a valid measurement; one "
              "with much other load (more than a few %) is disturbed. The read errors of a "
              "close16 run against a server that closes without answering `connection: close` "
              "are counted apart (see the notes under the summary).",
              "", "| Run | Server | Requests | Unexpected status | Socket errors | "
                  "Other load (%) |",
              "|---|---|---:|---:|---:|---:|"]
    grouped = {}
    for check in results.checks:
        grouped.setdefault((check.run, check.server), []).append(check)
    for (run, server), checks in grouped.items():
        loads = ", ".join(f"{c.other_load:.0f}" for c in checks)
        errors = str(sum(c.socket_errors for c in checks))
        unannounced = sum(c.unannounced_closes for c in checks)
        if unannounced:
            errors += f" (and {unannounced} reads of a connection closed unannounced)"
        not_kept = sum(c.not_kept_alive for c in checks)
        if not_kept:
            errors += f" (and {not_kept} answers after which the connection was not kept)"
        lines.append(f"| {run} | {server} | {sum(c.requests for c in checks)} | "
                     f"{sum(c.unexpected for c in checks)} | {errors} | {loads} |")

    lines += rounds_section(results)

    lines += ["", "Idle connections: opened by bench/idle_connections, held 1 s after the "
                  "server has them all, RSS summed over the server's processes (nginx: master "
                  "and workers; h2o: its one process, not its idle crash-report helper).",
              "", "| Server | Round | Asked | Connected | Descriptors gained by the server |",
              "|---|---:|---:|---:|---:|"]
    for idle in results.idle:
        lines.append(f"| {idle.server} | {idle.round} | {idle.asked} | {idle.connected} | "
                     f"{idle.fds_gained} |")
    return "\n".join(lines) + "\n"


def rounds_section(results):
    """Per load: its client and how many rounds its median is taken over."""
    measured = [load for load in LOADS if rounds_of(results, load.name)]
    if not measured:
        return []
    lines = ["", "Rounds per load: the client-shape loads (one client thread, ab, a client "
                 "confined to one CPU, more client threads than CPUs, and the page at 1 "
                 "connection) drift from run to run and fall into one of two speeds; their "
                 f"medians need at least {ROUNDS_NEEDED} rounds (BENCH_ROUNDS={ROUNDS_NEEDED}).",
             "", "| Load | Client | Rounds | Enough rounds |", "|---|---|---|---|"]
    for load in measured:
        counts = rounds_of(results, load.name)
        if len(set(counts.values())) == 1:
            rounds = str(next(iter(counts.values())))
        else:
            names = server_names(results.meta)
            rounds = ", ".join(f"{names[server]} {n}" for server, n in counts.items())
        if not load.client_shape:
            verdict = ""
        elif min(counts.values()) >= ROUNDS_NEEDED:
            verdict = "yes"
        else:
            verdict = "**too few rounds to beat the drift**"
        lines.append(f"| {load.name}: {load.label} | `{load.client}` | {rounds} | {verdict} |")
    return lines


def locality_section(results):
    """The pinned build (workers pinned, connections on the CPU of their packets) against the
    same code built without pinning, run by run: the modes show in the single runs."""
    rows = locality_rows(results)
    if not rows:
        return []
    hog = results.meta.get("hog") == "1"
    lines = ["", "## Pinned workers against the unpinned build", "",
             "kestrel_demo as built (one worker pinned to each CPU, each connection served by "
             "the worker of the CPU where its packets arrive) and the same commit built with "
             "`-DKESTREL_LOCALITY=OFF` (workers not pinned, connections in turn), alternating "
             "with the other servers in every round. Requests/s and p99 of every run, in round "
             "order; ratio = pinned / unpinned median. Never worse: the median at least "
             f"{LOCALITY_MEDIAN_FLOOR:.2f} and no pinned run below {LOCALITY_RUN_FLOOR:.1f} of "
             "the unpinned median."]
    if hog:
        lines += ["", "Another process kept the last CPU busy for the whole measurement "
                      "(BENCH_HOG=1): the other load under Checks includes it."]
    lines += ["", "| Load | Pinned requests/s | Unpinned requests/s | Pinned p99 (ms) | "
                  "Unpinned p99 (ms) | Median ratio | Lowest run ratio | Never worse |",
              "|---|---|---|---|---|---:|---:|:---:|"]
    for (load, label, pinned, unpinned, pinned_p99, unpinned_p99, median_ratio, lowest_ratio,
         never_worse) in rows:
        def runs(values, unit):
            return ", ".join(shown(value, unit) for value in values)
        lines.append(f"| {label} | {runs(pinned, 'rps')} | {runs(unpinned, 'rps')} | "
                     f"{runs(pinned_p99, 'ms')} | {runs(unpinned_p99, 'ms')} | "
                     f"{ratio_text(median_ratio)} | {ratio_text(lowest_ratio)} | "
                     f"{'yes' if never_worse else '**no**'} |")
    return lines


def variant_section(results):
    """The variant build (BENCH_VARIANT_CMAKE) against the pinned and unpinned builds."""
    rows = variant_rows(results)
    if not rows:
        return []
    flags = results.meta.get("variant_cmake") or "its own cmake flags"
    unpinned = any("kestrel_unpinned" in against for *_, against in rows)
    lines = ["", "## The variant build against the pinned and unpinned builds", "",
             f"kestrel_demo built with `{flags}` (build/release-variant), alternating with the "
             f"other servers in every round. Requests/s and p99 of every variant run, in round "
             f"order; variant ÷ pinned = variant median / pinned median, and the lowest variant "
             f"run over the pinned median" +
             ("; the same against the unpinned build." if unpinned else
              " (the unpinned build was not measured: BENCH_LOCALITY=1 adds it)."),
             ""]
    header = ("| Load | Variant requests/s | Variant p99 (ms) | Variant ÷ pinned | "
              "Lowest run ÷ pinned |")
    rule = "|---|---|---|---:|---:|"
    if unpinned:
        header += " Variant ÷ unpinned | Lowest run ÷ unpinned |"
        rule += "---:|---:|"
    lines += [header, rule]
    for load, label, variant, variant_p99, against in rows:
        cells = [label, ", ".join(shown(v, "rps") for v in variant),
                 ", ".join(shown(v, "ms") for v in variant_p99)]
        for build in ("kestrel", "kestrel_unpinned") if unpinned else ("kestrel",):
            median_ratio, lowest_ratio = against.get(build, (None, None))
            cells += [ratio_text(median_ratio), ratio_text(lowest_ratio)]
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def compare_section(results):
    """This build against the build of another commit (BENCH_COMPARE_COMMIT), round by round."""
    rows = compare_rows(results)
    if not rows:
        return []
    meta = results.meta
    base = meta.get("compare_commit", "the compared commit")
    ours = meta["commit"] if meta.get("tree") == "clean" else "this tree"

    def runs(values, unit):
        return ", ".join(shown(value, unit) for value in values)

    # Three decimals: the ratios are read against a bound a few hundredths from 1.
    def ratio(value):
        return "n/a" if value is None else f"{value:.3f}"

    def ratios(values):
        return ", ".join(ratio(value) for value in values)

    lines = ["", f"## {ours} against {base}", "",
             f"kestrel_demo as built here ({provenance(meta)}) and as built at commit {base} "
             f"(`BENCH_COMPARE_COMMIT`: that commit's own release preset, built outside the "
             f"checkout by bench/build-commit), alternating with the other servers in every "
             f"round. Runs in round order. Ratio per round: {ours}'s run over {base}'s run of "
             f"the same round (they ran minutes apart at most, so the drift from one round to "
             f"the next falls on both); its median and lowest, and the ratio of the two "
             f"medians. At least {COMPARE_FLOOR:.2f}: the median of the per-round ratios of "
             f"requests/s."]
    if meta.get("compare_page", "same") != "same":
        lines += ["", f"{base} serves another page than {ours} ({meta['compare_page']}): its "
                      f"rows of the page loads compare different pages."]
    lines += ["", f"| Load | {ours} requests/s | {base} requests/s | Ratio per round | "
                  f"Median ratio | Lowest ratio | Ratio of medians | At least "
                  f"{COMPARE_FLOOR:.2f} |",
              "|---|---|---|---|---:|---:|---:|:---:|"]
    for (_, label, mine, theirs, rps, median, lowest, of_medians, _, _, kept) in rows:
        lines.append(f"| {label} | {runs(mine, 'rps')} | {runs(theirs, 'rps')} | "
                     f"{ratios(rps)} | {ratio(median)} | {ratio(lowest)} | "
                     f"{ratio(of_medians)} | {'yes' if kept else '**no**'} |")
    lines += ["", f"CPU time of the server per request (µs), and {ours} over {base} per round "
                  f"(below 1: {ours} spends less):",
              "", f"| Load | {ours} | {base} | Ratio per round | Median ratio |",
              "|---|---|---|---|---:|"]
    for (load, label, _, _, _, _, _, _, cpu, cpu_median, _) in rows:
        lines.append(f"| {label} | "
                     f"{runs(results.values.get(('kestrel', f'{load}_cpu'), []), 'cpu')} | "
                     f"{runs(results.values.get(('kestrel_base', f'{load}_cpu'), []), 'cpu')} | "
                     f"{ratios(cpu)} | {ratio(cpu_median)} |")
    return lines


def wins_section(results):
    """Which loads each build wins, by the median requests/s."""
    wins = build_wins(results)
    if not wins:
        return []
    builds = [build for build in BUILDS
              if any(results.values.get((build, f"{load.name}_rps")) for load in LOADS)]
    names = build_names(results.meta)
    lines = ["", "## Which build wins which load", "",
             f"By the median requests/s of each load (the ratios in the tables above): a build "
             f"wins a load when it is ahead of every other build by more than "
             f"{WIN_MARGIN:.0%}; the factor is its median over the next build's."]
    if too_few_rounds(results):
        lines.append(f"Loads with fewer than {ROUNDS_NEEDED} rounds (see Checks) decide "
                     f"nothing here.")
    lines.append("")
    for build in builds:
        won = [f"{load.name} ({margin:.2f} over {names[second]})"
               for load, winner, second, margin in wins if winner == build]
        lines.append(f"- {names[build]}: " + (", ".join(won) if won else "no load"))
    tied = [f"{load.name} ({ratio_text(margin)})"
            for load, winner, _, margin in wins if winner is None]
    if tied:
        lines.append(f"- within {WIN_MARGIN:.0%} (no build wins): " + ", ".join(tied))
    return lines


def readme_summary(results, rows, results_link, chart_link):
    """The text between the README's markers: the goals, their ratios, the chart."""
    meta = results.meta
    date = _utc(meta["finished"])[:10] if "finished" in meta else "unknown date"
    lines = []
    if dirty(meta):
        lines += [dirty_warning(meta), ""]
    if disturbed_warning(results):
        lines += [disturbed_warning(results), ""]
    lines += [f"Latest results: {provenance(meta)}, {date}, {medians_of(meta)} on "
              f"{meta['nproc']} CPUs; other processes used {other_load_text(results)} of the "
              f"CPUs during the wrk runs. Every metric, every round, the checks and how the run "
              f"was made are in [{results_link}]({results_link}).",
              "", "| Metric with a goal | kestrel_demo / nginx | Goal | Met |",
              "|---|---:|---:|:---:|"]
    for row in rows:
        if row.metric.goal:
            lines.append(f"| {row.metric.label} | {ratio_text(row.ratio)} | {row.metric.goal} | "
                         f"{met_text(row.met)} |")
    if chart_link:
        lines += ["", f"![kestrel_demo / nginx ratio per metric, with the goals]({chart_link})"]
    return "\n".join(lines)


def replace_readme_summary(text, summary):
    begin, end = text.find(README_BEGIN), text.find(README_END)
    if begin < 0 or end < begin:
        raise ReportError(f"the README has no '{README_BEGIN}' ... '{README_END}' section")
    return text[:begin + len(README_BEGIN)] + "\n" + summary + "\n" + text[end:]


def client_section(results):
    """The client's own CPU time per request and the CPUs it kept busy, per load and server."""
    rows = client_rows(results)
    if not rows:
        return []
    names = server_names(results.meta)
    servers = [server for server in SERVERS if any(server in cells for *_, cells in rows)]
    lines = ["", "## The client's CPU time", "",
             "The client's own CPU time per request (user + system of wrk or ab over the run, "
             "read around it as the server's is), median over the rounds, and in brackets the "
             "CPUs it kept busy (its CPU time over the run's length). Its threads can keep busy "
             "at most the CPUs in the third column (one when it is confined to CPU 0): a load "
             "whose client comes near that is bound by the client, and its requests/s cannot "
             "pass those CPUs over the client's time per request.", "",
             "| Load | Client | Its CPUs | " + " | ".join(names[s] for s in servers) + " |",
             "|---|---|---:|" + "---:|" * len(servers)]
    for load, usable, cells in rows:
        shown_cells = [f"{cells[s][0]:.1f} µs ({cells[s][1]:.2f})" if s in cells else ""
                       for s in servers]
        lines.append(f"| {load.label} | `{load.client}` | {usable} | " +
                     " | ".join(shown_cells) + " |")
    return lines
