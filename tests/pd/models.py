"""Plain per-sample models of the Quillmoss objects, in double precision with
single-precision rounding exactly where the objects store a float. The real-Pd
tests compare Pd's output with these sample for sample."""
import ctypes
import decimal
import math

DELBUF_SAMPLES = 88200


def f32(x):
    """x rounded to the nearest single-precision value (overflow gives inf)."""
    return ctypes.c_float(x).value


# The smallest normal single-precision magnitude. Values below it never
# take part in the objects' arithmetic, so that hosts that flush subnormals
# and hosts that do not give the same results.
SMALLEST_NORMAL = 2.0 ** -126


def input_value(x):
    """An input sample as the objects take it: a subnormal counts as 0."""
    return 0.0 if abs(x) < SMALLEST_NORMAL else x


def audible(x):
    """x rounded to single precision as it goes out (or on to the next stage
    of schroeder~): +0 when it is below the smallest normal before rounding,
    NaN and the infinities as they are."""
    return 0.0 if abs(x) < SMALLEST_NORMAL else f32(x)


def line_value(x):
    """What a feedback line stores for x: x rounded to single precision, or +0
    when that is not finite or x is below the smallest normal."""
    v = audible(x)
    return v if math.isfinite(v) else 0.0


LARGEST_GAIN = 1.7976931348623157e308  # the largest finite double


def loop_gain(g):
    """The decay gain comb~ multiplies with: 0 at or below the smallest
    normal double."""
    return 0.0 if g <= 2.0 ** -1022 else g


def finite_loop_gain(g):
    """allpass~'s: the same, and the largest finite double instead of
    infinity."""
    g = loop_gain(g)
    return LARGEST_GAIN if g > LARGEST_GAIN else g


def gain_ms(ms):
    """The delay time the gains are worked out for: that of the line."""
    ms = f32(ms)
    if not ms >= 1.0:
        return 1.0
    if ms >= 2001.0:
        return 2000.0
    return ms


def gain_rvt(rvt):
    """The reverb time the gains are worked out for: one below the smallest
    normal float (-0 among them) and NaN act as +0."""
    rvt = f32(rvt)
    return 0.0 if abs(rvt) < SMALLEST_NORMAL or math.isnan(rvt) else rvt


def line_length(ms):
    ms = f32(ms)
    if not ms >= 1.0:
        return 1
    if ms >= 2001.0:
        return DELBUF_SAMPLES
    return int(int(ms) * 44.1)


def decay_gain(e):
    """0.001 ** e rounded to the nearest double, 0.001 being the double
    nearest it, as the objects work it out. decimal's ln and exp round
    correctly, so the power at p digits is within 10**(4 - p) of itself
    (|e ln 0.001| < 750); it is narrowed to a double once both ends of a
    hundred times that round alike, with more digits until they do."""
    if math.isnan(e):
        return e
    if e > 108:
        return 0.0
    if e < -103:
        return math.inf
    digits = 40
    while True:
        with decimal.localcontext() as ctx:
            ctx.prec = digits
            g = (decimal.Decimal(0.001).ln() * decimal.Decimal(e)).exp()
            ctx.prec = 2 * digits  # the ends exactly
            slack = g.scaleb(6 - digits)
            low, high = float(g - slack), float(g + slack)
        if low == high:
            return low
        digits *= 2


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

    def clear(self):
        self.buf = [0.0] * DELBUF_SAMPLES

    def step(self, n):
        self.r += 1
        if self.r >= n:
            self.r %= n
        self.w = (self.r - 1) % n


def comb(signal, delms=1.0, rvt=0.1, clear_at=None):
    """comb~ with fixed parameters over the whole signal; "clear" just before
    sample clear_at, if given."""
    line = Line()
    n = line_length(delms)
    g = loop_gain(decay_gain(ratio(gain_ms(delms), gain_rvt(rvt)) * (1.0 / 441.0)))
    out = []
    for t, x in enumerate(signal):
        if t == clear_at:
            line.clear()
        line.step(n)
        x = input_value(x)
        c = line.buf[line.r]
        line.buf[line.w] = line_value(g * c + x)
        out.append(c)
    return out


ALLPASS_DECAY_SCALE = f32(1.0 / 2205.0)  # the single-precision value nearest 1/2205


def allpass(signal, delms=1.0, rvt=0.1, clear_at=None):
    """allpass~ with fixed parameters over the whole signal; "clear" just
    before sample clear_at, if given."""
    line = Line()
    n = line_length(delms)
    g = finite_loop_gain(decay_gain(ratio(gain_ms(delms), gain_rvt(rvt)) * ALLPASS_DECAY_SCALE))
    out = []
    for t, x in enumerate(signal):
        if t == clear_at:
            line.clear()
        line.step(n)
        x = input_value(x)
        d = line.buf[line.r]
        y = d - g * x
        # The line is fed from y before it is rounded for the output.
        line.buf[line.w] = line_value(g * y + x)
        out.append(audible(y))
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


def delay(signal, delms=0.0, clear_at=None):
    """delay~ with a fixed delay time over the whole signal; "clear" just
    before sample clear_at, if given."""
    n = delay_length(delms)
    buf = [0.0] * DELBUF_SAMPLES
    out = []
    for count, x in enumerate(signal):
        if count == clear_at:
            buf = [0.0] * DELBUF_SAMPLES
        buf[(count - 1) % n] = x
        out.append(buf[count % n])
    return out


# schroeder~: the four comb lengths in the order their outputs are summed
# from the last to the first, then the two allpass stages.
SCHROEDER_COMB_SAMPLES = (1309, 1636, 1944, 1909)
SCHROEDER_ALLPASS_SAMPLES = (220, 74)
# The single-precision value nearest 1/44100, written out as the double it is.
SCHROEDER_DECAY_SCALE = 2.2675736545352265e-05
SCHROEDER_ALLPASS1_GAIN = decay_gain(0.002272023133326448)
SCHROEDER_ALLPASS2_FORWARD_GAIN = decay_gain(0.0022471910112359553)
SCHROEDER_ALLPASS2_FEEDBACK_GAIN = decay_gain(0.002247873633049818)


def schroeder_gains(rvt):
    """The four comb gains for a reverb time, as single-precision values."""
    return [audible(decay_gain(ratio(n, gain_rvt(rvt)) * SCHROEDER_DECAY_SCALE))
            for n in SCHROEDER_COMB_SAMPLES]


def schroeder(signal, rvt=0.1, clear_at=None):
    """schroeder~ with a fixed reverb time over the whole signal; "clear"
    just before sample clear_at, if given."""
    combs = [Line() for _ in SCHROEDER_COMB_SAMPLES]
    ap1, ap2 = Line(), Line()
    lines = combs + [ap1, ap2]
    lengths = SCHROEDER_COMB_SAMPLES + SCHROEDER_ALLPASS_SAMPLES
    g = schroeder_gains(rvt)
    a = SCHROEDER_ALLPASS1_GAIN
    b, b_fb = SCHROEDER_ALLPASS2_FORWARD_GAIN, SCHROEDER_ALLPASS2_FEEDBACK_GAIN
    out = []
    for t, x in enumerate(signal):
        if t == clear_at:
            for line in lines:
                line.clear()
        for line, n in zip(lines, lengths):
            line.step(n)
        x = input_value(x)
        c = [line.buf[line.r] for line in combs]
        for line, gk, ck in zip(combs, g, c):
            line.buf[line.w] = line_value(gk * ck + x)
        s = audible(((c[3] + c[2]) + c[1]) + c[0])
        y = ap1.buf[ap1.r] - a * s
        ap1.buf[ap1.w] = line_value(a * y + s)
        p = audible(y)
        z = ap2.buf[ap2.r] - b * p
        ap2.buf[ap2.w] = line_value(b_fb * z + p)
        out.append(audible(z))
    return out
