#!/usr/bin/env python3
"""Draws the ingest benchmark as an SVG bar chart, with the standard library only.

    bench/plot_ingest.py docs/benchmarks/ingest.json docs/benchmarks/ingest.svg

One group of bars per flush setting and workload: the median records/s of the raw single-row
loop, the raw bulk loop, stelvar end to end and the Python peer, with the min–max range over the
rounds as a whisker, and a dashed mark at half the bulk loop, stelvar's goal.
"""
import json
import math
import sys
from xml.sax.saxutils import escape

SERIES = [  # method, legend text, colour
    ("single", "(a) raw Connector/C, one row per execute, autocommit", "#9e9e9e"),
    ("bulk", "(b) raw Connector/C, arrays of 500, one transaction per 500 records", "#616161"),
    ("stelvar", "(c) stelvar end to end", "#1565c0"),
    ("peer", "(d) Python peer, one commit per record", "#ef6c00"),
]
WORKLOADS = ["chunk", "file", "mix"]


def draw(data):
    by = {(s["flush"], s["workload"], s["method"]): s for s in data["summary"]}
    groups = [(f, w) for f in sorted({s["flush"] for s in data["summary"]}) for w in WORKLOADS
              if any((f, w, m) in by for m, _, _ in SERIES)]
    # A logarithmic axis: the bulk loop is one to two orders of magnitude above the others.
    lo = math.floor(math.log10(max(1.0, min(s["min"] for s in data["summary"]))))
    hi = math.log10(max(s["max"] for s in data["summary"])) + 0.15
    left, right, bar, gap = 120, 700, 16, 20
    width = 800
    height = 80 + len(groups) * (len(SERIES) * bar + gap) + 22 * (len(SERIES) + 1) + 40

    def x(v):
        return left + (right - left) * (math.log10(max(v, 10**lo)) - lo) / (hi - lo)

    m = data["machine"]
    rounds = data["settings"]["rounds"]
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="24" font-size="15" font-weight="bold">Kafka to MariaDB: records/s '
        f"(median of {rounds} round{'s' if rounds != 1 else ''}, min–max; log scale)</text>",
        f'<text x="{left}" y="42" fill="#555">{escape(describe(m, data))}</text>',
    ]
    y = 60
    for flush, w in groups:
        group_top = y
        for method, _, colour in SERIES:
            s = by.get((flush, w, method))
            if s is None:
                y += bar
                continue
            svg.append(f'<rect x="{left}" y="{y}" width="{x(s["median"]) - left:.1f}" '
                       f'height="{bar - 3}" fill="{colour}"/>')
            mid = y + (bar - 3) / 2
            svg.append(f'<line x1="{x(s["min"]):.1f}" y1="{mid:.1f}" x2="{x(s["max"]):.1f}" '
                       f'y2="{mid:.1f}" stroke="#000" stroke-width="1"/>')
            svg.append(f'<text x="{x(s["max"]) + 4:.1f}" y="{y + bar - 6}">'
                       f'{s["median"]:,.0f}</text>')
            y += bar
        bulk = by.get((flush, w, "bulk"))
        if bulk:
            gx = x(bulk["median"] / 2)
            svg.append(f'<line x1="{gx:.1f}" y1="{group_top - 3}" x2="{gx:.1f}" y2="{y}" '
                       'stroke="#c62828" stroke-dasharray="4,3"/>')
        svg.append(f'<text x="{left - 8}" y="{group_top + bar * 1.6:.0f}" text-anchor="end" '
                   f'font-weight="bold">{escape(w)}</text>')
        svg.append(f'<text x="{left - 8}" y="{group_top + bar * 2.6:.0f}" text-anchor="end" '
                   f'fill="#555">flush {flush}</text>')
        y += gap
    svg.append(f'<line x1="{left}" y1="56" x2="{left}" y2="{y - gap + 3}" stroke="#333"/>')
    for p in range(lo, math.ceil(hi)):
        gx = x(10**p)
        svg.append(f'<line x1="{gx:.1f}" y1="56" x2="{gx:.1f}" y2="{y - gap + 3}" '
                   'stroke="#bbb" stroke-width="0.5"/>')
        svg.append(f'<text x="{gx:.1f}" y="{y - gap + 16}" text-anchor="middle" '
                   f'fill="#555">{10**p:,}</text>')
    y += 22
    for _, legend, colour in SERIES:
        svg.append(f'<rect x="{left}" y="{y}" width="12" height="12" fill="{colour}"/>')
        svg.append(f'<text x="{left + 18}" y="{y + 10}">{escape(legend)}</text>')
        y += 18
    svg.append(f'<line x1="{left}" y1="{y + 6}" x2="{left + 12}" y2="{y + 6}" stroke="#c62828" '
               'stroke-dasharray="4,3"/>')
    svg.append(f'<text x="{left + 18}" y="{y + 10}">goal for stelvar: half the bulk loop; '
               "flush = innodb_flush_log_at_trx_commit</text>")
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def describe(m, data):
    parts = [f"{m.get('cores', '?')} cores", m.get("cpu", ""), f"MariaDB {m.get('mariadb', '?')}",
             f"load {data.get('load_before', '?')} → {data.get('load_after', '?')}",
             m.get("date", "")]
    return ", ".join(p for p in parts if p)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot_ingest.py INGEST.json OUT.svg")
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(draw(data))


if __name__ == "__main__":
    main()
