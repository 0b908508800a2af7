#!/usr/bin/env python3
"""CPU time of Quillmoss objects in real Pd, against Pd's own equivalents.

Writes one patch per variant, each running K instances on white noise for T
seconds of logical time in `pd -nogui -noaudio -batch`, and measures the CPU
time (user + system) of each Pd process. The variants run in turns, R times
each, and the fastest of the R is kept. An empty patch (noise into dac~ and
nothing else) gives the overhead, which is subtracted for the net figures.

Pd's equivalents: delwrite~ + delread~ for delay~; a feedback comb of
delread~, *~, +~ and delwrite~ for comb~ (and an allpass built the same way
for allpass~); rev1~, rev2~ (puredata-extra) and freeverb~ (pd-freeverb) for
schroeder~.

With --multichannel (Pd 0.54 and later) it measures instead K objects each
on an 8-channel bundle ([snake~ in 8] into the object, [snake~ out 8] after
it) against 8K one-channel objects, for schroeder~ and comb~. The bundles'
own cost is measured apart (the two snake~ objects and nothing between) and
taken off the multichannel figures, as the empty patch is off the others.
"""
import argparse
import os
import platform
import resource
import shutil
import subprocess
import sys
import tempfile
import time

SR = 44100.0


class Patch:
    """A Pd patch built object by object; objects are numbered in order."""

    def __init__(self):
        self.lines = ["#N canvas 0 0 900 700 12;"]
        self.count = 0

    def obj(self, text, kind="obj"):
        self.lines.append(f"#X {kind} 10 {10 + 20 * self.count} {text};")
        self.count += 1
        return self.count - 1

    def msg(self, text):
        return self.obj(text, "msg")

    def connect(self, a, outlet, b, inlet):
        self.lines.append(f"#X connect {a} {outlet} {b} {inlet};")

    def text(self):
        return "\n".join(self.lines) + "\n"


def comb_gain(ms, rvt):
    return 0.001 ** ((ms / rvt) / 441.0)


def allpass_gain(ms, rvt):
    return 0.001 ** ((ms / rvt) / 2205.0)


# Each builder adds one instance fed from `src` (outlet 0) and returns the
# objects and outlets that go to the dac~.
def quillmoss(name, *params):
    def build(p, src, k, params_from):
        o = p.obj(name)
        p.connect(src, 0, o, 0)
        for inlet, value in enumerate(params, start=1):
            p.connect(params_from(value), 0, o, inlet)
        return [(o, 0)]

    return build


def quillmoss_arg(text):
    def build(p, src, k, params_from):
        o = p.obj(text)
        p.connect(src, 0, o, 0)
        return [(o, 0)]

    return build


def vanilla_delay(ms):
    def build(p, src, k, params_from):
        w = p.obj(f"delwrite~ d{k} {ms + 10}")
        r = p.obj(f"delread~ d{k} {ms}")
        p.connect(src, 0, w, 0)
        return [(r, 0)]

    return build


def vanilla_comb(ms, rvt):
    # out = line delayed by ms; line = in + g * out.
    def build(p, src, k, params_from):
        r = p.obj(f"delread~ c{k} {ms}")
        g = p.obj(f"*~ {comb_gain(ms, rvt):.9g}")
        s = p.obj("+~")
        w = p.obj(f"delwrite~ c{k} {ms + 10}")
        p.connect(src, 0, s, 0)
        p.connect(r, 0, g, 0)
        p.connect(g, 0, s, 1)
        p.connect(s, 0, w, 0)
        return [(r, 0)]

    return build


def vanilla_allpass(ms, rvt):
    # y = d - g * x; line = x + g * y.
    def build(p, src, k, params_from):
        gain = allpass_gain(ms, rvt)
        r = p.obj(f"delread~ a{k} {ms}")
        gx = p.obj(f"*~ {-gain:.9g}")
        y = p.obj("+~")
        gy = p.obj(f"*~ {gain:.9g}")
        s = p.obj("+~")
        w = p.obj(f"delwrite~ a{k} {ms + 10}")
        p.connect(src, 0, gx, 0)
        p.connect(r, 0, y, 0)
        p.connect(gx, 0, y, 1)
        p.connect(y, 0, gy, 0)
        p.connect(src, 0, s, 0)
        p.connect(gy, 0, s, 1)
        p.connect(s, 0, w, 0)
        return [(y, 0)]

    return build


def pd_object(text, outlets):
    def build(p, src, k, params_from):
        o = p.obj(text)
        p.connect(src, 0, o, 0)
        return [(o, i) for i in range(outlets)]

    return build


def bundled(text, channels, *params):
    """One object on a bundle of channels, all fed from src; text None: the
    bundle alone."""
    def build(p, src, k, params_from):
        bundle = p.obj(f"snake~ in {channels}")
        for c in range(channels):
            p.connect(src, 0, bundle, c)
        last = bundle
        if text is not None:
            last = p.obj(text)
            p.connect(bundle, 0, last, 0)
            for inlet, value in enumerate(params, start=1):
                p.connect(params_from(value), 0, last, inlet)
        out = p.obj(f"snake~ out {channels}")
        p.connect(last, 0, out, 0)
        return [(out, c) for c in range(channels)]

    return build


def each_of(count, builder):
    """count instances of builder, side by side."""
    def build(p, src, k, params_from):
        outs = []
        for _ in range(count):
            outs += builder(p, src, k, params_from)
        return outs

    return build


CHANNELS = 8

MULTICHANNEL_VARIANTS = [
    ("empty patch", None),
    (f"{CHANNELS}-channel bundle alone", bundled(None, CHANNELS)),
    (f"schroeder~ rvt 2 on {CHANNELS} channels", bundled("schroeder~", CHANNELS, 2)),
    (f"{CHANNELS} one-channel schroeder~ rvt 2", each_of(CHANNELS, quillmoss("schroeder~", 2))),
    (f"comb~ 30 ms, rvt 2 on {CHANNELS} channels", bundled("comb~", CHANNELS, 30, 2)),
    (f"{CHANNELS} one-channel comb~ 30 ms, rvt 2", each_of(CHANNELS, quillmoss("comb~", 30, 2))),
]

# (multichannel, one-channel) pairs.
MULTICHANNEL_PAIRS = [
    (f"schroeder~ rvt 2 on {CHANNELS} channels", f"{CHANNELS} one-channel schroeder~ rvt 2"),
    (f"comb~ 30 ms, rvt 2 on {CHANNELS} channels", f"{CHANNELS} one-channel comb~ 30 ms, rvt 2"),
]

VARIANTS = [
    ("empty patch", None),
    ("delay~ 30", quillmoss_arg("delay~ 30")),
    ("delwrite~ + delread~ 30 ms", vanilla_delay(30)),
    ("comb~ 30 ms, rvt 2", quillmoss("comb~", 30, 2)),
    ("vanilla feedback comb 30 ms", vanilla_comb(30, 2)),
    ("comb~ 1 ms, rvt 2", quillmoss("comb~", 1, 2)),
    ("allpass~ 30 ms, rvt 2", quillmoss("allpass~", 30, 2)),
    ("vanilla allpass 30 ms", vanilla_allpass(30, 2)),
    ("schroeder~ rvt 2", quillmoss("schroeder~", 2)),
    ("rev1~", pd_object("rev1~", 1)),
    ("rev2~ 100 90 3000 20", pd_object("rev2~ 100 90 3000 20", 4)),
    ("freeverb~", pd_object("freeverb~", 2)),
]

# Figures to compare: (ours, Pd's).
PAIRS = [
    ("delay~ 30", "delwrite~ + delread~ 30 ms"),
    ("comb~ 30 ms, rvt 2", "vanilla feedback comb 30 ms"),
    ("comb~ 1 ms, rvt 2", "vanilla feedback comb 30 ms"),
    ("allpass~ 30 ms, rvt 2", "vanilla allpass 30 ms"),
    ("schroeder~ rvt 2", "rev2~ 100 90 3000 20"),
    ("schroeder~ rvt 2", "rev1~"),
    ("schroeder~ rvt 2", "freeverb~"),
]


def build_patch(builder, k, seconds):
    p = Patch()
    noise = p.obj("noise~")
    dac = p.obj("dac~")
    lb = p.obj("loadbang")
    dsp = p.msg("\\; pd dsp 1")
    stop = p.obj(f"delay {seconds * 1000:g}")
    quit_ = p.msg("\\; pd quit")
    p.connect(lb, 0, dsp, 0)
    p.connect(lb, 0, stop, 0)
    p.connect(stop, 0, quit_, 0)
    p.connect(noise, 0, dac, 0)
    if builder is None:
        return p.text()
    msgs = {}

    def params_from(value):
        # One message box per value, banged at load and fanned out.
        if value not in msgs:
            m = p.msg(f"{value:g}")
            p.connect(lb, 0, m, 0)
            msgs[value] = m
        return msgs[value]

    for i in range(k):
        for o, outlet in builder(p, noise, i, params_from):
            p.connect(o, outlet, dac, 0)
    return p.text()


def run_pd(pd, lib, patch_dir, patch):
    cmd = [pd, "-nogui", "-noaudio", "-batch", "-path", "/usr/lib/pd/extra",
           "-lib", lib, "-open", patch]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run(cmd, cwd=patch_dir, capture_output=True, text=True, timeout=3600)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    console = proc.stdout + proc.stderr
    bad = [line for line in console.splitlines()
           if "couldn't create" in line or "error" in line.lower()]
    if proc.returncode != 0 or bad:
        sys.exit(f"{patch}: Pd reported problems:\n{console}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def cpu_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def report_multichannel(best, args):
    empty, bundle = best["empty patch"], best[f"{CHANNELS}-channel bundle alone"]
    channel_samples = args.k * CHANNELS * args.t * SR
    print(f"{args.k} of each: {args.k} objects on {CHANNELS}-channel bundles against "
          f"{args.k * CHANNELS} one-channel objects, {args.t:g} s of logical time at 44.1 kHz, "
          f"64-sample blocks; CPU time is the fastest of {args.r} runs. Multichannel figures "
          f"are net of the bundles alone, one-channel figures net of the empty patch.")
    print()
    bundled_names = {multi for multi, _ in MULTICHANNEL_PAIRS}
    print_tables(best, [name for name, _ in MULTICHANNEL_VARIANTS],
                 lambda name: bundle if name in bundled_names else empty, channel_samples,
                 ("net s", "net ns per channel-sample"), ("multichannel", "one-channel"),
                 MULTICHANNEL_PAIRS)


def print_tables(best, names, base, samples, heads, pair_heads, pairs):
    """The table of CPU times, each net of base(name), and the table of the
    ratios of pairs of them."""
    print(f"| patch | CPU s | {heads[0]} | {heads[1]} |")
    print("|---|---:|---:|---:|")
    for name in names:
        net = best[name] - base(name)
        per = "" if name == "empty patch" else f"{net / samples * 1e9:.2f}"
        print(f"| {name} | {best[name]:.3f} | {net:.3f} | {per} |")
    print()
    print(f"| {pair_heads[0]} | {pair_heads[1]} | ratio of net CPU | ratio of total CPU |")
    print("|---|---|---:|---:|")
    for ours, theirs in pairs:
        net = (best[ours] - base(ours)) / (best[theirs] - base(theirs))
        total = best[ours] / best[theirs]
        print(f"| {ours} | {theirs} | {net:.3f} | {total:.3f} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pd", default=shutil.which("pd") or "pd")
    ap.add_argument("--lib", required=True, help="path to Quillmoss.pd_linux")
    ap.add_argument("-k", type=int, default=50, help="instances per patch")
    ap.add_argument("-t", type=float, default=60, help="seconds of logical time")
    ap.add_argument("-r", type=int, default=3, help="runs per variant; the fastest is kept")
    ap.add_argument("--multichannel", action="store_true",
                    help=f"{CHANNELS}-channel objects against one-channel ones (Pd 0.54 and later)")
    args = ap.parse_args()
    variants = MULTICHANNEL_VARIANTS if args.multichannel else VARIANTS

    lib = os.path.splitext(os.path.abspath(args.lib))[0]
    work = tempfile.mkdtemp(prefix="quillmoss_pd_bench_")
    patches = []
    for i, (name, builder) in enumerate(variants):
        patch = f"bench_{i}.pd"
        with open(os.path.join(work, patch), "w") as f:
            f.write(build_patch(builder, args.k, args.t))
        patches.append((name, patch))

    best = {}
    for _ in range(args.r):
        for name, patch in patches:
            t = run_pd(args.pd, lib, work, patch)
            best[name] = min(best.get(name, t), t)
    shutil.rmtree(work)

    empty = best["empty patch"]
    samples = args.k * args.t * SR
    print(f"Machine: {cpu_name()}, {os.cpu_count()} CPUs, {platform.system()} "
          f"{platform.release()}; {subprocess.run([args.pd, '-version'], capture_output=True, text=True).stderr.strip() or 'pd'}")
    print(f"Command: bench/pd_bench.py --pd {args.pd} --lib {args.lib} -k {args.k} -t {args.t:g} "
          f"-r {args.r}{' --multichannel' if args.multichannel else ''}"
          f"  ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})")
    print()
    if args.multichannel:
        report_multichannel(best, args)
        return
    print(f"{args.k} instances each, {args.t:g} s of logical time at 44.1 kHz, 64-sample blocks; "
          f"CPU time is the fastest of {args.r} runs.")
    print()
    print_tables(best, [name for name, _ in patches], lambda name: empty, samples,
                 ("net of empty patch, s", "net ns per instance-sample"), ("ours", "Pd's"), PAIRS)


if __name__ == "__main__":
    main()
