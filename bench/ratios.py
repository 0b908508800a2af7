#!/usr/bin/env python3
"""Runs perform_bench (or perform_bench_baseline) and prints, per routine and
block length, ns per sample of the library's routine and of its plain model
and the ratio of the two, as a Markdown table. The routine and its model run
next to each other in the same process; each figure is the median of the
repetitions.

    bench/ratios.py build/bench/perform_bench [--repetitions N]
"""
import argparse
import json
import subprocess


def ns_per_sample(binary, repetitions, min_time, extra=(), prefix=()):
    """perform_bench's medians: {(routine, block): ns per sample}, and the
    run's context."""
    out = subprocess.run(
        [*prefix, binary, "--benchmark_format=json", f"--benchmark_repetitions={repetitions}",
         "--benchmark_report_aggregates_only=true", f"--benchmark_min_time={min_time}", *extra],
        capture_output=True, text=True, check=True).stdout
    data = json.loads(out)
    ns = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name, block = b["run_name"].rsplit("/", 1)
        ns[(name, int(block))] = 1e9 / b["items_per_second"]
    return ns, data["context"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--min-time", default="0.2")
    args = ap.parse_args()
    ns, ctx = ns_per_sample(args.binary, args.repetitions, args.min_time)
    print(f"`{args.binary}`, {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz, "
          f"median of {args.repetitions} repetitions")
    print()
    print("| routine | block | library ns/sample | model ns/sample | ratio |")
    print("|---|---:|---:|---:|---:|")
    for (name, block), t in ns.items():
        if name.endswith("_model"):
            continue
        m = ns[(name + "_model", block)]
        print(f"| {name} | {block} | {t:.3f} | {m:.3f} | {t / m:.3f} |")


if __name__ == "__main__":
    main()
