#!/usr/bin/env python3
"""Turns a benchmark program's Google Benchmark JSON into one Markdown table.

    summarise.py TITLE RESULT.json [PREVIOUS.json]

Samples are named SIDE/ROW (see bench/CMakeLists.txt). The table has one line per ROW: for each
SIDE the median of its samples and their range, then for each peer the ratio of our speed to
the peer's (median against median; above 1 means ours is faster). With PREVIOUS.json (the same
program's result from an earlier run) it adds the largest move of any ratio since then.

Exit status: 0, or 1 when any sample failed its check (the table shows the error instead of a
figure) or a ratio cannot be formed.
"""

import json
import re
import statistics
import sys

# What Google Benchmark appends to a name for settings made in code.
SETTING = re.compile(r"/(?:iterations|repeats|min_time|min_warmup_time|threads):[^/]*"
                     r"|/(?:real_time|manual_time|process_time)(?=/|$)")
SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def figure(sample):
    """(kind, value): a rate (higher is better) or a time in seconds (lower is better). Times
    are CPU times unless the benchmark asked for wall-clock time (UseRealTime or UseManualTime,
    which Google Benchmark marks in the name), as Google Benchmark does for its rates."""
    if "bytes_per_second" in sample:
        return "bytes", sample["bytes_per_second"]
    if "items_per_second" in sample:
        return "items", sample["items_per_second"]
    wall = re.search(r"/(real|manual)_time(/|$)", sample.get("run_name", sample["name"]))
    time = sample["real_time"] if wall else sample["cpu_time"]
    return "time", time * SECONDS[sample.get("time_unit", "ns")]


def three_digits(value):
    return f"{value:.3g}" if value < 1000 else f"{value:,.0f}"


def show(kind, value):
    value = float(f"{value:.3g}")  # rounded before the unit is chosen: 999.7 µs is "1 ms"
    if kind == "time":
        for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
            if value >= scale:
                return f"{three_digits(value / scale)} {unit}"
        return f"{three_digits(value / 1e-9)} ns"
    unit = "B/s" if kind == "bytes" else "/s"
    for prefix, scale in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{three_digits(value / scale)} {prefix}{unit}"
    return f"{three_digits(value)} {unit}"


def load(path):
    """{row: {side: (kind, [values]) or error text}}, rows and sides in the order declared."""
    with open(path, encoding="utf-8") as f:
        report = json.load(f)
    rows = {}
    order = {}  # row or side: where its first registered benchmark stands
    samples = [b for b in report.get("benchmarks", []) if b.get("run_type") != "aggregate"]
    if not samples:  # ReportAggregatesOnly: fall back to the medians
        samples = [b for b in report.get("benchmarks", []) if b.get("aggregate_name") == "median"]
    for sample in samples:
        name = SETTING.sub("", sample.get("run_name", sample["name"]))
        side, _, row = name.partition("/")
        if not row:
            side, row = "ours", side
        cell = rows.setdefault(row, {})
        place = (sample.get("family_index", len(order)), sample.get("per_family_instance_index", 0))
        order[row] = min(order.get(row, place), place)
        order[side] = min(order.get(side, place), place)
        if sample.get("error_occurred"):
            cell[side] = sample.get("error_message") or "failed"
            continue
        if isinstance(cell.get(side), str):
            continue  # an earlier sample of this side failed: no figure
        kind, value = figure(sample)
        cell.setdefault(side, (kind, []))[1].append(value)
    # Random interleaving shuffles the samples: keep the order in which rows and sides were
    # declared.
    return {row: dict(sorted(rows[row].items(), key=lambda item: order[item[0]]))
            for row in sorted(rows, key=lambda r: order[r])}


def speed_ratio(ours, peer):
    """How many times faster ours is, from (kind, [values]) of both, or None."""
    if not isinstance(ours, tuple) or not isinstance(peer, tuple) or ours[0] != peer[0]:
        return None
    a, b = statistics.median(ours[1]), statistics.median(peer[1])
    if a <= 0 or b <= 0:
        return None
    return b / a if ours[0] == "time" else a / b


def ratios(rows):
    """{(row, peer): ratio} for every row that has ours and a peer."""
    out = {}
    for row, cells in rows.items():
        for side, cell in cells.items():
            if side != "ours" and "ours" in cells:
                out[(row, side)] = speed_ratio(cells["ours"], cell)
    return out


def table(title, rows, previous):
    sides = ["ours"] + [s for cells in rows.values() for s in cells if s != "ours"]
    sides = list(dict.fromkeys(s for s in sides if any(s in cells for cells in rows.values())))
    peers = [s for s in sides if s != "ours"]
    counts = sorted({len(c[1]) for cells in rows.values() for c in cells.values()
                     if isinstance(c, tuple)})
    runs = "/".join(str(n) for n in counts) or "no"
    print(f"### {title}\n")
    print(f"Median of {runs} runs (min–max)" +
          ("; ours/peer: our speed over the peer's (above 1: ours faster)." if peers else ".") +
          "\n")
    header = ["case"] + sides + [f"ours/{p}" for p in peers]
    lines = [header, ["---"] * len(header)]
    failed = False
    now = ratios(rows)
    before = ratios(previous) if previous else {}
    for row, cells in rows.items():
        line = [row]
        for side in sides:
            cell = cells.get(side)
            if cell is None:
                line.append("")
            elif isinstance(cell, str):
                line.append(f"FAILED: {cell}")
                failed = True
            else:
                kind, values = cell
                line.append(f"{show(kind, statistics.median(values))} "
                            f"({show(kind, min(values))}–{show(kind, max(values))})")
        for peer in peers:
            if peer not in cells:
                line.append("")
                continue
            ratio = now.get((row, peer))
            if ratio is None:
                line.append("–")
                failed = True
                continue
            line.append(f"{ratio:.2f}x")
        lines.append(line)
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for line in lines:
        cells = [c.ljust(w) if line[0] != "---" else "-" * w for c, w in zip(line, widths)]
        print("| " + " | ".join(cells) + " |")
    print()
    moves = [(abs(now[k] / before[k] - 1), k) for k in now if now[k] and before.get(k)]
    if moves:
        move, (row, peer) = max(moves)
        print(f"Against the previous run every ratio moved by at most {move * 100:.1f}% "
              f"(largest: ours/{peer}, {row}).\n")
    return failed


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    rows = load(argv[2])
    previous = load(argv[3]) if len(argv) == 4 else None
    return 1 if table(argv[1], rows, previous) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
