// Samples one, two or four at a time: the types, loads, stores and precision
// conversions that the perform routines' inner loops are written in.
//
// The vector types are the compiler's generic vectors, not a particular
// instruction set: two doubles become one SSE2 register on any x86-64 and
// one NEON register on arm64, four doubles one AVX register in a routine
// compiled for AVX2 (see QUILLMOSS_TARGET_AVX2). Every lane does exactly
// what the scalar code does: a float widens to double exactly, each product,
// sum and difference is one IEEE double operation (the build forbids
// contraction into fused multiply-adds, and the AVX2 target does not enable
// FMA instructions), and a double narrows to float with one rounding to
// nearest, as static_cast<t_sample> does.
#pragma once

#include <cstdint>
#include <cstring>

#include <m_pd.h>

// The inner loops are templates that must be inlined into each routine that
// instantiates them, so that they are compiled for that routine's target.
#define QUILLMOSS_INLINE inline __attribute__((always_inline))
// The same for a lambda, such as the one a routine runs on each channel.
#define QUILLMOSS_INLINE_LAMBDA __attribute__((always_inline))

// A faster variant compiled for AVX2 and chosen at run time, on x86-64 only.
// Everywhere else only the baseline exists; QUILLMOSS_BASELINE_ONLY forces
// that on x86-64 too, so that the tests can check the baseline there.
#if defined(__x86_64__) && !defined(QUILLMOSS_BASELINE_ONLY)
#define QUILLMOSS_HAVE_AVX2_VARIANT 1
#define QUILLMOSS_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define QUILLMOSS_HAVE_AVX2_VARIANT 0
#endif

// GCC and Clang note that passing a four-lane double vector by value changes
// the ABI with AVX; these helpers are always inlined and never cross a call.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace quillmoss {

// Whether this processor runs the AVX2 variants. The answer is read from
// what the runtime's constructor found when the library was loaded, so it
// must not be asked before constructors have run; perform routines never are.
inline bool cpu_has_avx2()
{
#if QUILLMOSS_HAVE_AVX2_VARIANT
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

template <int N> struct lanes;

// One sample: plain scalar arithmetic.
template <> struct lanes<1> {
    using samples = t_sample;
    using doubles = double;
    using words = std::uint32_t;

    static QUILLMOSS_INLINE samples load(const t_sample* p) { return *p; }
    static QUILLMOSS_INLINE void store(t_sample* p, samples v) { *p = v; }
    static QUILLMOSS_INLINE doubles widen(samples v) { return v; }
    static QUILLMOSS_INLINE samples narrow(doubles v) { return static_cast<t_sample>(v); }
    static QUILLMOSS_INLINE doubles load_doubles(const double* p) { return *p; }
    static QUILLMOSS_INLINE void store_doubles(double* p, doubles v) { *p = v; }
};

// Two or four consecutive samples. Loads and stores go through memcpy
// because the slots need not be aligned to the vector size.
template <> struct lanes<2> {
    using samples = t_sample __attribute__((vector_size(2 * sizeof(t_sample))));
    using doubles = double __attribute__((vector_size(2 * sizeof(double))));
    using words = std::uint32_t __attribute__((vector_size(2 * sizeof(std::uint32_t))));

    static QUILLMOSS_INLINE samples load(const t_sample* p)
    {
        samples v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store(t_sample* p, samples v) { std::memcpy(p, &v, sizeof v); }
    static QUILLMOSS_INLINE doubles widen(samples v)
    {
        const doubles d = {v[0], v[1]};
        return d;
    }
    static QUILLMOSS_INLINE samples narrow(doubles v)
    {
        return __builtin_convertvector(v, samples);
    }
    static QUILLMOSS_INLINE doubles load_doubles(const double* p)
    {
        doubles v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store_doubles(double* p, doubles v)
    {
        std::memcpy(p, &v, sizeof v);
    }
};

template <> struct lanes<4> {
    using samples = t_sample __attribute__((vector_size(4 * sizeof(t_sample))));
    using doubles = double __attribute__((vector_size(4 * sizeof(double))));
    using words = std::uint32_t __attribute__((vector_size(4 * sizeof(std::uint32_t))));

    static QUILLMOSS_INLINE samples load(const t_sample* p)
    {
        samples v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store(t_sample* p, samples v) { std::memcpy(p, &v, sizeof v); }
    // Lane by lane rather than with __builtin_convertvector: GCC 12 turns
    // this form into one AVX2 conversion, the other into two halves.
    static QUILLMOSS_INLINE doubles widen(samples v)
    {
        const doubles d = {v[0], v[1], v[2], v[3]};
        return d;
    }
    static QUILLMOSS_INLINE samples narrow(doubles v)
    {
        return __builtin_convertvector(v, samples);
    }
    static QUILLMOSS_INLINE doubles load_doubles(const double* p)
    {
        doubles v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store_doubles(double* p, doubles v)
    {
        std::memcpy(p, &v, sizeof v);
    }
};

// The exponent field of a single-precision float: all ones in a NaN or an
// infinity, and in no other value.
constexpr std::uint32_t FLOAT_EXPONENT_BITS = 0x7f800000u;

// v with every NaN and infinity replaced by +0, lane by lane; every other
// value, denormals included, keeps its bits. A test of the exponent bits, as
// Pd's PD_BIGORSMALL makes, with no branch in the vector forms.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples finite_or_zero(typename lanes<N>::samples v)
{
    using words = typename lanes<N>::words;
    words b;
    std::memcpy(&b, &v, sizeof b);
    if constexpr (N == 1) {
        // Hardly ever taken, so a branch costs less than a mask.
        if ((b & FLOAT_EXPONENT_BITS) == FLOAT_EXPONENT_BITS)
            return 0.0f;
        return v;
    } else {
        // And, compare, and-not: three operations for all the lanes.
        b &= ~reinterpret_cast<words>((b & FLOAT_EXPONENT_BITS) == FLOAT_EXPONENT_BITS);
        std::memcpy(&v, &b, sizeof v);
        return v;
    }
}

// Width of the vector loops: the baseline works on two doubles at a time,
// which fill one SSE2 or NEON register, the AVX2 variants on four.
constexpr int BASELINE_LANES = 2;
constexpr int AVX2_LANES = 4;

} // namespace quillmoss
