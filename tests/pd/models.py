"""Plain per-sample models of the Quillmoss objects, in double precision with
single-precision rounding exactly where the objects store a float. The real-Pd
tests compare Pd's output with these sample for sample."""
import ctypes
import math

DELBUF_SAMPLES = 88200


def f32(x):
    """x rounded to the nearest single-precision value (overflow gives inf)."""
    return ctypes.c_float(x).value


def line_length(ms):
    ms = f32(ms)
    if not ms >= 1.0:
        return 1
    if ms >= 2001.0:
        return DELBUF_SAMPLES
    return int(int(ms) * 44.1)


def decay_gain(e):
    try:
        return math.pow(0.001, e)
    except OverflowError:
        return math.inf


def ratio(delms, rvt):
    delms, rvt = f32(delms), f32(rvt)
    if rvt == 0:
        if delms == 0 or math.isnan(delms):
            return math.nan
        return math.copysign(math.inf, delms) * math.copysign(1.0, rvt)
    return delms / rvt


class Line:
    def __init__(self):
        self.buf = [0.0] * DELBUF_SAMPLES
        self.r = 0
        self.w = 0

    def step(self, n):
        self.r += 1
        if self.r >= n:
            self.r %= n
        self.w = (self.r - 1) % n


def comb(signal, delms=1.0, rvt=0.1, blocks=None):
    """comb~ with fixed parameters over the whole signal."""
    line = Line()
    n = line_length(delms)
    g = decay_gain(ratio(delms, rvt) * (1.0 / 441.0))
    out = []
    for x in signal:
        line.step(n)
        c = line.buf[line.r]
        line.buf[line.w] = f32(g * c + x)
        out.append(c)
    return out


ALLPASS_DECAY_SCALE = f32(1.0 / 2205.0)  # the single-precision value nearest 1/2205


def allpass(signal, delms=1.0, rvt=0.1):
    """allpass~ with fixed parameters over the whole signal."""
    line = Line()
    n = line_length(delms)
    g = decay_gain(ratio(delms, rvt) * ALLPASS_DECAY_SCALE)
    out = []
    for x in signal:
        line.step(n)
        d = line.buf[line.r]
        y = d - g * x
        # The line is fed from y before it is rounded for the output.
        line.buf[line.w] = f32(g * y + x)
        out.append(f32(y))
    return out


def delay_length(ms):
    """delay~'s line: 44 samples per whole millisecond of the magnitude, 1
    under 1 ms or for NaN, held at 2004 ms from 2005 ms on."""
    m = abs(f32(ms))
    if not m >= 1.0:
        return 1
    if m >= 2005.0:
        return 2004 * 44
    return 44 * int(m)


def delay(signal, delms=0.0):
    """delay~ with a fixed delay time over the whole signal."""
    n = delay_length(delms)
    buf = [0.0] * DELBUF_SAMPLES
    out = []
    for count, x in enumerate(signal):
        buf[(count - 1) % n] = x
        out.append(buf[count % n])
    return out
