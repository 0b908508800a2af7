// Exponents for decay_gain from every range and class, the same list on
// every platform: random ones from a generator of our own (the standard
// distributions are not specified to the bit), the special values and the
// edges of the result's range, and those the objects form from delay times
// in whole and tenth milliseconds with reverb times of three significant
// digits. The native unit tests compare every gain with MPFR; every build,
// the cross builds among them, hashes the gains and compares the hash.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace gain_sweep {

// The constants of the objects' exponents, as the objects hold them: the
// double nearest 1/441 (comb~), the single-precision values nearest 1/2205
// (allpass~) and 1/44100 (schroeder~).
constexpr double COMB_SCALE = 1.0 / 441.0;
constexpr double ALLPASS_SCALE = static_cast<double>(1.0f / 2205.0f);
constexpr double SCHROEDER_SCALE = static_cast<double>(1.0f / 44100.0f);
constexpr std::int32_t SCHROEDER_COMBS[4] = {1309, 1636, 1944, 1909};

// Reverb times of three significant digits from 0.01 to 100, as Pd reads
// them from a patch: the decimal to double, then to float.
inline std::vector<float> three_digit_reverb_times()
{
    std::vector<float> v;
    for (int scale = 10000; scale >= 10; scale /= 10)
        for (int d = 100; d <= 999; ++d)
            v.push_back(static_cast<float>(static_cast<double>(d) / scale));
    v.push_back(100.0f);
    return v;
}

// Delay times from 1 to 2000 ms in steps of 0.1 ms, as floats.
inline std::vector<float> tenth_millisecond_delays()
{
    std::vector<float> v;
    for (int k = 10; k <= 20000; ++k)
        v.push_back(static_cast<float>(static_cast<double>(k) / 10));
    return v;
}

// A 64-bit generator (splitmix64): the same numbers everywhere.
struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1), a multiple of 2^-53.
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

struct Range {
    double low, high; // uniform in [low, high)
    bool log_scale;   // uniform in the exponent instead, both signs
};

// Where the gain's computation changes character: around 1 and 0, the
// range realistic parameters give, negative exponents (gains above 1),
// towards overflow, the subnormal results and the last of them before 0.
constexpr Range RANGES[] = {
    {-103, 108, false},      {0, 0.3, false},       {-0.3, 0, false},
    {0.3, 4, false},         {0.999, 1.001, false}, {-4, -0.3, false},
    {-102.8, -102.7, false}, {-103, -100, false},   {100, 102.6, false},
    {102.5, 107.9, false},   {107.8, 108, false},   {0x1p-60, 0x1p-20, true},
    {0x1p-20, 0x1p-6, true}, {0x1p-6, 0x1p6, true},
};
constexpr int PER_RANGE = 3000;

inline std::vector<double> exponents()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::vector<double> v = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1, 2,
                             0.5, -1, 0x1p-60, -0x1p-60, 0x1.fffffffffffffp-61,
                             -0x1.fffffffffffffp-61, 0x1.0000000000001p-60, 0x1p-1074, -0x1p-1074,
                             std::numeric_limits<double>::min(), 108, 0x1.b000000000001p+6, -103,
                             -0x1.9c00000000001p+6, 1e300, -1e300,
                             // The last exponents with a finite result, and the
                             // first with a normal one, either side.
                             -102.75, -102.7549, 102.55, 102.56, 107.87, 107.88};
    Random random{0x5eed};
    for (const Range& r : RANGES) {
        for (int i = 0; i < PER_RANGE; ++i) {
            if (!r.log_scale) {
                v.push_back(r.low + (r.high - r.low) * random.unit());
                continue;
            }
            // low * (high / low)^u, built from its bits: mantissa and
            // exponent uniform.
            int lo_exp, hi_exp;
            std::uint64_t bits;
            std::memcpy(&bits, &r.low, sizeof bits);
            lo_exp = static_cast<int>((bits >> 52) & 0x7ff);
            std::memcpy(&bits, &r.high, sizeof bits);
            hi_exp = static_cast<int>((bits >> 52) & 0x7ff);
            const std::uint64_t x = random.next();
            bits = (static_cast<std::uint64_t>(lo_exp + static_cast<int>(x % (hi_exp - lo_exp)))
                    << 52) |
                   ((x >> 12) & 0xfffffffffffffull) | ((x >> 11) & 1 ? 1ull << 63 : 0);
            double e;
            std::memcpy(&e, &bits, sizeof e);
            v.push_back(e);
        }
    }
    // The objects' exponents: a spread of the realistic parameter pairs
    // (each tenth-millisecond delay time with a reverb time picked in turn),
    // and schroeder~'s combs at every three-digit reverb time.
    const std::vector<float> rvts = three_digit_reverb_times();
    const std::vector<float> delays = tenth_millisecond_delays();
    for (std::size_t i = 0; i < delays.size(); ++i) {
        const float rvt = rvts[(i * 7919) % rvts.size()];
        const double ratio = static_cast<double>(delays[i]) / static_cast<double>(rvt);
        v.push_back(ratio * COMB_SCALE);
        v.push_back(ratio * ALLPASS_SCALE);
    }
    for (const float rvt : rvts)
        for (const std::int32_t len : SCHROEDER_COMBS)
            v.push_back((static_cast<double>(len) / static_cast<double>(rvt)) * SCHROEDER_SCALE);
    return v;
}

// 64-bit FNV-1a over the gains' bit patterns.
inline std::uint64_t hash(const std::vector<double>& gains)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const double d : gains) {
        std::uint64_t b;
        std::memcpy(&b, &d, sizeof b);
        for (int k = 0; k < 8; ++k) {
            h ^= b & 0xffu;
            h *= 1099511628211ull;
            b >>= 8;
        }
    }
    return h;
}

} // namespace gain_sweep
