// The correctly rounded decay gain from MPFR, the test's oracle. MPFR is a
// test dependency only: the library never links it.
#pragma once

#include <cstdint>
#include <cstring>
#include <unordered_map>

#include <mpfr.h>

namespace oracle {

// 0.001^e rounded to the nearest double, with double's exponent range:
// subnormal results rounded as a double would hold them, overflow to +inf.
// A NaN gives the same NaN made quiet, as IEEE 754 recommends and C
// libraries' pow do.
inline double decay_gain(double e)
{
    if (e != e) {
        std::uint64_t bits;
        std::memcpy(&bits, &e, sizeof bits);
        bits |= std::uint64_t{1} << 51;
        std::memcpy(&e, &bits, sizeof e);
        return e;
    }
    const mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    mpfr_t base, x, r;
    mpfr_inits2(53, base, x, r, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(base, 0.001, MPFR_RNDN);
    mpfr_set_d(x, e, MPFR_RNDN);
    const int t = mpfr_pow(r, base, x, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    const double d = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(base, x, r, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    return d;
}

// The same, remembered by the exponent's bits: the reference models ask for
// the gain of every block, and a few parameter sets serve many blocks.
inline double remembered_decay_gain(double e)
{
    static std::unordered_map<std::uint64_t, double> known;
    std::uint64_t bits;
    std::memcpy(&bits, &e, sizeof bits);
    const auto it = known.find(bits);
    if (it != known.end())
        return it->second;
    const double g = decay_gain(e);
    known.emplace(bits, g);
    return g;
}

// |(hi + lo) 2^scale - 0.001^e| / 0.001^e, worked out at 300 bits.
inline double relative_error(double hi, double lo, int scale, double e)
{
    mpfr_t exact, approx;
    mpfr_inits2(300, exact, approx, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(exact, 0.001, MPFR_RNDN);
    mpfr_set_d(approx, e, MPFR_RNDN);
    mpfr_pow(exact, exact, approx, MPFR_RNDN);
    mpfr_set_d(approx, hi, MPFR_RNDN);
    mpfr_add_d(approx, approx, lo, MPFR_RNDN);
    mpfr_mul_2si(approx, approx, scale, MPFR_RNDN);
    mpfr_sub(approx, approx, exact, MPFR_RNDN);
    mpfr_div(approx, approx, exact, MPFR_RNDN);
    mpfr_abs(approx, approx, MPFR_RNDN);
    const double err = mpfr_get_d(approx, MPFR_RNDU);
    mpfr_clears(exact, approx, static_cast<mpfr_ptr>(nullptr));
    return err;
}

} // namespace oracle
