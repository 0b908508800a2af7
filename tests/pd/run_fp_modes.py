#!/usr/bin/env python3
"""Renders one patch twice in a Pd (a Windows one under Wine): once in the
host's own floating-point mode, once with flush-to-zero flipped by the
probe [fpmode] (tests/pd/fpmode.c). The patch feeds every class subnormal
input, NaN and infinities, and tails that decay through the subnormal range
within the run, grow from a subnormal or overflow, or run on gains so small
that they are subnormal themselves. Both renders must be the same, bit for
bit (a NaN matches any NaN), and each must be the models' output.

The patch also sets parameters below the smallest normal float (subnormal
delay and reverb times of both signs, -0) and at it: each below it must act
as +0 in both modes. The parameters reach the inlets from a table read from
a file, bit for bit: a message box would go through Pd's parser, which in a
Pd that flushes subnormals turns a subnormal into 0 before any object sees
it.

The inputs are recorded beside the outputs, so that what the recorder makes
of a subnormal is seen: delay~, the one object that puts out subnormals, is
compared with its model on the input as recorded. Pd exits 0 even when an
object could not be created, so its console is checked as well."""
import math
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import models  # noqa: E402
import patchwriter  # noqa: E402
import pdrun  # noqa: E402
import run_pd_tests  # noqa: E402
import wavfloat  # noqa: E402
from run_pd_tests import same  # noqa: E402

# 768 blocks, 1.11 s at 44,100 Hz: long enough for the decaying tails below
# to pass through the subnormal range and reach zero, and for the growing
# ones to grow from the smallest subnormal to beyond the largest float.
FRAMES = 768 * 64
# The most channels one writesf~ takes.
RECORDER_CHANNELS = 64
SMALLEST_NORMAL = models.SMALLEST_NORMAL
SMALLEST_SUBNORMAL = 2.0 ** -149
LARGEST_SUBNORMAL = SMALLEST_NORMAL - SMALLEST_SUBNORMAL


def subnormal_burst(n, seed=4242):
    """The subnormal edge cases, then values spread over 2**-160 to 2**-100
    (subnormal, normal and some that round to zero), of both signs."""
    edges = [SMALLEST_SUBNORMAL, -SMALLEST_SUBNORMAL, SMALLEST_NORMAL - SMALLEST_SUBNORMAL,
             -(SMALLEST_NORMAL - SMALLEST_SUBNORMAL), SMALLEST_NORMAL, -SMALLEST_NORMAL,
             2.0 ** -127, -2.0 ** -127, -0.0, 2.0 ** -140, -2.0 ** -135]
    out = []
    for _ in range(n - len(edges)):
        seed = (seed * 1664525 + 1013904223) & 0xFFFFFFFF
        mantissa = 1.0 + (seed & 0xFFFF) / 65536.0
        exponent = -160 + (seed >> 16) % 61
        out.append(models.f32(math.copysign(mantissa * 2.0 ** exponent, (seed >> 15) & 1 or -1)))
    return edges + out


def inputs():
    """The input signals, by name."""
    silence = [0.0] * FRAMES
    imp = list(silence)
    imp[0] = 1.0
    sub = subnormal_burst(4 * 64) + silence[4 * 64:]
    burst = run_pd_tests.noise(2048) + silence[2048:]
    # Pulses at and just above the smallest normal float, whose tails are
    # subnormal from their first echo on.
    tiny = list(silence)
    for at, value in [(0, 2.0 ** -120), (500, -2.0 ** -124), (1000, 1.5 * SMALLEST_NORMAL),
                      (1500, 2.0 ** -100)]:
        tiny[at] = value
    bad = [math.nan] * 64 + [math.inf] * 64 + [-math.inf] * 64 + silence[192:]
    bad[192] = 1.0
    bad[1024:1024 + 256] = subnormal_burst(256, seed=99)
    return {"impulse": imp, "subnormals": sub, "noise burst": burst, "tiny pulses": tiny,
            "NaN, infinities, impulse, subnormals": bad}


# Each object: its label, the box, floats for its inlets, and its model.
# Decaying: comb~ at 0.1 s falls 60 dB in 0.044 s and reaches the subnormal
# range (-758 dB) after about 0.56 s; allpass~ at 0.02 s and schroeder~ at
# 0.05 s as fast. Growing: comb~ -0.01 s, allpass~ -0.01 s and schroeder~
# -0.02 s grow from the smallest subnormal to overflow within the run. Tiny
# reverb times give gains that are subnormal as floats (comb~ 1.7e-4 s:
# about 1e-40; schroeder~ 0.003 s: two of its four comb gains) or as doubles
# (comb~ 2.2e-5 s: about 1e-309).
OBJECTS = [
    ("comb~ 1 ms, 0.1 s", "comb~", [(1, 1), (2, 0.1)], lambda x: models.comb(x, 1, 0.1)),
    ("comb~ 10 ms, 0.05 s", "comb~", [(1, 10), (2, 0.05)], lambda x: models.comb(x, 10, 0.05)),
    ("comb~ 1 ms, -0.01 s", "comb~", [(1, 1), (2, -0.01)], lambda x: models.comb(x, 1, -0.01)),
    ("comb~ 1 ms, 1.7e-4 s", "comb~", [(1, 1), (2, 1.7e-4)], lambda x: models.comb(x, 1, 1.7e-4)),
    ("comb~ 1 ms, 2.2e-5 s", "comb~", [(1, 1), (2, 2.2e-5)], lambda x: models.comb(x, 1, 2.2e-5)),
    ("allpass~ 1 ms, 0.02 s", "allpass~", [(1, 1), (2, 0.02)],
     lambda x: models.allpass(x, 1, 0.02)),
    ("allpass~ 1 ms, -0.01 s", "allpass~", [(1, 1), (2, -0.01)],
     lambda x: models.allpass(x, 1, -0.01)),
    ("allpass~ 1 ms, 3.4e-5 s", "allpass~", [(1, 1), (2, 3.4e-5)],
     lambda x: models.allpass(x, 1, 3.4e-5)),
    ("allpass~ 1 ms, 4.4e-6 s", "allpass~", [(1, 1), (2, 4.4e-6)],
     lambda x: models.allpass(x, 1, 4.4e-6)),
    ("schroeder~ 0.05 s", "schroeder~", [(1, 0.05)], lambda x: models.schroeder(x, 0.05)),
    ("schroeder~ -0.02 s", "schroeder~", [(1, -0.02)], lambda x: models.schroeder(x, -0.02)),
    ("schroeder~ 0.003 s", "schroeder~", [(1, 0.003)], lambda x: models.schroeder(x, 0.003)),
    ("schroeder~ 0.0022 s", "schroeder~", [(1, 0.0022)], lambda x: models.schroeder(x, 0.0022)),
    ("delay~ 10", "delay~ 10", [], lambda x: models.delay(x, 10)),
    # Parameters below the smallest normal float act as +0 (a negative
    # subnormal reverb time is a single pass, as 0 and -0 are), those at it
    # as themselves.
    ("comb~ 10 ms, -2^-149 s", "comb~", [(1, 10), (2, -SMALLEST_SUBNORMAL)],
     lambda x: models.comb(x, 10, -SMALLEST_SUBNORMAL)),
    ("comb~ 10 ms, -0 s", "comb~", [(1, 10), (2, -0.0)], lambda x: models.comb(x, 10, -0.0)),
    ("comb~ 10 ms, -2^-126 s", "comb~", [(1, 10), (2, -SMALLEST_NORMAL)],
     lambda x: models.comb(x, 10, -SMALLEST_NORMAL)),
    ("comb~ 2^-149 ms, 1 s", "comb~", [(1, SMALLEST_SUBNORMAL), (2, 1)],
     lambda x: models.comb(x, SMALLEST_SUBNORMAL, 1)),
    ("allpass~ 10 ms, -2^-149 s", "allpass~", [(1, 10), (2, -SMALLEST_SUBNORMAL)],
     lambda x: models.allpass(x, 10, -SMALLEST_SUBNORMAL)),
    ("allpass~ 10 ms, -(2^-126 - 2^-149) s", "allpass~", [(1, 10), (2, -LARGEST_SUBNORMAL)],
     lambda x: models.allpass(x, 10, -LARGEST_SUBNORMAL)),
    ("allpass~ -2^-149 ms, 2^-126 s", "allpass~", [(1, -SMALLEST_SUBNORMAL), (2, SMALLEST_NORMAL)],
     lambda x: models.allpass(x, -SMALLEST_SUBNORMAL, SMALLEST_NORMAL)),
    ("schroeder~ -2^-149 s", "schroeder~", [(1, -SMALLEST_SUBNORMAL)],
     lambda x: models.schroeder(x, -SMALLEST_SUBNORMAL)),
    ("schroeder~ 2^-149 s", "schroeder~", [(1, SMALLEST_SUBNORMAL)],
     lambda x: models.schroeder(x, SMALLEST_SUBNORMAL)),
    ("schroeder~ -2^-126 s", "schroeder~", [(1, -SMALLEST_NORMAL)],
     lambda x: models.schroeder(x, -SMALLEST_NORMAL)),
    ("delay~ 10, then -2^-149", "delay~ 10", [(1, -SMALLEST_SUBNORMAL)],
     lambda x: models.delay(x, -SMALLEST_SUBNORMAL)),
]


def float_bits(value):
    """The bits of value as a single-precision float: 0 and -0 differ."""
    return struct.unpack("<I", struct.pack("<f", value))[0]


# Every parameter value, once for each pattern of bits, in the order of the
# table the patch reads them from.
PARAMETERS = list({float_bits(value): value
                   for _, _, inlets, _ in OBJECTS for _, value in inlets}.values())
PARAMETER_INDEX = {float_bits(value): k for k, value in enumerate(PARAMETERS)}

# What [fpmode] prints: the state of the mode, the register and its value.
PROBE_LINE = re.compile(r"^fpmode: (found )?flush (on|off|partly) \((\w+) (0x[0-9a-f]+)\)"
                        r"(?:, set flush (on|off|partly) \((\w+) (0x[0-9a-f]+)\))?$")


def recorded_as_zero(value, got):
    """Whether got is what a recorder that flushes subnormals makes of value:
    a zero of its sign."""
    return (0 < abs(value) < SMALLEST_NORMAL and got == 0 and
            math.copysign(1.0, got) == math.copysign(1.0, value))


class ModeRunner(run_pd_tests.Runner):
    def __init__(self, pd, lib, work, probe):
        run_pd_tests.Runner.__init__(self, pd, lib, work)
        self.probe = probe
        self.signals = inputs()
        # One channel per object and input, then the inputs themselves.
        self.channels = [(label, name) for label, _, _, _ in OBJECTS for name in self.signals]
        self.channels += [(None, name) for name in self.signals]

    def files(self):
        """The result files, (name, channel count), of at most
        RECORDER_CHANNELS channels each."""
        n = len(self.channels)
        return [(f"fp_modes_out{k + 1}.wav", min(RECORDER_CHANNELS, n - k * RECORDER_CHANNELS))
                for k in range((n + RECORDER_CHANNELS - 1) // RECORDER_CHANNELS)]

    def write_patch(self, patch, flip):
        """The patch: the probe flips the mode (or only reports it) before
        DSP starts, and reports it again once the recording is closed."""
        names = list(self.signals)
        p = patchwriter.Canvas()
        load = p.obj("loadbang")
        first = p.obj("t b b b b")
        p.connect(load, 0, first, 0)
        read = p.msg("read -resize fp_modes_input.wav " +
                     " ".join(f"in{k + 1}" for k in range(len(names))) +
                     " \\, read -resize fp_modes_parameters.wav parameters")
        p.connect(first, 3, read, 0)
        p.connect(read, 0, p.obj("soundfiler"), 0)
        probe = p.obj("fpmode")
        probe_msg = p.msg("flip" if flip else "bang")
        p.connect(first, 2, probe_msg, 0)
        p.connect(probe_msg, 0, probe, 0)
        p.connect(first, 2, p.msg("\\; pd dsp 1"), 0)
        for k in range(len(names)):
            p.obj(f"table in{k + 1} {FRAMES}")
        p.obj(f"table parameters {len(PARAMETERS)}")
        p.row()
        plays = []
        for k in range(len(names)):
            plays.append(p.obj(f"tabplay~ in{k + 1}"))
            p.connect(first, 0, plays[-1], 0)
        recorders = self.record(p, first, FRAMES, self.files(), report=probe)

        def into(channel):
            return recorders[channel // RECORDER_CHANNELS], channel % RECORDER_CHANNELS

        channel = 0
        for _, box, inlets, _ in OBJECTS:
            p.row()
            settings = []
            for inlet, value in inlets:
                index = p.msg(str(PARAMETER_INDEX[float_bits(value)]))
                settings.append((p.obj("tabread parameters"), inlet))
                p.connect(first, 1, index, 0)
                p.connect(index, 0, settings[-1][0], 0)
            for k in range(len(names)):
                obj = p.obj(box)
                p.connect(plays[k], 0, obj, 0)
                p.connect(obj, 0, *into(channel))
                channel += 1
                for m, inlet in settings:
                    p.connect(m, 0, obj, inlet)
        for k in range(len(names)):
            p.connect(plays[k], 0, *into(channel))
            channel += 1
        p.write(os.path.join(self.work, patch))

    def render(self, flip):
        """Renders the patch in one mode; returns the probe's lines, parsed,
        and the recorded channels (None when a check failed)."""
        patch = f"fp_modes_{'flipped' if flip else 'own'}.pd"
        self.write_patch(patch, flip)
        files = self.files()
        rc, console = self.run_patch(patch, [name for name, _ in files], written=True,
                                     libs=[self.probe])
        self.check_exit(patch, rc, console)
        self.check_console(patch, console)
        reports = [PROBE_LINE.match(pdrun.message(l)) for l in console.splitlines()
                   if pdrun.message(l).startswith("fpmode:")]
        self.check(len(reports) == 2 and all(reports),
                   f"{patch}: the probe reports the mode at the start and at the end "
                   f"({[m.group(0) if m else None for m in reports]})")
        out = []
        for name, count in files:
            got = self.read_recording(patch, name, count, FRAMES)
            if got is None:
                return None, None
            out += got
        if len(reports) != 2 or not all(reports):
            return None, None
        return reports, out

    def check_modes(self, own, flipped):
        """The first render ran in one mode throughout, the second in the
        other one throughout."""
        start, end = own
        host = start.group(2)
        self.check(start.group(1) is None and end.group(2) == host and host != "partly",
                   f"the host's own mode: flush {host} ({start.group(3)} {start.group(4)}), "
                   f"from the start to the end (then {end.group(2)})")
        start, end = flipped
        other = "off" if host == "on" else "on"
        self.check(start.group(1) is not None and start.group(2) == host and
                   start.group(5) == other and end.group(2) == other,
                   f"the probe flips it: found flush {start.group(2)}, set flush "
                   f"{start.group(5)} ({start.group(6)} {start.group(7)}), flush "
                   f"{end.group(2)} at the end")
        return host, other

    def check_witness(self, mode, recorded):
        """The inputs as the recorder wrote them: every bit, but for a
        subnormal written as a zero of its sign by a recorder that flushes."""
        for name, got in recorded.items():
            sent = self.signals[name]
            wrong = next((i for i, (a, b) in enumerate(zip(got, sent))
                          if not same(a, b) and not recorded_as_zero(b, a)), None)
            flushed = sum(1 for a, b in zip(got, sent) if not same(a, b))
            self.check(wrong is None, f"{name}, flush {mode}: recorded as it was sent"
                       + ("" if wrong is None else f" (first difference at {wrong})"))
            if flushed and wrong is None:
                print(f"note  {name}, flush {mode}: the recorder writes {flushed} subnormal "
                      "samples as zero")

    def test_both_modes(self):
        want = {}
        # delay~'s model runs on the input as recorded.
        copies = {label: model for label, _, _, model in OBJECTS if label.startswith("delay~")}
        for label, _, _, model in OBJECTS:
            for name, signal in self.signals.items():
                want[label, name] = model(signal)
        wavfloat.write(os.path.join(self.work, "fp_modes_input.wav"), list(self.signals.values()))
        wavfloat.write(os.path.join(self.work, "fp_modes_parameters.wav"), [PARAMETERS])
        own_reports, own = self.render(flip=False)
        flipped_reports, flipped = self.render(flip=True)
        if own is None or flipped is None:
            return
        host, other = self.check_modes(own_reports, flipped_reports)
        objects = len(self.channels) - len(self.signals)
        witness = {mode: dict(zip(self.signals, got[objects:]))
                   for mode, got in ((host, own), (other, flipped))}
        for mode in (host, other):
            self.check_witness(mode, witness[mode])
        # Every object's output in both modes, and against its model (delay~'s
        # on the input as recorded).
        differ = total = 0
        for c, (label, name) in enumerate(self.channels[:objects]):
            a, b = own[c], flipped[c]
            samples = sum(1 for x, y in zip(a, b) if not same(x, y))
            differ, total = differ + samples, total + len(a)
            copy = label.startswith("delay~")
            what = f"{label}, {name}: flush {other} against flush {host}"
            if copy and not all(map(same, witness[host][name], witness[other][name])):
                self.not_applicable(what, "the recorder writes the input differently in them")
            else:
                self.compare(what + (f", {samples} differ" if samples else ""), b, a)
            for mode, got in ((host, own[c]), (other, flipped[c])):
                model = copies[label](witness[mode][name]) if copy else want[label, name]
                self.compare(f"{label}, {name}: flush {mode} against the model", got, model)
        self.check(differ == 0, f"every object's output the same in both modes ({differ} of "
                                f"{total} samples differ)")


def main():
    args, pd = run_pd_tests.start(__doc__, lambda ap: ap.add_argument(
        "--probe", required=True, help="the built fpmode.pd_linux or fpmode.dll"))
    # Its own test only, not the output tests it inherits.
    r = ModeRunner(pd, args.lib, args.work, args.probe)
    r.test_both_modes()
    return r.summary()


if __name__ == "__main__":
    sys.exit(main())
