#!/usr/bin/env python3
"""Checks the shipped Grafana dashboard (and the alerting rules' metric names)
against a real scrape of the client:

  check_dashboard.py DASHBOARD.json ALERTS.yml SCRAPE.txt

- the dashboard is JSON, has the data source and station (instance)
  variables, and every panel but a row has at least one query;
- every query is limited to the chosen stations ($instance) and is valid
  PromQL (promtool checks it as a recording rule, with Grafana's variables
  put in);
- every metric a query or an alerting rule names is one the scrape holds
  (or "up", which Prometheus adds itself).

Exit status 0 when all holds, 1 with the problems on standard error.
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# PromQL words that are not metric names.
KEYWORDS = {"and", "or", "unless", "bool", "offset", "by", "without", "on", "ignoring",
            "group_left", "group_right", "inf", "nan"}


def metric_names(expr):
    """The metric names a PromQL expression uses: what is left once strings,
    label sets, ranges, grouping lists and function names are taken out."""
    expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', expr)
    expr = re.sub(r"\{[^}]*\}", " ", expr)
    expr = re.sub(r"\[[^\]]*\]", " ", expr)
    expr = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", expr)
    names = set()
    for m in re.finditer(r"(?<![\w.])([a-zA-Z_:][a-zA-Z0-9_:]*)\b(\s*\()?", expr):
        name, call = m.group(1), m.group(2)
        if call or name.lower() in KEYWORDS:
            continue
        names.add(name)
    return names


def scraped_names(text):
    names = set()
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            names.add(line.split()[2])
        elif line and not line.startswith("#"):
            names.add(re.match(r"[a-zA-Z_:][a-zA-Z0-9_:]*", line).group(0))
    return names


def panels_of(dashboard):
    for panel in dashboard.get("panels", []):
        yield panel
        yield from panel.get("panels", [])  # a collapsed row keeps its panels


def main(dashboard_path, alerts_path, scrape_path):
    problems = []
    with open(dashboard_path, encoding="utf-8") as f:
        dashboard = json.load(f)
    with open(scrape_path, encoding="utf-8") as f:
        known = scraped_names(f.read())
    if not any(n.startswith("dozurav_") for n in known):
        problems.append(f"{scrape_path} holds no dozurav_ metric: not a scrape of the client")

    variables = {v.get("name"): v for v in dashboard.get("templating", {}).get("list", [])}
    if variables.get("datasource", {}).get("type") != "datasource":
        problems.append("no data source variable")
    if "instance" not in variables or not variables["instance"].get("multi"):
        problems.append("no multi-value station variable 'instance'")

    exprs = []
    for panel in panels_of(dashboard):
        if panel.get("type") == "row":
            continue
        title = panel.get("title", "(untitled)")
        targets = [t for t in panel.get("targets", []) if t.get("expr")]
        if not targets:
            problems.append(f"panel '{title}' has no query")
        for target in targets:
            expr = target["expr"]
            exprs.append((title, expr))
            if '$instance' not in expr:
                problems.append(f"panel '{title}': query not limited to $instance: {expr}")

    with open(alerts_path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*expr:\s*(.*)", line)
            if m:
                exprs.append(("alerting rules", m.group(1)))
    # Folded expressions ('>-') continue on the following lines.
    with open(alerts_path, encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"expr:\s*>-\n((?:\s{10,}.*\n)+)", text):
        exprs.append(("alerting rules", " ".join(block.split())))

    for where, expr in exprs:
        for name in metric_names(expr):
            if name != "up" and name not in known:
                problems.append(f"{where}: '{name}' is not a metric the client exports ({expr})")

    # PromQL syntax: the dashboard's queries as recording rules, Grafana's
    # variables put in.
    with tempfile.TemporaryDirectory() as tmp:
        rules = os.path.join(tmp, "dashboard_rules.yml")
        with open(rules, "w", encoding="utf-8") as f:
            f.write("groups:\n  - name: dashboard\n    rules:\n")
            for i, (_, expr) in enumerate(e for e in exprs if e[0] != "alerting rules"):
                expr = expr.replace("$__rate_interval", "5m").replace("$instance", ".*")
                f.write(f"      - record: dashboard:query_{i}\n        expr: {json.dumps(expr)}\n")
        result = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True)
        if result.returncode != 0:
            problems.append("promtool refuses a dashboard query:\n" + result.stdout + result.stderr)

    for p in problems:
        print("check_dashboard:", p, file=sys.stderr)
    if not problems:
        print(f"check_dashboard: {len(exprs)} queries name only scraped metrics; dashboard ok")
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
