// Checks that comb~ and allpass~ share: both take a delay time on inlet 1
// and a reverb time on inlet 2 and keep one line, so the same schedules of
// parameters and blocks show the same faults in either.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "pd_host.hpp"
#include "reference.hpp"
#include "signals.hpp"

namespace filter_checks {

constexpr std::size_t DELMS_INLET = 1;
constexpr std::size_t RVT_INLET = 2;

// One object of the class with both float inlets set, fed one signal in one
// block.
inline std::vector<t_sample> output(const char* class_name, const std::vector<t_sample>& in,
                                    t_float delms = 1, t_float rvt = 0.1f)
{
    host::Object obj(class_name);
    obj.send_float(DELMS_INLET, delms);
    obj.send_float(RVT_INLET, rvt);
    return obj.run(in, in.size());
}

// A new object starts at 1 ms and 0.1 with its line at the start, whatever
// its creation argument.
template <typename Record> void starts_at_the_defaults(const char* class_name)
{
    host::Object obj(class_name, 50);
    auto* x = obj.record<Record>();
    EXPECT_EQ(x->x_delms, 1.0f);
    EXPECT_EQ(x->x_rvt, 0.1f);
    EXPECT_EQ(x->x_f, 0.0f);
    EXPECT_EQ(x->x_rpos, 0);
    EXPECT_EQ(x->x_wpos, 0);
}

// An object made with a creation argument behaves as one made without.
inline void creation_argument_changes_nothing(const char* class_name)
{
    const auto in = signals::noise(2000);
    host::Object plain(class_name);
    host::Object with_arg(class_name, 50);
    EXPECT_EQ(signals::first_difference(plain.run(in, 64), with_arg.run(in, 64)), -1);
}

// With unchanged parameters the output is the model's, whether the signal
// comes in one block or in blocks of 1, 64 or 300, on separate vectors or in
// place.
template <typename Model>
void block_lengths_and_shared_vectors_do_not_matter(const char* class_name)
{
    const auto in = signals::noise(3000);
    const auto make = [&](std::size_t block, bool in_place) {
        host::Object obj(class_name);
        obj.send_float(DELMS_INLET, 10);
        obj.send_float(RVT_INLET, 1);
        return obj.run(in, block, in_place);
    };
    const auto whole = make(in.size(), false);
    Model model;
    model.delms = 10;
    model.rvt = 1;
    std::vector<t_sample> want(in.size());
    model.block(in.data(), want.data(), in.size());
    EXPECT_EQ(signals::first_difference(whole, want), -1);
    for (std::size_t block : {1, 64, 300}) {
        EXPECT_EQ(signals::first_difference(make(block, false), whole), -1) << block;
        EXPECT_EQ(signals::first_difference(make(block, true), whole), -1) << block << " in place";
    }
}

// Changes between blocks, with the line shrinking and growing under a
// signal still in it, against the plain per-sample model.
template <typename Model> void parameter_changes_match_the_model(const char* class_name)
{
    const std::pair<t_float, t_float> steps[] = {{10, 1},    {1, 0.1f}, {2.5f, 2},
                                                 {30, 0.5f}, {0.2f, 1}, {3000, 1}};
    host::Object obj(class_name);
    Model model;
    const auto in = signals::noise(64 * 300);
    std::vector<t_sample> got(64), want(64);
    for (std::size_t b = 0; b < 300; ++b) {
        const auto& [delms, rvt] = steps[b / 50];
        obj.send_float(DELMS_INLET, delms);
        obj.send_float(RVT_INLET, rvt);
        model.delms = delms;
        model.rvt = rvt;
        ASSERT_TRUE(obj.perform(&in[64 * b], got.data(), 64));
        model.block(&in[64 * b], want.data(), 64);
        ASSERT_EQ(signals::first_difference(got, want), -1) << "block " << b;
    }
}

// A block of no samples between two others leaves the output as if it had
// not been there.
inline void empty_block_changes_nothing(const char* class_name)
{
    const auto in = signals::noise(600);
    host::Object a(class_name), b(class_name);
    std::vector<t_sample> out_a(600), out_b(600);
    a.perform(in.data(), out_a.data(), 300);
    b.perform(in.data(), out_b.data(), 300);
    EXPECT_TRUE(b.perform(in.data(), out_b.data(), 0));
    a.perform(in.data() + 300, out_a.data() + 300, 300);
    b.perform(in.data() + 300, out_b.data() + 300, 300);
    EXPECT_EQ(signals::first_difference(out_a, out_b), -1);
}

// Delay times outside the line's limits and the time the line has instead:
// under 1 ms, negative and NaN a one-slot line at 1 ms, from 2001 ms on the
// whole buffer at 2000 ms.
struct ClampedTime {
    t_float delms, line_ms;
};

constexpr t_float INF = std::numeric_limits<t_float>::infinity();
constexpr t_float NAN_MS = std::numeric_limits<t_float>::quiet_NaN();

const ClampedTime CLAMPED_TIMES[] = {{0, 1},       {-0.0f, 1},   {0.5f, 1},     {0.999f, 1},
                                     {-1, 1},      {-2500, 1},   {NAN_MS, 1},   {-INF, 1},
                                     {2001, 2000}, {5000, 2000}, {1e30f, 2000}, {INF, 2000}};

// The heights of an impulse's echoes, one per pass around the loop, depend
// on the gain alone, whatever the loop delay: so a time outside the limits
// gives the echoes of the time its line has. Three passes at a reverb time
// of 1 (samples 0, M, 2M and 3M for a loop delay M).
inline std::vector<t_sample> echoes(const char* class_name, t_float delms)
{
    // A one-slot line gives its value back one sample later.
    const std::int32_t n = reference::line_length(delms);
    const std::size_t m = n == 1 ? 1 : static_cast<std::size_t>(n) - 1;
    const auto out = output(class_name, signals::impulse(3 * m + 1), delms, 1);
    return {out[0], out[m], out[2 * m], out[3 * m]};
}

inline void out_of_range_times_take_the_gain_of_their_line(const char* class_name)
{
    for (const ClampedTime& c : CLAMPED_TIMES) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        const auto want = echoes(class_name, c.line_ms);
        EXPECT_EQ(echoes(class_name, c.delms), want);
        // Not the gain of 1 that 0 ms would give, nor above 1.
        EXPECT_LT(std::fabs(want[3]), std::fabs(want[2]));
    }
}

// A constant input with a reverb time of 1 stays within bound at every
// delay time outside the limits, for three passes of the longest line.
inline void out_of_range_times_stay_bounded(const char* class_name, t_sample bound)
{
    for (const ClampedTime& c : CLAMPED_TIMES) {
        SCOPED_TRACE(testing::Message() << c.delms << " ms");
        host::Object obj(class_name);
        obj.send_float(0, 1);
        obj.send_float(DELMS_INLET, c.delms);
        obj.send_float(RVT_INLET, 1);
        const auto out = obj.run(signals::constant(3 * 88200, 1), 64);
        t_sample peak = 0;
        for (t_sample v : out) {
            ASSERT_TRUE(std::isfinite(v));
            peak = std::max(peak, std::fabs(v));
        }
        EXPECT_LE(peak, bound);
        EXPECT_GT(peak, 0.0f);
    }
}

} // namespace filter_checks
