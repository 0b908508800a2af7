#!/usr/bin/env python3
"""Several builds' perform_bench side by side on a shared machine: every
build runs once per round, pinned to one core, in an order rotated from
round to round, and each build's time is divided by the first build's in
the same round, where both met the same load. Prints, per routine and
block length, the first build's median ns per sample and each other
build's ratio to it, the minimum and the median over the rounds, as a
Markdown table.

    bench/rounds.py today=build-a/bench/perform_bench_avx2 \\
        after=build-b/bench/perform_bench_avx2 [--rounds 9] [--filter '/(1|64|1024)$']

Only the library's routines are run (not their models).
"""
import argparse
import os
import statistics

from ratios import ns_per_sample


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+", help="label=perform_bench binary; the first is the reference")
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--repetitions", type=int, default=3)
    ap.add_argument("--min-time", default="0.05")
    ap.add_argument("--filter", default="^(comb|allpass|delay|schroeder)_[a-z0-9]+/(1|64|1024)$",
                    help="benchmarks to run (the models, whose names end in _model, are left out)")
    ap.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)))
    args = ap.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    rounds = []
    for r in range(args.rounds):
        shift = r % len(builds)
        times = {}
        for label, binary in builds[shift:] + builds[:shift]:
            times[label] = ns_per_sample(binary, args.repetitions, args.min_time,
                                         [f"--benchmark_filter={args.filter}"],
                                         ["taskset", "-c", str(args.core)])[0]
        rounds.append(times)
    first = builds[0][0]
    others = [label for label, _ in builds[1:]]
    print(f"{args.rounds} rounds, pinned to core {args.core}, rotated order; "
          f"{args.repetitions} repetitions of {args.min_time} s each, median per build and round")
    print()
    print(f"| routine | block | {first} ns/sample | "
          + " | ".join(f"{o} ÷ {first} min | median" for o in others) + " |")
    print("|---|---:|---:|" + "---:|---:|" * len(others))
    for key in rounds[0][first]:
        cells = [f"{statistics.median(r[first][key] for r in rounds):.3f}"]
        for o in others:
            ratios = [r[o][key] / r[first][key] for r in rounds]
            cells += [f"{min(ratios):.3f}", f"{statistics.median(ratios):.3f}"]
        print(f"| {key[0]} | {key[1]} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
