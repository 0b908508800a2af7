#!/usr/bin/env python3
"""Runs the built library in a Pd (pd -nogui -noaudio -nrt, in real time; a
Windows Pd under Wine) on the test patches beside this script, and on
patches it writes itself, and compares what the patches record with the
models, bit for bit (a NaN matches any NaN: its sign and payload may differ
from processor to processor). In a Pd with multichannel signals (0.54 and later) every
class also runs on bundles of channels; in an older Pd those tests are
skipped with a line saying so. Pd exits 0 even when an object could not be
created, so its console output is checked as well.

Every patch records with [writesf~ N] into 32-bit float WAV files,
which keep every bit that reaches them ([tabwrite~] writes 0 for magnitudes
below 2**-64 or above 2**64, NaN and the infinities). The recording starts
in the logical instant the players start, so its sample 0 is theirs, and
[delay <frames> 1 samp] stops it after exactly that many samples."""
import argparse
import math
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402
import patchwriter  # noqa: E402
import pdrun  # noqa: E402
import project  # noqa: E402
import wavfloat  # noqa: E402
from tally import Tally  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
# How often a patch runs at most until every file it records is there.
RECORDING_ATTEMPTS = 3
FRAMES = 8192
BANNER = project.BANNER
# writesf~'s largest buffer: every recording here fits in it whole, so the
# recorder never has to catch up with a Pd that computes faster than it
# writes.
RECORDER_BUFFER = 16777216
# What writesf~ is opened on after stop, so that Pd quits only once the
# recording is closed.
DRAIN = "drain.wav"


def bits(x):
    return struct.pack("<f", x)


def same(a, b):
    """Whether two samples agree: bit for bit, or both NaN."""
    return bits(a) == bits(b) or (math.isnan(a) and math.isnan(b))


def noise(n, seed=12345):
    out = []
    for _ in range(n):
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(models.f32((seed >> 8) / 8388608.0 - 1.0))
    return out


def impulse(n):
    return [1.0] + [0.0] * (n - 1)


# Each class in the multichannel tests, with parameters away from its
# defaults: the creation argument, floats for its inlets, and its model.
MULTICHANNEL_CLASSES = [
    ("comb~", 0, [(1, 10), (2, 1)], lambda x: models.comb(x, 10, 1)),
    ("delay~", 10, [], lambda x: models.delay(x, 10)),
    ("allpass~", 0, [(1, 3), (2, 0.3)], lambda x: models.allpass(x, 3, 0.3)),
    ("schroeder~", 0, [(1, 2)], lambda x: models.schroeder(x, 2)),
]

# The channel counts of the count-change test, one per stage of
# STAGE_BLOCKS blocks of 64 samples.
STAGE_COUNTS = [3, 5, 2, 3]
STAGE_BLOCKS = 40


class Runner(Tally):
    def __init__(self, pd, lib, work):
        self.pd, self.lib, self.work = pd, lib, work
        Tally.__init__(self)

    def run_patch(self, patch, outputs=(), written=False, libs=(), **kwargs):
        """Runs one patch, from beside this script or, when written, one the
        runner wrote into its work directory, with the library and libs
        loaded; the files it is to write are removed first, so that a patch
        that writes nothing cannot pass on an earlier run's."""
        def remove_outputs():
            for name in outputs:
                path = os.path.join(self.work, name)
                if os.path.exists(path):
                    os.remove(path)

        remove_outputs()
        if not written:
            shutil.copy(os.path.join(HERE, patch), self.work)
        loads = []
        for lib in (self.lib,) + tuple(libs):
            loads += ["-lib", os.path.splitext(os.path.abspath(lib))[0]]
        # In real time, not -batch: writesf~ hands "open" to a thread of its
        # own, and a "stop" that comes before the thread has taken it up
        # replaces it, so that nothing is written. A batch run computes the
        # whole patch in a few milliseconds, often before the thread runs.
        # (-nrt: without real-time priority, which needs privileges.)
        # On a busy machine the thread can still come too late, and the file
        # is not written at all: the patch then runs again (a lost file is
        # all that is retried; what a file holds is checked as it is).
        for attempt in range(1, RECORDING_ATTEMPTS + 1):
            rc, console = self.pd.run(["-nogui", "-noaudio", "-nrt"] + loads + ["-open", patch],
                                      cwd=self.work, **kwargs)
            with open(os.path.join(self.work, patch + ".log"), "w") as f:
                f.write(console)
            lost = [name for name in outputs if not os.path.exists(os.path.join(self.work, name))]
            if not lost or attempt == RECORDING_ATTEMPTS:
                break
            print(f"retry {patch}: writesf~ wrote no {', '.join(lost)} (attempt {attempt}); "
                  "running the patch again")
            remove_outputs()
        return rc, console

    def check_console(self, patch, console):
        self.check("couldn't create" not in console, f"{patch}: every object creates")
        bad = [l for l in console.splitlines() if "error" in l.lower() or "bad arguments" in l]
        self.check(not bad, f"{patch}: no error on the console {bad[:3]}")

    def compare(self, what, got, want, checks=()):
        diff = next((i for i, (a, b) in enumerate(zip(got, want)) if not same(a, b)), None)
        if diff is None and len(got) != len(want):
            diff = min(len(got), len(want))
        detail = "" if diff is None else f" (first difference at {diff}: {got[diff]!r} vs {want[diff]!r})"
        self.check(diff is None, f"{what}: {len(want)} samples bit for bit{detail}")
        for index, value in checks:
            self.check(bits(got[index]) == bits(models.f32(value)),
                       f"{what}: sample {index} is {value} (got {got[index]!r})")

    def test_load(self):
        rc, console = self.run_patch("create_all.pd")
        self.check_exit("create_all.pd", rc, console)
        self.check(BANNER in console, "loading prints an empty line and the banner")
        after = console.split(BANNER, 1)[-1].splitlines()
        credit = project.credit_line()
        self.check(after[:1] == [credit], f"the credit line '{credit}' follows the banner "
                                          f"(got {after[:1]})")
        self.check_console("create_all.pd", console)
        if self.pd.windows:
            # Wine stubs a function a DLL imports and pd.dll lacks, and only
            # crashes when it is called; Windows would not load the DLL at
            # all. Wine's module warnings name every such stub.
            rc, console = self.run_patch("create_all.pd", wine_debug="-all,warn+module")
            stubs = [l for l in console.splitlines() if "No implementation for" in l]
            self.check(BANNER in console and not stubs,
                       f"create_all.pd: Wine finds every function the DLL imports {stubs[:3]}")

    def test_comb(self):
        imp, nz = impulse(FRAMES), noise(FRAMES)
        wavfloat.write(os.path.join(self.work, "input.wav"), [imp, nz])
        out = self.read_results("comb_test.pd", "comb_out.wav", 5, FRAMES)
        if out is None:
            return
        self.compare("comb~ defaults, impulse", out[0], models.comb(imp),
                     [(43, 1.0), (86, 0.85501313), (129, 0.73104745), (172, 0.6250552)])
        self.compare("comb~ defaults, constant 1 on the left inlet", out[1],
                     models.comb([1.0] * FRAMES), [(172, 3.2111158), (214, 3.2111158)])
        self.compare("comb~ 10 ms, 1 s, noise", out[2], models.comb(nz, 10, 1))
        self.compare("comb~ 2.5 ms, -0.1 s, impulse", out[3], models.comb(imp, 2.5, -0.1))
        self.compare("comb~ 50 (ignored), 30 ms, 2 s, noise", out[4], models.comb(nz, 30, 2))

    def test_schroeder(self):
        imp, nz = impulse(FRAMES), noise(FRAMES)
        # Pulses that leave combs 1, 2 and 3 together at sample 2000 as 2**40,
        # -2**40 and 2**-15: summed from comb 4 down to comb 1 the small one is
        # lost and the output there is 0; summed the other way it survives.
        sums = [0.0] * FRAMES
        sums[2000 - 1308], sums[2000 - 1635], sums[2000 - 1943] = 2.0 ** 40, -2.0 ** 40, 2.0 ** -15
        wavfloat.write(os.path.join(self.work, "schroeder_input.wav"), [imp, nz, sums])
        out = self.read_results("schroeder_test.pd", "schroeder_out.wav", 8, FRAMES)
        if out is None:
            return
        first_taps = [(1307, 0.0), (1308, 0.969264627), (1381, -0.0300975852),
                      (1454, -0.0296338461), (1527, -0.0596029051), (1600, -0.027782917),
                      (1635, 0.969264627)]
        defaults = models.schroeder(imp)
        self.compare("schroeder~ defaults, impulse", out[0], defaults,
                     first_taps + [(2616, 0.124728635)])
        self.compare("schroeder~ defaults, constant 1 on the left inlet", out[1],
                     models.schroeder([1.0] * FRAMES))
        self.compare("schroeder~ 2 s, noise", out[2], models.schroeder(nz, 2))
        self.compare("schroeder~ -0.1 s, impulse", out[3], models.schroeder(imp, -0.1))
        self.check(max(abs(v) for v in out[3][-2000:]) > 1e3,
                   "schroeder~ -0.1 s: the impulse response keeps growing")
        self.compare("schroeder~ 0 s, impulse", out[4], models.schroeder(imp, 0),
                     first_taps + [(2616, 0.0)])
        self.compare("schroeder~ 3 (ignored), impulse", out[5], defaults)
        self.compare("schroeder~ 3 (ignored), 1 s, noise", out[6], models.schroeder(nz, 1))
        self.compare("schroeder~ defaults, comb outputs that cancel", out[7], models.schroeder(sums),
                     [(2000, 0.0)])


    def test_allpass(self):
        imp, nz = impulse(FRAMES), noise(FRAMES)
        wavfloat.write(os.path.join(self.work, "input.wav"), [imp, nz])
        out = self.read_results("allpass_test.pd", "allpass_out.wav", 6, FRAMES)
        if out is None:
            return
        self.compare("allpass~ defaults, impulse", out[0], models.allpass(imp),
                     [(0, -0.96915793), (43, 0.06073289), (86, 0.05885976), (129, 0.057044405)])
        self.compare("allpass~ defaults, constant 1 on the left inlet", out[1],
                     models.allpass([1.0] * FRAMES),
                     [(0, -0.96915793), (387, -0.48535949), (429, -0.48535949),
                      (430, -0.43954796)])
        self.compare("allpass~ 10 ms, 1 s, noise", out[2], models.allpass(nz, 10, 1))
        self.compare("allpass~ 2.5 ms, -0.1 s, impulse", out[3], models.allpass(imp, 2.5, -0.1))
        self.compare("allpass~ 50 (ignored), 30 ms, 2 s, noise", out[4],
                     models.allpass(nz, 30, 2))
        self.compare("allpass~ 3 ms, 0.3 s, constant 0.25 on the left inlet", out[5],
                     models.allpass([0.25] * FRAMES, 3, 0.3))

    def test_delay(self):
        imp, nz = impulse(FRAMES), noise(FRAMES)
        wavfloat.write(os.path.join(self.work, "input.wav"), [imp, nz])
        out = self.read_results("delay_test.pd", "delay_out.wav", 7, FRAMES)
        if out is None:
            return
        self.compare("delay~ 10, impulse", out[0], models.delay(imp, 10), [(439, 1.0)])
        self.check(sum(1 for v in out[0] if v != 0) == 1, "delay~ 10, impulse: one sample only")
        self.compare("delay~ 10, constant 0.5 on the left inlet", out[1],
                     models.delay([0.5] * FRAMES, 10), [(438, 0.0), (439, 0.5)])
        self.compare("delay~ 10.9, noise", out[2], models.delay(nz, 10.9))
        self.compare("delay~ -10, noise", out[3], models.delay(nz, -10))
        self.compare("delay~ without argument, noise", out[4], models.delay(nz, 0))
        self.compare("delay~ 1, then 150 on the right inlet, noise", out[5],
                     models.delay(nz, 150), [(6599, nz[0])])
        self.compare("delay~ 1.9, impulse", out[6], models.delay(imp, 1.9), [(43, 1.0)])


    def read_results(self, patch, result, channels, frames, written=False):
        """Runs a patch that records one result file and returns its channels,
        or None (after a failed check) when they are not all there, each
        frames samples long."""
        rc, console = self.run_patch(patch, [result], written=written)
        self.check_exit(patch, rc, console)
        self.check_console(patch, console)
        return self.read_recording(patch, result, channels, frames)

    def read_recording(self, patch, result, channels, frames):
        """The channels of a file a patch recorded, or None (after a failed
        check) when they are not all there, each frames samples long."""
        path = os.path.join(self.work, result)
        self.check(os.path.exists(path), f"{patch} records {result}")
        if not os.path.exists(path):
            return None
        out = wavfloat.read(path, to_end=True)
        got = (len(out), len(out[0]) if out else 0)
        self.check(got == (channels, frames),
                   f"{patch}: {result} holds {channels} channels of {frames} samples (got {got})")
        return out if got == (channels, frames) else None

    def test_multichannel_bundle(self):
        """Each class on a [snake~ in 3] bundle of three different signals
        beside three one-channel objects, each fed one of them."""
        if not self.pd.has_multichannel("multichannel bundle of three signals"):
            return
        signals = [impulse(FRAMES), noise(FRAMES), [0.5 * v for v in noise(FRAMES, seed=777)]]
        wavfloat.write(os.path.join(self.work, "mc_bundle_input.wav"), signals)
        p = patchwriter.Canvas()
        load = p.obj("loadbang")
        start = p.obj("t b b b")
        p.connect(load, 0, start, 0)
        read = p.msg("read -resize mc_bundle_input.wav s1 s2 s3")
        p.connect(start, 2, read, 0)
        p.connect(read, 0, p.obj("soundfiler"), 0)
        dsp = p.msg("\\; pd dsp 1")
        p.connect(start, 1, dsp, 0)
        tables = [p.obj(f"table s{k} {FRAMES}") for k in (1, 2, 3)]
        del tables
        p.row()
        plays = []
        for k in (1, 2, 3):
            plays.append(p.obj(f"tabplay~ s{k}"))
            p.connect(start, 0, plays[-1], 0)
        # Per class: the three channels of the multichannel object, then the
        # three one-channel objects.
        channels = 6 * len(MULTICHANNEL_CLASSES)
        rec, = self.record(p, start, FRAMES, [("mc_bundle_out.wav", channels)])
        for c, (cls, arg, inlets, _) in enumerate(MULTICHANNEL_CLASSES):
            p.row()
            snake_in = p.obj("snake~ in 3")
            multi = p.obj(f"{cls} {arg}")
            snake_out = p.obj("snake~ out 3")
            for k in range(3):
                p.connect(plays[k], 0, snake_in, k)
                p.connect(snake_out, k, rec, 6 * c + k)
            p.connect(snake_in, 0, multi, 0)
            p.connect(multi, 0, snake_out, 0)
            instances = [multi]
            p.row()
            for k in range(3):
                single = p.obj(f"{cls} {arg}")
                instances.append(single)
                p.connect(plays[k], 0, single, 0)
                p.connect(single, 0, rec, 6 * c + 3 + k)
            for inlet, value in inlets:
                m = p.msg(str(value))
                p.connect(start, 1, m, 0)
                for obj in instances:
                    p.connect(m, 0, obj, inlet)
        p.write(os.path.join(self.work, "mc_bundle_test.pd"))
        out = self.read_results("mc_bundle_test.pd", "mc_bundle_out.wav", channels, FRAMES, True)
        if out is None:
            return
        for c, (cls, _, _, model) in enumerate(MULTICHANNEL_CLASSES):
            for k in range(3):
                multi, single = out[6 * c + k], out[6 * c + 3 + k]
                self.compare(f"{cls} channel {k + 1} of 3 against a one-channel {cls}", multi,
                             single)
                self.compare(f"one-channel {cls} on signal {k + 1} against its model", single,
                             model(signals[k]))

    @staticmethod
    def record(p, start, frames, files, report=None):
        """Boxes that, when start's left outlet bangs, record into each of
        files, (name, channel count), for frames samples from the next block
        on, then bang report (a box, if given) and quit Pd. Returns the
        recorders, whose inlets take the signals. "stop" only asks
        writesf~'s thread to finish the file; "open" waits until it has, so
        Pd quits after that."""
        timer = p.obj(f"delay {frames} 1 samp")
        p.connect(start, 0, timer, 0)
        then = p.obj("t b b b")
        p.connect(timer, 0, then, 0)
        recorders = []
        for k, (name, channels) in enumerate(files):
            rec = p.obj(f"writesf~ {channels} {RECORDER_BUFFER}")
            go = p.msg(f"open -bytes 4 {name} \\, start")
            p.connect(start, 0, go, 0)
            p.connect(go, 0, rec, 0)
            drain = DRAIN if k == 0 else f"drain-{k + 1}.wav"
            stop = p.msg(f"stop \\, open -bytes 4 {drain}")
            p.connect(then, 2, stop, 0)
            p.connect(stop, 0, rec, 0)
            recorders.append(rec)
        if report is not None:
            p.connect(then, 1, report, 0)
        p.connect(then, 0, p.msg("\\; pd quit"), 0)
        return recorders

    def test_multichannel_counts(self):
        """Each class while the channel count of its input changes at DSP
        restarts, 3, then 5, then 2, then 3: channels that remain keep their
        lines, new ones start silent, and so does channel 3 when it returns
        after the count fell to 2 (its lines were released then)."""
        if not self.pd.has_multichannel("channel counts changed between DSP restarts"):
            return
        stage = STAGE_BLOCKS * 64
        frames = stage * len(STAGE_COUNTS)
        width = max(STAGE_COUNTS)
        sources = [noise(frames, seed=1000 + k) for k in range(width)]
        wavfloat.write(os.path.join(self.work, "mc_counts_input.wav"), sources)

        # Everything on the signal path is in [pd mc], so that the
        # controller can move the objects' inputs from one bundle to the
        # next, between two blocks, with "connect" and "disconnect" messages
        # to it.
        mc = patchwriter.Canvas("mc")
        init = mc.obj("r mc-init")
        go = mc.obj("r mc-start")
        plays = []
        for k in range(width):
            plays.append(mc.obj(f"tabplay~ c{k + 1}"))
            mc.connect(go, 0, plays[-1], 0)
        mc.row()
        bundles = {}
        for n in sorted(set(STAGE_COUNTS)):
            bundles[n] = mc.obj(f"snake~ in {n}")
            for k in range(n):
                mc.connect(plays[k], 0, bundles[n], k)
        channels = width * len(MULTICHANNEL_CLASSES)
        rec, = self.record(mc, go, frames, [("mc_counts_out.wav", channels)])
        objects = []
        for c, (cls, arg, inlets, _) in enumerate(MULTICHANNEL_CLASSES):
            mc.row()
            obj = mc.obj(f"{cls} {arg}")
            objects.append(obj)
            for inlet, value in inlets:
                m = mc.msg(str(value))
                mc.connect(init, 0, m, 0)
                mc.connect(m, 0, obj, inlet)
            out = mc.obj(f"snake~ out {width}")
            mc.connect(obj, 0, out, 0)
            for k in range(width):
                mc.connect(out, k, rec, width * c + k)
            mc.connect(bundles[STAGE_COUNTS[0]], 0, obj, 0)

        p = patchwriter.Canvas()
        p.sub(mc)
        load = p.obj("loadbang")
        first = p.obj("t b b")
        p.connect(load, 0, first, 0)
        read = p.msg("read -resize mc_counts_input.wav " +
                     " ".join(f"c{k + 1}" for k in range(width)))
        p.connect(first, 1, read, 0)
        p.connect(read, 0, p.obj("soundfiler"), 0)
        p.connect(first, 0, p.msg("\\; mc-init bang \\; pd dsp 1"), 0)
        for k in range(width):
            p.obj(f"table c{k + 1} {frames}")
        # Blocks are counted with [bang~], whose bang comes between two
        # blocks: after block 1 the players and the recorder start with the
        # next block, and after block 1 + STAGE_BLOCKS × s the inputs move
        # to the bundle of stage s from the next block on.
        p.row()
        ticks = p.obj("bang~")
        count = p.obj("f")
        plus = p.obj("+ 1")
        p.connect(ticks, 0, count, 0)
        p.connect(count, 0, plus, 0)
        p.connect(plus, 0, count, 1)
        marks = [1 + STAGE_BLOCKS * s for s in range(len(STAGE_COUNTS))]
        sel = p.obj("sel " + " ".join(str(m) for m in marks))
        p.connect(plus, 0, sel, 0)
        p.connect(sel, 0, p.msg("\\; mc-start bang"), 0)
        # DSP is stopped while the inputs move and started again after:
        # otherwise the chain would be rebuilt with each message, once with
        # the inputs unconnected.
        for s in range(1, len(STAGE_COUNTS)):
            old, new = bundles[STAGE_COUNTS[s - 1]], bundles[STAGE_COUNTS[s]]
            moves = ["\\; pd dsp 0"]
            for obj in objects:
                moves.append(f"\\; pd-mc disconnect {old} 0 {obj} 0 \\; pd-mc connect {new} 0 {obj} 0")
            moves.append("\\; pd dsp 1")
            p.connect(sel, s, p.msg(" ".join(moves)), 0)
        p.write(os.path.join(self.work, "mc_counts_test.pd"))
        out = self.read_results("mc_counts_test.pd", "mc_counts_out.wav", channels, frames, True)
        if out is None:
            return
        for c, (cls, _, _, model) in enumerate(MULTICHANNEL_CLASSES):
            for k in range(width):
                want = [0.0] * frames
                s = 0
                # A channel present in stages s … e - 1 runs as a new object
                # from the start of stage s; where it is absent the bundle
                # is narrower and [snake~ out] puts out zeros.
                while s < len(STAGE_COUNTS):
                    if STAGE_COUNTS[s] <= k:
                        s += 1
                        continue
                    e = s
                    while e < len(STAGE_COUNTS) and STAGE_COUNTS[e] > k:
                        e += 1
                    want[s * stage:e * stage] = model(sources[k][s * stage:e * stage])
                    s = e
                present = "".join(str(n) if n > k else "-" for n in STAGE_COUNTS)
                self.compare(f"{cls} channel {k + 1} over counts {present}", out[5 * c + k],
                             want)

    def test_recovery(self):
        # Three blocks of NaN, +inf and -inf, then noise; beside it the same
        # noise after silence.
        nz = noise(FRAMES)
        bad_len = 3 * 64
        bad = [math.nan] * 64 + [math.inf] * 64 + [-math.inf] * 64 + nz[:FRAMES - bad_len]
        clean = [0.0] * bad_len + nz[:FRAMES - bad_len]
        wavfloat.write(os.path.join(self.work, "recovery_input.wav"), [bad, clean, nz])
        wavfloat.write(os.path.join(self.work, "params.wav"), [[-0.0, math.nan] + [0.0] * 6])
        out = self.read_results("recovery_test.pd", "recovery_out.wav", 14, FRAMES)
        if out is None:
            return
        # Each object, and how long after the bad blocks it must agree with
        # the one that never saw them: one pass of its longest loop.
        cases = [("comb~ 1 ms, 1 s", lambda sig: models.comb(sig, 1, 1), 43),
                 ("allpass~ 1 ms, 1 s", lambda sig: models.allpass(sig, 1, 1), 43),
                 ("delay~ 1", lambda sig: models.delay(sig, 1), 43),
                 ("schroeder~ 1 s", lambda sig: models.schroeder(sig, 1), 1943 + 219 + 73)]
        for k, (what, model, settle) in enumerate(cases):
            hit, fresh = out[2 * k], out[2 * k + 1]
            self.compare(f"{what}, NaN, +inf and -inf blocks, then noise", hit, model(bad))
            self.compare(f"{what}, silence, then noise", fresh, model(clean))
            start = bad_len + settle
            self.compare(f"{what}: from {settle} samples after the bad blocks on, as if they had "
                         "been silence", hit[start:], fresh[start:])
            self.check(all(math.isfinite(v) for v in model(bad)[start:]),
                       f"{what}: the model's output is finite from there on")
        zero_rvt = [("comb~", models.comb(nz, 1, 0.0)), ("allpass~", models.allpass(nz, 1, 0.0)),
                    ("schroeder~", models.schroeder(nz, 0.0))]
        for k, (what, want) in enumerate(zero_rvt):
            for j, rvt in enumerate(("-0", "NaN")):
                self.compare(f"{what} reverb time {rvt}, noise, as reverb time 0",
                             out[8 + 2 * k + j], want)

    def test_range(self):
        # A constant 1 on the left inlet, reverb time 1, delay times outside
        # 1 to 2001 ms: the gain is the line's, so nothing grows. Long enough
        # for two passes of the longest line, in whole blocks.
        frames = 2816 * 64
        times = [0.0, -1.0, 0.5, math.nan, 2001.0, 5000.0, math.inf]
        wavfloat.write(os.path.join(self.work, "params.wav"), [times + [0.0]])
        out = self.read_results("range_test.pd", "range_out.wav", 14, frames)
        if out is None:
            return
        dc = [1.0] * frames
        # A loop at the gain for 1 ms and a reverb time of 1 never exceeds
        # 1 / (1 - g) from a constant 1; an allpass with a gain below 1 never
        # leaves -1 to 1.
        g = models.decay_gain(1.0 / 441.0)
        for k, (what, model, bound) in enumerate([("comb~", models.comb, 1 / (1 - g)),
                                                  ("allpass~", models.allpass, 1.0)]):
            for j, ms in enumerate(times):
                got = out[7 * k + j]
                self.compare(f"{what} {ms} ms, reverb time 1, constant 1", got, model(dc, ms, 1))
                self.check(max(abs(v) for v in got) <= bound,
                           f"{what} {ms} ms: stays within {bound:.4g}")

    def test_clear(self):
        # Two impulses, at 0 and 3000; "clear" reaches every object 50 ms
        # after the start, in the first one's tail. When exactly is found
        # from the output: the model cleared at the start of that block
        # gives the same samples, the next block is silent, and the second
        # impulse gets the response of a fresh object.
        second = 3000
        imp2 = impulse(FRAMES)
        imp2[second] = 1.0
        wavfloat.write(os.path.join(self.work, "clear_input.wav"), [imp2])
        out = self.read_results("clear_test.pd", "clear_out.wav", 4, FRAMES)
        if out is None:
            return
        cases = [("comb~ 1 ms, 2 s", lambda sig, at=None: models.comb(sig, 1, 2, at)),
                 ("allpass~ 3 ms, 2 s", lambda sig, at=None: models.allpass(sig, 3, 2, at)),
                 ("delay~ 100", lambda sig, at=None: models.delay(sig, 100, at)),
                 ("schroeder~ 2 s", lambda sig, at=None: models.schroeder(sig, 2, at))]
        for got, (what, model) in zip(out, cases):
            uncleared = model(imp2)
            differ = next((i for i, (a, b) in enumerate(zip(got, uncleared)) if not same(a, b)),
                          None)
            self.check(differ is not None, f"{what}: clear changes the output")
            if differ is None:
                continue
            # The tail shows the clear within two blocks of where it came;
            # delay~ shows it only when the first impulse would come out.
            latest = min(differ, second - 1) // 64 * 64
            at = next((b for b in range(latest, max(latest - 256, 0), -64)
                       if all(map(same, model(imp2, b), got))), None)
            self.check(at is not None,
                       f"{what}: the output is the model's cleared at a block start")
            if at is None:
                continue
            self.check(1024 <= at < second, f"{what}: cleared at {at}, mid-tail")
            self.check(all(v == 0 for v in got[at:at + 64]), f"{what}: the block after clear is silent")
            self.compare(f"{what}: the second impulse gets a fresh object's response",
                         got[second:], model(impulse(FRAMES - second)))


def start(description, more_arguments=lambda ap: None):
    """Reads a runner's command line, with more_arguments added to the
    parser; returns the arguments and the Pd."""
    ap = argparse.ArgumentParser(description=description)
    pdrun.add_arguments(ap)
    ap.add_argument("--lib", required=True, help="the built Quillmoss.pd_linux or Quillmoss.dll")
    ap.add_argument("--work", required=True, help="scratch directory for patches and WAV files")
    more_arguments(ap)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    pd = pdrun.Pd.from_args(args)
    print(f"Pd {pd.label}: {args.pd}")
    return args, pd


def main():
    args, pd = start(__doc__)
    r = Runner(pd, args.lib, args.work)
    for name in sorted(n for n in dir(r) if n.startswith("test_")):
        getattr(r, name)()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
