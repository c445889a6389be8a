#!/usr/bin/env python3
"""Draws the decoder benchmark as an SVG bar chart, with the standard library only.

    build/bench/decode_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
        --benchmark_out=decode_bench.json --benchmark_out_format=json
    bench/plot.py decode_bench.json docs/decode_bench.svg

One group of bars per record kind (the median CPU time per record of simdjson's DOM parse, of
the grammar check alone and of the full decode), and a dashed mark at twice the simdjson time,
the decoder's target.
"""
import json
import sys
from xml.sax.saxutils import escape

SERIES = [  # benchmark family, legend text, colour
    ("BM_SimdjsonDom", "simdjson DOM parse (yardstick)", "#9e9e9e"),
    ("BM_CheckOnly", "grammar check alone", "#64b5f6"),
    ("BM_Decode", "full decode into an Event", "#1565c0"),
]


def medians(path):
    """{(family, label): median cpu ns} from a Google Benchmark JSON file."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        family = b["run_name"].split("/")[0]
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        out[(family, b.get("label", ""))] = b["cpu_time"] * scale
    context = dict(data.get("context", {}))
    context["repetitions"] = max(
        (b.get("repetitions", 1) for b in data["benchmarks"]), default="?")
    return out, context


def draw(values, context):
    kinds = sorted({label for (_, label) in values}, key=["chunk", "file", "job"].index)
    families = {family for family, _, _ in SERIES}
    top = max(v for (family, _), v in values.items() if family in families) * 1.15
    left, right, bar, gap = 70, 640, 18, 22
    width, height = 720, 90 + len(kinds) * (len(SERIES) * bar + gap) + 70
    x = lambda ns: left + (right - left) * ns / top  # noqa: E731
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="24" font-size="15" font-weight="bold">Decoding one record: '
        f"CPU time (ns, median of {context.get('repetitions', '?')} runs; shorter is better)</text>",
        f'<text x="{left}" y="42" fill="#555">{escape(describe(context))}</text>',
    ]
    y = 60
    for kind in kinds:
        group_top = y
        for family, _, colour in SERIES:
            ns = values.get((family, kind))
            if ns is None:
                continue
            svg.append(f'<rect x="{left}" y="{y}" width="{x(ns) - left:.1f}" height="{bar - 3}" '
                       f'fill="{colour}"/>')
            svg.append(f'<text x="{x(ns) + 4:.1f}" y="{y + bar - 7}">{ns:.0f}</text>')
            y += bar
        base = values.get(("BM_SimdjsonDom", kind))
        if base:
            mx = x(2 * base)
            svg.append(f'<line x1="{mx:.1f}" y1="{group_top - 3}" x2="{mx:.1f}" y2="{y}" '
                       'stroke="#c62828" stroke-dasharray="4,3"/>')
            decode = values.get(("BM_Decode", kind))
            if decode:
                svg.append(f'<text x="{right + 4}" y="{group_top + bar * 2.5:.0f}" fill="#c62828">'
                           f'{decode / base:.1f}×</text>')
        svg.append(f'<text x="{left - 8}" y="{group_top + bar * 1.8:.0f}" text-anchor="end" '
                   f'font-weight="bold">{escape(kind)}</text>')
        y += gap
    svg.append(f'<line x1="{left}" y1="56" x2="{left}" y2="{y - gap + 3}" stroke="#333"/>')
    y += 6
    for _, legend, colour in SERIES:
        svg.append(f'<rect x="{left}" y="{y}" width="12" height="12" fill="{colour}"/>')
        svg.append(f'<text x="{left + 18}" y="{y + 10}">{escape(legend)}</text>')
        y += 16
    svg.append(f'<line x1="{left}" y1="{y + 6}" x2="{left + 12}" y2="{y + 6}" stroke="#c62828" '
               'stroke-dasharray="4,3"/>')
    svg.append(f'<text x="{left + 18}" y="{y + 10}">target: 2 × simdjson; the number at the right '
               "is decode / simdjson</text>")
    svg.append("</svg>")
    return "\n".join(svg) + "\n"


def describe(context):
    parts = []
    if context.get("num_cpus"):
        parts.append(f"{context['num_cpus']} cores at {context.get('mhz_per_cpu', '?')} MHz")
    if context.get("load_avg"):
        parts.append(f"load average {context['load_avg'][0]:.1f} during the run")
    if context.get("date"):
        parts.append(context["date"][:10])
    return ", ".join(parts)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py DECODE_BENCH.json OUT.svg")
    values, context = medians(sys.argv[1])
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(draw(values, context))


if __name__ == "__main__":
    main()
