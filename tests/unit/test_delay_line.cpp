// The delay-line step, line lengths and the decay gain.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "delay_line.hpp"

using quillmoss::decay_gain;
using quillmoss::delay_line_length;
using quillmoss::delay_line_step;
using quillmoss::DELBUF_SAMPLES;

namespace {

// Each sample steps the indices, reads at r, then writes at w. Since w trails r by one slot, r
// must travel N - 1 slots to reach a fresh value: the 1 put in slot 0 at sample 0 is read at
// sample 3.
TEST(DelayLineStep, AValueWrittenComesBackAfterNMinusOneSamples)
{
    // N = 4 from a new line, writing 1, 2, 3, … at samples 0, 1, 2, …
    struct Row {
        // Both indices as they stand after the step, before the write.
        std::int32_t r, w;
        t_sample read;
    };
    const Row rows[] = {{1, 0, 0}, {2, 1, 0}, {3, 2, 0}, {0, 3, 1}, {1, 0, 2}, {2, 1, 3}};
    std::vector<t_sample> buf(4, 0);
    std::int32_t r = 0, w = 0;
    t_sample value = 1;
    for (const Row& row : rows) {
        delay_line_step(r, w, 4);
        EXPECT_EQ(r, row.r);
        EXPECT_EQ(w, row.w);
        EXPECT_EQ(buf[r], row.read);
        buf[w] = value++;
    }
}

TEST(DelayLineStep, OneMillisecondLineReturnsItsFirstValueAtSample43)
{
    // 1 ms gives 44 slots, so the impulse put in slot 0 is read when r wraps back there, at sample
    // 43.
    std::vector<t_sample> buf(44, 0);
    std::int32_t r = 0, w = 0;
    for (int t = 0; t < 44; ++t) {
        delay_line_step(r, w, 44);
        EXPECT_EQ(buf[r], t == 43 ? 1 : 0) << "sample " << t;
        buf[w] = t == 0 ? 1 : 0;
    }
}

struct StepCase {
    const char* what;
    // r is the index left by the previous block's length, so it may lie beyond n.
    std::int32_t r, n;
    std::int32_t want_r, want_w;
};

TEST(DelayLineStep, BringsBothIndicesIntoRangeWhateverTheLengthWas)
{
    // The read index becomes (r + 1) % n and the write index the slot before it, wrapping to n -
    // 1. From 100 with n = 44: 101 % 44 = 13, so w is 12. With one slot both are 0.
    const StepCase cases[] = {{"longest line wraps", 88199, 88200, 0, 88199},
                              {"shrinks from 441 to 44", 100, 44, 13, 12},
                              {"grows from 44 to 441", 13, 441, 14, 13},
                              {"one-slot line", 0, 1, 0, 0},
                              {"longest line shrinks to one slot", 88199, 1, 0, 0},
                              {"longest line shrinks to 44", 88199, 44, 88200 % 44, 88200 % 44 - 1},
                              {"wrap to the start", 43, 44, 0, 43}};
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The absurd start value shows that w is worked out from the new r alone.
        std::int32_t r = c.r, w = -12345;
        delay_line_step(r, w, c.n);
        EXPECT_EQ(r, c.want_r);
        EXPECT_EQ(w, c.want_w);
    }
}

struct LengthCase {
    t_float ms;
    std::int32_t n;
};

TEST(DelayLineLength, WholeMillisecondsTimes44Point1)
{
    // The time is cut to whole milliseconds before the product is cut: 25.5 counts as 25, and
    // 1102.5 becomes 1102, not 1124.
    const LengthCase cases[] = {{1, 44},       {1.9f, 44},       {2, 88},
                                {3, 132},      {10, 441},        {25.5f, 1102},
                                {50, 2205},    {1000, 44100},    {1999.99f, 88155},
                                {2000, 88200}, {2000.9f, 88200}, {2000.9998779f, 88200}};
    for (const LengthCase& c : cases)
        EXPECT_EQ(delay_line_length(c.ms), c.n) << c.ms << " ms";
}

TEST(DelayLineLength, EveryWholeMillisecondMatchesTheExactProduct)
{
    // Integer arithmetic gives the exact floor, which exposes a float product landing just under a
    // whole number, as at multiples of 10.
    for (std::int32_t k = 1; k <= 2000; ++k)
        ASSERT_EQ(delay_line_length(static_cast<t_float>(k)), 441 * k / 10) << k << " ms";
}

TEST(DelayLineLength, TimesOutsideTheBufferAreClampedToIt)
{
    constexpr t_float inf = std::numeric_limits<t_float>::infinity();
    // Anything under 1 ms, NaN included, gives one slot, because a length of 0 would leave the
    // step dividing by zero. Huge values don't fit an int32, so they must be clamped before
    // conversion.
    const LengthCase cases[] = {{0.999f, 1},
                                {0.5f, 1},
                                {0, 1},
                                {-0.0f, 1},
                                {-1, 1},
                                {-1e30f, 1},
                                {-inf, 1},
                                {std::numeric_limits<t_float>::quiet_NaN(), 1},
                                {std::numeric_limits<t_float>::denorm_min(), 1},
                                {2001, DELBUF_SAMPLES},
                                {2001.5f, DELBUF_SAMPLES},
                                {1e9f, DELBUF_SAMPLES},
                                {3.4e38f, DELBUF_SAMPLES},
                                {inf, DELBUF_SAMPLES}};
    for (const LengthCase& c : cases)
        EXPECT_EQ(delay_line_length(c.ms), c.n) << c.ms << " ms";
}

TEST(DecayGain, ThousandthToThePower)
{
    // The infinite exponents matter because a reverb time of 0 or -0 leads to gains of 0 and
    // infinity; negative exponents give gains above 1.
    EXPECT_EQ(decay_gain(0), 1.0);
    EXPECT_EQ(decay_gain(1), 0.001);
    EXPECT_DOUBLE_EQ(decay_gain(2), 1e-6);
    EXPECT_NEAR(decay_gain(0.5), 0.0316227766, 1e-10);
    EXPECT_GT(decay_gain(-0.1), 1.0);
    EXPECT_EQ(decay_gain(std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(decay_gain(-std::numeric_limits<double>::infinity()),
              std::numeric_limits<double>::infinity());
}

} // namespace
