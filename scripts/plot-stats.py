#!/usr/bin/python3
"""One picture of region servers' measurement files, one line per file (per server).

Usage: scripts/plot-stats.py STATS... [-o FILE.png] [--title TEXT]

Over the synchronised time of the files (seconds from the earliest line of them all), five
panels: the frame rate; the players and the player replicas; the CPU figure; the UDP and TCP
packets sent a second; the broadcast packets dropped a second. Each panel names the columns it
shows by the titles the files' header lines give. A file may hold several runs (a header line
each, as a restarted server appends); a run's lines, and a jump back of the clock, start a line
of their own. Lines that cannot be read are skipped, each with one line on standard error.

Runs under Debian's /usr/bin/python3, which has python3-matplotlib (scripts/setup.sh installs
it); the python3 first on a PATH may be another interpreter without it.
"""

import argparse
import os
import sys

# The columns each panel shows, by the titles of the measurement file's header.
PANELS = [
    ("frames/s", ["FPS"]),
    ("players", ["Players", "Num Replicas"]),
    ("CPU %", ["CPU"]),
    ("packets sent/s", ["UDP pkg sent", "TCP pkg sent"]),
    ("dropped/s", ["Dropped UDP Pgk"]),
]
TIME = "Timestamp"
# The line styles of a panel's columns, in order, and their names for its title.
STYLE_NAMES = ["solid", "dashed", "dotted", "dash-dot"]
# A line a second: a step of the clock longer than this is a leap, not a second.
LEAP_MS = 5000
# The most lines a server writes before the coordinator's welcome sets its clock.
START_LINES = 3
# What a panel's columns count, where the title alone does not say.
PANEL_NOTES = {
    "Dropped UDP Pgk": ": broadcast packets not sent, once per packet and recipient",
    "Players": ": players this server controls, and the player replicas",
}


def read_stats(path):
    """The runs of one measurement file: a list of {title: [values]}; each a piece of a line."""
    runs = []
    titles = None
    run = None
    run_started = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, raw in enumerate(f, 1):
            fields = [field.strip() for field in raw.rstrip("\n").split(",")]
            if fields and fields[-1] == "":
                fields.pop()
            if not fields or fields == [""]:
                continue
            if fields[0] == TIME:
                titles = fields
                run = None
                run_started = True
                continue
            if titles is None or len(fields) != len(titles):
                print(f"plot-stats: {path}:{number}: not a measurement line, skipped", file=sys.stderr)
                continue
            try:
                values = {t: (float(v) if v else None) for t, v in zip(titles, fields)}
            except ValueError:
                print(f"plot-stats: {path}:{number}: a value is not a number, skipped", file=sys.stderr)
                continue
            # A clock that goes back, or leaps (the coordinator's welcome sets it; a stopped
            # process wakes), starts a new piece.
            if run is None or values[TIME] < run[TIME][-1] or values[TIME] - run[TIME][-1] > LEAP_MS:
                if run is not None and run["first of a run"] and len(run[TIME]) <= START_LINES:
                    # The lines of a start before its welcome count the server's own time since
                    # start-up, not the coordinator's: they have no place on the common axis.
                    runs.remove(run)
                run = {t: [] for t in titles}
                run["first of a run"] = run_started
                runs.append(run)
                run_started = False
            for t in titles:
                run[t].append(values[t])
    return runs


def label_of(path, paths):
    """The file's name, with its folder where two files share a name."""
    name = os.path.splitext(os.path.basename(path))[0]
    same = [p for p in paths if os.path.splitext(os.path.basename(p))[0] == name]
    if len(same) > 1:
        name = os.path.join(os.path.basename(os.path.dirname(os.path.abspath(path))), name)
    return name


def main():
    parser = argparse.ArgumentParser(description="One picture of region servers' measurement files.")
    parser.add_argument("stats", nargs="+", help="measurement files (the server's --stats)")
    parser.add_argument("-o", "--output", help="the PNG to write (default: the first file's name with .png)")
    parser.add_argument("--title", help="a title above the panels")
    args = parser.parse_args()

    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("plot-stats: needs matplotlib (Debian's python3-matplotlib, for /usr/bin/python3)", file=sys.stderr)
        return 2

    files = []
    for path in args.stats:
        try:
            runs = read_stats(path)
        except OSError as error:
            print(f"plot-stats: {path}: {error.strerror}, skipped", file=sys.stderr)
            continue
        if not runs:
            print(f"plot-stats: {path}: no measurement lines, skipped", file=sys.stderr)
            continue
        files.append((path, runs))
    if not files:
        print("plot-stats: nothing to plot", file=sys.stderr)
        return 1
    start = min(run[TIME][0] for _, runs in files for run in runs)
    output = args.output or os.path.splitext(args.stats[0])[0] + ".png"

    figure, axes = plt.subplots(len(PANELS), 1, sharex=True, figsize=(11, 2.2 * len(PANELS)))
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    styles = ["-", "--", ":", "-."]
    paths = [path for path, _ in files]
    for index, (path, runs) in enumerate(files):
        colour = colours[index % len(colours)]
        for axis, (name, columns) in zip(axes, PANELS):
            for column_index, column in enumerate(columns):
                for piece, run in enumerate(runs):
                    if column not in run or column == "first of a run":
                        continue
                    # The frame rate's -1 marks the first rate period: no rate yet.
                    points = [
                        ((t - start) / 1000.0, v)
                        for t, v in zip(run[TIME], run[column])
                        if v is not None and not (column == "FPS" and v < 0)
                    ]
                    if not points:
                        continue
                    # One entry a server; a panel's columns are told apart by their line style.
                    label = label_of(path, paths) if len(files) > 1 and column_index == 0 and piece == 0 else None
                    axis.plot(
                        [p[0] for p in points],
                        [p[1] for p in points],
                        color=colour,
                        linestyle=styles[column_index % len(styles)],
                        linewidth=1.2,
                        label=label,
                    )
            axis.set_ylabel(name)
            axis.grid(True, alpha=0.3)
    for axis, (_, columns) in zip(axes, PANELS):
        names = [f"'{c}'" + (f" ({STYLE_NAMES[i]})" if len(columns) > 1 else "") for i, c in enumerate(columns)]
        axis.set_title(", ".join(names) + PANEL_NOTES.get(columns[0], ""), fontsize=9, loc="left")
        if axis.get_legend_handles_labels()[0]:
            axis.legend(fontsize=7, loc="best", ncol=3)
    axes[-1].set_xlabel(f"seconds of the synchronised time ('{TIME}'), from the earliest line")
    if args.title:
        figure.suptitle(args.title)
    figure.tight_layout()
    figure.savefig(output, dpi=90)
    print(f"plot-stats: {output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
