// allpass~: the input at once scaled by -g, then its echoes every loop delay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "allpass.hpp"
#include "filter_checks.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

using quillmoss::t_allpass;

namespace {

using filter_checks::DELMS_INLET;
using filter_checks::RVT_INLET;

TEST(Allpass, StartsAtOneMillisecondAndATenthOfASecond)
{
    filter_checks::starts_at_the_defaults<t_allpass>("allpass~");
}

TEST(Allpass, AnImpulseComesOutAtOnceAndThenEveryLoopDelay)
{
    const auto out = filter_checks::output("allpass~", signals::impulse(216));
    const std::vector<std::size_t> taps{0, 43, 86, 129, 172, 215};
    EXPECT_EQ(signals::nonzero(out), taps);
    EXPECT_EQ(out[0], -0.96915793f);
    EXPECT_EQ(out[43], 0.06073289f);
    EXPECT_EQ(out[86], 0.05885976f);
    EXPECT_EQ(out[129], 0.057044405f);
    EXPECT_EQ(out[172], 0.05528504f);
    EXPECT_EQ(out[215], 0.053579934f);
}

struct GainCase {
    t_float delms, rvt;
    std::int32_t n; // line length
    double g;       // decay gain to ten significant digits
};

// Delay time, reverb time, line length and the gain they give. 441 ms, 1
// and 1102.5 ms, 0.5 only come out this way when the scale is the
// single-precision value nearest 1/2205 (exactly 1/2205 would give
// 0.2511886432 and 0.001); the first and fourth rows differ because 0.1 is
// held in single precision.
const GainCase GAINS[] = {{1, 0.1f, 44, 0.9691579393},
                          {1.9f, 0.1f, 44, 0.9422142327},
                          {2, 0.1f, 88, 0.9392671113},
                          {10, 1, 441, 0.9691579389},
                          {100, 1, 4410, 0.7310474665},
                          {441, 1, 19448, 0.2511886384},
                          {50, 2, 2205, 0.9246692047},
                          {1000, 3, 44100, 0.3519534726},
                          {1102.5f, 0.5f, 48598, 0.0009999999051},
                          {1, -0.1f, 44, 1.031823565}};

TEST(Allpass, TheFirstSampleIsTheInputTimesMinusTheGain)
{
    for (const GainCase& c : GAINS) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms, " << c.rvt);
        const auto out = filter_checks::output("allpass~", signals::impulse(4), c.delms, c.rvt);
        EXPECT_EQ(out[0], static_cast<t_sample>(-c.g));
    }
}

TEST(Allpass, TheGainMeasuredFromTheOutputMatchesToTenDigits)
{
    // The output sample 0 gives the gain only to single precision. At the
    // loop delay M the line returns d = 1 - g², stored as a float; an input
    // of k there gives d - g k, and with k close to d / g that difference
    // nearly cancels, so its float shows g to far more than ten digits.
    for (const GainCase& c : GAINS) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms, " << c.rvt);
        const std::size_t m = static_cast<std::size_t>(c.n) - 1;
        auto in = signals::impulse(m + 1);
        const t_sample d = filter_checks::output("allpass~", in, c.delms, c.rvt)[m];
        ASSERT_EQ(d, static_cast<t_sample>(1 - c.g * c.g));
        const t_sample k = static_cast<t_sample>(d / c.g);
        in[m] = k;
        const double y = filter_checks::output("allpass~", in, c.delms, c.rvt)[m];
        const double g = (static_cast<double>(d) - y) / static_cast<double>(k);
        // Half a unit in the tenth significant digit of the table's value.
        const double half_unit = 0.5 * std::pow(10.0, std::floor(std::log10(std::fabs(c.g))) - 9);
        EXPECT_NEAR(g, c.g, half_unit * 1.001);
    }
}

TEST(Allpass, AConstantInputRisesInRunsOfTheLoopDelay)
{
    // A float 1 on the left inlet with nothing connected is a constant 1.
    host::Object obj("allpass~");
    obj.send_float(0, 1);
    EXPECT_EQ(obj.record<t_allpass>()->x_f, 1.0f);
    const auto out = obj.run(signals::constant(11 * 43, 1), 64);
    // Run 9 is -0.48535949 only when the line is fed from y before y is
    // rounded to single precision; rounding first gives -0.48535952.
    const t_sample runs[] = {-0.96915793f, -0.90842503f, -0.84956527f, -0.7925209f,
                             -0.73723584f, -0.6836559f,  -0.63172853f, -0.58140266f,
                             -0.53262895f, -0.48535949f, -0.43954796f};
    for (std::size_t k = 0; k < 11; ++k)
        for (std::size_t i = 43 * k; i < 43 * k + 43; ++i)
            ASSERT_EQ(out[i], runs[k]) << "run " << k << ", sample " << i;
}

TEST(Allpass, AReverbTimeOfZeroIsAPlainDelay)
{
    const auto in = signals::noise(1000);
    const auto out = filter_checks::output("allpass~", in, 1, 0);
    for (std::size_t i = 0; i < 43; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    for (std::size_t i = 43; i < in.size(); ++i)
        ASSERT_EQ(signals::bits(out[i]), signals::bits(in[i - 43])) << i;
}

TEST(Allpass, ANegativeReverbTimeGrowsWithoutLimit)
{
    const auto out = filter_checks::output("allpass~", signals::impulse(130), 1, -0.1f);
    EXPECT_EQ(out[0], -1.0318235f);
    EXPECT_EQ(out[43], -0.06465987f);
    EXPECT_EQ(out[86], -0.06671758f);
    EXPECT_EQ(out[129], -0.06884077f);
}

TEST(Allpass, TheCreationArgumentChangesNothing)
{
    filter_checks::creation_argument_changes_nothing("allpass~");
}

TEST(Allpass, BlockLengthsAndSharedVectorsDoNotChangeTheOutput)
{
    filter_checks::block_lengths_and_shared_vectors_do_not_matter<reference::Allpass>("allpass~");
}

TEST(Allpass, ANewParameterAppliesFromTheFirstSampleOfTheNextBlock)
{
    // An impulse at the first sample after the change comes out scaled by
    // minus the new gain and returns after the new loop delay.
    struct Case {
        t_float delms, rvt;
        t_sample first; // -g for the new parameters
        std::size_t m;  // the new loop delay
    };
    const Case cases[] = {{10, 1, -0.96915793f, 440}, {2, 0.1f, -0.9392671f, 87}, {1, 0, 0, 43}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms, " << c.rvt);
        host::Object obj("allpass~");
        std::vector<t_sample> silence(64, 0), block(64);
        ASSERT_TRUE(obj.perform(silence.data(), block.data(), 64));
        obj.send_float(DELMS_INLET, c.delms);
        obj.send_float(RVT_INLET, c.rvt);
        const auto out = obj.run(signals::impulse(c.m + 1), 64);
        EXPECT_EQ(out[0], c.first);
        EXPECT_NE(out[c.m], 0.0f);
        for (std::size_t i = 1; i < c.m; ++i)
            ASSERT_EQ(out[i], 0.0f) << i;
    }
}

TEST(Allpass, ParameterChangesMatchThePlainModelBlockByBlock)
{
    filter_checks::parameter_changes_match_the_model<reference::Allpass>("allpass~");
}

TEST(Allpass, ABlockOfNoSamplesLeavesTheLineAsItWas)
{
    filter_checks::empty_block_changes_nothing("allpass~");
}

struct OutOfRange {
    t_float delms;
    std::size_t first_echo;
};

TEST(Allpass, DelayTimesOutsideTheBufferStayInsideIt)
{
    // With a reverb time of 0 the gain is 0 and the object is a plain delay,
    // so the impulse shows the line length. Under 1 ms the line is one slot
    // long: the input returns one sample later. From 2001 ms on it is the
    // whole buffer.
    constexpr t_float inf = std::numeric_limits<t_float>::infinity();
    const OutOfRange cases[] = {{0.5f, 1},
                                {0.999f, 1},
                                {2001, 88199},
                                {2000.9999f, 88199},
                                {1e30f, 88199},
                                {inf, 88199},
                                {std::numeric_limits<t_float>::quiet_NaN(), 1}};
    for (const OutOfRange& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        const auto out = filter_checks::output("allpass~", signals::impulse(88300), c.delms, 0);
        EXPECT_EQ(signals::nonzero(out), std::vector<std::size_t>{c.first_echo});
        EXPECT_EQ(out[c.first_echo], 1.0f);
    }
    // Negative delay times make a one-slot line too; with a reverb time of
    // -0.1 the gain is finite and the fed-back sample returns at once.
    for (t_float delms : {-5.0f, -2500.0f}) {
        SCOPED_TRACE(testing::Message() << delms << " ms");
        const auto out = filter_checks::output("allpass~", signals::impulse(8), delms, -0.1f);
        EXPECT_NE(out[0], 0.0f);
        EXPECT_NE(out[1], 0.0f);
    }
}

TEST(Allpass, DelayTimesOutsideTheLimitsTakeTheGainOfTheLineTheyGet)
{
    filter_checks::out_of_range_times_take_the_gain_of_their_line("allpass~");
}

TEST(Allpass, DelayTimesOutsideTheLimitsStayBoundedWithAConstantInput)
{
    // With a gain below 1 an allpass fed a constant 1 settles at 1; on the
    // way it never leaves -1 … 1.
    filter_checks::out_of_range_times_stay_bounded("allpass~", 1);
}

} // namespace
