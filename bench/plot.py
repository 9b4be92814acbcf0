#!/usr/bin/env python3
"""Draws the ratios that bench writes with --ratios: one row per figure, a
marker per program at its ratio to the reference, the reference's noise band
shaded, a fixed limit as a dashed line, and the better side named in the row's
label. Each program sits at its own height within a row. The axis is
logarithmic, so that 2x faster and 2x slower lie equally far from 1.

    python3 bench/plot.py RATIOS.tsv OUTPUT.svg [OUTPUT.png ...] [--note TEXT]
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

REFERENCE = {"termrelay": "minimal relay", "morvane-launcher": "tini"}
SUBJECTS = ("termrelay", "morvane-launcher")
# Colour-blind-safe colours (Okabe and Ito); the subject is drawn in black.
COLOURS = ["#E69F00", "#56B4E9", "#009E73", "#CC79A7", "#D55E00"]
MARKERS = ["s", "^", "v", "D", "P"]
LIMIT = "#B00000"
LOW, HIGH = 0.1, 10.0  # the axis; ratios beyond it are drawn at its edge


def read(path):
    sections = {}
    with open(path, newline="") as f:
        for r in csv.DictReader(f, delimiter="\t"):
            figures = sections.setdefault(r["section"], {})
            figures.setdefault(r["figure"], {"row": r, "points": []})["points"].append(
                (r["program"], float(r["ratio"]))
            )
    return sections


def number(text):
    return None if text == "-" else float(text)


def clamp(x):
    return min(max(x, LOW), HIGH)


def draw(ax, section, figures):
    names = list(figures)
    programs = []
    for f in figures.values():
        for p, _ in f["points"]:
            if p not in programs:
                programs.append(p)
    peers = [p for p in programs if p not in SUBJECTS]
    style = {p: (COLOURS[i % len(COLOURS)], MARKERS[i % len(MARKERS)], 6) for i, p in enumerate(peers)}
    for p in programs:
        if p in SUBJECTS:
            style[p] = ("black", "o", 8)
    # Each program keeps its own height within a row, so that equal ratios
    # do not hide one another.
    step = 0.6 / max(len(programs), 1)
    offset = {p: (i - (len(programs) - 1) / 2) * step for i, p in enumerate(programs)}
    labels, banded, limited = [], False, False
    for y, name in enumerate(names):
        row = figures[name]["row"]
        low, high, limit = number(row["band_low"]), number(row["band_high"]), number(row["limit"])
        banded = banded or low is not None
        limited = limited or limit is not None
        if low is not None:
            ax.fill_betweenx([y - 0.4, y + 0.4], clamp(low), clamp(high), color="#d0d0d0", lw=0)
        if limit is not None:
            ax.plot([limit, limit], [y - 0.4, y + 0.4], color=LIMIT, ls="--", lw=1.5)
        better = {"higher": "  (higher is better →)", "lower": "  (← lower is better)"}
        labels.append(name + better.get(row["better"], ""))
        for p, ratio in figures[name]["points"]:
            colour, marker, size = style[p]
            ax.plot(clamp(ratio), y + offset[p], marker=marker, color=colour, ms=size, ls="none",
                    zorder=3 if p in SUBJECTS else 2)
    ax.axvline(1, color="black", lw=0.8, zorder=1)
    ax.set_yticks(range(len(names)), labels)
    ax.set_ylim(len(names) - 0.5, -0.5)
    ax.set_xscale("log")
    ax.set_xlim(LOW, HIGH)
    ticks = [0.1, 0.2, 0.5, 1, 2, 5, 10]
    ax.set_xticks(ticks, [f"{t:g}" for t in ticks])
    ax.set_xticks([], minor=True)
    ax.grid(axis="x", color="#e4e4e4", zorder=0)
    ax.set_axisbelow(True)
    ax.set_title(f"{section}: ratio to {REFERENCE.get(section, 'the reference')} "
                 "(median of per-repetition ratios)", loc="left", fontsize=10)
    handles = [plt.Line2D([], [], marker=style[p][1], color=style[p][0], ms=style[p][2], ls="none")
               for p in programs]
    names = list(programs)
    if banded:
        handles.append(plt.Rectangle((0, 0), 1, 1, color="#d0d0d0"))
        names.append("noise band (reference against itself)")
    if limited:
        handles.append(plt.Line2D([], [], color=LIMIT, ls="--", lw=1.5))
        names.append("fixed limit")
    ax.legend(handles, names,
              loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8, frameon=False)


def main(argv):
    note = ""
    if "--note" in argv:
        i = argv.index("--note")
        note = argv[i + 1]
        argv = argv[:i] + argv[i + 2:]
    if len(argv) < 2:
        sys.exit(__doc__)
    sections = read(argv[0])
    if not sections:
        sys.exit("plot: no ratios in " + argv[0])
    rows = [len(f) for f in sections.values()]
    fig, axes = plt.subplots(len(rows), 1, figsize=(12, 1.2 + 0.32 * sum(rows) + 0.6 * len(rows)),
                             gridspec_kw={"height_ratios": rows}, squeeze=False)
    for ax, (section, figures) in zip(axes[:, 0], sections.items()):
        draw(ax, section, figures)
    axes[-1, 0].set_xlabel("ratio to the reference (log scale; 1 = the reference; "
                           f"beyond {LOW:g}–{HIGH:g} drawn at the edge)")
    if note:
        fig.suptitle(note, x=0.01, ha="left", fontsize=9)
    fig.tight_layout()
    for path in argv[1:]:
        fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1:])
