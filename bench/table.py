#!/usr/bin/env python3
"""Turns Google Benchmark JSON files of the vola benchmarks into one markdown table.

Usage: bench/table.py results/*.json
Each row shows the median over repetitions when the run had several.
"other" is a program outside the benchmark (Pillow, ImageMagick) that times
itself once per case; "other idle ms" is the same program doing no work on
the same file (starting and reading it).
"""
import json
import re
import sys


def rows_of(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"]).removesuffix("/manual_time")
        if b.get("error_occurred"):
            runs[name] = {"error": b.get("error_message", "error")}
            continue
        kind = b.get("run_type")
        if kind == "aggregate" and b.get("aggregate_name") != "median":
            continue
        # A median replaces a single run; a single run fills in only when alone.
        if kind == "aggregate" or name not in runs:
            runs[name] = b
    return data.get("context", {}), runs


def fmt(v, digits=2):
    return "" if v is None else f"{v:.{digits}f}"


def main(paths):
    context = None
    print("| case | MB/s | limit MB/s | × limit | × copy in | peer | × peer | peer × limit | target | heap KiB | met "
          "| other | other ms | × other | other idle ms | ms | slowest ÷ median | peer slowest ÷ median | size ÷ peer |")
    print("|---|---:|---:|---:|---:|---|---:|---:|---|---:|---|---|---:|---:|---:|---:|---:|---:|---:|")
    missed = 0
    for path in paths:
        ctx, runs = rows_of(path)
        context = context or ctx
        for name, b in runs.items():
            if "error" in b:
                print(f"| {name} | | | | | | | | | | error: {b['error']} | | | | | | | | |")
                missed += 1
                continue
            label = b.get("label", "")
            x_limit, x_peer = b.get("x_limit"), b.get("x_peer")
            ok = True
            m = re.search(r"x_limit<=([\d.]+)", label)
            if m and x_limit is not None and x_limit > float(m.group(1)):
                ok = False
            m = re.search(r"x_peer<=([\d.]+)", label)
            if m and x_peer is not None and x_peer > float(m.group(1)):
                ok = False
            m = re.search(r"x_other<=([\d.]+)", label)
            if m and b.get("x_other") is not None and b["x_other"] > float(m.group(1)):
                ok = False
            missed += not ok
            peer = re.search(r"peer=(\S+)", label)
            other = re.search(r"other=(\S+)", label)
            targets = " ".join(t.replace("<=", " ≤ ") for t in re.findall(r"x_\w+<=[\d.]+", label))
            print(f"| {name} | {fmt(b.get('MB/s'), 0)} | {fmt(b.get('limit_MB/s'), 0)} "
                  f"| {fmt(x_limit)} | {fmt(b.get('x_copy_in'))} "
                  f"| {peer.group(1) if peer else ''} | {fmt(x_peer)} "
                  f"| {fmt(b.get('peer_x_limit'))} | {targets} | {fmt(b.get('heap_KiB'), 1)} "
                  f"| {'yes' if ok else 'NO'} "
                  f"| {other.group(1) if other else ''} | {fmt(b.get('other_ms'), 1)} "
                  f"| {fmt(b.get('x_other'))} | {fmt(b.get('other_base_ms'), 1)} "
                  f"| {fmt(b.get('ms'), 1)} | {fmt(b.get('slowest_x_median'))} "
                  f"| {fmt(b.get('peer_slowest_x_median'))} | {fmt(b.get('size_x_peer'), 3)} |")
    if context:
        print()
        print(f"Machine: {context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
              f"picture {context.get('picture', '?')}, library build {context.get('library_build_type', '?')}.")
    print(f"Cases that miss a target: {missed}")


if __name__ == "__main__":
    main(sys.argv[1:])
