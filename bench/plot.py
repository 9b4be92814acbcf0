#!/usr/bin/env python3
"""Draws the ratios that bench writes with --ratios: one row per figure, a
marker per program at its ratio to the reference, the reference's noise band
shaded, a fixed limit as a dashed line, and the better side named in the row's
label; beside each label, the reference's own figure. Each program sits at its
own height within a row. The axis is logarithmic, so that 2x faster and 2x
slower lie equally far from 1; what lies beyond it, a marker or a band's end,
is drawn at its edge with the true value beside a ‹ or a ›.

    python3 bench/plot.py RATIOS.tsv OUTPUT.svg [OUTPUT.png ...] [--note TEXT]
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.transforms import blended_transform_factory  # noqa: E402

REFERENCE = {"termrelay": "minimal relay", "morvane-launcher": "tini"}
SUBJECTS = ("termrelay", "morvane-launcher")
# Colour-blind-safe colours (Okabe and Ito); the subject is drawn in black.
COLOURS = ["#E69F00", "#56B4E9", "#009E73", "#CC79A7", "#D55E00"]
MARKERS = ["s", "^", "v", "D", "P"]
LIMIT = "#B00000"
BAND = "#d0d0d0"
CLIPPED = "#303030"
# The axis. It is fixed, so that pictures of two runs compare, and set by
# where programs land: a quick run's noise band can reach from 0 to 20, and an
# axis wide enough for it would squeeze every marker against the line at 1.
LOW, HIGH = 0.1, 10.0
# Units that end a figure's name; they go with the reference's figure.
UNITS = ("MB/s", "µs", "KiB")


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


def named(figure):
    """The figure's name without its unit, and the unit."""
    head, _, last = figure.rpartition(", ")
    if last in UNITS:
        return head, last
    if figure.startswith("system calls"):
        return figure, "calls"
    if figure.startswith("CPU s"):
        return figure, "s"
    return figure, ""


def mark_clip(ax, x, y, colour, size, outside):
    """Where `x` lies beyond the axis, writes its true value with a ‹ or a ›
    by the edge where it was drawn: inside the axis (a band's end), or in the
    margin outside it (a marker's value, clear of the other markers)."""
    if LOW <= x <= HIGH:
        return
    if x < LOW:
        at, ha = (LOW / 1.12, "right") if outside else (LOW * 1.03, "left")
        text = f"‹{x:.2f}"
    else:
        at, ha = (HIGH * 1.12, "left") if outside else (HIGH / 1.03, "right")
        text = f"{x:.2f}›"
    ax.text(at, y, text, ha=ha, va="center", fontsize=size, color=colour, clip_on=False)


def styles(programs):
    peers = [p for p in programs if p not in SUBJECTS]
    style = {p: (COLOURS[i % len(COLOURS)], MARKERS[i % len(MARKERS)], 6) for i, p in enumerate(peers)}
    for p in programs:
        if p in SUBJECTS:
            style[p] = ("black", "o", 8)
    return style


def draw_row(ax, y, figure, style, offset):
    """One figure: its band, its limit, a marker per program; returns what its
    label says of the better side."""
    row = figure["row"]
    low, high, limit = number(row["band_low"]), number(row["band_high"]), number(row["limit"])
    if low is not None:
        ax.fill_betweenx([y - 0.4, y + 0.4], clamp(low), clamp(high), color=BAND, lw=0)
        # The band's clipped end is written in the row's lower part, away
        # from the markers, which sit about its middle.
        mark_clip(ax, low, y + 0.25, CLIPPED, 7, outside=False)
        mark_clip(ax, high, y + 0.25, CLIPPED, 7, outside=False)
    if limit is not None:
        ax.plot([limit, limit], [y - 0.4, y + 0.4], color=LIMIT, ls="--", lw=1.5)
    for p, ratio in figure["points"]:
        colour, marker, size = style[p]
        ax.plot(clamp(ratio), y + offset[p], marker=marker, color=colour, ms=size, ls="none",
                zorder=3 if p in SUBJECTS else 2, clip_on=False)
        mark_clip(ax, ratio, y + offset[p], colour, 7, outside=True)
    better = {"higher": "  (higher is better →)", "lower": "  (← lower is better)"}
    return better.get(row["better"], "")


def draw(ax, section, figures):
    names = list(figures)
    programs = []
    for f in figures.values():
        for p, _ in f["points"]:
            if p not in programs:
                programs.append(p)
    style = styles(programs)
    # Each program keeps its own height within a row, so that equal ratios
    # do not hide one another.
    step = 0.6 / max(len(programs), 1)
    offset = {p: (i - (len(programs) - 1) / 2) * step for i, p in enumerate(programs)}
    # The reference's figures stand left of a margin kept for the values of
    # markers clipped at the low end; the legend right of one for the high end.
    beside = blended_transform_factory(ax.transAxes, ax.transData)
    labels = []
    for y, name in enumerate(names):
        label, unit = named(name)
        labels.append(label + draw_row(ax, y, figures[name], style, offset))
        ax.text(-0.08, y, f"{figures[name]['row']['reference']} {unit}".strip(),
                transform=beside, ha="right", va="center", fontsize=9)
    reference = REFERENCE.get(section, "the reference")
    ax.text(-0.08, -0.55, reference, transform=beside, ha="right", va="bottom", fontsize=9,
            style="italic")
    ax.axvline(1, color="black", lw=0.8, zorder=1)
    ax.set_yticks(range(len(names)), labels)
    ax.tick_params(axis="y", pad=112)
    ax.set_ylim(len(names) - 0.5, -0.5)
    ax.set_xscale("log")
    ax.set_xlim(LOW, HIGH)
    ticks = [0.1, 0.2, 0.5, 1, 2, 5, 10]
    ax.set_xticks(ticks, [f"{t:g}" for t in ticks])
    ax.set_xticks([], minor=True)
    ax.grid(axis="x", color="#e4e4e4", zorder=0)
    ax.set_axisbelow(True)
    ax.set_title(f"{section}: ratio to {reference} (median of per-repetition ratios)",
                 loc="left", fontsize=10)
    legend(ax, programs, style, figures)


def legend(ax, programs, style, figures):
    rows = [f["row"] for f in figures.values()]
    handles = [plt.Line2D([], [], marker=style[p][1], color=style[p][0], ms=style[p][2], ls="none")
               for p in programs]
    names = list(programs)
    if any(r["band_low"] != "-" for r in rows):
        handles.append(plt.Rectangle((0, 0), 1, 1, color=BAND))
        names.append("noise band (reference against itself)")
    if any(r["limit"] != "-" for r in rows):
        handles.append(plt.Line2D([], [], color=LIMIT, ls="--", lw=1.5))
        names.append("fixed limit")
    ax.legend(handles, names,
              loc="upper left", bbox_to_anchor=(1.08, 1), fontsize=8, frameon=False)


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
    fig, axes = plt.subplots(len(rows), 1, figsize=(14, 1.2 + 0.32 * sum(rows) + 0.6 * len(rows)),
                             gridspec_kw={"height_ratios": rows}, squeeze=False)
    for ax, (section, figures) in zip(axes[:, 0], sections.items()):
        draw(ax, section, figures)
    axes[-1, 0].set_xlabel("ratio to the reference (log scale; 1 = the reference's figure, written "
                           f"beside each row; beyond {LOW:g}–{HIGH:g}: at the edge, its value "
                           "beside ‹ or ›)")
    if note:
        fig.suptitle(note, x=0.01, ha="left", fontsize=9)
    fig.tight_layout()
    for path in argv[1:]:
        fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main(sys.argv[1:])
