#!/usr/bin/env python3
"""Runs the built library in a Pd (pd -nogui -noaudio -batch; a Windows Pd
under Wine) on the test patches beside this script and compares what the patches write with the
models, sample for sample. Pd exits 0 even when an object could not be
created, so its console output is checked as well."""
import argparse
import math
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402
import pdrun  # noqa: E402
import project  # noqa: E402
import wavfloat  # noqa: E402
from tally import Tally  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 8192
BANNER = project.BANNER


def bits(x):
    return struct.pack("<f", x)


def noise(n, seed=12345):
    out = []
    for _ in range(n):
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        out.append(models.f32((seed >> 8) / 8388608.0 - 1.0))
    return out


def impulse(n):
    return [1.0] + [0.0] * (n - 1)


class Runner(Tally):
    def __init__(self, pd, lib, work):
        self.pd, self.lib, self.work = pd, lib, work
        Tally.__init__(self)

    def run_patch(self, patch, outputs=(), **kwargs):
        """Runs one patch; the files it is to write are removed first, so
        that a patch that writes nothing cannot pass on an earlier run's."""
        for name in outputs:
            path = os.path.join(self.work, name)
            if os.path.exists(path):
                os.remove(path)
        shutil.copy(os.path.join(HERE, patch), self.work)
        lib = os.path.splitext(os.path.abspath(self.lib))[0]
        rc, console = self.pd.run(["-nogui", "-noaudio", "-batch", "-lib", lib, "-open", patch],
                                  cwd=self.work, **kwargs)
        with open(os.path.join(self.work, patch + ".log"), "w") as f:
            f.write(console)
        return rc, console

    def check_console(self, patch, console):
        self.check("couldn't create" not in console, f"{patch}: every object creates")
        bad = [l for l in console.splitlines() if "error" in l.lower() or "bad arguments" in l]
        self.check(not bad, f"{patch}: no error on the console {bad[:3]}")

    def compare(self, what, got, want, checks=()):
        diff = next((i for i, (a, b) in enumerate(zip(got, want)) if bits(a) != bits(b)), None)
        if diff is None and len(got) != len(want):
            diff = min(len(got), len(want))
        detail = "" if diff is None else f" (first difference at {diff}: {got[diff]!r} vs {want[diff]!r})"
        self.check(diff is None, f"{what}: {len(want)} samples bit for bit{detail}")
        for index, value in checks:
            self.check(bits(got[index]) == bits(models.f32(value)),
                       f"{what}: sample {index} is {value} (got {got[index]!r})")

    def test_load(self):
        rc, console = self.run_patch("create_all.pd")
        self.check(rc == 0, "create_all.pd: pd exits 0")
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
        rc, console = self.run_patch("comb_test.pd", ["comb_out.wav"])
        self.check(rc == 0, "comb_test.pd: pd exits 0")
        self.check_console("comb_test.pd", console)
        out = wavfloat.read(os.path.join(self.work, "comb_out.wav"))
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
        # Pd's tabwrite~ zeroes magnitudes below about 2**-63 and above about
        # 2**64, so every value here stays well inside that range.
        sums = [0.0] * FRAMES
        sums[2000 - 1308], sums[2000 - 1635], sums[2000 - 1943] = 2.0 ** 40, -2.0 ** 40, 2.0 ** -15
        wavfloat.write(os.path.join(self.work, "schroeder_input.wav"), [imp, nz, sums])
        result = os.path.join(self.work, "schroeder_out.wav")
        if os.path.exists(result):
            os.remove(result)
        rc, console = self.run_patch("schroeder_test.pd")
        self.check(rc == 0, "schroeder_test.pd: pd exits 0")
        self.check_console("schroeder_test.pd", console)
        self.check(os.path.exists(result), "schroeder_test.pd writes its results")
        if not os.path.exists(result):
            return
        out = wavfloat.read(result)
        self.check(len(out) == 8, f"schroeder_test.pd: 8 result channels (got {len(out)})")
        if len(out) != 8:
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
        rc, console = self.run_patch("allpass_test.pd", ["allpass_out.wav"])
        self.check(rc == 0, "allpass_test.pd: pd exits 0")
        self.check_console("allpass_test.pd", console)
        out = wavfloat.read(os.path.join(self.work, "allpass_out.wav"))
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
        rc, console = self.run_patch("delay_test.pd", ["delay_out.wav"])
        self.check(rc == 0, "delay_test.pd: pd exits 0")
        self.check_console("delay_test.pd", console)
        out = wavfloat.read(os.path.join(self.work, "delay_out.wav"))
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


    def read_results(self, patch, result, channels):
        """Runs a patch that writes one result file and returns its channels,
        or None (after a failed check) when they are not all there."""
        rc, console = self.run_patch(patch, [result])
        self.check(rc == 0, f"{patch}: pd exits 0")
        self.check_console(patch, console)
        path = os.path.join(self.work, result)
        self.check(os.path.exists(path), f"{patch} writes its results")
        if not os.path.exists(path):
            return None
        out = wavfloat.read(path)
        self.check(len(out) == channels, f"{patch}: {channels} result channels (got {len(out)})")
        return out if len(out) == channels else None

    def test_recovery(self):
        # Three blocks of NaN, +inf and -inf, then noise; beside it the same
        # noise after silence. tabwrite~ records every NaN, infinity and
        # value beyond about 2**64 as 0, so the models' outputs are compared
        # as it records them.
        nz = noise(FRAMES)
        bad_len = 3 * 64
        bad = [math.nan] * 64 + [math.inf] * 64 + [-math.inf] * 64 + nz[:FRAMES - bad_len]
        clean = [0.0] * bad_len + nz[:FRAMES - bad_len]
        wavfloat.write(os.path.join(self.work, "recovery_input.wav"), [bad, clean, nz])
        wavfloat.write(os.path.join(self.work, "params.wav"), [[-0.0, math.nan] + [0.0] * 6])
        out = self.read_results("recovery_test.pd", "recovery_out.wav", 14)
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
            self.compare(f"{what}, NaN, +inf and -inf blocks, then noise", hit,
                         models.pd_recorded(model(bad)))
            self.compare(f"{what}, silence, then noise", fresh, models.pd_recorded(model(clean)))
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
        # for two passes of the longest line.
        frames = 180000
        times = [0.0, -1.0, 0.5, math.nan, 2001.0, 5000.0, math.inf]
        wavfloat.write(os.path.join(self.work, "params.wav"), [times + [0.0]])
        out = self.read_results("range_test.pd", "range_out.wav", 14)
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
                self.compare(f"{what} {ms} ms, reverb time 1, constant 1", got,
                             models.pd_recorded(model(dc, ms, 1)))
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
        out = self.read_results("clear_test.pd", "clear_out.wav", 4)
        if out is None:
            return
        cases = [("comb~ 1 ms, 2 s", lambda sig, at=None: models.comb(sig, 1, 2, at)),
                 ("allpass~ 3 ms, 2 s", lambda sig, at=None: models.allpass(sig, 3, 2, at)),
                 ("delay~ 100", lambda sig, at=None: models.delay(sig, 100, at)),
                 ("schroeder~ 2 s", lambda sig, at=None: models.schroeder(sig, 2, at))]
        for got, (what, model) in zip(out, cases):
            uncleared = models.pd_recorded(model(imp2))
            differ = next((i for i, (a, b) in enumerate(zip(got, uncleared))
                           if bits(a) != bits(b)), None)
            self.check(differ is not None, f"{what}: clear changes the output")
            if differ is None:
                continue
            # The tail shows the clear within two blocks of where it came;
            # delay~ shows it only when the first impulse would come out.
            latest = min(differ, second - 1) // 64 * 64
            at = next((b for b in range(latest, max(latest - 256, 0), -64)
                       if models.pd_recorded(model(imp2, b)) == got), None)
            self.check(at is not None,
                       f"{what}: the output is the model's cleared at a block start")
            if at is None:
                continue
            self.check(1024 <= at < second, f"{what}: cleared at {at}, mid-tail")
            self.check(all(v == 0 for v in got[at:at + 64]), f"{what}: the block after clear is silent")
            self.compare(f"{what}: the second impulse gets a fresh object's response",
                         got[second:], models.pd_recorded(model(impulse(FRAMES - second))))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    pdrun.add_arguments(ap)
    ap.add_argument("--lib", required=True, help="the built Quillmoss.pd_linux or Quillmoss.dll")
    ap.add_argument("--work", required=True, help="scratch directory for patches and WAV files")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    pd = pdrun.Pd.from_args(args)
    print(f"Pd {pd.label}: {args.pd}")
    r = Runner(pd, args.lib, args.work)
    for name in sorted(n for n in dir(r) if n.startswith("test_")):
        getattr(r, name)()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
