// Which vector variants the objects run: the decision from what the
// processor and the system say, for processors the library meets, and the
// answer on the processor the tests run on.
#include <gtest/gtest.h>

#include <cstdint>

#include "sample_lanes.hpp"

namespace {

using quillmoss::cpu_variants;
using quillmoss::cpu_variants_of;
using quillmoss::cpuid_words;
using quillmoss::macos_cpu_answers;

// Leaf 1's ECX: AVX (bit 28) and the system's XSAVE (bit 27), with SSE3 to
// SSE4.2 besides.
constexpr std::uint32_t LEAF1_SSE4 = 0x00180201u;
constexpr std::uint32_t LEAF1_AVX = LEAF1_SSE4 | (1u << 28) | (1u << 27);
// Leaf 7's EBX.
constexpr std::uint32_t AVX2 = 1u << 5;
constexpr std::uint32_t BMI = (1u << 3) | (1u << 8);
constexpr std::uint32_t F = 1u << 16, DQ = 1u << 17, CD = 1u << 28, BW = 1u << 30, VL = 1u << 31;
constexpr std::uint32_t ER_PF = (1u << 26) | (1u << 27);
constexpr std::uint32_t SKYLAKE_SP = BMI | AVX2 | F | DQ | CD | BW | VL;
// XCR0 as a system sets it: x87 and SSE state, then AVX's, then AVX-512's.
constexpr std::uint64_t XCR0_SSE = 0x3, XCR0_AVX = 0x7, XCR0_AVX512 = 0xe7;

struct CpuidCase {
    const char* what;
    cpuid_words words;
    bool avx2, avx512;
};

const CpuidCase CPUID_CASES[] = {
    {"Core 2: no AVX, no leaf 7", {0xa, LEAF1_SSE4 | (1u << 27), 0, XCR0_SSE}, false, false},
    {"Sandy Bridge: AVX without AVX2", {0xd, LEAF1_AVX, 0, XCR0_AVX}, false, false},
    {"Haswell: AVX2", {0xd, LEAF1_AVX, BMI | AVX2, XCR0_AVX}, true, false},
    {"AVX2, but the system saves no YMM registers",
     {0xd, LEAF1_AVX, BMI | AVX2, XCR0_SSE},
     false,
     false},
    {"AVX2, but the system has not turned XSAVE on (XCR0 unreadable)",
     {0xd, LEAF1_AVX & ~(1u << 27), BMI | AVX2, XCR0_AVX},
     false,
     false},
    {"leaf 7 beyond the highest leaf", {0x6, LEAF1_AVX, SKYLAKE_SP, XCR0_AVX512}, false, false},
    {"Skylake-SP: AVX-512 F, DQ, BW and VL",
     {0x16, LEAF1_AVX, SKYLAKE_SP, XCR0_AVX512},
     true,
     true},
    {"Knights Landing: AVX-512F without DQ, BW or VL",
     {0xd, LEAF1_AVX, BMI | AVX2 | F | CD | ER_PF, XCR0_AVX512},
     true,
     false},
    {"AVX-512 without DQ", {0x16, LEAF1_AVX, SKYLAKE_SP & ~DQ, XCR0_AVX512}, true, false},
    {"AVX-512 without BW", {0x16, LEAF1_AVX, SKYLAKE_SP & ~BW, XCR0_AVX512}, true, false},
    {"AVX-512 without VL", {0x16, LEAF1_AVX, SKYLAKE_SP & ~VL, XCR0_AVX512}, true, false},
    {"AVX-512, but the system saves no ZMM registers (macOS before a thread's first use)",
     {0x16, LEAF1_AVX, SKYLAKE_SP, XCR0_AVX},
     true,
     false},
    {"AVX-512, but the system saves no mask registers",
     {0x16, LEAF1_AVX, SKYLAKE_SP, XCR0_AVX512 & ~0x20u},
     true,
     false},
    {"AVX-512 without AVX2's bit",
     {0x16, LEAF1_AVX, SKYLAKE_SP & ~AVX2, XCR0_AVX512},
     false,
     false},
};

TEST(CpuFeatures, TheVariantsFollowCpuidAndTheRegistersTheSystemSaves)
{
    for (const CpuidCase& c : CPUID_CASES) {
        const cpu_variants v = cpu_variants_of(c.words);
        EXPECT_EQ(v.avx2, c.avx2) << c.what;
        EXPECT_EQ(v.avx512, c.avx512) << c.what;
    }
}

struct MacosCase {
    const char* what;
    macos_cpu_answers answers;
    bool avx2, avx512;
};

const MacosCase MACOS_CASES[] = {
    {"a Mac without AVX2 (before 2013)", {false, false, false, false, false}, false, false},
    {"a Mac with AVX2 (most Intel Macs)", {true, false, false, false, false}, true, false},
    {"a Mac with AVX-512 (iMac Pro, Mac Pro 2019)", {true, true, true, true, true}, true, true},
    {"AVX-512F alone", {true, true, false, false, false}, true, false},
    {"AVX-512 without DQ", {true, true, false, true, true}, true, false},
    {"AVX-512 without BW", {true, true, true, false, true}, true, false},
    {"AVX-512 without VL", {true, true, true, true, false}, true, false},
    {"AVX-512 without AVX2", {false, true, true, true, true}, false, false},
};

TEST(CpuFeatures, OnMacOsTheVariantsFollowTheSystemsAnswers)
{
    for (const MacosCase& c : MACOS_CASES) {
        const cpu_variants v = cpu_variants_of(c.answers);
        EXPECT_EQ(v.avx2, c.avx2) << c.what;
        EXPECT_EQ(v.avx512, c.avx512) << c.what;
    }
}

// The library reads CPUID and XCR0 itself; the compiler's runtime reads
// them on its own when the program starts, checking the registers' state
// as well.
TEST(CpuFeatures, ThisProcessorGetsTheVariantsTheCompilersRuntimeFinds)
{
#if QUILLMOSS_HAVE_AVX2_VARIANT
    EXPECT_EQ(quillmoss::cpu_has_avx2(), static_cast<bool>(__builtin_cpu_supports("avx2")));
#else
    EXPECT_FALSE(quillmoss::cpu_has_avx2());
#endif
#if QUILLMOSS_HAVE_AVX512_VARIANT
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
    EXPECT_EQ(quillmoss::cpu_has_avx512(), avx512);
#else
    EXPECT_FALSE(quillmoss::cpu_has_avx512());
#endif
}

} // namespace
