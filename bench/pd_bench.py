#!/usr/bin/env python3
"""CPU time of Quillmoss objects in real Pd, against Pd's own equivalents.

Writes one patch per variant, each running K instances on white noise in
`pd -nogui -noaudio -batch`, and measures the CPU time (user + system) of
each Pd process, pinned to one core. Every outlet of every instance, ours
and Pd's alike, goes into one chain of [+~] into dac~; a patch of the same
chain over as many copies of the noise and nothing else, run for the same
logical time, gives the overhead, which is taken off for the net figures.
Cheap objects run for longer (the time scale of each variant below), so
that every net figure is large against Pd's start-up.

The variants run in rounds, R of them, each round in an order rotated from
the last, and each ratio is taken within a round, where both sides met the
same load; the report gives the median CPU time of each variant and the
minimum and median of each ratio over the rounds.

Pd's equivalents: delwrite~ + delread~ for delay~; a feedback comb of
delread~, *~, +~ and delwrite~ for comb~ (and an allpass built the same way
for allpass~); rev1~, rev2~ (puredata-extra) and freeverb~ (pd-freeverb) for
schroeder~.

With --multichannel (Pd 0.54 and later) it measures instead K objects each
on an 8-channel bundle ([snake~ in 8] into the object, [snake~ out 8] after
it) against 8K one-channel objects, for schroeder~ and comb~. The bundles'
own cost is measured apart (the two snake~ objects and nothing between) and
taken off the multichannel figures, as the overhead is off the others.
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

    def subpatch(self, inner, name):
        """inner as a subpatch of this patch, one object in it."""
        self.lines.append(f"#N canvas 0 0 450 300 {name} 0;")
        self.lines += inner.lines[1:]
        return self.obj(f"pd {name}", "restore")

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

# (name, builder, outlets per instance, time scale); builder None: the chain
# of [+~] alone over that many copies of the noise per instance.
MULTICHANNEL_VARIANTS = [
    ("overhead", None, 1, 1),
    (f"{CHANNELS}-channel bundle alone", bundled(None, CHANNELS), CHANNELS, 1),
    (f"schroeder~ rvt 2 on {CHANNELS} channels", bundled("schroeder~", CHANNELS, 2), CHANNELS, 1),
    (f"{CHANNELS} one-channel schroeder~ rvt 2", each_of(CHANNELS, quillmoss("schroeder~", 2)),
     CHANNELS, 1),
    (f"comb~ 30 ms, rvt 2 on {CHANNELS} channels", bundled("comb~", CHANNELS, 30, 2), CHANNELS, 1),
    (f"{CHANNELS} one-channel comb~ 30 ms, rvt 2", each_of(CHANNELS, quillmoss("comb~", 30, 2)),
     CHANNELS, 1),
]

# (multichannel, one-channel) pairs.
MULTICHANNEL_PAIRS = [
    (f"schroeder~ rvt 2 on {CHANNELS} channels", f"{CHANNELS} one-channel schroeder~ rvt 2"),
    (f"comb~ 30 ms, rvt 2 on {CHANNELS} channels", f"{CHANNELS} one-channel comb~ 30 ms, rvt 2"),
]

# The one-line objects and their vanilla counterparts cost a tenth of a
# reverb: they run ten times as long.
VARIANTS = [
    ("delay~ 30", quillmoss_arg("delay~ 30"), 1, 10),
    ("delwrite~ + delread~ 30 ms", vanilla_delay(30), 1, 10),
    ("comb~ 30 ms, rvt 2", quillmoss("comb~", 30, 2), 1, 10),
    ("vanilla feedback comb 30 ms", vanilla_comb(30, 2), 1, 10),
    ("comb~ 1 ms, rvt 2", quillmoss("comb~", 1, 2), 1, 10),
    ("allpass~ 30 ms, rvt 2", quillmoss("allpass~", 30, 2), 1, 10),
    ("vanilla allpass 30 ms", vanilla_allpass(30, 2), 1, 10),
    ("schroeder~ rvt 2", quillmoss("schroeder~", 2), 1, 4),
    ("rev1~", pd_object("rev1~", 1), 1, 1),
    ("rev2~ 100 90 3000 20", pd_object("rev2~ 100 90 3000 20", 4), 4, 1),
    ("freeverb~", pd_object("freeverb~", 2), 2, 1),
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


def build_patch(builder, k, seconds, outlets=1, block=64):
    """K instances of builder (None: none), fed by one noise~, every outlet
    of every instance summed by one chain of [+~] into dac~; without
    instances the chain sums outlets × K copies of the noise. A block other
    than Pd's 64 puts the instances and the chain in a subpatch with
    [block~], between [inlet~] and [outlet~]."""
    p = Patch()
    noise = p.obj("noise~")
    dac = p.obj("dac~")
    lb = p.obj("loadbang")
    dsp = p.msg("\\; pd dsp 1")
    stop = p.obj(f"delay {seconds * 1000:.6f}")
    quit_ = p.msg("\\; pd quit")
    p.connect(lb, 0, dsp, 0)
    p.connect(lb, 0, stop, 0)
    p.connect(stop, 0, quit_, 0)
    inner, src, sink = p, (noise, 0), (dac, 0)
    if block != 64:
        inner = Patch()
        lb = inner.obj("loadbang")
        inner.obj(f"block~ {block}")
        src = (inner.obj("inlet~"), 0)
        sink = (inner.obj("outlet~"), 0)
    msgs = {}

    def params_from(value):
        # One message box per value, banged at load and fanned out.
        if value not in msgs:
            m = inner.msg(f"{value:g}")
            inner.connect(lb, 0, m, 0)
            msgs[value] = m
        return msgs[value]

    outs = []
    for i in range(k):
        outs += builder(inner, src[0], i, params_from) if builder else [src] * outlets
    last = outs[0]
    for o in outs[1:]:
        s = inner.obj("+~")
        inner.connect(*last, s, 0)
        inner.connect(*o, s, 1)
        last = (s, 0)
    inner.connect(*last, *sink)
    if inner is not p:
        sub = p.subpatch(inner, "blocked")
        p.connect(noise, 0, sub, 0)
        p.connect(sub, 0, dac, 0)
    return p.text()


def run_pd(pd, lib, patch_dir, patch, core):
    cmd = [pd, "-nogui", "-noaudio", "-batch", "-path", "/usr/lib/pd/extra",
           "-lib", lib, "-open", patch]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run(cmd, cwd=patch_dir, capture_output=True, text=True, timeout=3600,
                          preexec_fn=lambda: os.sched_setaffinity(0, {core}))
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


def median(values):
    v = sorted(values)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def print_tables(rounds, names, samples, heads, pair_heads, pairs):
    """The table of CPU times and net figures (medians over the rounds) and
    the table of the ratios of pairs of net figures per sample, each taken
    within a round."""
    print(f"| patch | CPU s | {heads[0]} | {heads[1]} |")
    print("|---|---:|---:|---:|")
    for name in names:
        cpu = median(r[name][0] for r in rounds)
        net = median(r[name][1] for r in rounds)
        per = median(r[name][1] / samples(name) * 1e9 for r in rounds)
        print(f"| {name} | {cpu:.3f} | {net:.3f} | {per:.2f} |")
    print()
    print(f"| {pair_heads[0]} | {pair_heads[1]} | ratio of net CPU per sample, min | median |")
    print("|---|---|---:|---:|")
    for ours, theirs in pairs:
        ratios = [(r[ours][1] / samples(ours)) / (r[theirs][1] / samples(theirs)) for r in rounds]
        print(f"| {ours} | {theirs} | {min(ratios):.3f} | {median(ratios):.3f} |")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pd", default=shutil.which("pd") or "pd")
    ap.add_argument("--lib", required=True, help="path to Quillmoss.pd_linux")
    ap.add_argument("-k", type=int, default=50, help="instances per patch")
    ap.add_argument("-t", type=float, default=60,
                    help="seconds of logical time, times each variant's scale")
    ap.add_argument("-r", type=int, default=5, help="rounds")
    ap.add_argument("--core", type=int, default=max(os.sched_getaffinity(0)),
                    help="the core every Pd runs on")
    ap.add_argument("--multichannel", action="store_true",
                    help=f"{CHANNELS}-channel objects against one-channel ones (Pd 0.54 and later)")
    args = ap.parse_args()
    # Pd runs in the patches' folder: a Pd named by a relative path is found
    # from here.
    if os.sep in args.pd:
        args.pd = os.path.abspath(args.pd)
    variants = MULTICHANNEL_VARIANTS if args.multichannel else VARIANTS

    lib = os.path.splitext(os.path.abspath(args.lib))[0]
    work = tempfile.mkdtemp(prefix="quillmoss_pd_bench_")
    # Each variant's overhead: the chain of [+~] over as many outlets, for
    # as long; bundled variants are net of the bundle alone instead.
    bundled_names = {multi for multi, _ in MULTICHANNEL_PAIRS} if args.multichannel else set()
    patches = {}
    base_of = {}

    def add_patch(key, builder, outlets, scale):
        if key not in patches:
            patch = f"bench_{len(patches)}.pd"
            with open(os.path.join(work, patch), "w") as f:
                f.write(build_patch(builder, args.k, args.t * scale, outlets))
            patches[key] = patch

    for name, builder, outlets, scale in variants:
        if builder is None:
            continue
        add_patch(name, builder, outlets, scale)
        if name in bundled_names:
            base_of[name] = f"{CHANNELS}-channel bundle alone"
        else:
            base_of[name] = f"overhead of {outlets} outlets, scale {scale}"
            add_patch(base_of[name], None, outlets, scale)
    scale_of = {name: scale for name, _, _, scale in variants}

    cpu_rounds = []
    keys = list(patches)
    for r in range(args.r):
        shift = r % len(keys)
        times = {}
        for key in keys[shift:] + keys[:shift]:
            times[key] = run_pd(args.pd, lib, work, patches[key], args.core)
        cpu_rounds.append(times)
    shutil.rmtree(work)
    # Per round: (CPU s, net CPU s) of each variant.
    rounds = [{name: (t[name], t[name] - t[base_of[name]]) for name in base_of}
              for t in cpu_rounds]

    print(f"Machine: {cpu_name()}, {os.cpu_count()} CPUs, {platform.system()} "
          f"{platform.release()}; {subprocess.run([args.pd, '-version'], capture_output=True, text=True).stderr.strip() or 'pd'}")
    print(f"Command: bench/pd_bench.py --pd {args.pd} --lib {args.lib} -k {args.k} -t {args.t:g} "
          f"-r {args.r} --core {args.core}{' --multichannel' if args.multichannel else ''}"
          f"  ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())})")
    print()
    per = CHANNELS if args.multichannel else 1

    def samples(name):
        return args.k * per * args.t * scale_of[name] * SR

    names = [name for name in base_of]
    print(f"{args.k} {'objects on ' + str(CHANNELS) + '-channel bundles or ' + str(args.k * CHANNELS) + ' one-channel objects' if args.multichannel else 'instances'} "
          f"each, {args.t:g} s of logical time at 44.1 kHz times each variant's scale, 64-sample "
          f"blocks, pinned to core {args.core}; {args.r} rounds in rotated order; CPU and net "
          f"figures are medians of the rounds, each ratio is taken within a round.")
    print()
    if args.multichannel:
        print_tables(rounds, names, samples, ("net s", "net ns per channel-sample"),
                     ("multichannel", "one-channel"), MULTICHANNEL_PAIRS)
    else:
        print_tables(rounds, names, samples, ("net s", "net ns per instance-sample"),
                     ("ours", "Pd's"), PAIRS)


if __name__ == "__main__":
    main()
