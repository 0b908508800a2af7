// The decay gain 0.001^e, correctly rounded, with nothing from the C
// library's mathematics: every platform gets the same bits.
#pragma once

// Every operation rounds once, to double. On 32-bit x86 only SSE2 does
// that: the x87 unit computes in extended precision, rounds a second time
// on every store and ignores Pd's flush mode, and the outputs would differ
// from every other platform's. The build asks for SSE2 arithmetic; a build
// that still ends up without it stops here.
#if defined(__i386__) && !defined(__SSE2_MATH__)
#error "Quillmoss needs SSE2 floating-point arithmetic on 32-bit x86: -msse2 -mfpmath=sse"
#endif

namespace quillmoss {

// 0.001 to the power e (0.001 being the double nearest one thousandth),
// rounded to the nearest double: the loop gain that brings a recirculating
// signal down by 60 dB after 1/e passes. ±0 gives 1, +inf 0, -inf +inf, and
// a NaN the same NaN made quiet (as pow passes it on); results beyond the largest double give +inf,
// and those below the smallest subnormal round to 0 or to it.
double decay_gain(double e);

// The two ways decay_gain gets there, for the tests to check on their own.
namespace decay_gain_paths {

// The fast path's result before rounding: hi + lo approximates
// 0.001^e / 2^scale with a relative error below FAST_ERROR_BOUND.
struct t_fast_value {
    double hi, lo;
    int scale;
};

// The relative error the fast path's rounding test allows for (see
// decay_gain.cpp for the derivation).
constexpr double FAST_ERROR_BOUND = 0x1p-75;

// The fast path for a finite e with 2^-60 <= |e| <= 108 and e >= -103.
t_fast_value fast_value(double e);

// Rounds a fast value to the nearest double, into result; false when the
// error bound leaves the rounding open.
bool fast_round(const t_fast_value& v, double& result);

// The accurate path on its own, for the same range of e as the fast path:
// multi-precision fixed point, its precision doubled until the rounding is
// decided.
double accurate(double e);

} // namespace decay_gain_paths

} // namespace quillmoss
