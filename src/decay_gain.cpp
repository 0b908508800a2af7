// 0.001^e rounded to the nearest double, in double and integer arithmetic
// only, so that every platform and every C library gives the same gains.
//
// The value is exp(y) with y = e * ln(0.001). A fast path works it out as a
// double-double hi + lo with a known bound on its relative error and rounds
// it when the bound keeps the exact value off every rounding boundary. For
// the few exponents whose exact power lies too close to a boundary, an
// accurate path works in multi-precision fixed point and doubles its
// precision until the rounding is decided. No exact power lies on a
// boundary: the double 0.001 is 1152921504606847 / 2^60 with an odd
// numerator that is the product of two distinct primes, so 0.001^e is a
// dyadic rational (a double, or a point halfway between two) only for e = 0
// and e = 1, both exact doubles.
//
// The fast path, for 2^-60 <= |e| <= 108 (|y| < 746.1):
//
// 1. y = e * (LN_HI + LN_MID + LN_LO) as a double-double yh + yl: the
//    products with LN_HI and LN_MID are exact (Dekker's two_prod), the one
//    with LN_LO (< 2^-107) and the three-part sum add at most 2^-93.7 to y;
//    the three parts hold ln(0.001) to 2^-160.
// 2. k is the integer nearest yh * 128/ln2 (|k| < 2^18), and
//    r = y - k * ln2/128 with |r| < 0.002708. k * LN2_128_HI is exact (35
//    bits times 18) and yh minus it is exact by Sterbenz's lemma; the rest
//    of the reduction adds at most 2^-95.3, and ln2/128's three parts hold
//    it to 2^-150. So r = rh + rl with an absolute error below 2^-93.2,
//    which becomes a relative error of the result of the same size.
// 3. exp(r) - 1 = r + r^2/2 + r^3 Q(r), Q the Taylor polynomial of degree 4
//    with the coefficients 1/3! ... 1/7!. The terms from r^8/8! on are below
//    2^-83.5. rh^2 is exact (two_prod); r^3 Q is formed in double from rh:
//    below 2^-28.17, it carries a relative error below 2^-51 (three
//    products, Horner's scheme, the coefficients' own rounding), 2^-79.2,
//    and leaving rl out of it costs r^2/2 * |rl| < 2^-79.5; the sums of the
//    low parts round off at most 2^-81.2. Together P = exp(r) - 1 is known
//    to 2^-78.1.
// 4. 2^(j/128) (j = k mod 128) is held in the table to a relative 2^-106;
//    the product T * (1 + P) = T + T P is formed with T's high part times
//    P's high part exact (two_prod) and the smaller products and sums in
//    double: at most 2^-78.4 from the sums, 2^-80.2 from T's high part
//    times P's low part, 2^-80 from T's low part times P's low part, left
//    out, and 2^-80 from the last sum. On a result of at least 0.997
//    these add up, with steps 1 to 3, to less than 2^-76.7 of it.
//
// The rounding test allows 2^-75 (FAST_ERROR_BOUND), three times that: the
// margin also covers the test's own roundings (below 2^-100 relative). A
// unit test measures the actual error against MPFR and fails if it comes
// within a factor of 4 of 2^-75. The exact value then lies within
// FAST_ERROR_BOUND * hi of hi + lo, and when both ends of that interval
// round to the same double, so does the value: rounding is monotonic. About
// one exponent in three million leaves the test open and goes to the
// accurate path, which costs some 10 µs.
#include "decay_gain.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#include "decay_gain_constants.hpp"

namespace quillmoss {

namespace {

using namespace decay_gain_constants;

constexpr double INFINITE_GAIN = std::numeric_limits<double>::infinity();

// Exponents beyond these give 0 (the power lies below half the smallest
// subnormal, exp(-745.13)) and +inf (above 2^1024, exp(709.79)); so do the
// infinities. Those within 2^-60 of 0 give 1: the power lies within 2^-56
// of 1, nearer to it than to either neighbour.
constexpr double LARGEST_NONZERO_EXPONENT = 108;
constexpr double SMALLEST_FINITE_EXPONENT = -103;
constexpr double LARGEST_UNIT_EXPONENT = 0x1p-60;

// A sum or product as an unevaluated sum of two doubles, hi + lo.
struct t_dd {
    double hi, lo;
};

// a + b exactly (Knuth's two-sum).
t_dd two_sum(double a, double b)
{
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, for |a| >= |b| or a = 0 (Dekker's fast two-sum).
t_dd fast_two_sum(double a, double b)
{
    const double s = a + b;
    return {s, b - (s - a)};
}

// a split into two halves of 26 bits, for an exact product without FMA.
t_dd split(double a)
{
    const double c = 134217729.0 * a; // 2^27 + 1
    const double h = c - (c - a);
    return {h, a - h};
}

// a * b exactly (Dekker's two-product), for products far from overflow.
t_dd two_prod(double a, double b)
{
    const double p = a * b;
    const t_dd x = split(a);
    const t_dd y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

// 2^n for -1022 <= n <= 1023, from its bits.
double pow2(int n)
{
    const std::uint64_t bits = static_cast<std::uint64_t>(n + 1023) << 52;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// x * 2^n, rounded once, for -2044 <= n <= 2046: in two exact steps through
// the normal range, so that only the last multiplication rounds (to a
// subnormal or to infinity) when the result lies outside it.
double scaled(double x, int n)
{
    const int first = n / 2;
    return x * pow2(first) * pow2(n - first);
}

// A NaN as pow passes one on: the same sign and payload, made quiet. Done
// on the bits, as processors differ in the NaN an operation gives.
double quiet(double nan)
{
    std::uint64_t bits;
    std::memcpy(&bits, &nan, sizeof bits);
    bits |= std::uint64_t{1} << 51;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// k / 128 rounded down, and k's remainder 0 … 127.
int floor_div_128(int k) { return k >= 0 ? k / 128 : -((127 - k) / 128); }

// ---- The accurate path: unsigned multi-precision fixed point ----
//
// A number is an array of 32-bit words, least significant first: f words
// of fraction below two words of integer part (the products of ln(0.001)
// with a 53-bit integer need 56 bits). One unit of the last place (ulp) is
// 2^(-32 f). Every operation truncates; the error bound below counts each.
constexpr int INTEGER_WORDS = 2;
constexpr int FIRST_FRACTION_WORDS = 5;
constexpr int MAX_FRACTION_WORDS = 128;
constexpr int MAX_WORDS = MAX_FRACTION_WORDS + INTEGER_WORDS;

struct t_fixed {
    std::uint32_t w[MAX_WORDS];
};

struct t_precision {
    int f; // fraction words
    int n; // all words
};

void fx_set(t_fixed& x, const t_precision& p, std::uint32_t integer)
{
    for (int i = 0; i < p.n; ++i)
        x.w[i] = 0;
    x.w[p.f] = integer;
}

bool fx_is_zero(const t_fixed& x, const t_precision& p)
{
    for (int i = 0; i < p.n; ++i)
        if (x.w[i])
            return false;
    return true;
}

// -1, 0 or 1 as a is below, equal to or above b.
int fx_compare(const t_fixed& a, const t_fixed& b, const t_precision& p)
{
    for (int i = p.n - 1; i >= 0; --i)
        if (a.w[i] != b.w[i])
            return a.w[i] < b.w[i] ? -1 : 1;
    return 0;
}

void fx_add(t_fixed& a, const t_fixed& b, const t_precision& p)
{
    std::uint64_t carry = 0;
    for (int i = 0; i < p.n; ++i) {
        const std::uint64_t s = static_cast<std::uint64_t>(a.w[i]) + b.w[i] + carry;
        a.w[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
}

// a - b, for a >= b.
void fx_sub(t_fixed& a, const t_fixed& b, const t_precision& p)
{
    std::uint64_t borrow = 0;
    for (int i = 0; i < p.n; ++i) {
        const std::uint64_t d = static_cast<std::uint64_t>(a.w[i]) - b.w[i] - borrow;
        a.w[i] = static_cast<std::uint32_t>(d);
        borrow = d >> 63;
    }
}

void fx_mul_small(t_fixed& a, std::uint32_t m, const t_precision& p)
{
    std::uint64_t carry = 0;
    for (int i = 0; i < p.n; ++i) {
        const std::uint64_t t = static_cast<std::uint64_t>(a.w[i]) * m + carry;
        a.w[i] = static_cast<std::uint32_t>(t);
        carry = t >> 32;
    }
}

void fx_div_small(t_fixed& a, std::uint32_t d, const t_precision& p)
{
    std::uint64_t rest = 0;
    for (int i = p.n - 1; i >= 0; --i) {
        const std::uint64_t cur = (rest << 32) | a.w[i];
        a.w[i] = static_cast<std::uint32_t>(cur / d);
        rest = cur % d;
    }
}

void fx_shift_right(t_fixed& a, int bits, const t_precision& p)
{
    const int words = bits / 32;
    const int b = bits % 32;
    for (int i = 0; i < p.n; ++i) {
        const int from = i + words;
        std::uint64_t v = from < p.n ? a.w[from] : 0;
        if (from + 1 < p.n)
            v |= static_cast<std::uint64_t>(a.w[from + 1]) << 32;
        a.w[i] = static_cast<std::uint32_t>(v >> b);
    }
}

// out = a * b, truncated to the precision; out may be a or b.
void fx_mul(t_fixed& out, const t_fixed& a, const t_fixed& b, const t_precision& p)
{
    std::uint32_t prod[2 * MAX_WORDS] = {};
    for (int i = 0; i < p.n; ++i) {
        std::uint64_t carry = 0;
        for (int j = 0; j < p.n; ++j) {
            const std::uint64_t t =
                prod[i + j] + static_cast<std::uint64_t>(a.w[i]) * b.w[j] + carry;
            prod[i + j] = static_cast<std::uint32_t>(t);
            carry = t >> 32;
        }
        prod[i + p.n] = static_cast<std::uint32_t>(carry);
    }
    for (int i = 0; i < p.n; ++i)
        out.w[i] = prod[i + p.f];
}

bool fx_bit(const t_fixed& x, int i) { return i >= 0 && (x.w[i / 32] >> (i % 32)) & 1u; }

// 2 atanh(1/q) = ln((q + 1) / (q - 1)), from its series
// 2 (1/q + 1/(3 q^3) + 1/(5 q^5) + …).
void fx_log_ratio(t_fixed& out, std::uint32_t q, const t_precision& p)
{
    t_fixed power;
    fx_set(power, p, 1);
    fx_div_small(power, q, p);
    out = power;
    for (std::uint32_t k = 3;; k += 2) {
        fx_div_small(power, q * q, p);
        if (fx_is_zero(power, p))
            break;
        t_fixed term = power;
        fx_div_small(term, k, p);
        fx_add(out, term, p);
    }
    fx_mul_small(out, 2, p);
}

// -ln(0.001) for the double 0.001 = (1 + 3 * 2^-57) / 1000:
// 3 ln 10 - ln(1 + 3 * 2^-57), with ln 10 = 3 ln 2 + ln(5/4),
// ln 2 = 2 atanh(1/3) and ln(5/4) = 2 atanh(1/9).
void fx_minus_ln_thousandth(t_fixed& out, const t_fixed& ln2, const t_precision& p)
{
    out = ln2;
    fx_mul_small(out, 9, p);
    t_fixed ln_5_4;
    fx_log_ratio(ln_5_4, 9, p);
    fx_mul_small(ln_5_4, 3, p);
    fx_add(out, ln_5_4, p);
    // ln(1 + d) = d - d^2/2 + d^3/3 - …, d = 3 * 2^-57.
    t_fixed power, odd, even;
    fx_set(power, p, 3);
    fx_shift_right(power, 57, p);
    odd = power;
    fx_set(even, p, 0);
    for (std::uint32_t j = 2;; ++j) {
        fx_mul_small(power, 3, p);
        fx_shift_right(power, 57, p);
        if (fx_is_zero(power, p))
            break;
        t_fixed term = power;
        fx_div_small(term, j, p);
        fx_add(j % 2 ? odd : even, term, p);
    }
    fx_sub(odd, even, p);
    fx_sub(out, odd, p);
}

// exp(r) for 0 <= r <= ln 2 (and a little beyond): the Taylor series at
// r / 2^12, squared 12 times.
constexpr int EXP_HALVINGS = 12;

void fx_exp(t_fixed& out, const t_fixed& r, const t_precision& p)
{
    t_fixed x = r;
    fx_shift_right(x, EXP_HALVINGS, p);
    t_fixed term;
    fx_set(term, p, 1);
    fx_set(out, p, 1);
    for (std::uint32_t i = 1;; ++i) {
        fx_mul(term, term, x, p);
        fx_div_small(term, i, p);
        if (fx_is_zero(term, p))
            break;
        fx_add(out, term, p);
    }
    for (int i = 0; i < EXP_HALVINGS; ++i)
        fx_mul(out, out, out, p);
}

// The double nearest x * 2^k (halfway rounds up: the bounds of the exact
// value may lie halfway, the exact value never does), for 0.5 <= x < 4.
double fx_round(const t_fixed& x, int k, const t_precision& p)
{
    int top = p.n * 32 - 1;
    while (!fx_bit(x, top))
        --top;
    const int exponent = top - 32 * p.f + k;
    if (exponent > 1023)
        return INFINITE_GAIN;
    // The bit of x that becomes the result's last: 53 bits down from the
    // top, or the place of 2^-1074 for a subnormal result.
    const int unit = exponent >= -1022 ? top - 52 : -1074 - k + 32 * p.f;
    if (unit > top + 1)
        return 0.0;
    std::uint64_t m = 0;
    for (int i = top; i >= unit; --i)
        m = (m << 1) | static_cast<std::uint64_t>(fx_bit(x, i));
    m += static_cast<std::uint64_t>(fx_bit(x, unit - 1));
    return scaled(static_cast<double>(m), unit - 32 * p.f + k);
}

} // namespace

namespace decay_gain_paths {

t_fast_value fast_value(double e)
{
    // y = e * ln(0.001) as yh + yl.
    const t_dd p = two_prod(e, LN_HI);
    const t_dd q = two_prod(e, LN_MID);
    const t_dd s = two_sum(p.hi, q.hi);
    const t_dd y = fast_two_sum(s.hi, ((s.lo + p.lo) + q.lo) + e * LN_LO);

    // y = k ln2/128 + r.
    const double kd = y.hi * INV_LN2_128;
    const int k = static_cast<int>(kd < 0 ? kd - 0.5 : kd + 0.5);
    const double kk = k;
    const double r0 = y.hi - kk * LN2_128_HI;
    const t_dd c = two_prod(kk, LN2_128_MID);
    const t_dd a = two_sum(r0, -c.hi);
    const t_dd r = two_sum(a.hi, ((a.lo + y.lo) - c.lo) - kk * LN2_128_LO);

    // exp(r) - 1 = b.hi + low.
    const t_dd sq = two_prod(r.hi, r.hi);
    const double x = r.hi;
    const double poly =
        INV_FACTORIAL[0] +
        x * (INV_FACTORIAL[1] +
             x * (INV_FACTORIAL[2] + x * (INV_FACTORIAL[3] + x * INV_FACTORIAL[4])));
    const double cubic = (sq.hi * x) * poly;
    const t_dd b = fast_two_sum(r.hi, 0.5 * sq.hi);
    const double low = ((b.lo + r.lo) + (0.5 * sq.lo + r.hi * r.lo)) + cubic;

    // 2^(j/128) * (1 + exp(r) - 1), and 2^m beside it.
    const int m = floor_div_128(k);
    const int j = k - 128 * m;
    const double th = EXP2_TABLE[j][0];
    const double tl = EXP2_TABLE[j][1];
    const t_dd tp = two_prod(th, b.hi);
    const double rest = ((tp.lo + th * low) + tl) + tl * b.hi;
    const t_dd sum = fast_two_sum(th, tp.hi);
    const t_dd v = fast_two_sum(sum.hi, sum.lo + rest);
    return {v.hi, v.lo, m};
}

bool fast_round(const t_fast_value& v, double& result)
{
    // The exact value / 2^scale lies in hi + [below, above].
    const double err = v.hi * FAST_ERROR_BOUND;
    const double below = v.lo - err;
    const double above = v.lo + err;
    if (v.scale >= -1021) {
        // A normal result, as hi >= 0.99: the rounding at hi's precision is
        // the rounding of the result.
        const double lowest = v.hi + below;
        if (lowest != v.hi + above)
            return false;
        result = scaled(lowest, v.scale);
        return true;
    }
    // A subnormal result: rounded to a multiple of 2^-1074, which is unit
    // at hi's scale (unit >= 2^-52, no finer than hi's own last place).
    const double unit = pow2(-1074 - v.scale);
    const double shifter = 0x1.8p52 * unit;
    const double near = (v.hi + shifter) - shifter; // hi to a multiple of unit
    const double off = v.hi - near;                 // exact, |off| <= unit/2
    const double low_end = off + below;
    const double high_end = off + above;
    const double half = 0.5 * unit;
    double rounded;
    if (low_end > half)
        rounded = near + unit;
    else if (high_end < -half)
        rounded = near - unit;
    else if (high_end < half && low_end > -half)
        rounded = near;
    else
        return false;
    result = scaled(rounded, v.scale);
    return true;
}

// Error bound of one pass at f fraction words, in ulps (2^(-32 f)), for
// f <= 128: ln 2 and ln(5/4) come from at most 3 f * 32 / 3.17 + 2 terms of
// one truncation each (below 2^13 ulps for ln 2 at f = 128), so -ln(0.001),
// nine of one and three of the other, is within 2^16.5; y = |e| * that, with
// |e| <= 108, within 2^23.3; taking q ln 2 (q <= 1100) off it adds 2^23.1,
// so r is within 2^24.2 and exp(r) <= 2 within 2^25.2. The series at
// r / 2^12 has fewer than 350 terms, each within 2.1 ulps, and 12
// squarings multiply that by at most 2^14: 2^23.5. The bound allowed,
// 2^40 ulps, leaves a wide margin.
constexpr int ACCURATE_ERROR_BITS = 40;

double accurate(double e)
{
    std::uint64_t bits;
    std::memcpy(&bits, &e, sizeof bits);
    const bool negative = bits >> 63;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    // |e| = mantissa * 2^-shift, a normal double since |e| >= 2^-60.
    const std::uint64_t mantissa =
        (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const int shift = 1075 - biased;

    double result = 0;
    for (int f = FIRST_FRACTION_WORDS;;
         f = 2 * f < MAX_FRACTION_WORDS ? 2 * f : MAX_FRACTION_WORDS) {
        const t_precision p{f, f + INTEGER_WORDS};
        t_fixed ln2, minus_ln, y, part;
        fx_log_ratio(ln2, 3, p);
        fx_minus_ln_thousandth(minus_ln, ln2, p);

        // |y| = |e| * -ln(0.001): times the mantissa's two halves, then
        // shifted down by the exponent.
        y = minus_ln;
        fx_mul_small(y, static_cast<std::uint32_t>(mantissa), p);
        part = minus_ln;
        fx_mul_small(part, static_cast<std::uint32_t>(mantissa >> 32), p);
        for (int i = p.n - 1; i > 0; --i)
            part.w[i] = part.w[i - 1];
        part.w[0] = 0;
        fx_add(y, part, p);
        fx_shift_right(y, shift, p);

        // |y| = q ln 2 + r0 with 0 <= r0 < ln 2.
        const double estimate =
            (static_cast<double>(y.w[f]) + static_cast<double>(y.w[f - 1]) * 0x1p-32) /
            0.6931471805599453;
        auto q = static_cast<std::uint32_t>(estimate);
        t_fixed multiple = ln2;
        fx_mul_small(multiple, q, p);
        while (fx_compare(y, multiple, p) < 0) {
            --q;
            fx_sub(multiple, ln2, p);
        }
        fx_sub(y, multiple, p);
        while (fx_compare(y, ln2, p) >= 0) {
            ++q;
            fx_sub(y, ln2, p);
        }
        // 0.001^e = 2^k exp(r): for e > 0, y < 0 and exp(y) =
        // 2^-(q+1) exp(ln 2 - r0).
        int k = static_cast<int>(q);
        t_fixed r = y;
        if (!negative) {
            k = -k - 1;
            r = ln2;
            fx_sub(r, y, p);
        }
        t_fixed value;
        fx_exp(value, r, p);

        t_fixed bound;
        fx_set(bound, p, 0);
        bound.w[ACCURATE_ERROR_BITS / 32] = std::uint32_t{1} << (ACCURATE_ERROR_BITS % 32);
        t_fixed low = value, high = value;
        fx_sub(low, bound, p);
        fx_add(high, bound, p);
        const double low_result = fx_round(low, k, p);
        result = fx_round(high, k, p);
        if (low_result == result || f == MAX_FRACTION_WORDS) {
            // At the greatest precision the bounds have not met only if the
            // power lies within 2^-4000 of a halfway point, far closer than
            // any double's power of 0.001 is expected to (a random model
            // predicts the closest near 2^-113): the nearer end is taken.
            if (low_result != result)
                result = fx_round(value, k, p);
            return result;
        }
    }
}

} // namespace decay_gain_paths

double decay_gain(double e)
{
    if (e != e)
        return quiet(e);
    if (e > LARGEST_NONZERO_EXPONENT)
        return 0.0;
    if (e < SMALLEST_FINITE_EXPONENT)
        return INFINITE_GAIN;
    if (e < LARGEST_UNIT_EXPONENT && e > -LARGEST_UNIT_EXPONENT)
        return 1.0;
    double result;
    if (decay_gain_paths::fast_round(decay_gain_paths::fast_value(e), result))
        return result;
    return decay_gain_paths::accurate(e);
}

} // namespace quillmoss
