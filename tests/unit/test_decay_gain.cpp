// decay_gain against MPFR: the correctly rounded 0.001^e, bit for bit, over
// exponents of every range and class, through the fast path and the
// accurate path, and the fast path's actual error against the bound its
// rounding test assumes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decay_gain.hpp"
#include "gain_sweep.hpp"
#include "oracle.hpp"

namespace {

using namespace quillmoss::decay_gain_paths;
using quillmoss::decay_gain;

std::uint64_t bits(double d)
{
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

std::string show(double d)
{
    char s[40];
    std::snprintf(s, sizeof s, "%a", d);
    return s;
}

// Equal bit patterns; any NaN matches any NaN.
bool same(double a, double b) { return (a != a && b != b) || bits(a) == bits(b); }

TEST(DecayGain, SpecialValuesAreThoseOfIeeePow)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double e, gain;
    };
    const Case cases[] = {{0.0, 1},      {-0.0, 1},      {inf, 0},        {-inf, inf},
                          {1, 0.001},    {-103, inf},    {108, 0},        {1e300, 0},
                          {-1e300, inf}, {0x1p-1074, 1}, {-0x1p-1074, 1}, {0x1p-61, 1},
                          {-0x1p-61, 1}, {107.88, 0}};
    for (const Case& c : cases) {
        EXPECT_TRUE(same(decay_gain(c.e), c.gain))
            << show(c.e) << " gives " << show(decay_gain(c.e));
        EXPECT_TRUE(same(oracle::decay_gain(c.e), c.gain)) << "the oracle, at " << show(c.e);
    }
    EXPECT_TRUE(std::isnan(decay_gain(std::numeric_limits<double>::quiet_NaN())));
    // A NaN is passed on with its sign, as pow passes it on.
    EXPECT_TRUE(std::isnan(decay_gain(-std::numeric_limits<double>::quiet_NaN())));
    EXPECT_TRUE(std::signbit(decay_gain(-std::numeric_limits<double>::quiet_NaN())));
    // A signalling NaN comes back quiet, with its sign and payload.
    for (const std::uint64_t nan : {0x7ff0000000000123ull, 0xfff0000000000123ull}) {
        double e;
        std::memcpy(&e, &nan, sizeof e);
        EXPECT_EQ(bits(decay_gain(e)), nan | 0x0008000000000000ull) << show(e);
    }
}

// Every exponent of the shared sweep (random ones of every range, the edges
// of the result's range, the objects' realistic exponents) is rounded as
// MPFR rounds it, and the bits hashed are those decay_gain_bits checks in
// every build.
TEST(DecayGain, EveryExponentOfTheSweepIsCorrectlyRounded)
{
    const std::vector<double> exponents = gain_sweep::exponents();
    std::vector<double> gains;
    int wrong = 0;
    for (const double e : exponents) {
        const double g = decay_gain(e);
        gains.push_back(g);
        const double want = oracle::decay_gain(e);
        if (!same(g, want) && ++wrong <= 10)
            ADD_FAILURE() << "0.001^" << show(e) << ": " << show(g) << ", not " << show(want);
    }
    EXPECT_EQ(wrong, 0) << "of " << exponents.size();
    char h[19];
    std::snprintf(h, sizeof h, "0x%016llx",
                  static_cast<unsigned long long>(gain_sweep::hash(gains)));
    EXPECT_STREQ(h, "0x94d99348ae2c1892") << "record this hash in decay_gain_bits.cpp too";
}

// Exponents whose power lies so near a rounding boundary that the fast path
// leaves the rounding open (found by a search over random exponents), and
// so are decided by the accurate path.
constexpr double OPEN_EXPONENTS[] = {
    -0x1.ace5c5d38bb59p-4, 0x1.8fd77c111a318p+3,  -0x1.9cf83de780636p-3, 0x1.09715d415f942p-3,
    0x1.520b5ed974f1bp-5,  0x1.a62ddf5540e7fp-4,  0x1.3b36ab33a08e6p+6,  -0x1.01122b02f7b7ap+6,
    0x1.9eb4f35f8259p+5,   -0x1.59d7ab55798ebp+6, -0x1.acfb1fa4a1e98p-7, 0x1.fe39ffb8a4204p+5,
};

TEST(DecayGain, ExponentsTheFastPathCannotRoundGoToTheAccuratePath)
{
    for (const double e : OPEN_EXPONENTS) {
        double r;
        EXPECT_FALSE(fast_round(fast_value(e), r))
            << show(e) << " no longer needs the accurate path";
        EXPECT_TRUE(same(decay_gain(e), oracle::decay_gain(e))) << show(e);
    }
}

// Open exponents with their correctly rounded gains: two where the fast
// path's hi + lo itself rounds to the neighbour, and one whose gain is
// subnormal, where the rounding is to a multiple of 2^-1074.
struct OpenGain {
    double e, gain;
};
constexpr OpenGain OPEN_GAINS[] = {
    {0x1.d58eee082aadcp+1, 0x1.5b98f825b54eap-37},
    {0x1.fe1e32d92b349p+2, 0x1.7b315b795a7adp-80},
    {0x1.9a742c25fefe2p+6, 0x0.a62aeccc838f7p-1022},
};

TEST(DecayGain, WhereTheFastPathsSumRoundsWrongTheGainIsStillCorrectlyRounded)
{
    for (const OpenGain& c : OPEN_GAINS) {
        double r;
        EXPECT_FALSE(fast_round(fast_value(c.e), r)) << show(c.e);
        EXPECT_TRUE(same(decay_gain(c.e), c.gain))
            << show(c.e) << " gives " << show(decay_gain(c.e)) << ", not " << show(c.gain);
        EXPECT_TRUE(same(oracle::decay_gain(c.e), c.gain)) << "the oracle, at " << show(c.e);
    }
}

// The accurate path on its own gives the correctly rounded gain too, over
// a part of the sweep (it is slower) and the open exponents.
TEST(DecayGain, TheAccuratePathAloneIsCorrectlyRounded)
{
    const std::vector<double> exponents = gain_sweep::exponents();
    int checked = 0;
    auto check = [&checked](double e) {
        if (!(std::fabs(e) >= 0x1p-60 && e >= -103 && e <= 108))
            return; // handled before either path
        ++checked;
        EXPECT_TRUE(same(accurate(e), oracle::decay_gain(e)))
            << show(e) << ": " << show(accurate(e)) << ", not " << show(oracle::decay_gain(e));
    };
    for (std::size_t i = 0; i < exponents.size(); i += 17)
        check(exponents[i]);
    for (const double e : OPEN_EXPONENTS)
        check(e);
    for (const OpenGain& c : OPEN_GAINS)
        check(c.e);
    EXPECT_GT(checked, 2000);
}

// The rounding test is only as good as its error bound: the fast path's
// actual error must stay well inside it, a factor of 4 at least, over
// exponents of every range.
TEST(DecayGain, TheFastPathsErrorStaysAQuarterOfItsBound)
{
    double worst = 0, worst_e = 0;
    for (const double e : gain_sweep::exponents()) {
        if (!(std::fabs(e) >= 0x1p-60 && e >= -103 && e <= 108))
            continue;
        const t_fast_value v = fast_value(e);
        const double err = oracle::relative_error(v.hi, v.lo, v.scale, e);
        if (err > worst)
            worst = err, worst_e = e;
    }
    EXPECT_LT(worst, FAST_ERROR_BOUND / 4)
        << "relative error 2^" << std::log2(worst) << " at " << show(worst_e);
    std::printf("fast path: largest relative error 2^%.2f (bound 2^%.0f)\n", std::log2(worst),
                std::log2(FAST_ERROR_BOUND));
}

} // namespace
