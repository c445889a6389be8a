#!/usr/bin/env python3
"""Checks the Grafana dashboard against the service: it is valid JSON, its panels do not overlap,
and every metric its queries name is one the service exposes (a name registered in
src/metrics/metrics.cc), so a renamed metric cannot leave a panel silently empty."""
import json
import re
import sys

dashboard_path, metrics_source = sys.argv[1], sys.argv[2]
with open(dashboard_path) as f:
    dashboard = json.load(f)
with open(metrics_source) as f:
    exposed = set(re.findall(r'"(stelvar_[a-z_]+)"', f.read()))

failures = []
cells = {}
for panel in dashboard["panels"]:
    g = panel["gridPos"]
    for x in range(g["x"], g["x"] + g["w"]):
        for y in range(g["y"], g["y"] + g["h"]):
            if (x, y) in cells:
                failures.append(f'panel "{panel["title"]}" overlaps "{cells[(x, y)]}"')
            cells[(x, y)] = panel["title"]
    for target in panel["targets"]:
        for name in re.findall(r"\bstelvar_[a-z_]+", target["expr"]):
            base = re.sub(r"_(bucket|sum|count)$", "", name)
            if name not in exposed and base not in exposed:
                failures.append(f'panel "{panel["title"]}" queries {name}, which the service does not expose')
if not dashboard["panels"]:
    failures.append("the dashboard has no panels")
for f in sorted(set(failures)):
    print("dashboard_test:", f, file=sys.stderr)
sys.exit(1 if failures else 0)
