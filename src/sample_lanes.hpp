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
    using signed_words = std::int32_t;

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
    using signed_words = std::int32_t __attribute__((vector_size(2 * sizeof(std::int32_t))));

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
    using signed_words = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));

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

// Bit patterns of single-precision floats that the tests below compare
// against: the sign bit, the exponent field (all ones in a NaN or an
// infinity, all zeros in a zero or a subnormal), and the smallest normal
// magnitude, 2^-126.
constexpr std::uint32_t FLOAT_SIGN_BIT = 0x80000000u;
constexpr std::uint32_t FLOAT_EXPONENT_BITS = 0x7f800000u;
constexpr std::uint32_t FLOAT_SMALLEST_NORMAL_BITS = 0x00800000u;

// Hosts differ in how they treat subnormal values: Pd built with -ffast-math
// (Debian's, Linux's makefile.gnu) runs with flush-to-zero and
// denormals-are-zero on, Windows Pd with both off, and the processors
// disagree at the edge of the range (x86 flushes a result that is tiny after
// rounding, ARM one that is tiny before). So the objects never let a value
// at or below the smallest normal magnitude reach their arithmetic or leave
// it: the tests below turn each such value into +0 themselves, on the bits,
// and every host then computes the same numbers. They are integer
// operations on the bit patterns, as Pd's own PD_BIGORSMALL is, with no
// branch in the vector forms; the scalar forms branch, as the values they
// catch are rare.

// v with each lane for which keep is false replaced by +0.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples zero_unless(typename lanes<N>::samples v,
                                                        typename lanes<N>::words keep)
{
    using words = typename lanes<N>::words;
    words b;
    std::memcpy(&b, &v, sizeof b);
    b &= keep;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

template <int N> QUILLMOSS_INLINE typename lanes<N>::words bits_of(typename lanes<N>::samples v)
{
    typename lanes<N>::words b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// An input sample as it enters the arithmetic: subnormals become +0, as
// denormals-are-zero would make them; every other value keeps its bits.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples input_or_zero(typename lanes<N>::samples v)
{
    const auto b = bits_of<N>(v);
    if constexpr (N == 1) {
        if ((b & FLOAT_EXPONENT_BITS) == 0)
            return 0.0f;
        return v;
    } else {
        // And, compare, and-not.
        using words = typename lanes<N>::words;
        const auto subnormal = reinterpret_cast<words>((b & FLOAT_EXPONENT_BITS) == 0);
        const words kept = b & ~subnormal;
        std::memcpy(&v, &kept, sizeof v);
        return v;
    }
}

// A single-precision result as it goes out or on to the next stage: a
// magnitude at or below 2^-126 becomes +0. The smallest normal itself goes
// too, because a result just below it is rounded up to it on x86 and
// flushed before rounding on ARM. NaN and the infinities pass as they are.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples audible_or_zero(typename lanes<N>::samples v)
{
    using words = typename lanes<N>::words;
    const words magnitude = bits_of<N>(v) & ~FLOAT_SIGN_BIT;
    if constexpr (N == 1) {
        if (magnitude <= FLOAT_SMALLEST_NORMAL_BITS)
            return 0.0f;
        return v;
    } else {
        // Magnitudes are below 2^31, so a signed compare orders them.
        using signed_words = typename lanes<N>::signed_words;
        const auto keep = reinterpret_cast<signed_words>(magnitude) >
                          static_cast<std::int32_t>(FLOAT_SMALLEST_NORMAL_BITS);
        return zero_unless<N>(v, reinterpret_cast<words>(keep));
    }
}

// A value as a feedback line may hold it: what audible_or_zero keeps, but
// finite. A NaN or an infinity would come round the loop for ever, and a
// subnormal would be worked on differently by different hosts.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples storable_or_zero(typename lanes<N>::samples v)
{
    using words = typename lanes<N>::words;
    const words magnitude = bits_of<N>(v) & ~FLOAT_SIGN_BIT;
    if constexpr (N == 1) {
        if (magnitude <= FLOAT_SMALLEST_NORMAL_BITS || magnitude >= FLOAT_EXPONENT_BITS)
            return 0.0f;
        return v;
    } else {
        // One compare for both ends: adding this offset takes the magnitudes
        // kept, above 2^-126 and below infinity, to the most negative signed
        // words and every other magnitude above them.
        using signed_words = typename lanes<N>::signed_words;
        constexpr std::uint32_t OFFSET = FLOAT_SIGN_BIT - (FLOAT_SMALLEST_NORMAL_BITS + 1);
        constexpr auto LIMIT = static_cast<std::int32_t>(
            FLOAT_EXPONENT_BITS - (FLOAT_SMALLEST_NORMAL_BITS + 1) + FLOAT_SIGN_BIT);
        const auto keep = reinterpret_cast<signed_words>(magnitude + OFFSET) < LIMIT;
        return zero_unless<N>(v, reinterpret_cast<words>(keep));
    }
}

// Width of the vector loops: the baseline works on two doubles at a time,
// which fill one SSE2 or NEON register, the AVX2 variants on four.
constexpr int BASELINE_LANES = 2;
constexpr int AVX2_LANES = 4;

} // namespace quillmoss
