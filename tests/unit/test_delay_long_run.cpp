// delay~ after hours of running: its two sample counts near and past their
// greatest value.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "delay.hpp"
#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

using quillmoss::t_delay;

namespace {

constexpr std::int32_t COUNT_MAX = std::numeric_limits<std::int32_t>::max();

struct LongRun {
    const char* what;
    std::int32_t start;            // both counts, as after that many samples of silence
    std::vector<t_float> delay_ms; // one delay time per stretch of 10 blocks of 64
};

TEST(DelayLongRun, TheCountsRunFreelyUntilTheirGreatestValue)
{
    // Until a count would pass 2^31 - 1 every slot is its count modulo the
    // line length, whatever the delay time does, so the object matches the
    // model's 64-bit counts sample for sample. Past that point the counts
    // come back by a whole number of line lengths, which a steady delay time
    // does not notice.
    const LongRun cases[] = {
        {"changes of delay time around 2^30", (1 << 30) - 1000, {10, 3, 25, 7, 2004, 1}},
        {"changes of delay time just below the greatest count",
         COUNT_MAX - 64 * 60,
         {10, 3, 25, 7, 2004, 1}},
        {"a steady delay time across the greatest count", COUNT_MAX - 64 * 25, {10, 10, 10, 10}},
        {"the longest line across the greatest count", COUNT_MAX - 64 * 5, {2004, 2004, 2004}},
    };
    for (const LongRun& c : cases) {
        SCOPED_TRACE(c.what);
        host::Object obj("delay~");
        auto* x = obj.record<t_delay>();
        x->x_rcount = x->x_wcount = c.start;
        reference::Delay model;
        model.rcount = model.wcount = c.start;
        const auto in = signals::noise(64 * 10 * c.delay_ms.size());
        std::vector<t_sample> got(64), want(64);
        for (std::size_t b = 0; b < in.size() / 64; ++b) {
            obj.send_float(1, c.delay_ms[b / 10]);
            model.delms = c.delay_ms[b / 10];
            ASSERT_TRUE(obj.perform(&in[64 * b], got.data(), 64));
            model.block(&in[64 * b], want.data(), 64);
            ASSERT_EQ(signals::first_difference(got, want), -1) << "block " << b;
            ASSERT_GE(x->x_rcount, 0);
            ASSERT_EQ(x->x_wcount, x->x_rcount);
        }
    }
}

} // namespace
