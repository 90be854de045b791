"""The chart: the ratio kestrel_demo / nginx per metric, with the goals."""

import math

from .loads import CLIENT_LOADS
from .raw import ReportError
from .render import medians_of, other_load_text, provenance, dirty


def draw_chart(results, rows, path):
    """A bar per metric: the ratio kestrel_demo / nginx, with its goal where there is one."""
    try:
        import matplotlib
    except ImportError:
        raise ReportError("the chart needs matplotlib (Debian: apt-get install "
                          "python3-matplotlib)") from None
    matplotlib.use("Agg")
    from matplotlib import pyplot
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    rows = [row for row in rows if row.ratio is not None]
    colors = {True: "#2e7d32", False: "#c62828", None: "#9e9e9e"}
    height = 0.36 * len(rows) + 2.4  # inches
    figure, axes = pyplot.subplots(figsize=(11, height), dpi=100)
    positions = list(range(len(rows)))
    axes.barh(positions, [row.ratio for row in rows], height=0.6,
              color=[colors[row.met] for row in rows])
    top = max([row.ratio for row in rows] +
              [float(row.metric.goal.split()[1]) for row in rows if row.metric.goal] + [1.0])
    for y, row in zip(positions, rows):
        end = row.ratio
        if row.metric.goal:
            bound = float(row.metric.goal.split()[1])
            axes.plot([bound] * 2, [y - 0.42, y + 0.42], color="black", linewidth=2.2)
            end = max(end, bound)
        axes.text(end + top * 0.01, y, f"{row.ratio:.2f}", va="center", fontsize=8)
    axes.axvline(1.0, color="#555555", linestyle=":", linewidth=1)
    symbols = {">=": "≥", "<=": "≤"}
    labels = [row.metric.label + (f"  [goal {symbols[row.metric.goal.split()[0]]} "
                                  f"{row.metric.goal.split()[1]}]" if row.metric.goal else "")
              for row in rows]
    axes.set_yticks(positions, labels, fontsize=8)
    axes.invert_yaxis()
    axes.set_xlim(0, math.ceil(top * 1.12 * 10) / 10)
    axes.set_xlabel("kestrel_demo / nginx, median over the rounds (1 = same as nginx)")
    meta = results.meta
    runs = f"{meta['seconds']} s runs"
    if meta.get("client_seconds", meta["seconds"]) != meta["seconds"] and any(
            row.metric.key.split("_")[0] in {load.name for load in CLIENT_LOADS} for row in rows):
        runs += f" ({meta['client_seconds']} s for the client shapes)"
    axes.set_title(f"kestrel_demo / nginx: {provenance(meta)}\n{medians_of(meta)} of "
                   f"{runs} on {meta['nproc']} CPUs; other load "
                   f"{other_load_text(results)}", fontsize=10)
    if dirty(meta):
        figure.text(0.5, 0.995, "UNCOMMITTED TREE: these numbers belong to no commit",
                    ha="center", va="top", color="#c62828", fontsize=11, weight="bold")
    figure.legend(handles=[Patch(color=colors[True], label="goal met"),
                           Patch(color=colors[False], label="goal not met"),
                           Patch(color=colors[None], label="no goal"),
                           Line2D([], [], color="black", linewidth=2.2, label="goal")],
                  loc="lower center", ncol=4, fontsize=8, frameon=False)
    axes.grid(axis="x", color="#dddddd", linewidth=0.6)
    axes.set_axisbelow(True)
    figure.tight_layout(rect=(0, 0.35 / height, 1, 1 - (0.3 / height if dirty(meta) else 0)))
    figure.savefig(path, metadata={"Software": None})
    pyplot.close(figure)


