// delay~: every input sample comes out unchanged 44 × (whole milliseconds)
// − 1 samples later.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "delay.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

using quillmoss::t_delay;

namespace {

constexpr std::size_t DELMS_INLET = 1;
constexpr t_float inf = std::numeric_limits<t_float>::infinity();
constexpr t_float nan = std::numeric_limits<t_float>::quiet_NaN();

// Index of the first sample that is not zero before `delay` and not the
// input `delay` samples earlier after it, compared bit for bit; -1 when the
// output is exactly the delayed input.
long first_departure(const std::vector<t_sample>& in, const std::vector<t_sample>& out,
                     std::size_t delay)
{
    for (std::size_t i = 0; i < out.size(); ++i) {
        const t_sample want = i < delay ? 0.0f : in[i - delay];
        if (signals::bits(out[i]) != signals::bits(want))
            return static_cast<long>(i);
    }
    return -1;
}

struct DelayCase {
    t_float delms;
    std::size_t delay; // samples from input to output
};

TEST(Delay, KeepsItsArgumentAndStartsSilent)
{
    for (t_float arg : {10.9f, -10.0f, 0.0f}) {
        SCOPED_TRACE(arg);
        host::Object obj("delay~", arg);
        auto* x = obj.record<t_delay>();
        EXPECT_EQ(signals::bits(x->x_delms), signals::bits(arg));
        EXPECT_EQ(x->x_f, 0.0f);
        EXPECT_EQ(x->x_rcount, 0);
        EXPECT_EQ(x->x_wcount, 0);
    }
}

TEST(Delay, TheInputReturnsAfterFortyFourSamplesPerWholeMillisecondLessOne)
{
    // Whole milliseconds of the magnitude, 44 samples each, less one.
    const DelayCase cases[] = {{10, 439},     {1.9f, 43},       {10.9f, 439},   {-10, 439}, {1, 43},
                               {2004, 88175}, {2004.9f, 88175}, {-2004, 88175}, {7, 307}};
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        host::Object obj("delay~", c.delms);
        const auto imp = obj.run(signals::impulse(c.delay + 200), 64);
        EXPECT_EQ(signals::nonzero(imp), std::vector<std::size_t>{c.delay});
        EXPECT_EQ(imp[c.delay], 1.0f);
        // Any signal comes out bit for bit.
        host::Object other("delay~", c.delms);
        const auto in = signals::noise(c.delay + 2000);
        EXPECT_EQ(first_departure(in, other.run(in, 64), c.delay), -1);
    }
}

TEST(Delay, TimesOutsideTheBufferPassStraightThroughOrHoldTheLongestLine)
{
    // Under 1 ms in magnitude (0 is also what a missing argument gives) and
    // not a number: a one-slot line, so the input comes out unchanged at
    // once. From 2005 ms on: held at the longest line, 2004 ms.
    const DelayCase cases[] = {{0, 0},        {0.5f, 0},     {-0.999f, 0},   {nan, 0},
                               {-nan, 0},     {2005, 88175}, {-2005, 88175}, {1e30f, 88175},
                               {3e9f, 88175}, {inf, 88175},  {-inf, 88175}};
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        host::Object obj("delay~", c.delms);
        const auto in = signals::noise(c.delay + 1000);
        EXPECT_EQ(first_departure(in, obj.run(in, 64), c.delay), -1);
    }
}

TEST(Delay, AConstantOnTheLeftInletComesOutAfterTheDelay)
{
    host::Object obj("delay~", 10);
    obj.send_float(0, 0.5f);
    EXPECT_EQ(obj.record<t_delay>()->x_f, 0.5f);
    const auto out = obj.run(signals::constant(1000, 0.5f), 64);
    for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i < 439 ? 0.0f : 0.5f) << i;
}

TEST(Delay, BlockLengthsAndSharedVectorsDoNotChangeTheOutput)
{
    const auto in = signals::noise(3000);
    const auto make = [&](std::size_t block, bool in_place) {
        host::Object obj("delay~", 20);
        return obj.run(in, block, in_place);
    };
    const auto whole = make(in.size(), false);
    EXPECT_EQ(first_departure(in, whole, 879), -1);
    for (std::size_t block : {1, 64, 300}) {
        EXPECT_EQ(signals::first_difference(make(block, false), whole), -1) << block;
        EXPECT_EQ(signals::first_difference(make(block, true), whole), -1) << block << " in place";
    }
    // A one-slot line in place: each sample is stored before it is read.
    host::Object through("delay~");
    EXPECT_EQ(signals::first_difference(through.run(in, 64, true), in), -1);
}

TEST(Delay, ABlockOfNoSamplesChangesNothing)
{
    const auto in = signals::noise(1000);
    host::Object a("delay~", 3), b("delay~", 3);
    std::vector<t_sample> out_a(1000), out_b(1000);
    a.perform(in.data(), out_a.data(), 500);
    b.perform(in.data(), out_b.data(), 500);
    for (t_int n : {t_int{0}, t_int{-1}})
        EXPECT_TRUE(b.perform(in.data(), out_b.data(), n));
    EXPECT_EQ(b.record<t_delay>()->x_rcount, 500);
    EXPECT_EQ(b.record<t_delay>()->x_wcount, 500);
    a.perform(in.data() + 500, out_a.data() + 500, 500);
    b.perform(in.data() + 500, out_b.data() + 500, 500);
    EXPECT_EQ(signals::first_difference(out_a, out_b), -1);
}

TEST(Delay, ARestartOfDspKeepsWhatIsInTheLine)
{
    // Every perform here comes from a fresh "dsp" call, as after DSP was
    // switched off and on: the samples stored before come out after it.
    host::Object obj("delay~", 10);
    const auto before = signals::noise(640);
    obj.run(before, 64);
    const auto after = obj.run(signals::constant(439, 0), 64);
    for (std::size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(signals::bits(after[i]), signals::bits(before[640 - 439 + i])) << i;
}

TEST(Delay, AShorterDelayFirstEmptiesTheOldSlotsThenDelaysTheInput)
{
    // 10 ms, then 5 ms from a block boundary at sample c: for 219 samples
    // each output is what its read slot (count mod 220) last received under
    // 440 slots, where the sample of count j went into slot (j - 1) mod 440.
    // From the 220th sample on the output is the input delayed by 219.
    host::Object obj("delay~", 10);
    const auto in = signals::noise(64 * 60);
    const std::size_t c = 64 * 20;
    std::vector<t_sample> out(in.size());
    ASSERT_TRUE(obj.perform(in.data(), out.data(), static_cast<t_int>(c)));
    obj.send_float(DELMS_INLET, 5);
    for (std::size_t at = c; at < in.size(); at += 64)
        ASSERT_TRUE(obj.perform(&in[at], &out[at], 64));
    for (std::size_t t = 0; t < 219; ++t) {
        const std::size_t slot = (c + t) % 220;
        std::size_t j = c - 1;
        while ((j + 439) % 440 != slot)
            --j;
        ASSERT_EQ(signals::bits(out[c + t]), signals::bits(in[j])) << "sample " << c + t;
    }
    for (std::size_t i = c + 219; i < in.size(); ++i)
        ASSERT_EQ(signals::bits(out[i]), signals::bits(in[i - 219])) << i;
}

TEST(Delay, DelayChangesMatchThePlainModelBlockByBlock)
{
    // Changes between blocks, including times without a line and times held
    // at the longest, with the counts running on through all of them.
    const t_float steps[] = {0, 10, 5, 0.3f, 1, 2004, 3000, -7, nan, 100};
    host::Object obj("delay~");
    reference::Delay model;
    const auto in = signals::noise(64 * 50 * 10);
    std::vector<t_sample> got(64), want(64);
    for (std::size_t b = 0; b < 500; ++b) {
        obj.send_float(DELMS_INLET, steps[b / 50]);
        model.delms = steps[b / 50];
        ASSERT_TRUE(obj.perform(&in[64 * b], got.data(), 64));
        model.block(&in[64 * b], want.data(), 64);
        ASSERT_EQ(signals::first_difference(got, want), -1) << "block " << b;
    }
}

TEST(Delay, AValidTimeAfterNoLineDelaysAsUsual)
{
    // Counts keep running while the input passes straight through, so once
    // 10 ms is set the output is the input delayed by 439 samples from the
    // 440th sample on.
    host::Object obj("delay~");
    const auto in = signals::noise(64 * 30);
    std::vector<t_sample> out(in.size());
    for (std::size_t at = 0; at < 64 * 10; at += 64)
        ASSERT_TRUE(obj.perform(&in[at], &out[at], 64));
    obj.send_float(DELMS_INLET, 10);
    for (std::size_t at = 64 * 10; at < in.size(); at += 64)
        ASSERT_TRUE(obj.perform(&in[at], &out[at], 64));
    for (std::size_t i = 0; i < 64 * 10; ++i)
        ASSERT_EQ(signals::bits(out[i]), signals::bits(in[i])) << i;
    for (std::size_t i = 64 * 10 + 439; i < in.size(); ++i)
        ASSERT_EQ(signals::bits(out[i]), signals::bits(in[i - 439])) << i;
}

TEST(Delay, TwoObjectsKeepTheirOwnLines)
{
    const auto in_a = signals::noise(3000, 1);
    const auto in_b = signals::noise(3000, 2);
    host::Object a("delay~", 10), b("delay~", 3);
    std::vector<t_sample> out_a(3000), out_b(3000);
    for (std::size_t at = 0; at < 3000; at += 64) {
        const auto n = static_cast<t_int>(std::min<std::size_t>(64, 3000 - at));
        ASSERT_TRUE(a.perform(&in_a[at], &out_a[at], n));
        ASSERT_TRUE(b.perform(&in_b[at], &out_b[at], n));
    }
    EXPECT_EQ(first_departure(in_a, out_a, 439), -1);
    EXPECT_EQ(first_departure(in_b, out_b, 131), -1);
}

TEST(Delay, CountsNearTheirLimitKeepTheDelayExact)
{
    // The counts are set close to where a 32-bit count would overflow, and
    // close to where they are brought back down; across either point the
    // output must stay exactly the input delayed by N - 1, for short and
    // long lines and for blocks of any length.
    constexpr std::int32_t top = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t half = std::int32_t{1} << 30;
    const std::int32_t starts[] = {top, top - 99, top - 5000, half - 1, half - 3000, half};
    const DelayCase lines[] = {{0, 0}, {1, 43}, {7, 307}, {10, 439}, {2004, 88175}, {1e9f, 88175}};
    for (const DelayCase& line : lines) {
        for (std::int32_t start : starts) {
            for (std::size_t block : {64, 1000, 100000}) {
                SCOPED_TRACE(testing::Message() << line.delms << " ms, counts from " << start
                                                << ", blocks of " << block);
                host::Object obj("delay~", line.delms);
                auto* x = obj.record<t_delay>();
                x->x_rcount = start;
                x->x_wcount = start;
                const auto in = signals::noise(line.delay + 6000);
                // Two runs: the second starts after the counts were set
                // back, the first may cross the points inside one block.
                const std::size_t split = in.size() / 2;
                auto out = obj.run(std::vector<t_sample>(in.begin(), in.begin() + split), block);
                const auto rest =
                    obj.run(std::vector<t_sample>(in.begin() + split, in.end()), block);
                out.insert(out.end(), rest.begin(), rest.end());
                ASSERT_EQ(first_departure(in, out, line.delay), -1);
                EXPECT_EQ(x->x_rcount, x->x_wcount);
                EXPECT_GE(x->x_rcount, 0);
            }
        }
    }
}

} // namespace
