// schroeder~: four combs in parallel, summed, into two allpass stages in series.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "delay_line.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "schroeder.hpp"
#include "signals.hpp"

using quillmoss::t_schroeder;

namespace {

constexpr std::size_t RVT_INLET = 1;

// Line lengths of the four combs, in the order of their buffers, the loop
// delays they give, and the loop delay of the second allpass stage (the
// first one's is three times it).
constexpr std::int32_t COMB_SAMPLES[4] = {1309, 1636, 1944, 1909};
constexpr std::size_t COMB_LOOPS[4] = {1308, 1635, 1943, 1908};
constexpr std::size_t ALLPASS2_LOOP = 73;

std::array<const t_sample*, 4> comb_buffers(const t_schroeder* x)
{
    return {x->x_buf1, x->x_buf2, x->x_buf3, x->x_buf4};
}

std::array<std::int32_t, 12> indices(const t_schroeder* x)
{
    return {x->x_rpos1, x->x_wpos1, x->x_rpos2, x->x_wpos2, x->x_rpos3, x->x_wpos3,
            x->x_rpos4, x->x_wpos4, x->x_rpos5, x->x_wpos5, x->x_rpos6, x->x_wpos6};
}

// A schroeder~ with its reverb time set, fed one signal in blocks of 64.
std::vector<t_sample> schroeder_output(const std::vector<t_sample>& in, t_float rvt = 0.1f)
{
    host::Object obj("schroeder~");
    obj.send_float(RVT_INLET, rvt);
    return obj.run(in, 64);
}

TEST(Schroeder, StartsSilentAtATenthOfASecondWhateverTheArgument)
{
    const auto in = signals::noise(3000);
    const auto plain = schroeder_output(in);
    for (t_float arg : {0.0f, 3.0f, -1.0f, 1e9f}) {
        SCOPED_TRACE(arg);
        host::Object obj("schroeder~", arg);
        const auto* x = obj.record<t_schroeder>();
        EXPECT_EQ(x->x_rvt, 0.1f);
        EXPECT_EQ(x->x_f, 0.0f);
        EXPECT_EQ(indices(x), (std::array<std::int32_t, 12>{}));
        for (const t_sample* buf :
             {x->x_buf1, x->x_buf2, x->x_buf3, x->x_buf4, x->x_buf5, x->x_buf6}) {
            ASSERT_NE(buf, nullptr);
            EXPECT_TRUE(std::all_of(buf, buf + quillmoss::DELBUF_SAMPLES,
                                    [](t_sample s) { return s == 0; }));
        }
        EXPECT_EQ(signals::first_difference(obj.run(in, 64), plain), -1);
    }
}

TEST(Schroeder, AnImpulseFirstReturnsThroughTheShortestComb)
{
    // Comb 1 brings the impulse back at 1308; allpass 2 echoes it every 73
    // samples until comb 2's first pass arrives at 1635.
    const auto out = schroeder_output(signals::impulse(1636));
    for (std::size_t i = 0; i < 1308; ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    const std::pair<std::size_t, t_sample> taps[] = {{1308, 0.969264627f},   {1381, -0.0300975852f},
                                                     {1454, -0.0296338461f}, {1527, -0.0596029051f},
                                                     {1600, -0.027782917f},  {1635, 0.969264627f}};
    for (const auto& [at, value] : taps)
        EXPECT_EQ(out[at], value) << "sample " << at;
    const auto before_comb2 = std::vector<t_sample>(out.begin(), out.begin() + 1635);
    EXPECT_EQ(signals::nonzero(before_comb2),
              (std::vector<std::size_t>{1308, 1381, 1454, 1527, 1600}));
}

struct EchoCase {
    t_float rvt;
    std::size_t max_passes; // passes a comb gives an impulse; 0 for no limit
};

TEST(Schroeder, EveryEchoLiesOnCombPassesPlusAllpassLoops)
{
    // Non-zero output only at j * D + 73 * m (D a comb loop delay, j >= 1,
    // m >= 0). A reverb time of 0 makes the combs plain delays: j = 1 only.
    const auto on_grid = [&](std::size_t i, std::size_t max_passes) {
        for (std::size_t d : COMB_LOOPS)
            for (std::size_t j = 1; j * d <= i && (max_passes == 0 || j <= max_passes); ++j)
                if ((i - j * d) % ALLPASS2_LOOP == 0)
                    return true;
        return false;
    };
    for (const EchoCase& c : {EchoCase{0.1f, 0}, EchoCase{2, 0}, EchoCase{0, 1}}) {
        SCOPED_TRACE(c.rvt);
        const auto out = schroeder_output(signals::impulse(8192), c.rvt);
        for (std::size_t d : COMB_LOOPS)
            EXPECT_NE(out[d], 0.0f) << "first pass of the comb with loop " << d;
        for (std::size_t i : signals::nonzero(out))
            ASSERT_TRUE(on_grid(i, c.max_passes)) << "sample " << i << " is " << out[i];
        // A second pass through comb 1 shows exactly when its gain is not 0.
        EXPECT_EQ(out[2 * 1308] != 0, c.max_passes == 0);
    }
}

TEST(Schroeder, AnyReverbTimeOfZeroOrMoreGivesTheSameOutputBeforeSample2616)
{
    // Sample 2616 is the first that a comb gain reaches: the impulse after
    // one pass through comb 1, times that comb's gain.
    const std::pair<t_float, t_sample> cases[] = {
        {0.1f, 0.124728635f}, {1, 0.789577425f}, {2, 0.874819696f}, {0, 0}};
    const auto default_run = schroeder_output(signals::impulse(2617));
    for (const auto& [rvt, at_2616] : cases) {
        SCOPED_TRACE(rvt);
        const auto out = schroeder_output(signals::impulse(2617), rvt);
        // Samples 0 to 2615 agree with the default reverb time's.
        EXPECT_EQ(signals::first_difference(
                      std::vector<t_sample>(out.begin(), out.begin() + 2616),
                      std::vector<t_sample>(default_run.begin(), default_run.begin() + 2616)),
                  -1);
        EXPECT_EQ(out[2616], at_2616);
    }
}

TEST(Schroeder, ACombGainBelowTheSmallestNormalFloatIsZero)
{
    // At a reverb time of 0.002 s every comb gain is below 2^-126 as a
    // float. Such a gain is +0, as every value below it is, whatever the
    // host's mode: the second pass of an impulse of 1e30 through comb 1, at
    // sample 2616, is +0, where a gain kept as a subnormal would give about
    // 3e-15 on a host that keeps subnormals and 0 on one that flushes them.
    const auto out = schroeder_output(signals::impulse(4096, 1e30f), 0.002f);
    EXPECT_EQ(signals::bits(out[2616]), 0u) << out[2616];
    reference::Schroeder model;
    model.rvt = 0.002f;
    const auto in = signals::impulse(4096, 1e30f);
    std::vector<t_sample> want(in.size());
    model.block(in.data(), want.data(), in.size());
    EXPECT_EQ(signals::first_difference(out, want), -1);
}

struct GainCase {
    t_float rvt;
    t_sample g[4]; // comb gains as single-precision values
};

TEST(Schroeder, TheReverbTimeSetsTheFourCombGains)
{
    // An impulse written into slot 0 of comb k at sample 0 is read back at
    // sample N - 1, which stores gain times 1 into slot N - 1: after 1944
    // samples, the longest comb's N, each comb's last slot holds its gain.
    const GainCase cases[] = {{0.1f, {0.128683791f, 0.0771036372f, 0.0475938767f, 0.0502759852f}},
                              {1, {0.814614952f, 0.773940325f, 0.73748827f, 0.741542518f}},
                              {2, {0.902560234f, 0.879738808f, 0.858771384f, 0.861128628f}},
                              {0, {0, 0, 0, 0}},
                              {-0.1f, {7.77098656f, 12.9695568f, 21.0111065f, 19.8902111f}},
                              {1e8f, {1, 1, 1, 1}}};
    for (const GainCase& c : cases) {
        SCOPED_TRACE(c.rvt);
        host::Object obj("schroeder~");
        obj.send_float(RVT_INLET, c.rvt);
        obj.run(signals::impulse(1944), 64);
        const auto bufs = comb_buffers(obj.record<t_schroeder>());
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(bufs[k][COMB_SAMPLES[k] - 1], c.g[k]) << "comb " << k + 1;
    }
}

struct SumCase {
    const char* what;
    t_sample c[4];  // what combs 1 to 4 hand on at the same sample
    t_sample total; // their sum as the allpass stages receive it
};

TEST(Schroeder, TheCombSumRunsFromCombFourToCombOneAndIsRoundedOnce)
{
    // Each comb passes its input through once before any gain applies, so
    // pulses placed one comb loop ahead of sample 2000 meet there. None of
    // the other arrivals they cause lies a multiple of 73 samples before
    // 2000, so the output at 2000 is the allpass stages' response to the sum
    // alone, the same as for one pulse of that size through comb 1.
    constexpr std::size_t at = 2000;
    const t_sample tiny = std::ldexp(1.0f, -60);
    const t_sample quarter_ulp = std::ldexp(1.0f, -25);
    const SumCase cases[] = {{"comb 3 is lost against comb 4 and 2", {1, -1, tiny, 0}, 0},
                             {"comb 1 comes last and survives", {tiny, -1, 0, 1}, tiny},
                             {"three quarter-ulp steps round up only when added together",
                              {quarter_ulp, quarter_ulp, quarter_ulp, 1},
                              1 + std::ldexp(1.0f, -23)}};
    for (const SumCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<t_sample> in(at + 1, 0), single(at + 1, 0);
        for (int k = 0; k < 4; ++k)
            in[at - COMB_LOOPS[k]] += c.c[k];
        single[at - COMB_LOOPS[0]] = c.total;
        EXPECT_EQ(signals::bits(schroeder_output(in)[at]),
                  signals::bits(schroeder_output(single)[at]));
    }
}

TEST(Schroeder, ANegativeReverbTimeGrowsWithoutBound)
{
    // Gains above 1 (up to 21 for comb 3): every comb pass makes the loudest
    // sample of the next stretch far louder.
    const auto out = schroeder_output(signals::impulse(4 * 2000 + 1308), -0.1f);
    float last_peak = 0;
    for (std::size_t from = 1308; from + 2000 <= out.size(); from += 2000) {
        float peak = 0;
        for (std::size_t i = from; i < from + 2000; ++i)
            peak = std::max(peak, std::fabs(out[i]));
        EXPECT_GT(peak, 5 * last_peak) << "samples from " << from;
        last_peak = peak;
    }
    EXPECT_GT(last_peak, 1e3f);
}

TEST(Schroeder, BlockLengthsAndSharedVectorsDoNotChangeTheOutput)
{
    const auto in = signals::noise(9000);
    const auto make = [&](std::size_t block, bool in_place) {
        host::Object obj("schroeder~");
        obj.send_float(RVT_INLET, 2);
        return obj.run(in, block, in_place);
    };
    const auto whole = make(in.size(), false);
    reference::Schroeder model;
    model.rvt = 2;
    std::vector<t_sample> want(in.size());
    model.block(in.data(), want.data(), in.size());
    EXPECT_EQ(signals::first_difference(whole, want), -1);
    for (std::size_t block : {1, 64, 300, 8192}) {
        EXPECT_EQ(signals::first_difference(make(block, false), whole), -1) << block;
        EXPECT_EQ(signals::first_difference(make(block, true), whole), -1) << block << " in place";
    }
}

TEST(Schroeder, EachLineKeepsToItsOwnLength)
{
    // Line lengths of combs 1 to 4 and allpasses 1 and 2. After any number
    // of samples t the read index of a line of length N is t mod N, its
    // write index the slot behind, and no slot from N on was ever written.
    const std::int32_t lengths[6] = {1309, 1636, 1944, 1909, 220, 74};
    for (std::size_t samples : {1000, 2617, 9001}) {
        SCOPED_TRACE(samples);
        host::Object obj("schroeder~");
        obj.send_float(RVT_INLET, 2);
        obj.run(signals::noise(samples), 64);
        const auto* x = obj.record<t_schroeder>();
        const auto idx = indices(x);
        const t_sample* bufs[6] = {x->x_buf1, x->x_buf2, x->x_buf3,
                                   x->x_buf4, x->x_buf5, x->x_buf6};
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(testing::Message() << "line " << k + 1);
            const std::int32_t n = lengths[k];
            const auto r = static_cast<std::int32_t>(samples % static_cast<std::size_t>(n));
            EXPECT_EQ(idx[2 * k], r);
            EXPECT_EQ(idx[2 * k + 1], (r + n - 1) % n);
            EXPECT_TRUE(std::all_of(bufs[k] + n, bufs[k] + quillmoss::DELBUF_SAMPLES,
                                    [](t_sample s) { return s == 0; }));
        }
    }
}

TEST(Schroeder, ABlockOfNoSamplesLeavesTheLinesAsTheyWere)
{
    const auto in = signals::noise(3000);
    for (t_int n : {t_int{0}, t_int{-1}, t_int{-64}}) {
        SCOPED_TRACE(n);
        host::Object a("schroeder~"), b("schroeder~");
        std::vector<t_sample> out_a(in.size()), out_b(in.size());
        a.perform(in.data(), out_a.data(), 1500);
        b.perform(in.data(), out_b.data(), 1500);
        const auto before = indices(b.record<t_schroeder>());
        t_sample untouched = 5;
        EXPECT_TRUE(b.perform(&untouched, &untouched, n));
        EXPECT_EQ(untouched, 5);
        EXPECT_EQ(indices(b.record<t_schroeder>()), before);
        a.perform(in.data() + 1500, out_a.data() + 1500, 1500);
        b.perform(in.data() + 1500, out_b.data() + 1500, 1500);
        EXPECT_EQ(signals::first_difference(out_a, out_b), -1);
    }
}

TEST(Schroeder, ANewReverbTimeAppliesFromTheNextBlockToWhatIsInTheCombs)
{
    // The impulse is in comb 1 from sample 0 and is multiplied by the gain
    // at sample 1308. The reverb time moves from 0.1 to 1 at the start of
    // the block given; sample 2616 shows which gain was used.
    const std::pair<std::size_t, t_sample> cases[] = {
        {1308, 0.789577425f}, {1309, 0.124728635f}, {64, 0.789577425f}};
    const auto in = signals::impulse(2617);
    for (const auto& [change_at, at_2616] : cases) {
        SCOPED_TRACE(change_at);
        host::Object obj("schroeder~");
        std::vector<t_sample> out(in.size());
        obj.perform(in.data(), out.data(), static_cast<t_int>(change_at));
        obj.send_float(RVT_INLET, 1);
        obj.perform(in.data() + change_at, out.data() + change_at,
                    static_cast<t_int>(in.size() - change_at));
        EXPECT_EQ(out[2616], at_2616);
    }
}

TEST(Schroeder, ReverbTimeChangesBetweenBlocksFollowThePlainModel)
{
    // A stream whose reverb time changes every 40 blocks, including to 0,
    // briefly below 0 and to a value so large that the combs stop decaying.
    const t_float steps[] = {0.1f, 2, 0, 0.5f, -0.1f, 1e8f, 1};
    host::Object obj("schroeder~");
    reference::Schroeder model;
    const auto in = signals::noise(64 * 280);
    std::vector<t_sample> got(64), want(64);
    for (std::size_t b = 0; b < 280; ++b) {
        const t_float rvt = steps[b / 40];
        obj.send_float(RVT_INLET, rvt);
        model.rvt = rvt;
        ASSERT_TRUE(obj.perform(&in[64 * b], got.data(), 64));
        model.block(&in[64 * b], want.data(), 64);
        ASSERT_EQ(signals::first_difference(got, want), -1) << "block " << b;
    }
}

} // namespace
