// Samples one, two, four or eight at a time: the types, loads, stores,
// precision conversions and tests of values that the perform routines' inner
// loops are written in.
//
// The vector types are the compiler's generic vectors, not a particular
// instruction set: two doubles become one SSE2 register on any x86-64,
// four doubles one AVX register in a routine compiled for AVX2 (see
// QUILLMOSS_TARGET_AVX2), eight one AVX-512 register
// (QUILLMOSS_TARGET_AVX512). Only where the compiler's generic vectors fall
// short does a processor's own form come in: on arm64 the conversions, the
// tests and four doubles as two NEON registers; 32-bit ARM works on one
// sample at a time (see BASELINE_LANES). Every lane does exactly what the
// scalar code does: a float widens to double exactly, each product, sum
// and difference is one IEEE double operation (the build forbids
// contraction into fused multiply-adds, which the AVX-512 target would
// otherwise allow), and a double narrows to float with one rounding to
// nearest, as static_cast<t_sample> does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <m_pd.h>

// arm64: GCC makes one scalar conversion per lane of the generic vectors'
// widening and narrowing, with each lane passing through a general
// register; NEON's own conversions and compares of magnitudes keep the
// lanes in the vector registers. The intrinsics used are those GCC and
// Clang both have.
#if defined(__aarch64__)
#include <arm_neon.h>
#endif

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

// A variant for AVX-512 (with the VL, DQ and BW extensions), chosen before
// the AVX2 one where the processor has it: eight doubles to a register, and
// the tests of the values done with mask registers. QUILLMOSS_NO_AVX512
// leaves it out, so that the tests can check the AVX2 variant on a processor
// that has AVX-512. The target enables FMA instructions as well; the build's
// -ffp-contract=off keeps the compiler from using them.
//
// The eight-lane code is written in the compiler's generic vectors, so its
// logic compiles for AVX2 as well, as two registers for each vector and
// compares instead of mask registers: QUILLMOSS_EIGHT_LANES_ON_AVX2 builds
// the variant so and chooses it wherever AVX2 runs, so that the tests run
// the eight-lane code on every x86-64 processor with AVX2, not only on those
// that have AVX-512. The library itself is never built so.
#if QUILLMOSS_HAVE_AVX2_VARIANT && defined(QUILLMOSS_EIGHT_LANES_ON_AVX2)
#define QUILLMOSS_HAVE_AVX512_VARIANT 1
#define QUILLMOSS_TARGET_AVX512 QUILLMOSS_TARGET_AVX2
#elif QUILLMOSS_HAVE_AVX2_VARIANT && !defined(QUILLMOSS_NO_AVX512)
#define QUILLMOSS_HAVE_AVX512_VARIANT 1
#define QUILLMOSS_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512vl,avx512dq,avx512bw")))
#else
#define QUILLMOSS_HAVE_AVX512_VARIANT 0
#endif

// GCC and Clang note that passing a four-lane double vector by value changes
// the ABI with AVX; these helpers are always inlined and never cross a call.
#if defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// macOS answers which of the variants' instructions it allows (see below).
#if QUILLMOSS_HAVE_AVX2_VARIANT && defined(__APPLE__)
#include <sys/sysctl.h>
#endif

namespace quillmoss {

// ---- Which variants this processor runs ----
// x86-64 processors tell what they can do through CPUID, and XCR0 (read
// with XGETBV) tells which registers the system saves for a thread: an
// instruction set is usable only where both say so. macOS turns on the
// AVX-512 registers of a thread only at its first AVX-512 instruction, so
// XCR0 lacks them until then; there the system's own answer is asked
// instead (sysctl's hw.optional.*), as Apple tells programs to. Either
// answer is read once and kept: CPUID is slow (a virtual machine traps it)
// and sysctl is a system call, and every perform routine asks.
//
// The decisions themselves are plain functions of what was read, so that a
// test can give them any processor's words.

struct cpu_variants {
    bool avx2;   // the AVX2 variants run
    bool avx512; // the AVX-512 variants run
};

// What CPUID and XGETBV return, as far as the decision needs it.
struct cpuid_words {
    std::uint32_t max_leaf;  // leaf 0, EAX: the highest leaf there is
    std::uint32_t leaf1_ecx; // leaf 1, ECX
    std::uint32_t leaf7_ebx; // leaf 7 subleaf 0, EBX; 0 when max_leaf < 7
    std::uint64_t xcr0;      // XCR0; 0 when OSXSAVE is clear (no XGETBV then)
};

// Bits of leaf 1's ECX: the system has turned on XSAVE and XGETBV.
constexpr std::uint32_t CPUID_OSXSAVE = 1u << 27;
// Bits of leaf 7's EBX.
constexpr std::uint32_t CPUID_AVX2 = 1u << 5;
constexpr std::uint32_t CPUID_AVX512F = 1u << 16;
constexpr std::uint32_t CPUID_AVX512DQ = 1u << 17;
constexpr std::uint32_t CPUID_AVX512BW = 1u << 30;
constexpr std::uint32_t CPUID_AVX512VL = 1u << 31;
// Bits of XCR0: the XMM and YMM registers' upper halves (AVX), then the
// mask registers, the ZMM registers' upper halves and ZMM16 to ZMM31.
constexpr std::uint64_t XCR0_AVX_STATE = 0x6;
constexpr std::uint64_t XCR0_AVX512_STATE = 0xe6;

// The AVX-512 variants are compiled for F, VL, DQ and BW together (see
// QUILLMOSS_TARGET_AVX512): a processor with F alone (Knights Landing)
// must not run them.
constexpr std::uint32_t CPUID_AVX512_ALL =
    CPUID_AVX512F | CPUID_AVX512DQ | CPUID_AVX512BW | CPUID_AVX512VL;

constexpr cpu_variants cpu_variants_of(const cpuid_words& w)
{
    const std::uint32_t leaf7 = w.max_leaf >= 7 ? w.leaf7_ebx : 0;
    const std::uint64_t xcr0 = (w.leaf1_ecx & CPUID_OSXSAVE) ? w.xcr0 : 0;
    const bool avx2 = (leaf7 & CPUID_AVX2) && (xcr0 & XCR0_AVX_STATE) == XCR0_AVX_STATE;
    const bool avx512 = avx2 && (leaf7 & CPUID_AVX512_ALL) == CPUID_AVX512_ALL &&
                        (xcr0 & XCR0_AVX512_STATE) == XCR0_AVX512_STATE;
    return {avx2, avx512};
}

// What macOS answers for hw.optional.avx2_0, avx512f, avx512dq, avx512bw and
// avx512vl (a name it does not know counts as 0).
struct macos_cpu_answers {
    bool avx2_0, avx512f, avx512dq, avx512bw, avx512vl;
};

constexpr cpu_variants cpu_variants_of(const macos_cpu_answers& a)
{
    return {a.avx2_0, a.avx2_0 && a.avx512f && a.avx512dq && a.avx512bw && a.avx512vl};
}

#if QUILLMOSS_HAVE_AVX2_VARIANT
#if defined(__APPLE__)
inline bool macos_says(const char* name)
{
    int value = 0;
    std::size_t size = sizeof value;
    return sysctlbyname(name, &value, &size, nullptr, 0) == 0 && value != 0;
}

inline cpu_variants read_cpu_variants()
{
    return cpu_variants_of(
        macos_cpu_answers{macos_says("hw.optional.avx2_0"), macos_says("hw.optional.avx512f"),
                          macos_says("hw.optional.avx512dq"), macos_says("hw.optional.avx512bw"),
                          macos_says("hw.optional.avx512vl")});
}
#else
inline void cpuid(std::uint32_t leaf, std::uint32_t (&r)[4])
{
    __asm__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(0));
}

inline cpu_variants read_cpu_variants()
{
    cpuid_words w{};
    std::uint32_t r[4];
    cpuid(0, r);
    w.max_leaf = r[0];
    cpuid(1, r);
    w.leaf1_ecx = r[2];
    if (w.max_leaf >= 7) {
        cpuid(7, r);
        w.leaf7_ebx = r[1];
    }
    if (w.leaf1_ecx & CPUID_OSXSAVE) {
        std::uint32_t lo, hi;
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = (static_cast<std::uint64_t>(hi) << 32) | lo;
    }
    return cpu_variants_of(w);
}
#endif

// Read on first use: the library runs no code of its own when it is loaded.
inline const cpu_variants& this_cpu()
{
    static const cpu_variants variants = read_cpu_variants();
    return variants;
}
#endif

// Whether this processor runs the AVX2 variants.
inline bool cpu_has_avx2()
{
#if QUILLMOSS_HAVE_AVX2_VARIANT
    return this_cpu().avx2;
#else
    return false;
#endif
}

// Whether this processor runs the AVX-512 variants.
inline bool cpu_has_avx512()
{
#if QUILLMOSS_HAVE_AVX512_VARIANT
    return this_cpu().avx512;
#else
    return false;
#endif
}

// Whether this processor runs the eight-lane variant as it is built: where
// it has AVX-512, or, built for AVX2 for the tests, where it has AVX2.
inline bool cpu_runs_avx512_variant()
{
#if defined(QUILLMOSS_EIGHT_LANES_ON_AVX2)
    return cpu_has_avx2();
#else
    return cpu_has_avx512();
#endif
}

// N values of type T in one of the compiler's generic vectors. Named
// through a template of its own so that the vector types of lanes<N> are
// dependent types, which GCC checks only once N is known.
template <typename T, int N> struct vector_of {
    typedef T type __attribute__((vector_size(N * sizeof(T))));
};

// The doubles of N lanes: one generic vector, except for four lanes on
// arm64 (below).
template <int N> struct doubles_of {
    using type = typename vector_of<double, N>::type;
};

#if defined(__aarch64__)
// Four doubles on arm64: two NEON registers, each worked on with NEON's own
// operations, one IEEE operation each. GCC keeps a generic vector of four
// doubles, wider than any register, on the stack between operations; two
// registers it keeps where they are, and their two chains of operations
// interleave, which keeps an in-order core such as the Cortex-A53 busy
// where one chain would wait on each result. The four floats they come
// from and go to are one register.
struct neon_doubles4 {
    float64x2_t low;
    float64x2_t high;
};
QUILLMOSS_INLINE neon_doubles4 operator+(neon_doubles4 a, neon_doubles4 b)
{
    return {vaddq_f64(a.low, b.low), vaddq_f64(a.high, b.high)};
}
QUILLMOSS_INLINE neon_doubles4 operator-(neon_doubles4 a, neon_doubles4 b)
{
    return {vsubq_f64(a.low, b.low), vsubq_f64(a.high, b.high)};
}
QUILLMOSS_INLINE neon_doubles4 operator*(double g, neon_doubles4 a)
{
    const float64x2_t k = vdupq_n_f64(g);
    return {vmulq_f64(k, a.low), vmulq_f64(k, a.high)};
}
template <> struct doubles_of<4> {
    using type = neon_doubles4;
};
#endif

// Two, four or eight consecutive samples (the baseline's, AVX2's and
// AVX-512's widths). Loads and stores go through memcpy because the slots
// need not be aligned to the vector size.
template <int N> struct lanes {
    using samples = typename vector_of<t_sample, N>::type;
    using doubles = typename doubles_of<N>::type;
    using words = typename vector_of<std::uint32_t, N>::type;
    using double_words = typename vector_of<std::uint64_t, N>::type;
    using signed_double_words = typename vector_of<std::int64_t, N>::type;

    static QUILLMOSS_INLINE samples load(const t_sample* p)
    {
        samples v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store(t_sample* p, samples v) { std::memcpy(p, &v, sizeof v); }
    // Lane by lane rather than with __builtin_convertvector: GCC 12 turns
    // this form into one AVX2 conversion, the other into two halves. On
    // arm64 both forms become a conversion per lane: fcvtl does both.
    static QUILLMOSS_INLINE doubles widen(samples v)
    {
#if defined(__aarch64__)
        if constexpr (N == 2)
            return (doubles)vcvt_f64_f32((float32x2_t)v);
        if constexpr (N == 4) {
            const auto q = (float32x4_t)v;
            return doubles{vcvt_f64_f32(vget_low_f32(q)), vcvt_high_f64_f32(q)};
        } else
#endif
            return widen_each(v, std::make_integer_sequence<int, N>{});
    }
    // On arm64, fcvtn: both lanes rounded to nearest at once.
    static QUILLMOSS_INLINE samples narrow(doubles v)
    {
#if defined(__aarch64__)
        if constexpr (N == 2)
            return (samples)vcvt_f32_f64((float64x2_t)v);
        if constexpr (N == 4)
            return (samples)vcvt_high_f32_f64(vcvt_f32_f64(v.low), v.high);
        else
#endif
            return __builtin_convertvector(v, samples);
    }
    // On arm64 four doubles go register by register: copied whole, they
    // would pass through the stack.
    static QUILLMOSS_INLINE doubles load_doubles(const double* p)
    {
#if defined(__aarch64__)
        if constexpr (N == 4)
            return doubles{vld1q_f64(p), vld1q_f64(p + 2)};
#endif
        doubles v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static QUILLMOSS_INLINE void store_doubles(double* p, doubles v)
    {
#if defined(__aarch64__)
        if constexpr (N == 4) {
            vst1q_f64(p, v.low);
            vst1q_f64(p + 2, v.high);
            return;
        }
#endif
        std::memcpy(p, &v, sizeof v);
    }

  private:
    template <int... K>
    static QUILLMOSS_INLINE doubles widen_each(samples v, std::integer_sequence<int, K...>)
    {
        const doubles d = {v[K]...};
        return d;
    }
};

// One sample: plain scalar arithmetic.
template <> struct lanes<1> {
    using samples = t_sample;
    using doubles = double;
    using words = std::uint32_t;
    using double_words = std::uint64_t;
    using signed_double_words = std::int64_t;

    static QUILLMOSS_INLINE samples load(const t_sample* p) { return *p; }
    static QUILLMOSS_INLINE void store(t_sample* p, samples v) { *p = v; }
    static QUILLMOSS_INLINE doubles widen(samples v) { return v; }
    static QUILLMOSS_INLINE samples narrow(doubles v) { return static_cast<t_sample>(v); }
    static QUILLMOSS_INLINE doubles load_doubles(const double* p) { return *p; }
    static QUILLMOSS_INLINE void store_doubles(double* p, doubles v) { *p = v; }
};

// Hosts differ in how they treat subnormal values: Pd built with -ffast-math
// (Debian's) runs with flush-to-zero and denormals-are-zero on, Windows Pd
// with both off, and the processors disagree at the edge of the range: x86
// flushes a result that is tiny after rounding, ARM one that is tiny before.
// So no value below the smallest normal float, 2^-126, takes part in the
// objects' arithmetic or leaves it: the tests below make each such value +0
// themselves, an input sample as it comes in and a result before it is
// rounded to single precision, and every host then computes the same
// numbers. They work on the bits, as Pd's own PD_BIGORSMALL does, with no
// branch in the vector forms; the scalar forms branch, as the values they
// catch are rare.

// The exponent field of a float: all zeros in a zero or a subnormal.
constexpr std::uint32_t FLOAT_EXPONENT_BITS = 0x7f800000u;
// The sign bit of a double.
constexpr std::uint64_t DOUBLE_SIGN_BIT = 0x8000000000000000u;
// 2^-126, the smallest normal float, as the bits of a double.
constexpr std::uint64_t SMALLEST_NORMAL_FLOAT_BITS = 0x3810000000000000u;
// 2^128 - 2^103, halfway between the largest float and 2^128, as the bits of
// a double: from it on a value rounds to a float infinity (a tie goes to
// 2^128, the even one).
constexpr std::uint64_t FLOAT_OVERFLOW_BITS = 0x47effffff0000000u;
// The first and the last of these as doubles.
constexpr double SMALLEST_NORMAL_FLOAT = 0x1p-126;
constexpr double FLOAT_OVERFLOW = 0x1.ffffffp127;

// What narrow_storable keeps, tested with one compare of signed 64-bit
// integers: adding this offset to a magnitude's bits takes the magnitudes
// kept to the most negative words, below the limit, and every other
// magnitude, NaN included, above them.
constexpr std::uint64_t STORABLE_OFFSET = DOUBLE_SIGN_BIT - SMALLEST_NORMAL_FLOAT_BITS;
constexpr auto STORABLE_LIMIT =
    static_cast<std::int64_t>(FLOAT_OVERFLOW_BITS - SMALLEST_NORMAL_FLOAT_BITS + DOUBLE_SIGN_BIT);

#if defined(__aarch64__)
// NEON's forms of the tests of results below, on one register of two
// doubles. What narrow_audible keeps: a compare of magnitudes (facgt) and
// an and-not. Under flush-to-zero a subnormal compares as 0, below 2^-126
// as well.
QUILLMOSS_INLINE float64x2_t neon_audible(float64x2_t v)
{
    const uint64x2_t tiny = vcaltq_f64(v, vdupq_n_f64(SMALLEST_NORMAL_FLOAT));
    return vreinterpretq_f64_u64(vbicq_u64(vreinterpretq_u64_f64(v), tiny));
}

// What narrow_storable keeps: the magnitude, the offset, one compare of
// 64-bit integers and an and.
QUILLMOSS_INLINE float64x2_t neon_storable(float64x2_t v)
{
    const int64x2_t m = vreinterpretq_s64_f64(vabsq_f64(v));
    const uint64x2_t keep =
        vcltq_s64(vaddq_s64(m, vdupq_n_s64(static_cast<std::int64_t>(STORABLE_OFFSET))),
                  vdupq_n_s64(STORABLE_LIMIT));
    return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(v), keep));
}
#endif

template <int N>
QUILLMOSS_INLINE typename lanes<N>::double_words double_bits_of(typename lanes<N>::doubles v)
{
    typename lanes<N>::double_words b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// An input sample as it enters the arithmetic: subnormals become +0, as
// denormals-are-zero would make them; every other value keeps its bits.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples input_or_zero(typename lanes<N>::samples v)
{
    using words = typename lanes<N>::words;
    words b;
    std::memcpy(&b, &v, sizeof b);
    if constexpr (N == 1) {
        if ((b & FLOAT_EXPONENT_BITS) == 0)
            return 0.0f;
        return v;
    } else {
        // And, compare, and-not.
        const auto subnormal = reinterpret_cast<words>((b & FLOAT_EXPONENT_BITS) == 0);
        const words kept = b & ~subnormal;
        std::memcpy(&v, &kept, sizeof v);
        return v;
    }
}

// An input sample widened for the arithmetic, its subnormals as +0.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::doubles widen_input(typename lanes<N>::samples v)
{
    return lanes<N>::widen(input_or_zero<N>(v));
}

// narrow_audible with the tests on the bits of the doubles.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples bits_narrow_audible(typename lanes<N>::doubles v)
{
    using L = lanes<N>;
    using double_words = typename L::double_words;
    const double_words b = double_bits_of<N>(v);
    const double_words m = b & ~DOUBLE_SIGN_BIT;
    if constexpr (N == 1) {
        if (m < SMALLEST_NORMAL_FLOAT_BITS)
            return 0.0f;
        return L::narrow(v);
    } else {
        // And, compare, and-not (a masked move with AVX-512). A compare of
        // doubles reads a subnormal as 0 under denormals-are-zero, which is
        // below 2^-126 as well.
        typename L::doubles magnitude;
        std::memcpy(&magnitude, &m, sizeof magnitude);
        const typename L::doubles zero = {};
        return L::narrow(magnitude < SMALLEST_NORMAL_FLOAT ? zero : v);
    }
}

// narrow_storable with the tests on the bits of the doubles.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples bits_narrow_storable(typename lanes<N>::doubles v)
{
    using L = lanes<N>;
    using double_words = typename L::double_words;
    const double_words b = double_bits_of<N>(v);
    const double_words m = b & ~DOUBLE_SIGN_BIT;
    if constexpr (N == 1) {
        if (m - SMALLEST_NORMAL_FLOAT_BITS >= FLOAT_OVERFLOW_BITS - SMALLEST_NORMAL_FLOAT_BITS)
            return 0.0f;
        return L::narrow(v);
    } else if constexpr (N == 8) {
        // One unsigned compare of 64-bit integers into a mask register,
        // which zeroes the lanes outside as it moves them.
        const auto keep = reinterpret_cast<typename L::signed_double_words>(
            m - SMALLEST_NORMAL_FLOAT_BITS < FLOAT_OVERFLOW_BITS - SMALLEST_NORMAL_FLOAT_BITS);
        const typename L::doubles zero = {};
        return L::narrow(keep ? v : zero);
    } else if constexpr (N == 2) {
        // Two compares of doubles: SSE2 has no compare of 64-bit integers.
        typename L::doubles magnitude;
        std::memcpy(&magnitude, &m, sizeof magnitude);
        const auto at_least = reinterpret_cast<double_words>(magnitude >= SMALLEST_NORMAL_FLOAT);
        const auto below = reinterpret_cast<double_words>(magnitude < FLOAT_OVERFLOW);
        const double_words keep = at_least & below;
        const double_words kept = b & keep;
        std::memcpy(&v, &kept, sizeof v);
        return L::narrow(v);
    } else {
        // One compare for both ends, of 64-bit integers (AVX2's).
        using signed_double_words = typename L::signed_double_words;
        const typename L::doubles zero = {};
        return L::narrow(
            reinterpret_cast<signed_double_words>(m + STORABLE_OFFSET) < STORABLE_LIMIT ? v : zero);
    }
}

#if defined(__aarch64__)
// Two or four doubles through one of NEON's tests, a register at a time,
// then narrowed.
template <int N, float64x2_t (*Test)(float64x2_t)>
QUILLMOSS_INLINE typename lanes<N>::samples neon_narrow_tested(typename lanes<N>::doubles v)
{
    using L = lanes<N>;
    if constexpr (N == 2)
        return L::narrow((typename L::doubles)Test((float64x2_t)v));
    else
        return L::narrow(typename L::doubles{Test(v.low), Test(v.high)});
}
#endif

// A result as it goes out, or on to the next stage, in single precision:
// below 2^-126 it becomes +0; NaN and the infinities pass as they are.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples narrow_audible(typename lanes<N>::doubles v)
{
#if defined(__aarch64__)
    if constexpr (N == 2 || N == 4)
        return neon_narrow_tested<N, neon_audible>(v);
    else
#endif
        return bits_narrow_audible<N>(v);
}

// A result as a feedback line may hold it, in single precision: what
// narrow_audible keeps, but finite. A NaN or an infinity would come round
// the loop for ever.
template <int N>
QUILLMOSS_INLINE typename lanes<N>::samples narrow_storable(typename lanes<N>::doubles v)
{
#if defined(__aarch64__)
    if constexpr (N == 2 || N == 4)
        return neon_narrow_tested<N, neon_storable>(v);
    else
#endif
        return bits_narrow_storable<N>(v);
}

// Width of the vector loops: the baseline works on two doubles at a time,
// which fill one SSE2 register, the AVX2 variants on four, the AVX-512 ones
// on eight. arm64 works on four, two NEON registers side by side (see
// neon_doubles4). 32-bit ARM has no vector unit for doubles (VFP works on
// one at a time), and two-lane vectors would only go through the stack
// there: its baseline works on one sample at a time.
#if defined(__arm__) && !defined(__aarch64__)
constexpr int BASELINE_LANES = 1;
#elif defined(__aarch64__)
constexpr int BASELINE_LANES = 4;
#else
constexpr int BASELINE_LANES = 2;
#endif
constexpr int AVX2_LANES = 4;
constexpr int AVX512_LANES = 8;

} // namespace quillmoss
