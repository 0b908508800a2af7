// comb~: a feedback comb whose output is the recirculating signal alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "comb.hpp"
#include "filter_checks.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

using quillmoss::t_comb;

namespace {

using filter_checks::DELMS_INLET;

TEST(Comb, StartsAtOneMillisecondAndATenthOfASecond)
{
    filter_checks::starts_at_the_defaults<t_comb>("comb~");
}

TEST(Comb, AnImpulseReturnsEveryLoopDelayScaledByTheGain)
{
    const auto out = filter_checks::output("comb~", signals::impulse(216));
    const std::vector<std::size_t> taps{43, 86, 129, 172, 215};
    EXPECT_EQ(signals::nonzero(out), taps);
    EXPECT_EQ(out[43], 1.0f);
    EXPECT_EQ(out[86], 0.85501313f);
    EXPECT_EQ(out[129], 0.73104745f);
    EXPECT_EQ(out[172], 0.6250552f);
    EXPECT_EQ(out[215], 0.5344304f);
}

struct GainCase {
    t_float delms, rvt;
    std::int32_t n; // line length
    double g;       // decay gain to ten significant digits
};

TEST(Comb, TheSecondEchoCarriesTheDecayGain)
{
    // An impulse comes back first at N - 1 with height 1 and then at
    // 2(N - 1) with height g, rounded to single precision.
    const GainCase cases[] = {{1, 0.1f, 44, 0.8550131420},
                              {1.9f, 0.1f, 44, 0.7425886429},
                              {2, 0.1f, 88, 0.7310474730},
                              {10, 1, 441, 0.8550131400},
                              {100, 1, 4410, 0.2087987485},
                              {441, 1, 19448, 0.001},
                              {441, 0.5f, 19448, 0.000001},
                              {50, 2, 2205, 0.6759770831},
                              {1000, 3, 44100, 0.005400404666},
                              {1, -0.1f, 44, 1.169572666},
                              {1, 0, 44, 0}};
    for (const GainCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms, " << c.rvt);
        const std::size_t m = static_cast<std::size_t>(c.n) - 1;
        const auto out =
            filter_checks::output("comb~", signals::impulse(2 * m + 1), c.delms, c.rvt);
        EXPECT_EQ(out[m], 1.0f);
        EXPECT_EQ(out[2 * m], static_cast<t_sample>(c.g));
        const std::vector<std::size_t> taps =
            c.g == 0 ? std::vector<std::size_t>{m} : std::vector<std::size_t>{m, 2 * m};
        EXPECT_EQ(signals::nonzero(out), taps);
    }
}

TEST(Comb, TheFirstEchoComesAfterTheLoopDelay)
{
    const std::pair<t_float, std::size_t> cases[] = {{1, 43},   {1.9f, 43},  {2.5f, 87},
                                                     {10, 440}, {100, 4409}, {2000, 88199}};
    for (const auto& [delms, first] : cases) {
        SCOPED_TRACE(testing::Message() << delms << " ms");
        const auto out = filter_checks::output("comb~", signals::impulse(first + 1), delms);
        EXPECT_EQ(signals::nonzero(out), std::vector<std::size_t>{first});
    }
}

TEST(Comb, AConstantInputRisesInRunsOfTheLoopDelay)
{
    // A float 1 on the left inlet with nothing connected is a constant 1.
    host::Object obj("comb~");
    obj.send_float(0, 1);
    EXPECT_EQ(obj.record<t_comb>()->x_f, 1.0f);
    const auto out = obj.run(signals::constant(7 * 43, 1), 64);
    // Run 4 keeps 3.2111158 only when the gain, the product and the sum stay
    // in double precision until the store.
    const t_sample runs[] = {0, 1, 1.8550131f, 2.5860605f, 3.2111158f, 3.7455463f, 4.2024913f};
    for (std::size_t k = 0; k < 7; ++k)
        for (std::size_t i = 43 * k; i < 43 * k + 43; ++i)
            ASSERT_EQ(out[i], runs[k]) << "run " << k << ", sample " << i;
}

TEST(Comb, AReverbTimeOfZeroLeavesOneEcho)
{
    const auto out = filter_checks::output("comb~", signals::impulse(1000), 1, 0);
    EXPECT_EQ(signals::nonzero(out), std::vector<std::size_t>{43});
    EXPECT_EQ(out[43], 1.0f);
}

TEST(Comb, ANegativeReverbTimeGrowsWithoutLimit)
{
    const auto out = filter_checks::output("comb~", signals::impulse(173), 1, -0.1f);
    EXPECT_EQ(out[43], 1.0f);
    EXPECT_EQ(out[86], 1.1695727f);
    EXPECT_EQ(out[129], 1.3679003f);
    EXPECT_EQ(out[172], 1.5998588f);
}

TEST(Comb, TheCreationArgumentChangesNothing)
{
    filter_checks::creation_argument_changes_nothing("comb~");
}

TEST(Comb, BlockLengthsAndSharedVectorsDoNotChangeTheOutput)
{
    filter_checks::block_lengths_and_shared_vectors_do_not_matter<reference::Comb>("comb~");
}

TEST(Comb, ParameterChangesTakeEffectAtTheNextBlock)
{
    filter_checks::parameter_changes_match_the_model<reference::Comb>("comb~");
}

TEST(Comb, ABlockOfNoSamplesLeavesTheLineAsItWas)
{
    filter_checks::empty_block_changes_nothing("comb~");
}

struct OutOfRange {
    t_float delms;
    long first_echo;
};

TEST(Comb, DelayTimesOutsideTheBufferStayInsideIt)
{
    // Under 1 ms the line is one slot long: the input returns one sample
    // later. From 2001 ms on it is the whole buffer.
    constexpr t_float inf = std::numeric_limits<t_float>::infinity();
    const OutOfRange cases[] = {{0.5f, 1},     {0, 1},
                                {-5, 1},       {-inf, 1},
                                {2001, 88199}, {1e30f, 88199},
                                {inf, 88199},  {std::numeric_limits<t_float>::quiet_NaN(), 1}};
    for (const OutOfRange& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        host::Object obj("comb~");
        obj.send_float(DELMS_INLET, c.delms);
        const auto out = obj.run(signals::impulse(88300), 64);
        const auto at = static_cast<std::size_t>(c.first_echo);
        for (std::size_t i = 0; i < at; ++i)
            ASSERT_EQ(out[i], 0.0f) << i;
        EXPECT_EQ(out[at], 1.0f);
    }
}

TEST(Comb, DelayTimesOutsideTheLimitsTakeTheGainOfTheLineTheyGet)
{
    filter_checks::out_of_range_times_take_the_gain_of_their_line("comb~");
}

TEST(Comb, DelayTimesOutsideTheLimitsStayBoundedWithAConstantInput)
{
    // The loudest a loop at the gain for 1 ms and a reverb time of 1 can
    // get from a constant 1: 1 / (1 - g), g = 0.001^(1/441).
    const double g = std::pow(0.001, 1.0 / 441.0);
    filter_checks::out_of_range_times_stay_bounded("comb~", static_cast<t_sample>(1 / (1 - g)));
}

} // namespace
